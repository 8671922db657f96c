// Packing an area: its messages rewritten in chain order, back to back,
// through a journal that makes the rewrite safe to stop at any point.
//
// The steps of MbPackArea, and what holds on disk after each (the area
// lock is held from the first to the last):
//   1. The area is put right as by a writable cached open, and the message
//      chain is walked and checked against the index. Nothing is written
//      beyond the repairs; a damaged chain ends the call here.
//   2. The journal (pack_journal.h) is made and the packed image written
//      into it behind a header of zeros, then flushed. A stop leaves the
//      old area and a journal that was never committed: the library takes
//      no notice of it, and the next pack removes it.
//   3. The journal's header (the state the image was made from: both sizes
//      and the hashes of the base header and the index; the image's hash)
//      is written and flushed, then the directory. The journal is now
//      committed: from here on every other opener is refused
//      (ERR_PACK_PENDING) until the journal is gone.
//   4. ApplyJournal overwrites the files from the image, in this order:
//      a. the frames, behind the base header (the base header and the
//         index are still the old ones), then a flush of the data file;
//      b. the index, then a flush of it;
//      c. the base header;
//      d. both files cut to their new sizes, and flushed.
//      After every write the files are in one of the states that
//      StateOfArea accepts: the recorded state (a); the frames of the
//      image, the old base header and any mix of old and new index (b); the
//      frames, the index and the base header of the image, longer files
//      (c, d). So a stop leaves what the next pack finishes.
//   5. The journal is removed and its directory flushed: the packed area.
// A failure before step 3 removes the journal; after it, the journal stays
// for the next pack to finish the rewrite.
#include "msgbase/pack.h"

#include <cstring>

#include "msgbase/area.h"
#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"
#include "msgbase/cursor.h"
#include "msgbase/index.h"
#include "msgbase/pack_journal.h"
#include "msgbase/repair.h"

namespace msgbase {

BlockReader::~BlockReader() { Release(block_); }

const uint8_t* BlockReader::Get(int32_t offset, uint32_t count) {
  if (offset < 0 || count > TRANSFER_BLOCK) return MbSetError(ERR_INVALID_PARAM), nullptr;
  if (block_ != nullptr && offset >= start_ && int64_t{offset} + count <= start_ + filled_) {
    return block_ + (offset - start_);
  }
  if (block_ == nullptr) {
    block_ = static_cast<uint8_t*>(Allocate(TRANSFER_BLOCK, false));
    if (block_ == nullptr) return nullptr;
  }
  uint32_t got = 0;
  filled_ = 0;
  if (!FileReadAt(fd_, offset, block_, TRANSFER_BLOCK, &got)) return nullptr;
  start_ = offset;
  filled_ = got;
  if (got < count) return MbSetError(ERR_INVALID_DATA), nullptr;
  return block_;
}

int32_t ReadFrameHeaderThrough(AreaHandle* area, BlockReader& reader, FrameHeader* frame,
                               int32_t offset) {
  const BaseHeader& h = area->header;
  if (offset < static_cast<int32_t>(h.length) || offset >= h.endFrame) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  const uint8_t* bytes = reader.Get(offset, FRAME_HEADER_SIZE);
  if (bytes == nullptr) return 0;
  FrameHeader read{};
  DecodeFrameHeader(bytes, &read);
  const auto linkOk = [&](int32_t link) {
    return link == 0 ||
           (link >= static_cast<int32_t>(h.length) && link < h.endFrame && link != offset);
  };
  if (read.magic != FRAME_MAGIC || !linkOk(read.prevFrame) || !linkOk(read.nextFrame)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  *frame = read;
  return 1;
}

namespace {

// Progress is reported every this many units, and at each end.
constexpr uint32_t PROGRESS_STEP = 4096;

struct Progress {
  ProgressCallback callback;
  void* user;
  void Report(uint32_t phase, uint32_t done, uint32_t total) const {
    if (callback != nullptr && (done % PROGRESS_STEP == 0 || done == total)) {
      callback(phase, done, total, user);
    }
  }
};

// Writes a file from front to back through a block of TRANSFER_BLOCK
// bytes, hashing what it writes.
class SequentialWriter {
 public:
  SequentialWriter(int32_t fd, int32_t offset) : fd_(fd), offset_(offset) {}
  ~SequentialWriter() { Release(block_); }
  SequentialWriter(const SequentialWriter&) = delete;
  SequentialWriter& operator=(const SequentialWriter&) = delete;

  int32_t Append(const uint8_t* bytes, uint32_t count) {
    hash_.Add(bytes, count);
    while (count > 0) {
      if (block_ == nullptr) {
        block_ = static_cast<uint8_t*>(Allocate(TRANSFER_BLOCK, false));
        if (block_ == nullptr) return 0;
      }
      const uint32_t room = TRANSFER_BLOCK - used_;
      const uint32_t n = count < room ? count : room;
      std::memcpy(block_ + used_, bytes, n);
      used_ += n;
      bytes += n;
      count -= n;
      if (used_ == TRANSFER_BLOCK && !Flush()) return 0;
    }
    return 1;
  }
  int32_t Flush() {
    if (used_ == 0) return 1;
    if (!FileWriteAt(fd_, offset_, block_, used_, nullptr)) return 0;
    offset_ += static_cast<int32_t>(used_);
    used_ = 0;
    return 1;
  }
  uint64_t hash() const { return hash_.value; }

 private:
  int32_t fd_;
  int32_t offset_;
  uint8_t* block_ = nullptr;
  uint32_t used_ = 0;
  Hash64 hash_;
};

// A block of TRANSFER_BLOCK bytes from the allocator, given back at the end
// of its scope.
class Block {
 public:
  Block() : bytes_(static_cast<uint8_t*>(Allocate(TRANSFER_BLOCK, false))) {}
  ~Block() { Release(bytes_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* get() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

// Hashes count bytes of fd from offset into *hash.
int32_t HashRange(int32_t fd, int32_t offset, uint32_t count, Hash64* hash) {
  Block block;
  if (block.get() == nullptr) return 0;
  while (count > 0) {
    const uint32_t want = count < TRANSFER_BLOCK ? count : TRANSFER_BLOCK;
    uint32_t got = 0;
    if (!FileReadAt(fd, offset, block.get(), want, &got)) return 0;
    if (got < want) return MbSetError(ERR_INVALID_DATA), 0;
    hash->Add(block.get(), got);
    offset += static_cast<int32_t>(got);
    count -= got;
  }
  return 1;
}

// Whether count bytes of fd at offset equal those of the journal at
// from: 1 equal, 0 not (or the file is shorter), -1 a read failed.
int32_t SameBytes(int32_t fd, int32_t offset, int32_t journal, int32_t from, uint32_t count) {
  Block a;
  Block b;
  if (a.get() == nullptr || b.get() == nullptr) return -1;
  while (count > 0) {
    const uint32_t want = count < TRANSFER_BLOCK ? count : TRANSFER_BLOCK;
    uint32_t gotA = 0;
    uint32_t gotB = 0;
    if (!FileReadAt(fd, offset, a.get(), want, &gotA) ||
        !FileReadAt(journal, from, b.get(), want, &gotB)) {
      return -1;
    }
    if (gotA < want || gotB < want || std::memcmp(a.get(), b.get(), want) != 0) return 0;
    offset += static_cast<int32_t>(want);
    from += static_cast<int32_t>(want);
    count -= want;
  }
  return 1;
}

// Copies count bytes of the journal at from over fd at offset.
int32_t CopyRange(int32_t journal, int32_t from, int32_t fd, int32_t offset, uint32_t count,
                  const Progress& progress, uint32_t* done, uint32_t total) {
  Block block;
  if (block.get() == nullptr) return 0;
  while (count > 0) {
    const uint32_t want = count < TRANSFER_BLOCK ? count : TRANSFER_BLOCK;
    uint32_t got = 0;
    if (!FileReadAt(journal, from, block.get(), want, &got)) return 0;
    if (got < want) return MbSetError(ERR_INVALID_DATA), 0;
    if (!FileWriteAt(fd, offset, block.get(), want, nullptr)) return 0;
    from += static_cast<int32_t>(want);
    offset += static_cast<int32_t>(want);
    count -= want;
    *done += want;
    if (progress.callback != nullptr)
      progress.callback(PACK_PHASE_AREA, *done, total, progress.user);
  }
  return 1;
}

// The base header's length as the image holds it (the same as before).
int32_t ImageHeaderLength(int32_t journal, uint32_t* length) {
  uint8_t bytes[2];
  uint32_t got = 0;
  if (!FileReadAt(journal, JOURNAL_HEADER_SIZE, bytes, 2, &got)) return 0;
  if (got < 2) return MbSetError(ERR_INVALID_DATA), 0;
  *length = DecodeFixed16(bytes);
  return 1;
}

// Whether the area's files are in a state that the journal's rewrite can
// have left, from the recorded one to the packed one (see the steps at the
// top): 1 yes, 0 no (another program changed them), -1 a read failed.
int32_t StateOfArea(AreaHandle* area, int32_t journal, const JournalHeader& j, uint32_t length) {
  const int32_t dataSize = FileLength(area->dataFile);
  const int32_t indexSize = FileLength(area->indexFile);
  if (dataSize < 0 || indexSize < 0) return -1;
  const uint32_t data = static_cast<uint32_t>(dataSize);
  const uint32_t index = static_cast<uint32_t>(indexSize);
  if ((data != j.oldDataSize && data != j.newDataSize) ||
      (index != j.oldIndexSize && index != j.newIndexSize) || data < length ||
      j.newDataSize < length || data < j.newDataSize || index < j.newIndexSize) {
    return 0;
  }
  Hash64 header;
  if (!HashRange(area->dataFile, 0, length, &header)) return -1;
  const bool oldHeader = header.value == j.oldHeaderHash;
  if (oldHeader && data == j.oldDataSize && index == j.oldIndexSize) {
    Hash64 entries;
    if (!HashRange(area->indexFile, 0, index, &entries)) return -1;
    if (entries.value == j.oldIndexHash) return 1;  // step 4a or before
  }
  const int32_t imageData = static_cast<int32_t>(JOURNAL_HEADER_SIZE);
  const int32_t frames =
      SameBytes(area->dataFile, static_cast<int32_t>(length), journal,
                imageData + static_cast<int32_t>(length), j.newDataSize - length);
  if (frames <= 0) return frames;
  if (oldHeader) return 1;  // step 4b
  const int32_t newHeader = SameBytes(area->dataFile, 0, journal, imageData, length);
  if (newHeader <= 0) return newHeader;
  // Steps 4c and 4d: the index was written before the base header.
  return SameBytes(area->indexFile, 0, journal, imageData + static_cast<int32_t>(j.newDataSize),
                   j.newIndexSize);
}

// Step 4 and 5: the area's files overwritten from the committed journal
// (open as journal, its header j), which is then removed. On failure the
// journal stays, committed, and the files are in a state that StateOfArea
// accepts.
int32_t ApplyJournal(AreaHandle* area, int32_t* journal, const JournalHeader& j,
                     const char* journalName, const Progress& progress) {
  uint32_t length = 0;
  if (!ImageHeaderLength(*journal, &length)) return 0;
  if (length < BASE_HEADER_SIZE || length > j.newDataSize) return MbSetError(ERR_INVALID_DATA), 0;
  const int32_t imageData = static_cast<int32_t>(JOURNAL_HEADER_SIZE);
  const int32_t imageIndex = imageData + static_cast<int32_t>(j.newDataSize);
  const uint32_t total = j.newDataSize + j.newIndexSize;
  uint32_t done = 0;
  if (progress.callback != nullptr) progress.callback(PACK_PHASE_AREA, 0, total, progress.user);
  const int32_t frames = static_cast<int32_t>(length);
  if (!CopyRange(*journal, imageData + frames, area->dataFile, frames, j.newDataSize - length,
                 progress, &done, total) ||
      !FileSync(area->dataFile) ||
      !CopyRange(*journal, imageIndex, area->indexFile, 0, j.newIndexSize, progress, &done,
                 total) ||
      !FileSync(area->indexFile) ||
      !CopyRange(*journal, imageData, area->dataFile, 0, length, progress, &done, total) ||
      !FileSetSize(area->dataFile, static_cast<int32_t>(j.newDataSize)) ||
      !FileSetSize(area->indexFile, static_cast<int32_t>(j.newIndexSize)) ||
      !FileSync(area->dataFile) || !FileSync(area->indexFile)) {
    return 0;
  }
  if (!FileClose(journal) || !FileRemove(journalName)) return 0;
  char dir[MAX_BASE_PATH + 1];
  AreaDirectory(area, dir);
  return FileSyncDirectory(dir);
}

// Finishes the pack whose committed journal lies beside the area: checks
// the image against its hash and the files against the recorded state, and
// applies it.
int32_t FinishFromJournal(AreaHandle* area, const char* journalName, const Progress& progress,
                          PackStats* stats) {
  int32_t journal = NO_FILE;
  if (!FileOpen(journalName, FO_READ | FO_SHARED, &journal)) return 0;
  const auto fail = [&journal] {
    const ErrorCode code = MbGetError();
    FileClose(&journal);
    return MbSetError(code), 0;
  };
  uint8_t bytes[JOURNAL_HEADER_SIZE];
  uint32_t got = 0;
  JournalHeader j{};
  if (!FileReadAt(journal, 0, bytes, JOURNAL_HEADER_SIZE, &got)) return fail();
  if (got < JOURNAL_HEADER_SIZE || !DecodeJournalHeader(bytes, &j)) {
    return MbSetError(ERR_INVALID_DATA), fail();
  }
  Hash64 image;
  const int32_t length = FileLength(journal);
  if (length < 0) return fail();
  if (uint64_t{j.newDataSize} + j.newIndexSize + JOURNAL_HEADER_SIZE != uint64_t(length) ||
      !HashRange(journal, JOURNAL_HEADER_SIZE, j.newDataSize + j.newIndexSize, &image) ||
      image.value != j.imageHash) {
    if (MbGetError() == ERR_NONE || image.value != j.imageHash) MbSetError(ERR_INVALID_DATA);
    return fail();
  }
  uint32_t headerLength = 0;
  if (!ImageHeaderLength(journal, &headerLength)) return fail();
  const int32_t state = StateOfArea(area, journal, j, headerLength);
  if (state < 0) return fail();
  if (state == 0) return MbSetError(ERR_PACK_CONFLICT), fail();
  if (stats != nullptr) {
    stats->oldDataSize = static_cast<int32_t>(j.oldDataSize);
    stats->oldIndexSize = static_cast<int32_t>(j.oldIndexSize);
  }
  // The journal is read again for the copy; it is opened for reading only.
  if (!ApplyJournal(area, &journal, j, journalName, progress)) return fail();
  if (stats != nullptr) {
    stats->messages = j.messages;
    stats->newDataSize = static_cast<int32_t>(j.newDataSize);
    stats->newIndexSize = static_cast<int32_t>(j.newIndexSize);
    stats->finished = 1;
  }
  return 1;
}

// What step 1 found: the frames of the messages in order are the index's
// entries 1 ... count, checked; newSize is the packed data file's size.
struct Layout {
  uint32_t count = 0;
  uint32_t length = 0;
  uint32_t frameHeaderSize = 0;
  int64_t newSize = 0;
  int64_t lastOffset = 0;  // the last message's new offset
  bool packedAlready = true;
};

// Step 1: walks the message chain by the index and checks it, computing
// where each frame goes.
int32_t CheckChain(AreaHandle* area, BlockReader& reader, Layout* layout,
                   const Progress& progress) {
  const BaseHeader& h = area->header;
  layout->count = h.highMsg;
  layout->length = h.length;
  layout->frameHeaderSize = h.frameHeaderSize;
  if (IndexEntryCount(area->indexCache, area->indexFile) < h.highMsg)
    return MbSetError(ERR_INVALID_INDEX), 0;
  const int32_t dataSize = FileLength(area->dataFile);
  const int32_t indexSize = FileLength(area->indexFile);
  if (dataSize < 0 || indexSize < 0) return 0;
  int64_t next = h.length;
  int32_t prev = 0;
  int32_t expected = h.firstFrame;
  progress.Report(PACK_PHASE_CHECK, 0, layout->count);
  for (uint32_t n = 1; n <= layout->count; ++n) {
    IndexEntry entry{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, n, &entry))
      return MbSetError(ERR_INVALID_INDEX), 0;
    const int32_t offset = static_cast<int32_t>(entry.frameOffset);
    if (entry.frameOffset == 0 || offset != expected) return MbSetError(ERR_INVALID_INDEX), 0;
    // A frame must lie within the frames and the file: else the chain is
    // what is damaged (a base header whose endFrame lies beyond the file
    // may name one there), not the call's parameters or the data.
    if (offset < static_cast<int32_t>(h.length) || offset >= h.endFrame ||
        int64_t{offset} + FRAME_HEADER_SIZE > dataSize) {
      return MbSetError(ERR_INVALID_FRAME), 0;
    }
    FrameHeader frame{};
    if (!ReadFrameHeaderThrough(area, reader, &frame, offset)) return 0;
    const int64_t end = int64_t{offset} + h.frameHeaderSize + frame.frameLength;
    if (frame.frameType != FT_MESSAGE || frame.prevFrame != prev ||
        (n == layout->count ? frame.nextFrame != 0 || offset != h.lastFrame
                            : frame.nextFrame == 0)) {
      return MbSetError(ERR_INVALID_FRAME), 0;
    }
    // The image takes the message's data from the file.
    if (frame.msgLength < MSG_HEADER_SIZE || frame.msgLength > frame.frameLength ||
        frame.ctrlLength > frame.msgLength - MSG_HEADER_SIZE || end > h.endFrame ||
        int64_t{offset} + h.frameHeaderSize + frame.msgLength > dataSize) {
      return MbSetError(ERR_INVALID_SIZE), 0;
    }
    if (next != offset || frame.frameLength != frame.msgLength) layout->packedAlready = false;
    layout->lastOffset = next;
    next += h.frameHeaderSize + frame.msgLength;
    prev = offset;
    expected = frame.nextFrame;
    progress.Report(PACK_PHASE_CHECK, n, layout->count);
  }
  if (layout->count == 0 && (h.firstFrame != 0 || h.lastFrame != 0)) {
    return MbSetError(ERR_INVALID_FRAME), 0;
  }
  layout->newSize = next;
  if (h.firstFreeFrame != 0 || h.lastFreeFrame != 0 || h.endFrame != next || dataSize != next ||
      static_cast<uint32_t>(indexSize) != layout->count * INDEX_ENTRY_SIZE) {
    layout->packedAlready = false;
  }
  return 1;
}

void SetFrameField(uint8_t* header, uint32_t at, int64_t value) {
  EncodeFixed32(header + at, static_cast<uint32_t>(value));
}

// Step 2: the packed image into the journal behind its header: the base
// header region as it is on disk but for the frame fields, the frames in
// chain order, the index.
int32_t WriteImage(AreaHandle* area, BlockReader& reader, const Layout& layout, int32_t journal,
                   uint8_t* index, uint64_t* imageHash, const Progress& progress) {
  SequentialWriter out(journal, static_cast<int32_t>(JOURNAL_HEADER_SIZE));
  const uint32_t length = layout.length;  // at most 65535: one block
  const uint8_t* stored = reader.Get(0, length);
  if (stored == nullptr) return 0;
  uint8_t* head = static_cast<uint8_t*>(Allocate(length, false));
  if (head == nullptr) return 0;
  std::memcpy(head, stored, length);
  const bool empty = layout.count == 0;
  SetFrameField(head, BH_FIRST_FRAME, empty ? 0 : length);
  SetFrameField(head, BH_LAST_FRAME, empty ? 0 : layout.lastOffset);
  SetFrameField(head, BH_FIRST_FREE_FRAME, 0);
  SetFrameField(head, BH_LAST_FREE_FRAME, 0);
  SetFrameField(head, BH_END_FRAME, layout.newSize);
  const int32_t wrote = out.Append(head, length);
  Release(head);
  if (!wrote) return 0;

  const uint32_t fhs = layout.frameHeaderSize;
  int64_t at = length;
  int32_t prev = 0;
  progress.Report(PACK_PHASE_JOURNAL, 0, layout.count);
  for (uint32_t n = 1; n <= layout.count; ++n) {
    IndexEntry entry{};
    FrameHeader frame{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, n, &entry))
      return MbSetError(ERR_INVALID_INDEX), 0;
    const int32_t offset = static_cast<int32_t>(entry.frameOffset);
    if (!ReadFrameHeaderThrough(area, reader, &frame, offset)) return 0;
    // The frame header and the bytes up to the data (frameHeaderSize may be
    // more than 28), with the new links and no slack.
    const uint8_t* front = reader.Get(offset, fhs);
    if (front == nullptr) return 0;
    uint8_t copy[0x10000];
    std::memcpy(copy, front, fhs);
    const int64_t here = at;
    at += fhs + frame.msgLength;
    frame.prevFrame = prev;
    frame.nextFrame = n == layout.count ? 0 : static_cast<int32_t>(at);
    frame.frameLength = frame.msgLength;
    EncodeFrameHeader(frame, copy);
    if (!out.Append(copy, fhs)) return 0;
    // The message data, byte for byte, a block at a time.
    for (uint32_t left = frame.msgLength, from = static_cast<uint32_t>(offset) + fhs; left > 0;) {
      const uint32_t piece = left < TRANSFER_BLOCK ? left : TRANSFER_BLOCK;
      const uint8_t* bytes = reader.Get(static_cast<int32_t>(from), piece);
      if (bytes == nullptr || !out.Append(bytes, piece)) return 0;
      from += piece;
      left -= piece;
    }
    entry.frameOffset = static_cast<uint32_t>(here);
    EncodeIndexEntry(entry, index + (n - 1) * INDEX_ENTRY_SIZE);
    prev = static_cast<int32_t>(here);
    progress.Report(PACK_PHASE_JOURNAL, n, layout.count);
  }
  // The index: the same uids and hashes, the new offsets, gathered on the
  // way (the cache holds every entry anyway).
  if (!out.Append(index, layout.count * INDEX_ENTRY_SIZE)) return 0;
  if (!out.Flush()) return 0;
  *imageHash = out.hash();
  return 1;
}

// Steps 2 and 3: the journal made, filled and committed. On failure it is
// removed again (the area has not been touched).
int32_t CommitJournal(AreaHandle* area, BlockReader& reader, const Layout& layout,
                      const char* journalName, int32_t* journal, JournalHeader* j,
                      const Progress& progress) {
  const BaseHeader& h = area->header;
  const int32_t dataSize = FileLength(area->dataFile);
  const int32_t indexSize = FileLength(area->indexFile);
  if (dataSize < 0 || indexSize < 0) return 0;
  Hash64 oldHeader;
  Hash64 oldIndex;
  if (!HashRange(area->dataFile, 0, h.length, &oldHeader) ||
      !HashRange(area->indexFile, 0, static_cast<uint32_t>(indexSize), &oldIndex)) {
    return 0;
  }
  *j = JournalHeader{};
  j->magic = JOURNAL_MAGIC;
  j->headerSize = JOURNAL_HEADER_SIZE;
  j->oldDataSize = static_cast<uint32_t>(dataSize);
  j->oldIndexSize = static_cast<uint32_t>(indexSize);
  j->oldHeaderHash = oldHeader.value;
  j->oldIndexHash = oldIndex.value;
  j->newDataSize = static_cast<uint32_t>(layout.newSize);
  j->newIndexSize = layout.count * INDEX_ENTRY_SIZE;
  j->messages = layout.count;
  // The journal holds copies of the messages: it is never more open than
  // the area.
  if (!FileOpenLike(journalName, FO_READWRITE | FO_SHARED | FO_CREATE_NEW, area->dataFile,
                    journal)) {
    return 0;
  }
  uint8_t bytes[JOURNAL_HEADER_SIZE];
  char dir[MAX_BASE_PATH + 1];
  AreaDirectory(area, dir);
  uint8_t* index =
      static_cast<uint8_t*>(Allocate(size_t{layout.count} * INDEX_ENTRY_SIZE + 1, false));
  const bool written = index != nullptr &&
                       WriteImage(area, reader, layout, *journal, index, &j->imageHash, progress);
  Release(index);
  if (!written || !FileSync(*journal) || (EncodeJournalHeader(j, bytes), false) ||
      !FileWriteAt(*journal, 0, bytes, JOURNAL_HEADER_SIZE, nullptr) || !FileSync(*journal) ||
      !FileSyncDirectory(dir)) {
    const ErrorCode code = MbGetError();
    FileClose(journal);
    FileRemove(journalName);
    return MbSetError(code), 0;
  }
  return 1;
}

// Step 1 to 5 on an area without a pending journal.
int32_t PackAnew(AreaHandle* area, const char* journalName, const Progress& progress,
                 PackStats* stats) {
  // As the outermost cache level of a writable open: the base header read
  // under the lock, the index in memory, interrupted writes put right (and
  // written back, so that the index file is what the cache holds).
  if (!ReadBaseHeader(area)) return 0;
  ResetCursor(area->cursor, area->header.firstFrame);
  if (!IndexCacheBegin(area->indexCache, area->indexFile)) return 0;
  RepairInterruptedWrites(area);
  if (!IndexCacheSync(area->indexCache, area->indexFile)) return 0;
  BlockReader reader(area->dataFile);
  Layout layout;
  if (!CheckChain(area, reader, &layout, progress)) return 0;
  if (stats != nullptr) {
    stats->messages = layout.count;
    stats->oldDataSize = FileLength(area->dataFile);
    stats->oldIndexSize = FileLength(area->indexFile);
    stats->newDataSize = static_cast<int32_t>(layout.newSize);
    stats->newIndexSize = static_cast<int32_t>(layout.count * INDEX_ENTRY_SIZE);
  }
  if (layout.packedAlready) {
    if (stats != nullptr) stats->unchanged = 1;
    return 1;
  }
  int32_t journal = NO_FILE;
  JournalHeader j{};
  if (!CommitJournal(area, reader, layout, journalName, &journal, &j, progress)) return 0;
  // The cache holds nothing unwritten; the rewrite bypasses it.
  if (!IndexCacheEnd(area->indexCache, area->indexFile)) {
    const ErrorCode code = MbGetError();
    FileClose(&journal);
    return MbSetError(code), 0;
  }
  const int32_t applied = ApplyJournal(area, &journal, j, journalName, progress);
  const ErrorCode code = MbGetError();
  FileClose(&journal);
  return applied ? 1 : (MbSetError(code), 0);
}

}  // namespace

}  // namespace msgbase

using namespace msgbase;

extern "C" int32_t MbPackArea(const char* basePath, uint32_t flags, ProgressCallback progress,
                              void* user, PackStats* stats) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (stats != nullptr) *stats = PackStats{};
  AreaHandle* area = OpenMaintenanceHandle(basePath, false);
  if (area == nullptr) return 0;
  const Progress report{progress, user};
  char journalName[MAX_AREA_FILE_NAME + 1];
  JournalName(area, journalName);
  bool present = false;
  const int32_t pending = PackJournalPending(area, &present);
  int32_t ok = 0;
  if (pending > 0) {
    ok = FinishFromJournal(area, journalName, report, stats);
  } else if (pending == 0) {
    // A journal never committed is all that is left of a pack stopped
    // before it touched the area.
    ok = present ? FileRemove(journalName) : 1;
    if (ok && (flags & PACK_FINISH_ONLY) == 0) ok = PackAnew(area, journalName, report, stats);
  }
  const ErrorCode code = MbGetError();
  const int32_t closed = CloseMaintenanceHandle(area);
  if (!ok) return MbSetError(code), 0;
  return closed;
}
