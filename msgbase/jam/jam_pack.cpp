// Packing a JAM area: the live messages' headers and texts rewritten back
// to back, in number order, through a journal that makes the rewrite safe
// to stop at any point.
//
// The steps of MbJamPackArea, and what holds on disk after each (the area
// lock is held from the first to the last):
//   1. The area is mended as by a writable handle's first session, and the
//      index is walked: every record that names a header must name one
//      inside .JHR with its signature; a live one (not marked deleted) must
//      carry its record's number, and its subfields and text must lie
//      inside their files. A damaged area ends the call here (the mending
//      stays). The first live message's record becomes record 0 of the
//      packed index (baseMsgNum rises by the records before it); the
//      records behind it stay, emptied where they held no message, so that
//      no number is ever given twice.
//   2. The journal (jam_pack.h) is made and the packed images written into
//      it behind a header of zeros, then synced. A stop leaves the old area
//      and a journal that was never committed: the library takes no notice
//      of it, and the next pack removes it.
//   3. The journal's header is written and synced, then the directory. The
//      journal is now committed: from here on every session but a pack's
//      is refused (ERR_PACK_PENDING) until the journal is gone.
//   4. ApplyJournal overwrites the files from the images, one after the
//      other: .JDT, .JDX, .JHR (the area header with them), each written
//      from offset 0, cut to its new size and synced before the next is
//      touched. So a stop leaves the files before the one being written
//      wholly packed, those after it as they were, and that one part
//      written: StateOfArea accepts exactly these states, and the next
//      pack finishes from them.
//   5. The journal is removed and its directory synced: the packed area.
// A failure before step 3 removes the journal; after it, the journal stays
// for the next pack to finish the rewrite.
//
// Each header is copied byte for byte but for txtOffset, each text byte
// for byte; the area header keeps dateCreated, passwordCrc and its reserved
// bytes, and gets modCounter + 1, activeMsgs and the new baseMsgNum. The
// lastread file is not touched.
#include "msgbase/jam/jam_pack.h"

#include <cstring>

#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/path.h"
#include "msgbase/base/runtime.h"
#include "msgbase/jam/jam_area.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_repair.h"
#include "msgbase/jam/msgbase_jam.h"

namespace msgbase {

namespace {

uint64_t HeaderHash(const uint8_t bytes[JAM_JOURNAL_HEADER_SIZE]) {
  Hash64 hash;
  hash.Add(bytes, JJ_HEADER_HASH);
  return hash.value;
}

}  // namespace

void EncodeJamJournalHeader(const JamJournalHeader& header, uint8_t out[JAM_JOURNAL_HEADER_SIZE]) {
  EncodeFixed32(out + JJ_MAGIC, JAM_JOURNAL_MAGIC);
  EncodeFixed32(out + JJ_HEADER_SIZE, JAM_JOURNAL_HEADER_SIZE);
  for (int i = 0; i < 3; ++i) {
    EncodeFixed32(out + JJ_OLD_SIZES + 4 * i, header.oldSize[i]);
    EncodeFixed32(out + JJ_NEW_SIZES + 4 * i, header.newSize[i]);
  }
  EncodeFixed64(out + JJ_OLD_AREA_HASH, header.oldAreaHash);
  EncodeFixed64(out + JJ_OLD_INDEX_HASH, header.oldIndexHash);
  EncodeFixed64(out + JJ_IMAGE_HASH, header.imageHash);
  EncodeFixed32(out + JJ_MESSAGES, header.messages);
  EncodeFixed32(out + JJ_OLD_BASE_MSG_NUM, header.oldBaseMsgNum);
  EncodeFixed64(out + JJ_HEADER_HASH, HeaderHash(out));
}

bool DecodeJamJournalHeader(const uint8_t in[JAM_JOURNAL_HEADER_SIZE], JamJournalHeader* header) {
  for (int i = 0; i < 3; ++i) {
    header->oldSize[i] = DecodeFixed32(in + JJ_OLD_SIZES + 4 * i);
    header->newSize[i] = DecodeFixed32(in + JJ_NEW_SIZES + 4 * i);
  }
  header->oldAreaHash = DecodeFixed64(in + JJ_OLD_AREA_HASH);
  header->oldIndexHash = DecodeFixed64(in + JJ_OLD_INDEX_HASH);
  header->imageHash = DecodeFixed64(in + JJ_IMAGE_HASH);
  header->messages = DecodeFixed32(in + JJ_MESSAGES);
  header->oldBaseMsgNum = DecodeFixed32(in + JJ_OLD_BASE_MSG_NUM);
  return DecodeFixed32(in + JJ_MAGIC) == JAM_JOURNAL_MAGIC &&
         DecodeFixed32(in + JJ_HEADER_SIZE) == JAM_JOURNAL_HEADER_SIZE &&
         DecodeFixed64(in + JJ_HEADER_HASH) == HeaderHash(in);
}

void JamJournalName(const JamArea* area, char out[JAM_MAX_FILE_NAME + 1]) {
  const size_t n = std::strlen(area->basePath);
  std::memcpy(out, area->basePath, n);
  std::memcpy(out + n, JAM_JOURNAL_SUFFIX, sizeof JAM_JOURNAL_SUFFIX);
}

int32_t JamPackJournalPending(const JamArea* area, bool* present) {
  char name[JAM_MAX_FILE_NAME + 1];
  JamJournalName(area, name);
  const int32_t exists = FileExists(name);
  if (present != nullptr) *present = exists == 1;
  if (exists <= 0) return exists;
  int32_t fd = NO_FILE;
  if (!FileOpen(name, FO_READ | FO_SHARED, &fd)) {
    // Removed meanwhile by the pack that made it: nothing pending.
    return FileExists(name) == 0 ? 0 : -1;
  }
  uint8_t bytes[JAM_JOURNAL_HEADER_SIZE];
  uint32_t got = 0;
  const int32_t read = FileReadAt(fd, 0, bytes, sizeof bytes, &got);
  const ErrorCode code = MbGetError();
  FileClose(&fd);
  if (!read) return MbSetError(code), -1;
  JamJournalHeader header;
  return got == sizeof bytes && DecodeJamJournalHeader(bytes, &header) ? 1 : 0;
}

namespace {

constexpr uint32_t BLOCK = JAM_TRANSFER_BLOCK;
using Reader = JamBlockReader;
using Block = JamBlock;
// The files in the order the journal holds their images.
enum : int { HEADERS = 0, TEXTS = 1, INDEX = 2 };
// The order in which the images are written over the files.
constexpr int APPLY_ORDER[3] = {TEXTS, INDEX, HEADERS};

int32_t FileOf(const JamArea* area, int which) {
  return which == HEADERS ? area->headerFile : which == TEXTS ? area->textFile : area->indexFile;
}

// Writes a file front to back through a block of BLOCK bytes, hashing what
// it writes.
class Writer {
 public:
  Writer(int32_t fd, uint32_t offset) : fd_(fd), offset_(offset), block_(BLOCK) {}
  int32_t Append(const uint8_t* bytes, uint32_t count) {
    if (block_.get() == nullptr) return MbSetError(ERR_NO_MEMORY), 0;
    hash_.Add(bytes, count);
    while (count > 0) {
      const uint32_t n = count < BLOCK - used_ ? count : BLOCK - used_;
      std::memcpy(block_.get() + used_, bytes, n);
      used_ += n;
      bytes += n;
      count -= n;
      if (used_ == BLOCK && !Flush()) return 0;
    }
    return 1;
  }
  // count bytes of fd from offset, read through reader.
  int32_t Copy(Reader& reader, uint32_t offset, uint32_t count) {
    while (count > 0) {
      const uint32_t piece = count < BLOCK ? count : BLOCK;
      const uint8_t* bytes = reader.Get(offset, piece);
      if (bytes == nullptr || !Append(bytes, piece)) return 0;
      offset += piece;
      count -= piece;
    }
    return 1;
  }
  int32_t Flush() {
    if (used_ == 0) return 1;
    if (!FileWriteAt(fd_, static_cast<int32_t>(offset_), block_.get(), used_, nullptr)) return 0;
    offset_ += used_;
    used_ = 0;
    return 1;
  }
  uint64_t hash() const { return hash_.value; }

 private:
  int32_t fd_;
  uint32_t offset_;
  Block block_;
  uint32_t used_ = 0;
  Hash64 hash_;
};

// Hashes count bytes of fd from offset into *hash.
int32_t HashRange(int32_t fd, uint32_t offset, uint32_t count, Hash64* hash) {
  Reader reader(fd);
  while (count > 0) {
    const uint32_t piece = count < BLOCK ? count : BLOCK;
    const uint8_t* bytes = reader.Get(offset, piece);
    if (bytes == nullptr) return 0;
    hash->Add(bytes, piece);
    offset += piece;
    count -= piece;
  }
  return 1;
}

// Whether count bytes of fd at offset equal those of the journal at from:
// 1 equal, 0 not (or either is shorter), -1 a read failed.
int32_t SameBytes(int32_t fd, uint32_t offset, int32_t journal, uint32_t from, uint32_t count) {
  Reader a(fd);
  Reader b(journal);
  while (count > 0) {
    const uint32_t piece = count < BLOCK ? count : BLOCK;
    const uint8_t* x = a.Get(offset, piece);
    if (x == nullptr) return MbGetError() == ERR_INVALID_DATA ? 0 : -1;
    const uint8_t* y = b.Get(from, piece);
    if (y == nullptr) return MbGetError() == ERR_INVALID_DATA ? 0 : -1;
    if (std::memcmp(x, y, piece) != 0) return 0;
    offset += piece;
    from += piece;
    count -= piece;
  }
  return 1;
}

void AreaDirectory(const JamArea* area, char dir[JAM_MAX_BASE_PATH + 1]) {
  const size_t n = PathDirectoryLength(area->basePath);
  std::memcpy(dir, area->basePath, n);
  dir[n] = '\0';
}

// Where image `which` starts in the journal.
uint32_t ImageStart(const JamJournalHeader& j, int which) {
  uint32_t at = JAM_JOURNAL_HEADER_SIZE;
  for (int i = 0; i < which; ++i) at += j.newSize[i];
  return at;
}

// Steps 4 and 5: the files overwritten from the committed journal (open as
// *journal), which is then removed. On failure the journal stays,
// committed, and the files are in a state that StateOfArea accepts.
int32_t ApplyJournal(JamArea* area, int32_t* journal, const JamJournalHeader& j,
                     const char* journalName) {
  Block block(BLOCK);
  if (block.get() == nullptr) return 0;
  for (const int which : APPLY_ORDER) {
    const int32_t fd = FileOf(area, which);
    uint32_t from = ImageStart(j, which);
    uint32_t at = 0;
    for (uint32_t left = j.newSize[which]; left > 0;) {
      const uint32_t piece = left < BLOCK ? left : BLOCK;
      uint32_t got = 0;
      if (!FileReadAt(*journal, static_cast<int32_t>(from), block.get(), piece, &got)) return 0;
      if (got < piece) return MbSetError(ERR_INVALID_DATA), 0;
      if (!FileWriteAt(fd, static_cast<int32_t>(at), block.get(), piece, nullptr)) return 0;
      from += piece;
      at += piece;
      left -= piece;
    }
    // The next file is touched only once this one is whole on the disk.
    if (!FileSetSize(fd, static_cast<int32_t>(j.newSize[which])) || !FileSyncWritten(fd)) return 0;
  }
  ++area->writes;
  if (!FileClose(journal) || !FileRemove(journalName)) return 0;
  char dir[JAM_MAX_BASE_PATH + 1];
  AreaDirectory(area, dir);
  return FileSyncDirectory(dir);
}

// Whether the files are in a state that the journal's rewrite can have
// left (see the steps at the top): 1 yes, 0 no (another program changed
// them), -1 a read failed.
int32_t StateOfArea(JamArea* area, int32_t journal, const JamJournalHeader& j) {
  int32_t size[3];
  for (int i = 0; i < 3; ++i) {
    size[i] = FileLength(FileOf(area, i));
    if (size[i] < 0) return -1;
  }
  int step = 0;
  for (; step < 3; ++step) {
    const int which = APPLY_ORDER[step];
    if (static_cast<uint32_t>(size[which]) != j.newSize[which]) break;
    const int32_t same =
        SameBytes(FileOf(area, which), 0, journal, ImageStart(j, which), j.newSize[which]);
    if (same < 0) return -1;
    if (same == 0) break;
  }
  if (step == 3) return 1;
  // The file being written when the pack stopped: any bytes, its old size,
  // its new one, or the larger of the two.
  const int current = APPLY_ORDER[step];
  const uint32_t bigger =
      j.oldSize[current] > j.newSize[current] ? j.oldSize[current] : j.newSize[current];
  const auto got = static_cast<uint32_t>(size[current]);
  if (got != j.oldSize[current] && got != j.newSize[current] && got != bigger) return 0;
  // Those behind it, as they were.
  for (int later = step + 1; later < 3; ++later) {
    const int which = APPLY_ORDER[later];
    if (static_cast<uint32_t>(size[which]) != j.oldSize[which]) return 0;
    if (which == TEXTS) continue;  // its size is all that is recorded
    Hash64 hash;
    const uint32_t count = which == HEADERS ? JAM_AREA_HEADER_SIZE : j.oldSize[which];
    if (count > j.oldSize[which]) return 0;
    if (!HashRange(FileOf(area, which), 0, count, &hash)) return -1;
    if (hash.value != (which == HEADERS ? j.oldAreaHash : j.oldIndexHash)) return 0;
  }
  return 1;
}

void NoteJournal(const JamJournalHeader& j, uint32_t newBase, JamPackStats* stats) {
  stats->messages = j.messages;
  stats->oldBaseMsgNum = j.oldBaseMsgNum;
  stats->newBaseMsgNum = newBase;
  stats->oldHeaderSize = j.oldSize[HEADERS];
  stats->newHeaderSize = j.newSize[HEADERS];
  stats->oldTextSize = j.oldSize[TEXTS];
  stats->newTextSize = j.newSize[TEXTS];
  stats->oldIndexSize = j.oldSize[INDEX];
  stats->newIndexSize = j.newSize[INDEX];
}

// Finishes the pack whose committed journal lies beside the area: checks
// the images against their hash and the files against the recorded
// state, and applies them.
int32_t FinishFromJournal(JamArea* area, const char* journalName, JamPackStats* stats) {
  int32_t journal = NO_FILE;
  if (!FileOpen(journalName, FO_READ | FO_SHARED, &journal)) return 0;
  const auto fail = [&journal] {
    const ErrorCode code = MbGetError();
    FileClose(&journal);
    return MbSetError(code), 0;
  };
  uint8_t bytes[JAM_JOURNAL_HEADER_SIZE];
  uint32_t got = 0;
  JamJournalHeader j{};
  if (!FileReadAt(journal, 0, bytes, sizeof bytes, &got)) return fail();
  if (got < sizeof bytes || !DecodeJamJournalHeader(bytes, &j)) {
    return MbSetError(ERR_INVALID_DATA), fail();
  }
  const int32_t length = FileLength(journal);
  if (length < 0) return fail();
  const uint64_t images = uint64_t{j.newSize[0]} + j.newSize[1] + j.newSize[2];
  if (images + JAM_JOURNAL_HEADER_SIZE != static_cast<uint64_t>(length) ||
      j.newSize[HEADERS] < JAM_AREA_HEADER_SIZE) {
    return MbSetError(ERR_INVALID_DATA), fail();
  }
  Hash64 image;
  if (!HashRange(journal, JAM_JOURNAL_HEADER_SIZE, static_cast<uint32_t>(images), &image)) {
    return fail();
  }
  if (image.value != j.imageHash) return MbSetError(ERR_INVALID_DATA), fail();
  uint8_t areaHeader[JAH_FIELDS_END];
  if (!FileReadAt(journal, JAM_JOURNAL_HEADER_SIZE, areaHeader, sizeof areaHeader, &got)) {
    return fail();
  }
  const int32_t state = StateOfArea(area, journal, j);
  if (state < 0) return fail();
  if (state == 0) return MbSetError(ERR_PACK_CONFLICT), fail();
  if (!ApplyJournal(area, &journal, j, journalName)) return fail();
  if (stats != nullptr) {
    NoteJournal(j, DecodeFixed32(areaHeader + JAH_BASE_MSG_NUM), stats);
    stats->finished = 1;
  }
  return 1;
}

// What step 1 found.
struct Plan {
  uint8_t* records = nullptr;  // the whole index
  uint32_t recordCount = 0;
  uint32_t first = 0;  // the first live message's record (recordCount for none)
  uint32_t live = 0;
  uint32_t newBase = 0;
  uint32_t newSize[3] = {};
  uint32_t oldSize[3] = {};
  bool packedAlready = true;
  ~Plan() { Release(records); }
};

// Judges the header that record r names: 1 a live message, 0 none (an empty
// record, a deleted header), -1 damage (ERR_INVALID_DATA). *fixed receives
// the fixed part.
int32_t Judge(Reader& headers, const Plan& plan, const JamAreaHeader& h, uint32_t k,
              const JamIndexRecord& r, JamMsgHeader* fixed) {
  if (IsEmptyJamRecord(r)) return 0;
  const uint32_t headerSize = plan.oldSize[HEADERS];
  if (r.hdrOffset < JAM_AREA_HEADER_SIZE ||
      uint64_t{r.hdrOffset} + JAM_MSG_HEADER_SIZE > headerSize) {
    return MbSetError(ERR_INVALID_DATA), -1;
  }
  const uint8_t* bytes = headers.Get(r.hdrOffset, JAM_MSG_HEADER_SIZE);
  if (bytes == nullptr) return -1;
  if (!DecodeJamMsgHeader(bytes, fixed)) return -1;
  if ((fixed->attribute & JAM_ATTR_DELETED) != 0) return 0;
  // An empty text lies nowhere: its offset is not looked at (and becomes
  // the packed text file's position).
  if (fixed->messageNumber != uint64_t{h.baseMsgNum} + k ||
      uint64_t{r.hdrOffset} + JAM_MSG_HEADER_SIZE + fixed->subfieldLen > headerSize ||
      (fixed->txtLen != 0 && uint64_t{fixed->txtOffset} + fixed->txtLen > plan.oldSize[TEXTS])) {
    return MbSetError(ERR_INVALID_DATA), -1;
  }
  return 1;
}

JamIndexRecord RecordAt(const Plan& plan, uint32_t k) {
  return DecodeJamIndexRecord(plan.records + size_t{k} * JAM_INDEX_RECORD_SIZE);
}

// Step 1: the index read and every message it names judged; the new
// layout worked out.
int32_t Survey(JamArea* area, Plan* plan) {
  for (int i = 0; i < 3; ++i) {
    const int32_t size = FileLength(FileOf(area, i));
    if (size < 0) return 0;
    plan->oldSize[i] = static_cast<uint32_t>(size);
  }
  // The mending has cut a partial record off.
  plan->recordCount = plan->oldSize[INDEX] / JAM_INDEX_RECORD_SIZE;
  if (plan->recordCount > 0) {
    const uint32_t bytes = plan->recordCount * JAM_INDEX_RECORD_SIZE;
    plan->records = static_cast<uint8_t*>(Allocate(bytes, false));
    if (plan->records == nullptr) return 0;
    uint32_t got = 0;
    if (!FileReadAt(area->indexFile, 0, plan->records, bytes, &got)) return 0;
    if (got != bytes) return MbSetError(ERR_CANT_READ), 0;
  }
  const JamAreaHeader& h = area->header;
  Reader headers(area->headerFile);
  uint64_t headerAt = JAM_AREA_HEADER_SIZE;
  uint64_t textAt = 0;
  plan->first = plan->recordCount;
  for (uint32_t k = 0; k < plan->recordCount; ++k) {
    const JamIndexRecord r = RecordAt(*plan, k);
    JamMsgHeader fixed;
    const int32_t judged = Judge(headers, *plan, h, k, r, &fixed);
    if (judged < 0) return 0;
    if (judged == 0) {
      if (!IsEmptyJamRecord(r)) plan->packedAlready = false;
      continue;
    }
    if (plan->first == plan->recordCount) plan->first = k;
    if (r.hdrOffset != headerAt || (fixed.txtLen != 0 && fixed.txtOffset != textAt)) {
      plan->packedAlready = false;
    }
    headerAt += JAM_MSG_HEADER_SIZE + fixed.subfieldLen;
    textAt += fixed.txtLen;
    ++plan->live;
  }
  const uint64_t newBase = uint64_t{h.baseMsgNum} + plan->first;
  if (newBase > 0xFFFFFFFFu) return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  plan->newBase = static_cast<uint32_t>(newBase);
  // The packed files are no larger than the old ones.
  plan->newSize[HEADERS] = static_cast<uint32_t>(headerAt);
  plan->newSize[TEXTS] = static_cast<uint32_t>(textAt);
  plan->newSize[INDEX] = (plan->recordCount - plan->first) * JAM_INDEX_RECORD_SIZE;
  for (int i = 0; i < 3; ++i) {
    if (plan->newSize[i] != plan->oldSize[i]) plan->packedAlready = false;
  }
  if (plan->first != 0 || h.activeMsgs != plan->live) plan->packedAlready = false;
  return 1;
}

// Step 2: the images into the journal behind its header.
int32_t WriteImages(JamArea* area, const Plan& plan, int32_t journal, uint64_t* imageHash) {
  const JamAreaHeader& h = area->header;
  Reader headers(area->headerFile);
  Writer out(journal, JAM_JOURNAL_HEADER_SIZE);
  const uint32_t kept = plan.recordCount - plan.first;
  Block index(size_t{kept} * JAM_INDEX_RECORD_SIZE + 1);
  if (index.get() == nullptr) return 0;
  // .JHR: the area header as stored but for its fields, then the headers.
  const uint8_t* stored = headers.Get(0, JAM_AREA_HEADER_SIZE);
  if (stored == nullptr) return 0;
  uint8_t areaHeader[JAM_AREA_HEADER_SIZE];
  std::memcpy(areaHeader, stored, sizeof areaHeader);
  EncodeJamAreaHeader({h.dateCreated, h.modCounter + 1, plan.live, h.passwordCrc, plan.newBase},
                      areaHeader);
  if (!out.Append(areaHeader, sizeof areaHeader)) return 0;
  uint32_t headerAt = JAM_AREA_HEADER_SIZE;
  uint32_t textAt = 0;
  for (uint32_t k = plan.first; k < plan.recordCount; ++k) {
    JamIndexRecord r = RecordAt(plan, k);
    JamMsgHeader fixed;
    const int32_t judged = Judge(headers, plan, h, k, r, &fixed);
    if (judged < 0) return 0;
    if (judged == 0) {
      r = {JAM_EMPTY_WORD, JAM_EMPTY_WORD};
    } else {
      uint8_t bytes[JAM_MSG_HEADER_SIZE];
      std::memcpy(bytes, headers.Get(r.hdrOffset, JAM_MSG_HEADER_SIZE), sizeof bytes);
      EncodeFixed32(bytes + JMH_TXT_OFFSET, textAt);
      if (!out.Append(bytes, sizeof bytes) ||
          !out.Copy(headers, r.hdrOffset + JAM_MSG_HEADER_SIZE, fixed.subfieldLen)) {
        return 0;
      }
      r.hdrOffset = headerAt;
      headerAt += JAM_MSG_HEADER_SIZE + fixed.subfieldLen;
      textAt += fixed.txtLen;
    }
    EncodeJamIndexRecord(r, index.get() + size_t{k - plan.first} * JAM_INDEX_RECORD_SIZE);
  }
  // .JDT: the texts in the same order.
  Reader texts(area->textFile);
  for (uint32_t k = plan.first; k < plan.recordCount; ++k) {
    const JamIndexRecord r = RecordAt(plan, k);
    JamMsgHeader fixed;
    const int32_t judged = Judge(headers, plan, h, k, r, &fixed);
    if (judged < 0) return 0;
    if (judged > 0 && !out.Copy(texts, fixed.txtOffset, fixed.txtLen)) return 0;
  }
  // .JDX: the same records, emptied where they held no message.
  if (!out.Append(index.get(), kept * JAM_INDEX_RECORD_SIZE) || !out.Flush()) return 0;
  *imageHash = out.hash();
  return 1;
}

// Steps 2 and 3: the journal made, filled and committed. On failure it is
// removed again (the area has not been touched).
int32_t CommitJournal(JamArea* area, const Plan& plan, const char* journalName, int32_t* journal,
                      JamJournalHeader* j) {
  *j = JamJournalHeader{};
  for (int i = 0; i < 3; ++i) {
    j->oldSize[i] = plan.oldSize[i];
    j->newSize[i] = plan.newSize[i];
  }
  j->messages = plan.live;
  j->oldBaseMsgNum = area->header.baseMsgNum;
  Hash64 areaHeader;
  if (!HashRange(area->headerFile, 0, JAM_AREA_HEADER_SIZE, &areaHeader)) return 0;
  j->oldAreaHash = areaHeader.value;
  Hash64 index;
  index.Add(plan.records, size_t{plan.recordCount} * JAM_INDEX_RECORD_SIZE);
  j->oldIndexHash = index.value;
  // The journal holds copies of the messages: it is never more open than
  // the area.
  if (!FileOpenLike(journalName, FO_READWRITE | FO_SHARED | FO_CREATE_NEW, area->headerFile,
                    journal)) {
    return 0;
  }
  uint8_t bytes[JAM_JOURNAL_HEADER_SIZE];
  char dir[JAM_MAX_BASE_PATH + 1];
  AreaDirectory(area, dir);
  if (!WriteImages(area, plan, *journal, &j->imageHash) || !FileSync(*journal) ||
      (EncodeJamJournalHeader(*j, bytes), false) ||
      !FileWriteAt(*journal, 0, bytes, sizeof bytes, nullptr) || !FileSync(*journal) ||
      !FileSyncDirectory(dir)) {
    const ErrorCode code = MbGetError();
    FileClose(journal);
    FileRemove(journalName);
    return MbSetError(code), 0;
  }
  return 1;
}

// Steps 1 to 5 on an area without a pending journal, under a session that
// has mended it.
int32_t PackAnew(JamArea* area, const char* journalName, JamPackStats* stats) {
  Plan plan;
  if (!Survey(area, &plan)) return 0;
  if (stats != nullptr) {
    JamJournalHeader j{};
    for (int i = 0; i < 3; ++i) {
      j.oldSize[i] = plan.oldSize[i];
      j.newSize[i] = plan.newSize[i];
    }
    j.messages = plan.live;
    j.oldBaseMsgNum = area->header.baseMsgNum;
    NoteJournal(j, plan.newBase, stats);
    stats->unchanged = plan.packedAlready ? 1 : 0;
  }
  if (plan.packedAlready) return 1;
  int32_t journal = NO_FILE;
  JamJournalHeader j{};
  if (!CommitJournal(area, plan, journalName, &journal, &j)) return 0;
  // The images hold the area header with the mending's activeMsgs and
  // modCounter + 1: the session's release must not write the old one over
  // it, nor, with the journal pending, anything at all.
  area->changed = false;
  const int32_t applied = ApplyJournal(area, &journal, j, journalName);
  const ErrorCode code = MbGetError();
  FileClose(&journal);
  return applied ? 1 : (MbSetError(code), 0);
}

}  // namespace

}  // namespace msgbase

using namespace msgbase;

extern "C" int32_t MbJamPackArea(const char* basePath, uint32_t flags, JamPackStats* stats) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (stats != nullptr) *stats = JamPackStats{};
  JamArea* area = MbJamOpenArea(basePath, JAM_OPEN, 0);
  if (area == nullptr) return 0;
  char journalName[JAM_MAX_FILE_NAME + 1];
  JamJournalName(area, journalName);
  bool present = false;
  int32_t ok = 0;
  // Looked at under the lock: a pack elsewhere may commit one meanwhile.
  if (JamLockForMaintenance(area, false)) {
    const int32_t pending = JamPackJournalPending(area, &present);
    if (pending > 0) {
      ok = FinishFromJournal(area, journalName, stats);
    } else if (pending == 0) {
      // A journal never committed is all that is left of a pack stopped
      // before it touched the area.
      ok = present ? FileRemove(journalName) : 1;
      if (ok && (flags & JAM_PACK_FINISH_ONLY) == 0) {
        // Now the session reads the area and mends it, as a writable
        // handle's first session does.
        ok = JamReadAreaHeader(area) && MendJamArea(area) && PackAnew(area, journalName, stats);
      }
    }
  }
  const ErrorCode code = MbGetError();
  const int32_t closed = MbJamCloseArea(area);
  if (!ok) return MbSetError(code), 0;
  return closed;
}
