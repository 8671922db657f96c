// Area handles: opening, creating, emptying and closing an area.
//
// An area is present when its data and index files exist (the lastread file
// is then created by a writable open), absent when none of the three does;
// anything else is refused before a file is touched. After a successful
// MbOpenArea the three files are open, the image holds a checked base header
// and OpenAreaCount counts the handle; every failing path closes what it
// opened and removes the files of an area that it created itself.
#include "msgbase/area.h"

#include <cstddef>
#include <cstring>

#include "msgbase/base/file.h"
#include "msgbase/base/path.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base_header.h"
#include "msgbase/cursor.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/message.h"
#include "msgbase/pack_journal.h"
#include "msgbase/repair.h"
#include "msgbase/trim.h"

namespace msgbase {

namespace {

constexpr char SUFFIX_DATA[] = ".SQD";
constexpr char SUFFIX_INDEX[] = ".SQI";
constexpr char SUFFIX_LASTREAD[] = ".SQL";

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void JoinName(char* out, const char* basePath, const char* suffix) {
  size_t n = std::strlen(basePath);
  std::memcpy(out, basePath, n);
  std::memcpy(out + n, suffix, sizeof SUFFIX_DATA);
}

void RemoveAreaFiles(const AreaNames& names) {
  FileRemove(names.data);
  FileRemove(names.index);
  FileRemove(names.lastread);
}

// Removes the files of an area that this call created, keeping the code of
// the failure that made it give up. The files go while the area lock (if
// taken) is still held, so no other program starts on them meanwhile.
void DiscardNewArea(AreaHandle* area, const AreaNames& names) {
  const KeepError saved;
  RemoveAreaFiles(names);
  CloseAreaFiles(area);
  area->locks.areaLevels = 0;  // the data file's close dropped the lock
}

// Which of the three files exist; 0 with ERR_CANT_READ when a lookup
// failed, which is no proof that a file is missing.
int32_t ProbeArea(const AreaNames& names, AreaPresence* p) {
  // Looked up in the reverse of the order in which a creation makes them
  // (data, index, lastread): a file seen to exist implies the ones made
  // before it, so an area being created by another program is never seen
  // as a lastread or an index without the data file.
  int64_t dataSize = 0;
  int64_t indexSize = 0;
  const int32_t lastread = FileExists(names.lastread);
  const int32_t index = FileExists(names.index, &indexSize);
  const int32_t data = FileExists(names.data, &dataSize);
  if (data < 0 || index < 0 || lastread < 0) return MbSetError(ERR_CANT_READ), 0;
  *p = {data == 1, index == 1, lastread == 1, dataSize, indexSize};
  return 1;
}

// A data file without an index may be an area that another program is
// creating at this moment: it holds the area lock until the area is whole.
// Waits for that lock (as long as any lock is waited for) and looks again.
int32_t WaitOutCreation(AreaHandle* area, const AreaNames& names, AreaPresence* p) {
  {
    // The wait decides nothing: the look that follows does.
    const KeepError saved;
    if (FileOpen(names.data, FO_READ | FO_SHARED, &area->dataFile)) {
      if (LockArea(area, LOCK_TAKE)) LockArea(area, LOCK_RELEASE);
      area->locks.areaLevels = 0;
      FileClose(&area->dataFile);
    }
  }
  return ProbeArea(names, p);
}

// A committed pack journal beside the area: a pack is rewriting the files
// now (it holds the area lock) or was stopped while it did. Waits for the
// lock (as long as any lock is waited for), whose take refuses the area
// with ERR_PACK_PENDING while the journal is still there; once a pack has
// finished, looks at the files again.
int32_t WaitOutPack(AreaHandle* area, const AreaNames& names, AreaPresence* p) {
  const int32_t pending = PackJournalPending(area);
  if (pending <= 0) return pending == 0 ? 1 : 0;
  if (!p->data) return MbSetError(ERR_PACK_PENDING), 0;
  if (!FileOpen(names.data, FO_READ | FO_SHARED, &area->dataFile)) return 0;
  const int32_t locked = LockArea(area, LOCK_TAKE);
  const ErrorCode code = MbGetError();
  if (locked) LockArea(area, LOCK_RELEASE);
  area->locks.areaLevels = 0;
  FileClose(&area->dataFile);
  if (!locked) return MbSetError(code), 0;
  return ProbeArea(names, p);
}

// A read-only handle shows an area that a trim left half done (see TrimRun
// in trim.cpp: the base header committed, the index not yet shifted) as the
// next writable open will leave it: the index is held in memory, realigned
// by the rule of that open's repair (RealignIndexAfterTrim, whose changes
// stay in memory), until the handle closes or its next outermost cache
// level reads the area afresh; the frames are then found by that index,
// since the links around the run may still name it (see MsgFrameOffset). The trace is an entry
// beyond the count that is no spare slot and carries a uid given out already (an interrupted append
// leaves only uids not given out yet there): without the cache, that one
// entry is read, and the whole index only when it is such an entry. With
// the cache (the caller has just loaded it) it costs nothing more. 0 with
// the code when the entry or the index cannot be read.
int32_t TakeReadView(AreaHandle* area) {
  const BaseHeader& header = area->header;
  const bool cached = area->indexCache.levels > 0;
  if (!cached) {
    const ErrorCode code = MbGetError();
    IndexEntry beyond{};
    if (!GetIndexEntry(area->indexCache, area->indexFile, header.highMsg + 1, &beyond)) {
      // The index holds no entry beyond the count (it may have been cut
      // since its length was seen): nothing to realign.
      if (header.highMsg + 1 == 0 || MbGetError() == ERR_NOT_FOUND) return MbSetError(code), 1;
      return 0;
    }
    if (beyond.uid >= header.nextUid) return 1;
    if (!IndexCacheBegin(area->indexCache, area->indexFile)) return 0;
  }
  if (!RealignIndexAfterTrim(area, header.highMsg, header.nextUid, header.firstFrame,
                             header.skipMsgs, nullptr, MessageFrameOf)) {
    if (!cached) IndexCacheDrop(area->indexCache);
    return 1;
  }
  IndexCacheForgetChanges(area->indexCache);
  // The view's own level, beside the caller's cache level, keeps it when
  // that level is released. (Entering a cache that is loaded cannot fail.)
  if (cached) IndexCacheBegin(area->indexCache, area->indexFile);
  area->readView = true;
  return 1;
}

// Gives up the read view's level: the image is read again, and the index
// with it, once the area lock is taken.
void DropReadView(AreaHandle* area) {
  if (!area->readView) return;
  area->readView = false;
  IndexCacheEnd(area->indexCache, area->indexFile);  // nothing is marked to write
}

}  // namespace

AreaHandle* NewAreaHandle(const char* basePath, uint32_t flags, const uint32_t* userWords) {
  if (basePath == nullptr || basePath[0] == '\0') return MbSetError(ERR_INVALID_PARAM), nullptr;
  size_t n = std::strlen(basePath);
  if (n > 4 && basePath[n - 4] == '.' && UpperAscii(basePath[n - 3]) == 'S' &&
      UpperAscii(basePath[n - 2]) == 'Q') {
    n -= 4;
  }
  if (n > MAX_BASE_PATH) return MbSetError(ERR_INVALID_PARAM), nullptr;
  auto* area = static_cast<AreaHandle*>(Allocate(offsetof(AreaHandle, basePath) + n + 1, true));
  if (area == nullptr) return nullptr;  // ERR_NO_MEMORY is set
  area->magic = AREA_MAGIC;
  area->creatorTag = CreatorTag();
  area->openFlags = flags;
  if (userWords != nullptr) {
    area->userWords[0] = userWords[0];
    area->userWords[1] = userWords[1];
  }
  std::memcpy(area->basePath, basePath, n);  // the zero fill ends it
  area->dataFile = NO_FILE;
  area->indexFile = NO_FILE;
  area->lastreadFile = NO_FILE;
  return area;
}

int32_t FreeAreaHandle(AreaHandle* area) {
  if (area == nullptr) return 0;
  CloseAreaFiles(area);
  Release(area->spareMsg);
  Release(area->spareCtrl);
  FreeKeptHeaders(area);
  area->magic = FREED_MAGIC;
  Release(area);
  return 1;
}

void MakeAreaNames(const AreaHandle* area, AreaNames* names) {
  JoinName(names->data, area->basePath, SUFFIX_DATA);
  JoinName(names->index, area->basePath, SUFFIX_INDEX);
  JoinName(names->lastread, area->basePath, SUFFIX_LASTREAD);
}

uint32_t AreaFileFlags(uint32_t flags) {
  return ((flags & AF_READONLY) != 0 ? FO_READ : FO_READWRITE) |
         ((flags & AF_EXCLUSIVE) != 0 ? FO_EXCLUSIVE : FO_SHARED);
}

int32_t OpenAreaFiles(AreaHandle* area, const AreaNames& names, uint32_t flags, uint32_t extraFlags,
                      bool lastreadExists) {
  const bool readOnly = (flags & AF_READONLY) != 0;
  const uint32_t common = AreaFileFlags(flags) | extraFlags;
  // The lastread file is created only when it is missing, so that a failed
  // open of an existing one says "can't open", not "can't create".
  const uint32_t lastread = common | (readOnly || lastreadExists ? 0u : uint32_t{FO_CREATE});
  if (FileOpen(names.data, common, &area->dataFile) &&
      FileOpen(names.index, common, &area->indexFile) &&
      FileOpenLike(names.lastread, lastread, area->dataFile, &area->lastreadFile)) {
    return 1;
  }
  CloseAreaFiles(area);  // the open's code stands
  return 0;
}

int32_t CloseAreaFiles(AreaHandle* area) {
  // Every descriptor is closed, whatever the others gave.
  const int32_t data = FileClose(&area->dataFile);
  const int32_t index = FileClose(&area->indexFile);
  const int32_t lastread = FileClose(&area->lastreadFile);
  return data && index && lastread ? 1 : 0;
}

int32_t MakeAreaDirs(const AreaHandle* area) {
  // The working directory and a root are there already.
  const size_t n = PathDirectoryLength(area->basePath);
  if (n <= PathRootLength(area->basePath)) return 1;
  char dir[MAX_BASE_PATH + 1];
  std::memcpy(dir, area->basePath, n);
  dir[n] = '\0';
  // A directory that exists, or one whose lookup failed: the opens that
  // follow then report the problem with their own code.
  if (IsDirectory(dir) != 0) return 1;
  if (!MakePath(dir)) return MbSetError(ERR_CANT_CREATE), 0;
  return 1;
}

void AreaDirectory(const AreaHandle* area, char* out) {
  const size_t n = PathDirectoryLength(area->basePath);
  std::memcpy(out, area->basePath, n);
  out[n] = '\0';
}

// The rest of a creation, under the area lock, with the data file open and
// empty: the index (cut to nothing) and lastread files, and the base
// header. A failure removes the three files.
int32_t FinishNewArea(AreaHandle* area, uint32_t flags, const AreaNames& names) {
  const uint32_t common = AreaFileFlags(flags) | FO_CREATE;
  if (!FileOpenLike(names.index, common | FO_TRUNCATE, area->dataFile, &area->indexFile) ||
      !FileOpenLike(names.lastread, common, area->dataFile, &area->lastreadFile)) {
    return DiscardNewArea(area, names), 0;
  }
  InitBaseHeader(&area->header);
  if (!WriteBaseHeader(area)) return DiscardNewArea(area, names), 0;
  // The new files and their entries in the directory are on the disk once
  // the creation returns (the base header's write synced the data file).
  if ((flags & AF_NO_SYNC) == 0) {
    char dir[MAX_BASE_PATH + 1];
    AreaDirectory(area, dir);
    if (!FileSync(area->indexFile) || !FileSync(area->lastreadFile) || !FileSyncDirectory(dir) ||
        !ReportSyncFailure(area)) {
      return DiscardNewArea(area, names), 0;
    }
  }
  return 1;
}

// A data file shorter than a base header, beside an index that holds
// nothing or is missing, is an area whose creation was stopped (a crash, a
// kill, even in the middle of the header's write) before its base header
// was written: its maker holds the area lock until then,
// so once the lock is this call's the area is nobody's, and it is finished
// here as a new one. 1 finished (lock held, as after CreateAreaFiles), 0
// not unfinished after all (nothing changed, files closed), -1 failed.
int32_t FinishUnfinishedArea(AreaHandle* area, uint32_t flags, const AreaNames& names) {
  if (!FileOpen(names.data, AreaFileFlags(flags), &area->dataFile)) return -1;
  if (!LockArea(area, LOCK_TAKE)) return CloseAreaFiles(area), -1;
  int64_t indexSize = 0;
  const int32_t index = FileExists(names.index, &indexSize);
  const int32_t dataSize = FileLength(area->dataFile);
  // The maker of the file may have given up and removed it meanwhile: then
  // the area is to be made anew, not finished in a file that has no name.
  const int32_t stillThere = FileExists(names.data);
  if (stillThere == 0) {
    LockArea(area, LOCK_RELEASE);
    CloseAreaFiles(area);
    return 0;
  }
  if (index < 0 || dataSize < 0 || stillThere < 0) {
    const KeepError saved;
    LockArea(area, LOCK_RELEASE);
    CloseAreaFiles(area);
    return -1;
  }
  if (dataSize >= static_cast<int32_t>(BASE_HEADER_SIZE) || (index == 1 && indexSize != 0)) {
    LockArea(area, LOCK_RELEASE);
    CloseAreaFiles(area);
    return 0;
  }
  return FinishNewArea(area, flags, names) ? 1 : -1;
}

int32_t CreateAreaFiles(AreaHandle* area, uint32_t flags, const AreaNames& names) {
  // A directory that cannot be made fails the opens with their own code.
  MakeAreaDirs(area);
  // The data file is made exclusively: of two programs that create the
  // area at once, one makes it (ERR_ALREADY_EXISTS for the other, which
  // then opens the area that the first one makes). The maker holds the
  // area lock until the base header is written, so nobody works on a data
  // file without one; on success that level stays held for the caller,
  // who releases it once the header is read. Whatever fails after the data
  // file was made removes the files made so far.
  if (!FileOpen(names.data, AreaFileFlags(flags) | FO_CREATE_NEW, &area->dataFile)) return 0;
  // Between the file's creation and the lock, another opener may take the
  // empty file for an unfinished area and finish it: then the area is its.
  // It makes the index first and writes the base header last, so while no
  // index has appeared (and the data file is empty, when that can be
  // told) nobody has started on the file, and a failure here removes it.
  const bool locked = LockArea(area, LOCK_TAKE_NEW_AREA) != 0;
  const int32_t length = FileLength(area->dataFile);
  if (locked && length == 0) return FinishNewArea(area, flags, names);
  // A file that another opener has written to is its area; else the lock's
  // or the length's failure is reported.
  if (locked && length > 0) MbSetError(ERR_ALREADY_EXISTS);
  const KeepError saved;
  if (length <= 0 && FileExists(names.index) == 0) FileRemove(names.data);
  if (locked) LockArea(area, LOCK_RELEASE);
  CloseAreaFiles(area);
  return 0;
}

int32_t ReplaceAreaFiles(AreaHandle* area, uint32_t flags, const AreaNames& names,
                         bool lastreadExists) {
  // Nothing is cut before all three files are open and the area lock is
  // held: another program working on the area keeps it whole (the open
  // fails with ERR_CANT_LOCK). The fresh header is then written over the
  // old one in place, before either file is cut: an area that cannot be
  // written (read-only, say) is left exactly as it was, and a failure after
  // the header write leaves an area whose header holds no messages, which
  // the index and frame checks treat as empty. On success the lock level
  // stays held for the caller, who releases it once the header is read.
  if (!OpenAreaFiles(area, names, flags, 0, lastreadExists)) return 0;
  if (!LockArea(area, LOCK_TAKE)) return CloseAreaFiles(area), 0;
  InitBaseHeader(&area->header);
  if (!WriteBaseHeader(area)) return CloseAreaFiles(area), 0;
  if (!FileSetSize(area->indexFile, 0) ||
      !FileSetSize(area->dataFile, static_cast<int32_t>(BASE_HEADER_SIZE))) {
    CloseAreaFiles(area);
    return MbSetError(ERR_CANT_DELETE), 0;
  }
  // The emptied area is on the disk once the call returns.
  SyncAreaWrites(area);
  if (!ReportSyncFailure(area)) return CloseAreaFiles(area), 0;
  return 1;
}

AreaHandle* OpenMaintenanceHandle(const char* basePath, bool indexMayBeMissing, bool* indexExists,
                                  bool readOnly) {
  AreaHandle* area = NewAreaHandle(basePath, 0, nullptr);
  if (area == nullptr) return nullptr;
  area->maintenance = true;
  AreaNames names;
  MakeAreaNames(area, &names);
  AreaPresence has{};
  if (!ProbeArea(names, &has)) return FreeAreaHandle(area), nullptr;
  if (!has.data || (!has.index && !indexMayBeMissing)) {
    return FreeAreaHandle(area),
           MbSetError(has.data || has.index ? ERR_MISSING_FILES : ERR_NOT_FOUND), nullptr;
  }
  const uint32_t flags = AreaFileFlags(readOnly ? AF_READONLY : 0);
  if (!FileOpen(names.data, flags, &area->dataFile) ||
      (has.index && !FileOpen(names.index, flags, &area->indexFile)) ||
      !LockArea(area, LOCK_TAKE)) {
    return FreeAreaHandle(area), nullptr;
  }
  if (indexExists != nullptr) *indexExists = has.index;
  return area;
}

int32_t CloseMaintenanceHandle(AreaHandle* area) {
  ErrorCode failure = ERR_NONE;
  if (area->indexCache.levels > 0 && !IndexCacheEnd(area->indexCache, area->indexFile))
    failure = MbGetError();
  IndexCacheDrop(area->indexCache);
  if (area->locks.areaLevels > 0 && !LockArea(area, LOCK_RELEASE) && failure == ERR_NONE) {
    failure = MbGetError();
  }
  area->locks.areaLevels = 0;
  if (!CloseAreaFiles(area) && failure == ERR_NONE) failure = MbGetError();
  FreeAreaHandle(area);
  return failure == ERR_NONE ? 1 : (MbSetError(failure), 0);
}

OpenChoice ChooseOpenStep(uint32_t mode, const AreaPresence& has, OpenLook look) {
  const bool present = has.data && has.index;
  const bool absent = !has.data && !has.index && !has.lastread;
  switch (look) {
    case OpenLook::FIRST: {
      // A plain open leaves a stopped creation to a mode that may create.
      const bool unfinished = has.data && has.dataSize < static_cast<int64_t>(BASE_HEADER_SIZE) &&
                              (!has.index || has.indexSize == 0);
      if (unfinished && mode != AREA_OPEN) return {OpenStep::FINISH, ERR_NONE};
      if (has.data && !has.index) return {OpenStep::WAIT, ERR_NONE};
      break;
    }
    case OpenLook::AGAIN:
      break;
    case OpenLook::RACE_LOST:
      // Another program made the data file first: its area is opened once
      // it is whole (or refused, when only a new one would do). Should this
      // open get the lock while that file is still empty, the area is
      // finished here, and the other program opens it instead.
      if (mode == AREA_CREATE) return {OpenStep::FAIL, ERR_ALREADY_EXISTS};
      return {OpenStep::FINISH, ERR_NONE};
    case OpenLook::AGAIN_AFTER_RACE:
      // The other program's area is opened as it is, never made again.
      if (!present) return {OpenStep::FAIL, ERR_MISSING_FILES};
      break;
  }
  if (!present && !absent) return {OpenStep::FAIL, ERR_MISSING_FILES};
  if (absent && mode == AREA_OPEN) return {OpenStep::FAIL, ERR_NOT_FOUND};
  if (present && mode == AREA_CREATE) return {OpenStep::FAIL, ERR_ALREADY_EXISTS};
  if (absent) return {OpenStep::CREATE, ERR_NONE};
  return {mode == AREA_REPLACE ? OpenStep::REPLACE : OpenStep::OPEN, ERR_NONE};
}

namespace {

// Frees the handle of an open that fails before it counts the handle among
// the open areas (every file closed by then, but those of a read of the
// base header that failed, which the free closes). Release hands the
// handle on once it is counted: MbCloseArea gives it up from then on.
class UncountedHandle {
 public:
  explicit UncountedHandle(AreaHandle* area) : area_(area) {}
  ~UncountedHandle() { FreeAreaHandle(area_); }  // nothing for null
  UncountedHandle(const UncountedHandle&) = delete;
  UncountedHandle& operator=(const UncountedHandle&) = delete;

  AreaHandle* get() const { return area_; }
  void Release() { area_ = nullptr; }

 private:
  AreaHandle* area_;
};

// Takes the steps that ChooseOpenStep names until the area's three files
// are open, the area made, finished, opened or emptied, or until the open
// fails. 1 with *created telling whether this call made the area (the area
// lock is then held, as after CreateAreaFiles); 0 with the code, every
// file closed.
int32_t ReachAreaFiles(AreaHandle* area, uint32_t mode, uint32_t flags, const AreaNames& names,
                       AreaPresence* has, bool* created) {
  OpenLook look = OpenLook::FIRST;
  for (;;) {
    const OpenChoice choice = ChooseOpenStep(mode, *has, look);
    switch (choice.step) {
      case OpenStep::FAIL:
        return MbSetError(choice.code), 0;
      case OpenStep::WAIT:
        if (!WaitOutCreation(area, names, has)) return 0;
        look = OpenLook::AGAIN;
        break;
      case OpenStep::FINISH: {
        // 1 finished, -1 failed, 0 no stopped creation after all.
        const int32_t finished = FinishUnfinishedArea(area, flags, names);
        if (finished != 0) {
          *created = finished > 0;
          return *created ? 1 : 0;
        }
        if (!ProbeArea(names, has)) return 0;
        look = look == OpenLook::FIRST ? OpenLook::AGAIN : OpenLook::AGAIN_AFTER_RACE;
        break;
      }
      case OpenStep::CREATE:
        if (CreateAreaFiles(area, flags, names)) return *created = true, 1;
        if (MbGetError() != ERR_ALREADY_EXISTS) return 0;
        look = OpenLook::RACE_LOST;
        break;
      case OpenStep::OPEN:
        return OpenAreaFiles(area, names, flags, 0, has->lastread);
      case OpenStep::REPLACE:
        return ReplaceAreaFiles(area, flags, names, has->lastread);
    }
  }
}

}  // namespace

}  // namespace msgbase

using namespace msgbase;

extern "C" {

AreaHandle* MbOpenArea(const char* basePath, uint32_t mode, uint32_t flags,
                       const uint32_t* userWords) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), nullptr;
  // A mode beyond the four is refused before anything is touched.
  if (mode > AREA_REPLACE) return MbSetError(ERR_INVALID_PARAM), nullptr;
  UncountedHandle owner(NewAreaHandle(basePath, flags, userWords));
  AreaHandle* const area = owner.get();
  if (area == nullptr) return nullptr;

  AreaNames names;
  MakeAreaNames(area, &names);
  AreaPresence has{};
  if (!ProbeArea(names, &has) || !WaitOutPack(area, names, &has)) return nullptr;
  bool created = false;
  if (!ReachAreaFiles(area, mode, flags, names, &has, &created)) return nullptr;

  if (!ReadBaseHeader(area)) {
    if (created) {
      DiscardNewArea(area, names);
    } else if (!has.lastread && (flags & AF_READONLY) == 0) {
      // The lastread file that this open made goes with the failed open.
      const KeepError saved;
      CloseAreaFiles(area);
      FileRemove(names.lastread);
    }
    return nullptr;
  }
  ResetCursor(area->cursor, area->header.firstFrame);
  // Counted from here on: MbCloseArea is what gives the handle up now.
  owner.Release();
  OpenAreaCountIncrement();

  // Creating or emptying an area took the area lock; that level is given
  // back once the header is read and the cache level, if asked for, holds
  // its own.
  const bool heldByOpen = area->locks.areaLevels > 0;
  if (((flags & AF_CACHE) != 0 && !MbCacheArea(area, 1)) ||
      (heldByOpen && !LockArea(area, LOCK_RELEASE))) {
    const KeepError saved;
    // An area that this call made goes again, before the lock is let go.
    if (created) RemoveAreaFiles(names);
    // The handle never reached the caller: there is no deferred trim to
    // run, and its lock attempt would only wait out the holder once more.
    area->openFlags &= ~static_cast<uint32_t>(AF_DEFER_TRIM);
    MbCloseArea(area);
    return nullptr;
  }
  // The read view of a handle without the cache level (the level takes its
  // own). Only an index with room beyond the count (its length as the probe
  // saw it) is looked at: a sound area without spare slots costs nothing.
  if ((flags & (AF_READONLY | AF_CACHE)) == AF_READONLY &&
      has.indexSize / INDEX_ENTRY_SIZE > area->header.highMsg && !TakeReadView(area)) {
    const KeepError saved;
    area->openFlags &= ~static_cast<uint32_t>(AF_DEFER_TRIM);
    MbCloseArea(area);
    return nullptr;
  }
  return area;
}

// The file layer keeps the letter-case rule; this only lends it to callers.
int32_t MbFindPath(const char* path, char* found, uint32_t size) {
  return FileResolvePath(path, found, size);
}

// A release that fails at its last level cannot be retried here without
// end. The close then gives that level up (closing the data file drops any
// byte-range lock still held), goes on with the rest and frees the handle,
// so the handle is dead whatever the result. A failed write-back, unlock,
// message close or file close makes the result 0 with the code of the
// first failure: what the handle held did not all reach the files. Without
// such a failure the result is 1, and the code is ERR_STILL_OPEN when
// messages were still open, else as it was on entry.
int32_t MbCloseArea(AreaHandle* area) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  // A callback of MbEnumMsgs: the walk still needs the handle.
  if (area->walkCount > 0) return MbSetError(ERR_NOT_SUPPORTED), 0;
  const ErrorCode entryCode = MbGetError();
  ErrorCode failure = ERR_NONE;
  auto note = [&failure] {
    if (failure == ERR_NONE) failure = MbGetError();
  };

  // The trim's own outcome does not change the close's (it leaves the area
  // sound when it stops part-way); writing back what it did does. Without
  // the cache level, a trim that stopped before is put right first, or
  // this one is not made.
  if ((area->openFlags & AF_DEFER_TRIM) != 0 && LockBaseHeader(area)) {
    if (RepairBeforeUncachedWrite(area)) TrimArea(area, TRIM_TO_LIMIT);
    if (!UnlockBaseHeader(area)) note();
  }
  if ((area->openFlags & AF_CACHE) != 0 && area->locks.cacheLevels > 0 && !MbCacheArea(area, 0))
    note();

  const bool hadOpenMsgs = area->openMsgs != nullptr;
  // MbCloseMsg takes the handle out of the list; should it ever fail to,
  // the walk stops rather than spin on the same head.
  while (area->openMsgs != nullptr) {
    ListNode* head = area->openMsgs;
    if (!MbCloseMsg(reinterpret_cast<MsgHandle*>(head))) note();
    if (area->openMsgs == head) break;
  }

  while (area->locks.headerLevels > 0) {
    if (!UnlockBaseHeader(area)) {
      note();
      area->locks.headerLevels = 0;  // its area-lock level stays counted below
    }
  }
  while (area->locks.cacheLevels > 0) {
    if (!MbCacheArea(area, 0)) {
      note();
      area->locks.cacheLevels = 0;
    }
  }
  while (area->indexCache.levels > 0) {
    if (!IndexCacheEnd(area->indexCache, area->indexFile)) {
      note();
      IndexCacheDrop(area->indexCache);
    }
  }
  while (area->locks.areaLevels > 0) {
    if (!LockArea(area, LOCK_RELEASE)) {
      note();
      area->locks.areaLevels = 0;  // the descriptor's close below drops the lock
    }
  }

  if (!CloseAreaFiles(area)) note();
  FreeAreaHandle(area);
  OpenAreaCountDecrement();
  if (failure != ERR_NONE) return MbSetError(failure), 0;
  MbSetError(hadOpenMsgs ? ERR_STILL_OPEN : entryCode);
  return 1;
}

}  // extern "C"

extern "C" int32_t MbCacheArea(AreaHandle* area, int32_t on) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), 0;
  if (!IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  if (on != 0) {
    if (area->locks.cacheLevels > 0) return ++area->locks.cacheLevels, 1;
    // Another program may have changed the area since the image was read
    // (a tosser appending while this one waited for the lock): once the
    // lock is first taken, the image and the cursor are brought up to what
    // is on disk, so that every decision made under the lock uses it. With
    // the lock already held the image is current (and may hold changes of
    // a base-header level that are not written yet).
    const bool outermost = area->locks.areaLevels == 0;
    if (!LockArea(area, LOCK_TAKE)) return 0;
    if (outermost && !ReadBaseHeader(area)) {
      const KeepError saved;
      LockArea(area, LOCK_RELEASE);
      return 0;
    }
    if (outermost) ResetCursor(area->cursor, area->header.firstFrame);
    const bool readOnly = (area->openFlags & AF_READONLY) != 0;
    const bool hadView = area->readView;
    if (outermost) DropReadView(area);
    if (!IndexCacheBegin(area->indexCache, area->indexFile)) {
      const KeepError saved;
      // The view is taken again where it can be, so that a handle that
      // goes on reading without the level still sees the trim put right.
      if (hadView) TakeReadView(area);
      LockArea(area, LOCK_RELEASE);
      return 0;
    }
    if (outermost) RepairInterruptedWrites(area);
    if (outermost && readOnly) TakeReadView(area);  // on the cache just loaded: cannot fail
    area->locks.cacheLevels = 1;
    return 1;
  }
  // ERR_NOT_CACHING belongs to the index cache; a missing level is "not
  // locked", like the area lock it holds.
  if (area->locks.cacheLevels <= 0) return MbSetError(ERR_NOT_LOCKED), 0;
  if (area->locks.cacheLevels > 1) return --area->locks.cacheLevels, 1;
  // What the base-header releases under this level deferred is committed
  // now; a pending base-header level commits it at its own release.
  if (area->locks.headerLevels == 0 && !WriteBackAtCacheRelease(area)) return 0;
  // The index leaves memory now, its entries written back: after the
  // headers kept under the level, which the entries' new hashes describe
  // (their barriers in SyncIndexAfterData).
  if (area->keptHeaders.count != 0 && !SyncIndexAfterData(area)) return 0;
  if (!IndexCacheEnd(area->indexCache, area->indexFile)) return 0;
  if (!LockArea(area, LOCK_RELEASE)) return 0;
  area->locks.cacheLevels = 0;
  return 1;
}
