// Rebuilding a JAM area's index from the headers in its header file.
//
// The steps of MbJamReindexArea, and what holds on disk after each (the
// area lock is held from the first to the last; the area is not mended
// first, as the mending trusts the index that is to be rebuilt):
//   1. The headers are walked from the end of the area header by their
//      lengths, as they are appended, each one's addressee CRC taken from
//      its subfields. Every header not marked deleted is a message, of the
//      number its messageNumber says. Of two or more that claim one number,
//      the one that the old index names there keeps it, else the last in
//      the file (a header that grew is appended anew); any other that names
//      the same text is a stale copy of that message, the others distinct
//      messages, which get numbers after the highest, in file order, so
//      that none is dropped. The old index is read: a record that names a
//      message's header that the walk does not reach (behind bytes that
//      are no header) would lose it, and so does a message numbered below
//      baseMsgNum; either ends the call here with nothing written.
//   2. The index: records written in place where they differ, the file
//      cut or grown to its new length, synced. A stop leaves records part
//      old, part new: the messages read by whichever names them, and the
//      next rebuild, which reads the headers alone, ends where this one
//      would (the index it meets names the same winners).
//   3. The headers: a stale copy marked deleted with txtLen 0, a
//      renumbered message given its new messageNumber; synced. A stop
//      leaves a record naming a header that still carries its old number
//      (the next rebuild gives it the same new one) or a stale copy not
//      yet marked (the next writable session marks it, as no record names
//      it).
//   4. The area header: activeMsgs, modCounter + 1, at the session's
//      release.
// The index grows to the highest number but never shrinks: records
// beyond the last message stay, empty, so that no number is given twice.
#include <algorithm>
#include <cstring>

#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/jam/jam_area.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_pack.h"
#include "msgbase/jam/jam_read.h"
#include "msgbase/jam/msgbase_jam.h"

namespace msgbase {

namespace {

// A header of the walk that holds a message.
struct Found {
  uint32_t number;  // as its messageNumber says; the rebuilt one after Settle
  uint32_t offset;
  uint32_t toCrc;
  uint32_t txtOffset;
  uint32_t txtLen;
  uint32_t claimed;  // its messageNumber
  enum : uint8_t { KEEP, STALE, RENUMBER } fate;
};

class Rebuild {
 public:
  Rebuild(JamArea* area, JamReindexStats* stats) : area_(area), stats_(stats) {}
  ~Rebuild() {
    Release(found_);
    Release(walked_);
    Release(oldIndex_);
    Release(newIndex_);
  }
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  int32_t Run(bool dryRun);

 private:
  int32_t Grow(void** block, size_t* room, size_t count, size_t size);
  int32_t WalkHeaders();
  int32_t ReadOldIndex();
  int32_t CheckOffWalk();
  int32_t Settle();
  int32_t MakeIndex();
  int32_t WriteIndex();
  int32_t WriteHeaders();

  JamArea* area_;
  JamReindexStats* stats_;
  Found* found_ = nullptr;
  size_t foundCount_ = 0, foundRoom_ = 0;
  uint32_t* walked_ = nullptr;  // every header's offset, ascending
  size_t walkedCount_ = 0, walkedRoom_ = 0;
  uint8_t* oldIndex_ = nullptr;
  uint32_t oldRecords_ = 0;
  int32_t oldIndexSize_ = 0;
  uint8_t* newIndex_ = nullptr;
  uint32_t newRecords_ = 0;
  int32_t headerLength_ = 0;
  uint32_t highestDeleted_ = 0;  // the highest messageNumber of a deleted header walked
};

int32_t Rebuild::Grow(void** block, size_t* room, size_t count, size_t size) {
  if (count < *room) return 1;
  const size_t grown = *room == 0 ? 1024 : *room * 2;
  void* bytes = Allocate(grown * size, false);
  if (bytes == nullptr) return 0;
  if (count != 0) std::memcpy(bytes, *block, count * size);
  Release(*block);
  *block = bytes;
  *room = grown;
  return 1;
}

int32_t Rebuild::WalkHeaders() {
  headerLength_ = FileLength(area_->headerFile);
  if (headerLength_ < 0) return 0;
  const auto length = static_cast<uint32_t>(headerLength_);
  JamBlockReader reader(area_->headerFile);
  uint8_t* large = nullptr;  // subfields longer than a block
  uint32_t at = JAM_AREA_HEADER_SIZE;
  int32_t ok = 1;
  while (uint64_t{at} + JAM_MSG_HEADER_SIZE <= length) {
    const uint8_t* bytes = reader.Get(at, JAM_MSG_HEADER_SIZE);
    if (bytes == nullptr) {
      ok = 0;
      break;
    }
    JamMsgHeader fixed;
    if (!DecodeJamMsgHeader(bytes, &fixed)) break;
    const uint64_t end = uint64_t{at} + JAM_MSG_HEADER_SIZE + fixed.subfieldLen;
    if (end > length) break;
    void* walked = walked_;
    if (!Grow(&walked, &walkedRoom_, walkedCount_, sizeof(uint32_t))) {
      ok = 0;
      break;
    }
    walked_ = static_cast<uint32_t*>(walked);
    walked_[walkedCount_++] = at;
    if ((fixed.attribute & JAM_ATTR_DELETED) != 0) {
      ++stats_->deletedHeaders;
      if (fixed.messageNumber > highestDeleted_) highestDeleted_ = fixed.messageNumber;
    } else {
      const uint8_t* subfields = nullptr;
      const uint32_t from = at + JAM_MSG_HEADER_SIZE;
      if (fixed.subfieldLen <= JAM_TRANSFER_BLOCK) {
        subfields = reader.Get(from, fixed.subfieldLen);
      } else {
        Release(large);
        large = static_cast<uint8_t*>(Allocate(fixed.subfieldLen, false));
        uint32_t got = 0;
        if (large != nullptr && FileReadAt(area_->headerFile, static_cast<int32_t>(from), large,
                                           fixed.subfieldLen, &got)) {
          subfields = got == fixed.subfieldLen ? large : nullptr;
          if (subfields == nullptr) MbSetError(ERR_CANT_READ);
        }
      }
      if (subfields == nullptr) {
        ok = 0;
        break;
      }
      JamSubfieldCrcs crcs;
      {
        // Subfields that overrun are the check's to report: the CRC is of
        // the addressee found before them.
        const KeepError saved;
        JamSubfieldReader fields(subfields, fixed.subfieldLen);
        JamSubfield s;
        while (fields.Next(&s) > 0) crcs.Add(s);
      }
      void* found = found_;
      if (!Grow(&found, &foundRoom_, foundCount_, sizeof(Found))) {
        ok = 0;
        break;
      }
      found_ = static_cast<Found*>(found);
      found_[foundCount_++] = {fixed.messageNumber, at,           crcs.to,
                               fixed.txtOffset,     fixed.txtLen, fixed.messageNumber,
                               Found::KEEP};
    }
    at = static_cast<uint32_t>(end);
  }
  Release(large);
  return ok;
}

int32_t Rebuild::ReadOldIndex() {
  oldIndexSize_ = FileLength(area_->indexFile);
  if (oldIndexSize_ < 0) return 0;
  oldRecords_ = static_cast<uint32_t>(oldIndexSize_) / JAM_INDEX_RECORD_SIZE;
  stats_->oldRecords = oldRecords_;
  if (oldRecords_ == 0) return 1;
  const uint32_t bytes = oldRecords_ * JAM_INDEX_RECORD_SIZE;
  oldIndex_ = static_cast<uint8_t*>(Allocate(bytes, false));
  if (oldIndex_ == nullptr) return 0;
  uint32_t got = 0;
  if (!FileReadAt(area_->indexFile, 0, oldIndex_, bytes, &got)) return 0;
  return got == bytes ? 1 : (MbSetError(ERR_CANT_READ), 0);
}

int32_t Rebuild::CheckOffWalk() {
  for (uint32_t k = 0; k < oldRecords_; ++k) {
    const JamIndexRecord r = DecodeJamIndexRecord(oldIndex_ + k * JAM_INDEX_RECORD_SIZE);
    if (IsEmptyJamRecord(r) || std::binary_search(walked_, walked_ + walkedCount_, r.hdrOffset)) {
      continue;
    }
    JamMsgHeader fixed;
    const KeepError saved;
    if (JamReadFixed(area_, r.hdrOffset, headerLength_, &fixed) &&
        (fixed.attribute & JAM_ATTR_DELETED) == 0) {
      ++stats_->offWalk;
    }
  }
  return 1;
}

int32_t Rebuild::Settle() {
  const uint32_t base = area_->header.baseMsgNum;
  // One past the last number that the old index or any header held.
  uint64_t highest = uint64_t{base} + oldRecords_;
  for (size_t i = 0; i < foundCount_; ++i) {
    if (found_[i].number < base) ++stats_->badNumbers;
    if (found_[i].number >= highest) highest = uint64_t{found_[i].number} + 1;
  }
  // A deleted message's number is not given again either, when it lies
  // within reach: no further behind the last than the headers of the file
  // could have numbered. A wilder one is no number the area gave.
  if (highestDeleted_ >= highest && highestDeleted_ - highest < walkedCount_) {
    highest = uint64_t{highestDeleted_} + 1;
  }
  if (stats_->badNumbers != 0 || stats_->offWalk != 0) return MbSetError(ERR_INVALID_DATA), 0;
  std::sort(found_, found_ + foundCount_, [](const Found& a, const Found& b) {
    return a.number != b.number ? a.number < b.number : a.offset < b.offset;
  });
  size_t renumbered = 0;
  for (size_t first = 0; first < foundCount_;) {
    size_t end = first + 1;
    while (end < foundCount_ && found_[end].number == found_[first].number) ++end;
    if (end - first > 1) {
      // The winner: the header the old index names at this number, else
      // the last appended.
      size_t winner = end - 1;
      const uint64_t k = uint64_t{found_[first].number} - base;
      if (k < oldRecords_) {
        const JamIndexRecord r =
            DecodeJamIndexRecord(oldIndex_ + static_cast<size_t>(k) * JAM_INDEX_RECORD_SIZE);
        for (size_t i = first; i < end; ++i) {
          if (!IsEmptyJamRecord(r) && found_[i].offset == r.hdrOffset) winner = i;
        }
      }
      for (size_t i = first; i < end; ++i) {
        if (i == winner) continue;
        const bool sameText = found_[i].txtOffset == found_[winner].txtOffset &&
                              found_[i].txtLen == found_[winner].txtLen;
        found_[i].fate = sameText ? Found::STALE : Found::RENUMBER;
        if (sameText) {
          ++stats_->staleCopies;
        } else {
          ++renumbered;
        }
      }
    }
    first = end;
  }
  if (renumbered != 0) {
    // In file order, after every number the index or a header holds.
    // The places of the headers to renumber in found_, sorted by offset.
    auto* order = static_cast<size_t*>(Allocate(renumbered * sizeof(size_t), false));
    if (order == nullptr) return 0;
    size_t n = 0;
    for (size_t i = 0; i < foundCount_; ++i) {
      if (found_[i].fate == Found::RENUMBER) order[n++] = i;
    }
    const Found* found = found_;
    std::sort(order, order + n,
              [found](size_t a, size_t b) { return found[a].offset < found[b].offset; });
    const bool fits = highest + n - 1 <= 0xFFFFFFFEu;
    for (size_t i = 0; i < n && fits; ++i)
      found_[order[i]].number = static_cast<uint32_t>(highest + i);
    Release(order);
    if (!fits) return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
    stats_->renumbered = static_cast<uint32_t>(n);
    stats_->firstNewNumber = static_cast<uint32_t>(highest);
    highest += n;
  }
  const uint64_t records = highest - base;
  if (records * JAM_INDEX_RECORD_SIZE > JAM_MAX_FILE_SIZE) {
    return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  }
  newRecords_ = static_cast<uint32_t>(records);
  return 1;
}

int32_t Rebuild::MakeIndex() {
  const uint32_t base = area_->header.baseMsgNum;
  newIndex_ =
      static_cast<uint8_t*>(Allocate(size_t{newRecords_} * JAM_INDEX_RECORD_SIZE + 1, false));
  if (newIndex_ == nullptr) return 0;
  std::memset(newIndex_, 0xFF, size_t{newRecords_} * JAM_INDEX_RECORD_SIZE);
  for (size_t i = 0; i < foundCount_; ++i) {
    const Found& f = found_[i];
    if (f.fate == Found::STALE) continue;
    EncodeJamIndexRecord({f.toCrc, f.offset},
                         newIndex_ + size_t{f.number - base} * JAM_INDEX_RECORD_SIZE);
    ++stats_->messages;
  }
  stats_->newRecords = newRecords_;
  const uint32_t both = newRecords_ < oldRecords_ ? newRecords_ : oldRecords_;
  for (uint32_t k = 0; k < newRecords_; ++k) {
    if (k >= both ||
        std::memcmp(oldIndex_ + k * JAM_INDEX_RECORD_SIZE, newIndex_ + k * JAM_INDEX_RECORD_SIZE,
                    JAM_INDEX_RECORD_SIZE) != 0) {
      ++stats_->changedRecords;
    }
  }
  return 1;
}

int32_t Rebuild::WriteIndex() {
  // Runs of records that differ, each in one write.
  const uint32_t both = newRecords_ < oldRecords_ ? newRecords_ : oldRecords_;
  for (uint32_t k = 0; k < newRecords_;) {
    const auto differs = [&](uint32_t r) {
      return r >= both ||
             std::memcmp(oldIndex_ + r * JAM_INDEX_RECORD_SIZE,
                         newIndex_ + r * JAM_INDEX_RECORD_SIZE, JAM_INDEX_RECORD_SIZE) != 0;
    };
    if (!differs(k)) {
      ++k;
      continue;
    }
    uint32_t end = k + 1;
    while (end < newRecords_ && differs(end) && end - k < JAM_TRANSFER_BLOCK / 8) ++end;
    ++area_->writes;
    JamMarkChanged(area_);
    if (!FileWriteAt(area_->indexFile, static_cast<int32_t>(k * JAM_INDEX_RECORD_SIZE),
                     newIndex_ + size_t{k} * JAM_INDEX_RECORD_SIZE,
                     (end - k) * JAM_INDEX_RECORD_SIZE, nullptr)) {
      return 0;
    }
    k = end;
  }
  const auto size = static_cast<int32_t>(newRecords_ * JAM_INDEX_RECORD_SIZE);
  if (oldIndexSize_ != size) {
    ++area_->writes;
    JamMarkChanged(area_);
    if (!FileSetSize(area_->indexFile, size)) return 0;
  }
  return FileSyncWritten(area_->indexFile);
}

int32_t Rebuild::WriteHeaders() {
  for (size_t i = 0; i < foundCount_; ++i) {
    const Found& f = found_[i];
    if (f.fate == Found::KEEP) continue;
    JamMsgHeader fixed;
    if (!JamReadFixed(area_, f.offset, headerLength_, &fixed)) return 0;
    if (f.fate == Found::STALE) {
      fixed.attribute |= JAM_ATTR_DELETED;
      fixed.txtLen = 0;
    } else {
      fixed.messageNumber = f.number;
    }
    uint8_t bytes[JAM_MSG_HEADER_SIZE];
    EncodeJamMsgHeader(fixed, bytes);
    ++area_->writes;
    JamMarkChanged(area_);
    if (!FileWriteAt(area_->headerFile, static_cast<int32_t>(f.offset), bytes, sizeof bytes,
                     nullptr)) {
      return 0;
    }
  }
  return FileSyncWritten(area_->headerFile);
}

int32_t Rebuild::Run(bool dryRun) {
  if (!JamReadAreaHeader(area_) || !WalkHeaders() || !ReadOldIndex() || !CheckOffWalk() ||
      !Settle() || !MakeIndex()) {
    return 0;
  }
  const bool same = stats_->changedRecords == 0 && newRecords_ == oldRecords_ &&
                    oldIndexSize_ == static_cast<int32_t>(newRecords_ * JAM_INDEX_RECORD_SIZE) &&
                    stats_->staleCopies == 0 && stats_->renumbered == 0 &&
                    area_->header.activeMsgs == stats_->messages;
  if (same) {
    stats_->unchanged = 1;
    return 1;
  }
  if (dryRun) return 1;
  if (!WriteIndex() || !WriteHeaders()) return 0;
  area_->header.activeMsgs = stats_->messages;
  JamMarkChanged(area_);
  return 1;
}

}  // namespace

}  // namespace msgbase

using namespace msgbase;

extern "C" int32_t MbJamReindexArea(const char* basePath, uint32_t flags, JamReindexStats* stats) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  JamReindexStats local{};
  if (stats == nullptr) stats = &local;
  *stats = JamReindexStats{};
  // A dry run reads the files only, under a shared lock.
  const bool dryRun = (flags & JAM_REINDEX_DRY_RUN) != 0;
  JamArea* area = MbJamOpenArea(basePath, JAM_OPEN, dryRun ? JAM_READONLY : 0);
  if (area == nullptr) return 0;
  int32_t ok = JamLockForMaintenance(area, false);
  if (ok) {
    const int32_t pending = JamPackJournalPending(area);
    if (pending != 0) {
      if (pending > 0) MbSetError(ERR_PACK_PENDING);
      ok = 0;
    }
  }
  if (ok) {
    Rebuild rebuild(area, stats);
    ok = rebuild.Run(dryRun);
  }
  // The release writes the area header of a rebuild that changed the area
  // (and nothing of one that failed before it wrote).
  const ErrorCode code = MbGetError();
  const int32_t closed = MbJamCloseArea(area);
  if (!ok) return MbSetError(code), 0;
  return closed;
}
