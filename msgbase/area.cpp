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

#include "msgbase/base_header.h"
#include "msgbase/file.h"
#include "msgbase/index.h"
#include "msgbase/message.h"
#include "msgbase/runtime.h"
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

// Removes the files of an area that this call created, keeping the code of
// the failure that made it give up.
void DiscardNewArea(AreaHandle* area, const AreaNames& names) {
  ErrorCode code = MbGetError();
  DeleteAreaFiles(area, names);
  MbSetError(code);
}

}  // namespace

int32_t IsAreaHandle(const AreaHandle* area) {
  return area != nullptr && area->magic == AREA_MAGIC ? 1 : 0;
}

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
  area->creatorTag = AreaCreatorTag();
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
  area->magic = FREED_MAGIC;
  Release(area);
  return 1;
}

void MakeAreaNames(const AreaHandle* area, AreaNames* names) {
  JoinName(names->data, area->basePath, SUFFIX_DATA);
  JoinName(names->index, area->basePath, SUFFIX_INDEX);
  JoinName(names->lastread, area->basePath, SUFFIX_LASTREAD);
}

int32_t OpenAreaFiles(AreaHandle* area, const AreaNames& names, uint32_t flags,
                      uint32_t extraFlags) {
  const bool readOnly = (flags & AF_READONLY) != 0;
  const uint32_t common = (readOnly ? FO_READ : FO_READWRITE) |
                          ((flags & AF_EXCLUSIVE) != 0 ? FO_EXCLUSIVE : FO_SHARED) | extraFlags;
  if (FileOpen(names.data, common, &area->dataFile) &&
      FileOpen(names.index, common, &area->indexFile) &&
      FileOpen(names.lastread, common | (readOnly ? 0u : uint32_t{FO_CREATE}),
               &area->lastreadFile)) {
    return 1;
  }
  CloseAreaFiles(area);  // the open's code stands
  return 0;
}

void CloseAreaFiles(AreaHandle* area) {
  FileClose(&area->dataFile);
  FileClose(&area->indexFile);
  FileClose(&area->lastreadFile);
}

int32_t DeleteAreaFiles(AreaHandle* area, const AreaNames& names) {
  CloseAreaFiles(area);
  int32_t data = FileRemove(names.data);
  int32_t index = FileRemove(names.index);
  int32_t lastread = FileRemove(names.lastread);
  return data && index && lastread ? 1 : 0;
}

int32_t MakeAreaDirs(const AreaHandle* area) {
  const char* slash = std::strrchr(area->basePath, '/');
  if (slash == nullptr || slash == area->basePath) return 1;
  char dir[MAX_BASE_PATH + 1];
  size_t n = static_cast<size_t>(slash - area->basePath);
  std::memcpy(dir, area->basePath, n);
  dir[n] = '\0';
  if (IsDirectory(dir)) return 1;
  if (!MakePath(dir)) return MbSetError(ERR_CANT_CREATE), 0;
  return 1;
}

int32_t CreateAreaFiles(AreaHandle* area, uint32_t flags, const AreaNames& names) {
  // A directory that cannot be made fails the opens with their own code.
  MakeAreaDirs(area);
  // FO_CREATE overrides FO_TRUNCATE: a missing file is made, none is cut.
  if (!OpenAreaFiles(area, names, flags, FO_CREATE | FO_TRUNCATE)) return 0;
  InitBaseHeader(&area->header);
  if (!WriteBaseHeader(area)) return DiscardNewArea(area, names), 0;
  return 1;
}

int32_t ReplaceAreaFiles(AreaHandle* area, uint32_t flags, const AreaNames& names) {
  // Nothing is cut before all three files are open and the area lock is
  // held: another program working on the area keeps it whole (the open
  // fails with ERR_CANT_LOCK). The fresh header is then written over the
  // old one in place, before either file is cut: an area that cannot be
  // written (read-only, say) is left exactly as it was, and a failure after
  // the header write leaves an area whose header holds no messages, which
  // the index and frame checks treat as empty. On success the lock level
  // stays held for the caller, who releases it once the header is read.
  if (!OpenAreaFiles(area, names, flags, 0)) return 0;
  if (!LockArea(area, 1)) return CloseAreaFiles(area), 0;
  InitBaseHeader(&area->header);
  if (!WriteBaseHeader(area)) return CloseAreaFiles(area), 0;
  if (!FileSetSize(area->indexFile, 0) ||
      !FileSetSize(area->dataFile, static_cast<int32_t>(BASE_HEADER_SIZE))) {
    CloseAreaFiles(area);
    return MbSetError(ERR_CANT_DELETE), 0;
  }
  return 1;
}

}  // namespace msgbase

using namespace msgbase;

extern "C" {

AreaHandle* MbOpenArea(const char* basePath, uint32_t mode, uint32_t flags,
                       const uint32_t* userWords) {
  // A mode beyond the four is refused before anything is touched.
  if (mode > AREA_REPLACE) return MbSetError(ERR_INVALID_PARAM), nullptr;
  AreaHandle* area = NewAreaHandle(basePath, flags, userWords);
  if (area == nullptr) return nullptr;

  AreaNames names;
  MakeAreaNames(area, &names);
  const bool hasData = FileExists(names.data) != 0;
  const bool hasIndex = FileExists(names.index) != 0;
  const bool hasLastread = FileExists(names.lastread) != 0;
  const bool present = hasData && hasIndex;
  const bool absent = !hasData && !hasIndex && !hasLastread;
  if (!present && !absent) return FreeAreaHandle(area), MbSetError(ERR_MISSING_FILES), nullptr;
  if (absent && mode == AREA_OPEN) {
    return FreeAreaHandle(area), MbSetError(ERR_NOT_FOUND), nullptr;
  }
  if (present && mode == AREA_CREATE) {
    return FreeAreaHandle(area), MbSetError(ERR_ALREADY_EXISTS), nullptr;
  }

  int32_t ready;
  if (absent) {
    ready = CreateAreaFiles(area, flags, names);
  } else if (mode == AREA_REPLACE) {
    ready = ReplaceAreaFiles(area, flags, names);
  } else {
    ready = OpenAreaFiles(area, names, flags, 0);
  }
  if (!ready) return FreeAreaHandle(area), nullptr;

  if (!ReadBaseHeader(area)) {
    if (absent) DiscardNewArea(area, names);
    return FreeAreaHandle(area), nullptr;
  }
  ResetAreaCursor(area);
  OpenAreaCountIncrement();

  // Emptying an area took the area lock; that level is given back once the
  // header is read and the cache level, if asked for, holds its own.
  const bool heldByOpen = area->lockCount > 0;
  if (((flags & AF_CACHE) != 0 && !MbCacheArea(area, 1)) ||
      (heldByOpen && !LockArea(area, 0))) {
    ErrorCode code = MbGetError();
    // The handle never reached the caller: there is no deferred trim to
    // run, and its lock attempt would only wait out the holder once more.
    area->openFlags &= ~static_cast<uint32_t>(AF_DEFER_TRIM);
    MbCloseArea(area);
    return MbSetError(code), nullptr;
  }
  return area;
}

// A release that fails at its last level cannot be retried here without
// end. The close then gives that level up (closing the data file drops any
// byte-range lock still held), goes on with the rest and frees the handle,
// so the handle is dead whatever the result. A failed write-back, unlock or
// undo of an unwritten message makes the result 0 with the code of the
// first failure: what the handle held did not all reach the files. Without
// such a failure the result is 1, and the code is ERR_STILL_OPEN when
// messages were still open, else as it was on entry.
int32_t MbCloseArea(AreaHandle* area) {
  if (!IsAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  const ErrorCode entryCode = MbGetError();
  ErrorCode failure = ERR_NONE;
  auto note = [&failure] {
    if (failure == ERR_NONE) failure = MbGetError();
  };

  // The trim's own outcome does not change the close's (it leaves the area
  // sound when it stops part-way); writing back what it did does.
  if ((area->openFlags & AF_DEFER_TRIM) != 0 && LockBaseHeader(area)) {
    TrimArea(area, 0);
    if (!UnlockBaseHeader(area)) note();
  }
  if ((area->openFlags & AF_CACHE) != 0 && area->cacheCount > 0 && !MbCacheArea(area, 0)) note();

  const bool hadOpenMsgs = area->openMsgs != nullptr;
  // MbCloseMsg takes the handle out of the list; should it ever fail to,
  // the walk stops rather than spin on the same head.
  while (area->openMsgs != nullptr) {
    ListNode* head = area->openMsgs;
    if (!MbCloseMsg(reinterpret_cast<MsgHandle*>(head))) note();
    if (area->openMsgs == head) break;
  }

  while (area->headerLockCount > 0) {
    if (!UnlockBaseHeader(area)) {
      note();
      area->headerLockCount = 0;  // its area-lock level stays counted below
    }
  }
  while (area->cacheCount > 0) {
    if (!MbCacheArea(area, 0)) {
      note();
      area->cacheCount = 0;
    }
  }
  while (area->indexCacheCount > 0) {
    if (!IndexCacheEnd(area)) {
      note();
      IndexCacheDrop(area);
    }
  }
  while (area->lockCount > 0) {
    if (!LockArea(area, 0)) {
      note();
      area->lockCount = 0;  // the descriptor's close below drops the lock
    }
  }

  FreeAreaHandle(area);
  OpenAreaCountDecrement();
  if (failure != ERR_NONE) return MbSetError(failure), 0;
  MbSetError(hadOpenMsgs ? ERR_STILL_OPEN : entryCode);
  return 1;
}

}  // extern "C"
