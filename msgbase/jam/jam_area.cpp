// JAM area handles: opening, creating and closing an area; the counted
// lock and the area header's image.
//
// A creation makes the header file first, exclusively (of two programs
// that create one area at once, one makes it), takes its lock, makes the
// text file, the index and the lastread file empty, and writes the area
// header last, so that a header file shorter than the area header beside
// an empty text file and index is a creation that was stopped: its maker
// held the lock until the header was written, so once the lock is had such
// an area is nobody's, and an open that may create finishes it. Every
// failing path of a creation removes the files that it made.
#include "msgbase/jam/jam_area.h"

#include <cstddef>
#include <cstring>
#include <ctime>

#include "msgbase/base/file.h"
#include "msgbase/base/path.h"
#include "msgbase/base/runtime.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_pack.h"
#include "msgbase/jam/jam_read.h"
#include "msgbase/jam/jam_repair.h"
#include "msgbase/jam/msgbase_jam.h"

namespace msgbase {

namespace {

constexpr char SUFFIXES[4][5] = {".JHR", ".JDT", ".JDX", ".JLR"};
enum : int { HEADERS = 0, TEXTS = 1, INDEX = 2, LASTREAD = 3 };
constexpr int32_t AREA_LOCK_OFFSET = 0;
constexpr int32_t AREA_LOCK_LENGTH = 1;

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The length of basePath without one of the four suffixes, in any letter
// case, when it is longer than the suffix.
size_t BaseLength(const char* basePath) {
  const size_t n = std::strlen(basePath);
  if (n <= 4) return n;
  for (const char* suffix : SUFFIXES) {
    bool same = true;
    for (size_t i = 0; i < 4; ++i) same = same && UpperAscii(basePath[n - 4 + i]) == suffix[i];
    if (same) return n - 4;
  }
  return n;
}

struct Names {
  char file[4][JAM_MAX_FILE_NAME + 1];
};

void MakeNames(const JamArea* area, Names* names) {
  const size_t n = std::strlen(area->basePath);
  for (int i = 0; i < 4; ++i) {
    std::memcpy(names->file[i], area->basePath, n);
    std::memcpy(names->file[i] + n, SUFFIXES[i], sizeof SUFFIXES[i]);
  }
}

JamArea* NewJamArea(const char* basePath, uint32_t flags) {
  if (basePath == nullptr || basePath[0] == '\0') return MbSetError(ERR_INVALID_PARAM), nullptr;
  const size_t n = BaseLength(basePath);
  if (n > JAM_MAX_BASE_PATH) return MbSetError(ERR_INVALID_PARAM), nullptr;
  auto* area = static_cast<JamArea*>(Allocate(offsetof(JamArea, basePath) + n + 1, true));
  if (area == nullptr) return nullptr;
  area->magic = JAM_AREA_MAGIC;
  area->openFlags = flags;
  area->headerFile = NO_FILE;
  area->textFile = NO_FILE;
  area->indexFile = NO_FILE;
  area->headerLength = -1;
  std::memcpy(area->basePath, basePath, n);  // the zero fill ends it
  return area;
}

int32_t CloseFiles(JamArea* area) {
  const int32_t headers = FileClose(&area->headerFile);
  const int32_t texts = FileClose(&area->textFile);
  const int32_t index = FileClose(&area->indexFile);
  return headers && texts && index ? 1 : 0;
}

void FreeJamArea(JamArea* area) {
  CloseFiles(area);
  area->magic = JAM_FREED_MAGIC;
  Release(area);
}

uint32_t FileFlags(uint32_t flags) {
  return ((flags & JAM_READONLY) != 0 ? FO_READ : FO_READWRITE) |
         ((flags & JAM_EXCLUSIVE) != 0 ? FO_EXCLUSIVE : FO_SHARED);
}

void ReadCache(const JamArea* area, int32_t on) {
  FileUseReadCache(area->headerFile, on);
  FileUseReadCache(area->textFile, on);
  FileUseReadCache(area->indexFile, on);
}

// One attempt after another, LOCK_RETRY_MS apart, as the other format's
// area lock: 1 held, 0 with ERR_CANT_LOCK.
int32_t TakeFileLock(int32_t fd) {
  for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
    if (FileLockRange(fd, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 1)) return 1;
    if (attempt + 1 < LOCK_TRIES) FileLockPause(LOCK_RETRY_MS);
  }
  return MbSetError(ERR_CANT_LOCK), 0;
}

void DropFileLock(int32_t fd) {
  const KeepError saved;
  FileLockRange(fd, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 0);
}

void RemoveFiles(const Names& names) {
  const KeepError saved;
  for (int i = 3; i >= 0; --i) FileRemove(names.file[i]);
}

int32_t MakeAreaDirectory(const JamArea* area) {
  const size_t n = PathDirectoryLength(area->basePath);
  if (n <= PathRootLength(area->basePath)) return 1;
  char dir[JAM_MAX_BASE_PATH + 1];
  std::memcpy(dir, area->basePath, n);
  dir[n] = '\0';
  // A directory that cannot be made fails the opens with their own code.
  if (IsDirectory(dir) == 0) MakePath(dir);
  return 1;
}

// Under the header file's lock, with it open and shorter than the area
// header: the three other files made empty (the index and text file must
// be empty or missing), the area header written and everything synced.
int32_t FinishCreation(JamArea* area, const Names& names) {
  const uint32_t common = FileFlags(area->openFlags) | FO_CREATE | FO_TRUNCATE;
  int32_t lastread = NO_FILE;
  if (!FileOpen(names.file[TEXTS], common, &area->textFile) ||
      !FileOpen(names.file[INDEX], common, &area->indexFile) ||
      !FileOpen(names.file[LASTREAD], common, &lastread)) {
    const KeepError saved;
    FileClose(&lastread);
    return 0;
  }
  uint8_t bytes[JAM_AREA_HEADER_SIZE] = {};
  area->header = {static_cast<uint32_t>(std::time(nullptr)), 0, 0, JAM_NO_CRC, 1};
  EncodeJamAreaHeader(area->header, bytes);
  int32_t ok = FileSetSize(area->headerFile, 0) &&
               FileWriteAt(area->headerFile, 0, bytes, sizeof bytes, nullptr);
  if (ok && (area->openFlags & JAM_NO_SYNC) == 0) {
    char dir[JAM_MAX_BASE_PATH + 1];
    const size_t n = PathDirectoryLength(area->basePath);
    std::memcpy(dir, area->basePath, n);
    dir[n] = '\0';
    ok = FileSync(area->textFile) && FileSync(area->indexFile) && FileSync(lastread) &&
         FileSync(area->headerFile) && FileSyncDirectory(dir);
  }
  const int32_t closed = FileClose(&lastread);
  return ok && closed;
}

// A new area: 1 made (files open, no lock held), 0 failed (nothing left),
// -1 someone else made the header file first (nothing touched).
int32_t CreateArea(JamArea* area, const Names& names) {
  MakeAreaDirectory(area);
  if (!FileOpen(names.file[HEADERS], FileFlags(area->openFlags) | FO_CREATE_NEW,
                &area->headerFile)) {
    return MbGetError() == ERR_ALREADY_EXISTS ? -1 : 0;
  }
  if (!TakeFileLock(area->headerFile)) {
    const KeepError saved;
    // Another opener took the empty file for a stopped creation: it is its.
    FileClose(&area->headerFile);
    return -1;
  }
  const int32_t length = FileLength(area->headerFile);
  if (length != 0) {
    // Finished by another opener between the creation and the lock.
    DropFileLock(area->headerFile);
    FileClose(&area->headerFile);
    return length > 0 ? -1 : 0;
  }
  if (!FinishCreation(area, names)) {
    const KeepError saved;
    RemoveFiles(names);
    CloseFiles(area);  // the header file's close drops the lock
    return 0;
  }
  DropFileLock(area->headerFile);
  return 1;
}

// An existing header file shorter than the area header, open with
// FileFlags: a stopped creation when the text file and the index are empty
// or missing, finished here under the lock (1); 0 with ERR_INVALID_DATA
// when it is not one (or when it may not be finished), or a code.
int32_t FinishStoppedCreation(JamArea* area, const Names& names, bool mayCreate) {
  if (!mayCreate) return MbSetError(ERR_INVALID_DATA), 0;
  if (!TakeFileLock(area->headerFile)) return 0;
  int64_t texts = 0;
  int64_t index = 0;
  const int32_t hasTexts = FileExists(names.file[TEXTS], &texts);
  const int32_t hasIndex = FileExists(names.file[INDEX], &index);
  const int32_t length = FileLength(area->headerFile);
  int32_t ok;
  if (hasTexts < 0 || hasIndex < 0 || length < 0) {
    ok = 0;
  } else if (length >= static_cast<int32_t>(JAM_AREA_HEADER_SIZE)) {
    ok = 1;  // finished meanwhile by another opener
  } else if ((hasTexts == 1 && texts != 0) || (hasIndex == 1 && index != 0)) {
    ok = (MbSetError(ERR_INVALID_DATA), 0);
  } else {
    ok = FinishCreation(area, names);
  }
  DropFileLock(area->headerFile);
  return ok;
}

int32_t OpenExisting(JamArea* area, const Names& names, bool mayCreate) {
  const uint32_t flags = FileFlags(area->openFlags);
  if (!FileOpen(names.file[HEADERS], flags, &area->headerFile)) return 0;
  const int32_t length = FileLength(area->headerFile);
  if (length < 0) return 0;
  if (length < static_cast<int32_t>(JAM_AREA_HEADER_SIZE)) {
    const bool writable = (area->openFlags & JAM_READONLY) == 0;
    if (!FinishStoppedCreation(area, names, mayCreate && writable)) return 0;
    if (area->textFile != NO_FILE) return 1;  // made by the finish
  }
  const int32_t texts = FileExists(names.file[TEXTS]);
  const int32_t index = FileExists(names.file[INDEX]);
  if (texts < 0 || index < 0) return MbSetError(ERR_CANT_READ), 0;
  if (texts == 0 || index == 0) return MbSetError(ERR_MISSING_FILES), 0;
  return FileOpen(names.file[TEXTS], flags, &area->textFile) &&
         FileOpen(names.file[INDEX], flags, &area->indexFile) && JamReadAreaHeader(area);
}

}  // namespace

bool IsJamAreaHandle(const JamArea* area) {
  return area != nullptr && area->magic == JAM_AREA_MAGIC;
}

bool JamWritable(const JamArea* area) { return (area->openFlags & JAM_READONLY) == 0; }

void JamMarkChanged(JamArea* area) { area->changed = true; }

int32_t JamSyncFile(const JamArea* area, int32_t fd) {
  if ((area->openFlags & JAM_NO_SYNC) != 0) return 1;
  return FileSyncWritten(fd);
}

int32_t JamReadAreaHeader(JamArea* area) {
  uint8_t bytes[JAH_FIELDS_END];
  uint32_t got = 0;
  const int32_t length = FileLength(area->headerFile);
  if (length < 0) return 0;
  if (length < static_cast<int32_t>(JAM_AREA_HEADER_SIZE)) return MbSetError(ERR_INVALID_DATA), 0;
  if (!FileReadAt(area->headerFile, 0, bytes, sizeof bytes, &got)) return 0;
  if (got != sizeof bytes) return MbSetError(ERR_INVALID_DATA), 0;
  JamAreaHeader header;
  if (!DecodeJamAreaHeader(bytes, &header)) return 0;
  area->header = header;
  return 1;
}

int32_t JamHeaderFileLength(JamArea* area) {
  if (area->lockCount > 0 && area->headerLength >= 0 && area->lengthWrites == area->writes) {
    return area->headerLength;
  }
  const int32_t length = FileLength(area->headerFile);
  area->headerLength = area->lockCount > 0 ? length : -1;
  area->lengthWrites = area->writes;
  return length;
}

int32_t JamIndexRecords(JamArea* area, uint32_t* records) {
  const int32_t length = FileLength(area->indexFile);
  if (length < 0) return 0;
  *records = static_cast<uint32_t>(length) / JAM_INDEX_RECORD_SIZE;
  return 1;
}

namespace {

// The outermost take. A committed pack journal beside the area means that
// its files are being rewritten: no session but the pack's may work on
// them (maintenance), and the pack that finishes one reads nothing first
// (mend false), as a half-packed area is the journal's to finish.
int32_t BeginSession(JamArea* area, bool maintenance, bool mend) {
  if (!TakeFileLock(area->headerFile)) return 0;
  area->lockCount = 1;
  area->changed = false;
  area->headerLength = -1;  // another program may have changed the file meanwhile
  // While the lock keeps other programs out, the files change only
  // through this process, which the file layer sees.
  ReadCache(area, 1);
  if (!maintenance) {
    const int32_t pending = JamPackJournalPending(area);
    if (pending != 0) {
      if (pending > 0) MbSetError(ERR_PACK_PENDING);
      return JamUnlockAfter(area, 0);
    }
  }
  if (!mend) return 1;
  // Read afresh: another program may have changed the area while the lock
  // was free, and nothing read before may be written back unless the
  // modCounter read now says that nothing changed.
  if (!JamReadAreaHeader(area)) return JamUnlockAfter(area, 0);
  if (JamWritable(area) && !area->mended) {
    if (!MendJamArea(area)) return JamUnlockAfter(area, 0);
    area->mended = true;
  }
  return 1;
}

}  // namespace

int32_t JamLock(JamArea* area) {
  if (area->lockCount > 0) return ++area->lockCount, 1;
  return BeginSession(area, false, true);
}

int32_t JamLockForMaintenance(JamArea* area, bool mend) {
  if (area->lockCount > 0) return MbSetError(ERR_INVALID_PARAM), 0;
  return BeginSession(area, true, mend);
}

int32_t JamUnlock(JamArea* area) {
  if (area->lockCount <= 0) return MbSetError(ERR_NOT_LOCKED), 0;
  if (area->lockCount > 1) return --area->lockCount, 1;
  ErrorCode failure = ERR_NONE;
  if (area->changed) {
    // What the session wrote is on the disk before the area header that
    // says it changed, and the header after it.
    if (!JamSyncFile(area, area->textFile) || !JamSyncFile(area, area->indexFile) ||
        !JamSyncFile(area, area->headerFile)) {
      failure = MbGetError();
    }
    JamAreaHeader next = area->header;
    ++next.modCounter;  // wraps from 0xFFFFFFFF to 0
    uint8_t bytes[JAH_FIELDS_END];
    EncodeJamAreaHeader(next, bytes);
    if (FileWriteAt(area->headerFile, 0, bytes, sizeof bytes, nullptr) &&
        JamSyncFile(area, area->headerFile)) {
      area->header = next;
    } else if (failure == ERR_NONE) {
      failure = MbGetError();
    }
    area->changed = false;
  }
  // Once the lock may be gone another program may change the files: the
  // read cache goes before it does.
  ReadCache(area, 0);
  area->lockCount = 0;
  if (!FileLockRange(area->headerFile, AREA_LOCK_OFFSET, AREA_LOCK_LENGTH, 0) &&
      failure == ERR_NONE) {
    failure = ERR_CANT_UNLOCK;
  }
  return failure == ERR_NONE ? 1 : (MbSetError(failure), 0);
}

int32_t JamUnlockAfter(JamArea* area, int32_t ok) {
  if (ok == 0) {
    const KeepError saved;
    JamUnlock(area);
    return 0;
  }
  return JamUnlock(area);
}

}  // namespace msgbase

using namespace msgbase;

namespace {

bool Usable(JamArea* area) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), false;
  if (!IsJamAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), false;
  return true;
}

}  // namespace

extern "C" {

JamArea* MbJamOpenArea(const char* basePath, uint32_t mode, uint32_t flags) {
  if (!LibraryStarted()) return MbSetError(ERR_NOT_SUPPORTED), nullptr;
  if (mode > JAM_CREATE) return MbSetError(ERR_INVALID_PARAM), nullptr;
  JamArea* area = NewJamArea(basePath, flags);
  if (area == nullptr) return nullptr;
  Names names;
  MakeNames(area, &names);
  const bool mayCreate = mode != JAM_OPEN && (flags & JAM_READONLY) == 0;
  int32_t ok = 0;
  // Two tries: a creation that finds the header file made meanwhile by
  // another program opens the area that it made.
  for (int round = 0; round < 2 && ok == 0; ++round) {
    const int32_t exists = FileExists(names.file[HEADERS]);
    if (exists < 0) return FreeJamArea(area), MbSetError(ERR_CANT_READ), nullptr;
    if (exists == 1) {
      if (mode == JAM_CREATE) return FreeJamArea(area), MbSetError(ERR_ALREADY_EXISTS), nullptr;
      ok = OpenExisting(area, names, mayCreate);
      if (ok == 0) return FreeJamArea(area), nullptr;
    } else {
      if (!mayCreate) return FreeJamArea(area), MbSetError(ERR_NOT_FOUND), nullptr;
      const int32_t made = CreateArea(area, names);
      if (made == 0) return FreeJamArea(area), nullptr;
      if (made > 0) ok = 1;
      if (made < 0 && mode == JAM_CREATE) {
        return FreeJamArea(area), MbSetError(ERR_ALREADY_EXISTS), nullptr;
      }
    }
  }
  if (ok == 0) return FreeJamArea(area), MbSetError(ERR_CANT_OPEN), nullptr;
  if ((flags & JAM_HOLD_LOCK) != 0 && !JamLock(area)) return FreeJamArea(area), nullptr;
  OpenAreaCountIncrement();
  return area;
}

int32_t MbJamCloseArea(JamArea* area) {
  if (!IsJamAreaHandle(area)) return MbSetError(ERR_INVALID_PARAM), 0;
  ErrorCode failure = ERR_NONE;
  if (area->lockCount > 0) {
    area->lockCount = 1;  // every level goes at once; the outermost release writes
    if (!JamUnlock(area)) failure = MbGetError();
  }
  if (!CloseFiles(area) && failure == ERR_NONE) failure = MbGetError();
  FreeJamArea(area);
  OpenAreaCountDecrement();
  return failure == ERR_NONE ? 1 : (MbSetError(failure), 0);
}

int32_t MbJamLockArea(JamArea* area) {
  if (!Usable(area)) return 0;
  return JamLock(area);
}

int32_t MbJamUnlockArea(JamArea* area) {
  if (!Usable(area)) return 0;
  return JamUnlock(area);
}

int32_t MbJamAreaInfo(JamArea* area, JamAreaInfo* info) {
  if (!Usable(area)) return 0;
  if (info == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  if (area->lockCount == 0 && !JamReadAreaHeader(area)) return 0;
  uint32_t records = 0;
  if (!JamIndexRecords(area, &records)) return 0;
  const JamAreaHeader& h = area->header;
  *info = {h.dateCreated, h.modCounter, h.activeMsgs, h.passwordCrc, h.baseMsgNum, records};
  return 1;
}

}  // extern "C"
