// The file layer on Windows: the primitives of os_file.h, which file.cpp
// builds the descriptor routines of file.h on, and the routines of file.h
// that work on paths, FileSync and FileLockPause.
//
// Descriptors. A descriptor is the value of the file's HANDLE, with bit 0
// set for a handle opened for reading only (READ_ONLY_TAG). The system
// never uses the two low bits of a kernel handle's value (handles are
// multiples of 4, and their values stay below 2^31 on 32 and 64 bits alike,
// where they are sign-extended), so the tag costs no lookup and is stripped
// before every call; NO_FILE (-1) is INVALID_HANDLE_VALUE, which no open
// returns. The tag tells a byte-range lock whether it may be exclusive (see
// below); Windows has no call that tells a handle's access.
//
// Sharing. The share mode of CreateFileA: FO_SHARED lets other openers read
// and write (FILE_SHARE_READ | FILE_SHARE_WRITE), FO_EXCLUSIVE lets them do
// neither. Both also grant FILE_SHARE_DELETE: the library removes the files
// of an area whose creation failed while it still holds them open (under
// the area lock, so that no other program starts on them meanwhile), which
// POSIX allows and Windows allows only with that share (the name goes at
// once, or on older systems when the last handle closes). A refused share (ERROR_SHARING_VIOLATION)
// is ERR_ACCESS_DENIED. The system checks the share before it cuts a file (TRUNCATE_EXISTING), so a
// file that another opener holds exclusively is never cut.
//
// Byte-range locks are LockFileEx locks. They belong to the handle: two
// handles of one process exclude each other, and closing one handle drops
// only its own locks. They are mandatory: while a range is locked through
// one handle, a read or write of it through another fails with
// ERROR_LOCK_VIOLATION. Such a transfer waits for the lock as the area
// lock is waited for (LOCK_TRIES attempts, a pause of LOCK_RETRY_MS after
// each refused one) and then fails with ERR_CANT_LOCK: a program that
// opens an area while another works on it (holding the bytes of its lock,
// which then cannot be read) waits for it, as it does on Linux when it
// takes the lock, and gives up as that does. A lock through a
// read-only handle is shared (it excludes exclusive locks and writers, and
// is excluded by them); through any other, exclusive. Locks do not nest or
// merge: the library takes each range once and releases it with the same
// offset and length.
//
// Letter case. The file systems of Windows ignore it, so a name is used as
// spelled and FileResolvePath gives it back unchanged.
//
// Lengths and offsets are signed 32-bit, as on Linux: a file longer than
// 2^31 - 1 bytes cannot be addressed, so its length is a failure rather
// than a wrapped number.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "msgbase/base/base.h"
#include "msgbase/base/file.h"
#include "msgbase/base/file_windows_calls.h"
#include "msgbase/base/os_file.h"
#include "msgbase/base/path.h"
#include "msgbase/base/runtime.h"

namespace msgbase {

const WindowsFileCalls SYSTEM_FILE_CALLS = {
    .CreateFileA = ::CreateFileA,
    .CloseHandle = ::CloseHandle,
    .ReadFile = ::ReadFile,
    .WriteFile = ::WriteFile,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetFileSizeEx = ::GetFileSizeEx,
    .SetFileInformationByHandle = ::SetFileInformationByHandle,
    .FlushFileBuffers = ::FlushFileBuffers,
    .LockFileEx = ::LockFileEx,
    .UnlockFileEx = ::UnlockFileEx,
    .GetFileAttributesA = ::GetFileAttributesA,
    .GetFileAttributesExA = ::GetFileAttributesExA,
    .DeleteFileA = ::DeleteFileA,
    .CreateDirectoryA = ::CreateDirectoryA,
    .Sleep = ::Sleep,
};

#ifdef MSGBASE_FILE_SEAM
WindowsFileCalls& FileCalls() {
  static WindowsFileCalls calls = SYSTEM_FILE_CALLS;
  return calls;
}
#endif

namespace {

// Every system call of this file goes through one of these (MSGBASE_CALL:
// file_calls.h).

inline HANDLE Open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return MSGBASE_CALL(CreateFileA)(path, access, share, nullptr, disposition, flags, nullptr);
}
inline BOOL Close(HANDLE h) { return MSGBASE_CALL(CloseHandle)(h); }
inline BOOL Read(HANDLE h, void* buffer, DWORD count, DWORD* got, OVERLAPPED* at) {
  return MSGBASE_CALL(ReadFile)(h, buffer, count, got, at);
}
inline BOOL Write(HANDLE h, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* at) {
  return MSGBASE_CALL(WriteFile)(h, buffer, count, written, at);
}
inline BOOL Information(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return MSGBASE_CALL(GetFileInformationByHandle)(h, info);
}
inline BOOL Size(HANDLE h, LARGE_INTEGER* size) { return MSGBASE_CALL(GetFileSizeEx)(h, size); }
inline BOOL SetEnd(HANDLE h, FILE_END_OF_FILE_INFO* end) {
  return MSGBASE_CALL(SetFileInformationByHandle)(h, FileEndOfFileInfo, end, sizeof *end);
}
inline BOOL Flush(HANDLE h) { return MSGBASE_CALL(FlushFileBuffers)(h); }
inline BOOL Lock(HANDLE h, DWORD flags, DWORD length, OVERLAPPED* at) {
  return MSGBASE_CALL(LockFileEx)(h, flags, 0, length, 0, at);
}
inline BOOL Unlock(HANDLE h, DWORD length, OVERLAPPED* at) {
  return MSGBASE_CALL(UnlockFileEx)(h, 0, length, 0, at);
}
inline DWORD Attributes(const char* path) { return MSGBASE_CALL(GetFileAttributesA)(path); }
inline BOOL AttributesAndSize(const char* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  return MSGBASE_CALL(GetFileAttributesExA)(path, GetFileExInfoStandard, data);
}
inline BOOL Delete(const char* path) { return MSGBASE_CALL(DeleteFileA)(path); }
inline BOOL MakeDirectory(const char* path) {
  return MSGBASE_CALL(CreateDirectoryA)(path, nullptr);
}
inline void Pause(DWORD ms) { MSGBASE_CALL(Sleep)(ms); }

constexpr size_t MAKE_PATH_LIMIT = 260;
// INVALID_FILE_ATTRIBUTES, without the cast of its macro.
constexpr DWORD NO_ATTRIBUTES = 0xFFFFFFFF;

constexpr int32_t READ_ONLY_TAG = 1;
constexpr int32_t TAG_BITS = 3;

HANDLE HandleOf(int32_t fd) {
  // A negative descriptor names no handle; null fails every call with
  // ERROR_INVALID_HANDLE (-1 would be the process's own pseudo-handle).
  if (fd < 0) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd & ~TAG_BITS));
}

bool IsReadOnly(int32_t fd) { return (fd & READ_ONLY_TAG) != 0; }

bool IsDiskFull(DWORD err) { return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL; }

// Another opener's share or lock refused the call.
bool IsConflict(DWORD err) { return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION; }

// The lookup found no entry of that name: the name, or a directory on its
// way, is missing or cannot exist (a name too long for the calls that take
// a path of MAX_PATH characters names nothing they can reach, nor do
// symbolic links that lead round in a loop).
bool IsMissing(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_CANT_RESOLVE_FILENAME:
      return true;
    default:
      return false;
  }
}

// A transfer refused by another handle's byte-range lock: pauses as a
// refused lock attempt does and says whether to try again; after the last
// of LOCK_TRIES refusals sets ERR_CANT_LOCK and says no.
bool WaitForLockedRange(int* refused) {
  Pause(LOCK_RETRY_MS);
  if (++*refused < LOCK_TRIES) return true;
  SetSystemError(ERROR_LOCK_VIOLATION);
  MbSetError(ERR_CANT_LOCK);
  return false;
}

// What a system call was doing when it failed; chooses the code.
enum class FileOp { OPEN, CREATE, READ, WRITE, SIZE, SYNC, REMOVE };

// The one translation of Win32 errors into the library's codes, as
// file_posix.cpp translates errno. On an open handle ERROR_ACCESS_DENIED
// means that the handle lacks the access (a write through a read-only
// handle): that is the failed transfer itself, as EBADF is on Linux, not a
// permission refused by another opener, which is a sharing or lock
// violation here.
ErrorCode ErrorFromWin32(FileOp op, DWORD err) {
  switch (op) {
    case FileOp::OPEN:
    case FileOp::CREATE:
      if (err == ERROR_ACCESS_DENIED || IsConflict(err)) return ERR_ACCESS_DENIED;
      return op == FileOp::CREATE ? ERR_CANT_CREATE : ERR_CANT_OPEN;
    case FileOp::READ:
      return IsConflict(err) ? ERR_ACCESS_DENIED : ERR_CANT_READ;
    case FileOp::WRITE:
      if (IsConflict(err)) return ERR_ACCESS_DENIED;
      return IsDiskFull(err) ? ERR_NO_DISK_SPACE : ERR_CANT_WRITE;
    case FileOp::SIZE:
      // A handle that may not change the size is a bad parameter, as on
      // Linux; a size that the disk cannot hold is no space.
      if (IsConflict(err)) return ERR_ACCESS_DENIED;
      if (IsDiskFull(err)) return ERR_NO_DISK_SPACE;
      if (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE ||
          err == ERROR_INVALID_PARAMETER) {
        return ERR_INVALID_PARAM;
      }
      return ERR_CANT_WRITE;
    case FileOp::SYNC:
      // A failed flush means that data written before may not be on disk.
      if (IsDiskFull(err)) return ERR_NO_DISK_SPACE;
      return err == ERROR_INVALID_HANDLE ? ERR_INVALID_PARAM : ERR_CANT_WRITE;
    case FileOp::REMOVE:
      return err == ERROR_ACCESS_DENIED || IsConflict(err) ? ERR_ACCESS_DENIED : ERR_CANT_DELETE;
  }
  return ERR_INTERNAL;
}

// A failure with a code of its own and the Win32 error behind it, for
// MbSystemError (the system's values stay below 2^31).
int32_t FailWith(ErrorCode code, DWORD err) {
  SetSystemError(static_cast<int32_t>(err));
  return MbSetError(code), 0;
}

// Every failure of a Win32 call sets the code and the error behind it.
int32_t Fail(FileOp op, DWORD err) { return FailWith(ErrorFromWin32(op, err), err); }

// An OVERLAPPED that gives a synchronous call its offset.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at;
  std::memset(&at, 0, sizeof at);
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// 1 when path names an entry of the kind asked for that counts (a file
// marked offline does not: its data is not at hand), 0 when it names none
// or another kind, -1 with ERR_CANT_READ when the system cannot tell (that
// is no proof that the entry is missing).
int32_t AttributesAre(const char* path, bool wantDirectory, int64_t* size) {
  DWORD attributes;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (size != nullptr) {
    if (!AttributesAndSize(path, &data))
      attributes = NO_ATTRIBUTES;
    else
      attributes = data.dwFileAttributes;
  } else {
    attributes = Attributes(path);
  }
  if (attributes == NO_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (IsMissing(err)) return 0;
    return FailWith(ERR_CANT_READ, err), -1;
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory != wantDirectory) return 0;
  if (!directory && (attributes & FILE_ATTRIBUTE_OFFLINE) != 0) return 0;
  if (size != nullptr) {
    *size =
        static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  }
  return 1;
}

bool IsDirectoryExact(const char* path) {
  const DWORD attributes = Attributes(path);
  return attributes != NO_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int32_t OsFileOpen(const char* path, uint32_t flags, int32_t /*model*/, int32_t* fd,
                   FileIdentity* identity) {
  DWORD access;
  if ((flags & FO_READ) != 0) {
    access = GENERIC_READ;
  } else if ((flags & FO_WRITE) != 0) {
    access = GENERIC_WRITE;
  } else if ((flags & FO_READWRITE) != 0) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  DWORD share;
  if ((flags & FO_SHARED) != 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  } else if ((flags & FO_EXCLUSIVE) != 0) {
    share = FILE_SHARE_DELETE;
  } else {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  if (path == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  const bool readOnly = access == GENERIC_READ;
  const bool createNew = (flags & FO_CREATE_NEW) != 0;
  const bool create = createNew || (flags & FO_CREATE) != 0;
  const bool truncate = !create && (flags & FO_TRUNCATE) != 0;

  // A read-only handle never cuts a file (TRUNCATE_EXISTING needs write
  // access): it opens what exists and is then refused, as on Linux.
  const DWORD disposition = createNew               ? CREATE_NEW
                            : create                ? OPEN_ALWAYS
                            : truncate && !readOnly ? TRUNCATE_EXISTING
                                                    : OPEN_EXISTING;
  const HANDLE opened = Open(path, access, share, disposition, FILE_ATTRIBUTE_NORMAL);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (createNew && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)) {
      return FailWith(ERR_ALREADY_EXISTS, err);
    }
    // A directory opened as a file is refused with ERROR_ACCESS_DENIED,
    // and "access denied" is what it is reported as (Linux, which answers
    // EISDIR there, gives "can't open" or "can't create").
    return Fail(create ? FileOp::CREATE : FileOp::OPEN, err);
  }
  // A file that this call made is removed again when the open fails after
  // all: nobody else can have taken it yet.
  const auto giveUp = [&](ErrorCode code) {
    Close(opened);
    if (createNew) Delete(path);
    return MbSetError(code), 0;
  };
  const intptr_t value = reinterpret_cast<intptr_t>(opened);
  if (value <= 0 || value > INT32_MAX || (value & TAG_BITS) != 0) {
    return giveUp(create ? ERR_CANT_CREATE : ERR_CANT_OPEN);
  }
  if (truncate && readOnly) {
    Close(opened);
    return MbSetError(ERR_ACCESS_DENIED), 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!Information(opened, &info)) {
    const DWORD err = GetLastError();
    SetSystemError(static_cast<int32_t>(err));
    return giveUp(ErrorFromWin32(create ? FileOp::CREATE : FileOp::OPEN, err));
  }
  identity->device = info.dwVolumeSerialNumber;
  identity->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  *fd = static_cast<int32_t>(value) | (readOnly ? READ_ONLY_TAG : 0);
  return 1;
}

int32_t OsFileClose(int32_t fd) {
  // Closing drops every byte-range lock of the handle, which is gone
  // whatever CloseHandle returns. A failure other than a handle that was
  // not one means that data written before may not have reached the file.
  if (Close(HandleOf(fd))) return 1;
  const DWORD err = GetLastError();
  if (err == ERROR_INVALID_HANDLE) return 1;
  return Fail(FileOp::WRITE, err);
}

int32_t OsFileLength(int32_t fd) {
  LARGE_INTEGER size;
  if (!Size(HandleOf(fd), &size)) {
    const DWORD err = GetLastError();
    return FailWith(err == ERROR_INVALID_HANDLE ? ERR_INVALID_PARAM : ERR_CANT_READ, err), -1;
  }
  if (size.QuadPart < 0 || size.QuadPart > INT32_MAX) return MbSetError(ERR_INVALID_PARAM), -1;
  return static_cast<int32_t>(size.QuadPart);
}

int32_t OsFileSetSize(int32_t fd, int32_t size) {
  // The system refuses a handle without write access (ERROR_ACCESS_DENIED).
  // The bytes beyond the old end read as zeros.
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (!SetEnd(HandleOf(fd), &end)) return Fail(FileOp::SIZE, GetLastError());
  return 1;
}

int32_t OsFileReadAt(int32_t fd, int32_t offset, void* buffer, uint32_t count, uint32_t* got) {
  const HANDLE h = HandleOf(fd);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  // Reads until count bytes or the end of the file. The handle is
  // synchronous: each call completes before it returns, at the offset of
  // its OVERLAPPED, and a read at or beyond the end fails with
  // ERROR_HANDLE_EOF, which is the end and no failure.
  int refused = 0;
  while (done < count) {
    OVERLAPPED at = At(static_cast<uint64_t>(offset) + done);
    DWORD n = 0;
    if (!Read(h, out + done, count - done, &n, &at)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      if (err == ERROR_LOCK_VIOLATION) {
        if (WaitForLockedRange(&refused)) continue;
        return 0;
      }
      return Fail(FileOp::READ, err);
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return 1;
}

int32_t OsFileWriteAt(int32_t fd, int32_t offset, const void* buffer, uint32_t count) {
  const HANDLE h = HandleOf(fd);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  // A partial write is completed; a write that cannot complete fails, so
  // no caller ever takes a half-written record for a written one.
  int refused = 0;
  while (done < count) {
    OVERLAPPED at = At(static_cast<uint64_t>(offset) + done);
    DWORD n = 0;
    if (!Write(h, in + done, count - done, &n, &at)) {
      const DWORD err = GetLastError();
      if (err == ERROR_LOCK_VIOLATION) {
        if (WaitForLockedRange(&refused)) continue;
        return 0;
      }
      return Fail(FileOp::WRITE, err);
    }
    if (n == 0) return MbSetError(ERR_CANT_WRITE), 0;
    done += n;
  }
  return 1;
}

int32_t FileSync(int32_t fd) {
  // A handle without write access has written nothing to make durable;
  // the system refuses to flush it (ERROR_ACCESS_DENIED), Linux does not.
  if (Flush(HandleOf(fd))) return 1;
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) return 1;
  return Fail(FileOp::SYNC, err);
}

int32_t FileSyncDirectory(const char* dir) {
  if (dir == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS. Windows keeps
  // a directory's entries in the file system's own journal and offers no
  // flush of them through a handle opened for reading, which it refuses
  // (ERROR_ACCESS_DENIED, ERROR_INVALID_FUNCTION): the open still proves
  // that the directory is there, and a flush that it does offer is made.
  const HANDLE opened = Open(*dir != '\0' ? dir : ".", GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS);
  if (opened == INVALID_HANDLE_VALUE) return Fail(FileOp::OPEN, GetLastError());
  int32_t synced = 1;
  if (!Flush(opened)) {
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_INVALID_FUNCTION)
      synced = Fail(FileOp::SYNC, err);
  }
  const ErrorCode code = MbGetError();
  Close(opened);
  return synced ? 1 : (MbSetError(code), 0);
}

int32_t OsFileLockRange(int32_t fd, int32_t offset, int32_t length, int32_t lock) {
  const ErrorCode failure = lock != 0 ? ERR_CANT_LOCK : ERR_CANT_UNLOCK;
  if (offset < 0 || length <= 0) return MbSetError(failure), 0;
  const HANDLE h = HandleOf(fd);
  OVERLAPPED at = At(static_cast<uint64_t>(offset));
  const DWORD bytes = static_cast<DWORD>(length);
  if (lock != 0) {
    // One attempt, no waiting. Shared through a read-only handle: two
    // read-only handles may hold it together, and it still excludes and
    // is excluded by every exclusive lock.
    const DWORD mode =
        LOCKFILE_FAIL_IMMEDIATELY | (IsReadOnly(fd) ? 0 : DWORD{LOCKFILE_EXCLUSIVE_LOCK});
    if (!Lock(h, mode, bytes, &at)) return FailWith(failure, GetLastError());
    return 1;
  }
  // Unlocking a range that is not locked succeeds, as on Linux.
  if (!Unlock(h, bytes, &at)) {
    const DWORD err = GetLastError();
    if (err != ERROR_NOT_LOCKED) return FailWith(failure, err);
  }
  return 1;
}

void FileLockPause(uint32_t ms) { Pause(ms); }

int32_t FileRemove(const char* path) {
  if (path == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  if (Delete(path)) return MbSetError(ERR_NONE), 1;
  const DWORD err = GetLastError();
  if (IsMissing(err)) return MbSetError(ERR_NOT_FOUND), 1;
  // A directory is no file to remove (the system says "access denied").
  if (err == ERROR_ACCESS_DENIED && IsDirectoryExact(path)) return FailWith(ERR_CANT_DELETE, err);
  return Fail(FileOp::REMOVE, err);
}

int32_t FileExists(const char* path, int64_t* size) {
  return path != nullptr ? AttributesAre(path, false, size) : 0;
}

int32_t IsDirectory(const char* path) {
  return path != nullptr ? AttributesAre(path, true, nullptr) : 0;
}

int32_t MakePath(const char* path) {
  if (path == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  const size_t length = std::strlen(path);
  if (length == 0 || length > MAKE_PATH_LIMIT) return MbSetError(ERR_INVALID_PARAM), 0;
  char copy[MAKE_PATH_LIMIT + 1];
  std::memcpy(copy, path, length + 1);

  // What is never made: a drive prefix ("C:", then the root or the drive's
  // working directory), or the share of a network path (\\server\share).
  // Both separators separate, as they do for the system.
  char* p = copy;
  if (length >= 2 && copy[1] == ':') {
    if (length < 3) return MbSetError(ERR_INVALID_PARAM), 0;
    p = copy + 2;
  } else if (IsPathSeparator(copy[0]) && IsPathSeparator(copy[1])) {
    char* server = copy + 2;
    while (*server != '\0' && !IsPathSeparator(*server)) ++server;
    if (*server == '\0') return MbSetError(ERR_INVALID_PARAM), 0;
    char* share = server + 1;
    while (*share != '\0' && !IsPathSeparator(*share)) ++share;
    if (*share == '\0') return MbSetError(ERR_INVALID_PARAM), 0;
    p = share;
  }
  for (;;) {
    if (IsPathSeparator(*p)) ++p;
    char* separator = p;
    while (*separator != '\0' && !IsPathSeparator(*separator)) ++separator;
    const char kept = *separator;
    *separator = '\0';
    if (!IsDirectoryExact(copy)) {
      // Another process may make the same directory meanwhile.
      if (!MakeDirectory(copy)) {
        const DWORD err = GetLastError();
        if (!(err == ERROR_ALREADY_EXISTS && IsDirectoryExact(copy))) {
          return FailWith(ERR_CANT_CREATE, err);
        }
      }
    }
    if (kept == '\0') return 1;
    *separator = kept;
    p = separator + 1;
  }
}

int32_t FileResolvePath(const char* path, char* found, uint32_t size) {
  if (path == nullptr || found == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  const size_t length = std::strlen(path);
  if (size <= length) return MbSetError(ERR_INVALID_PARAM), 0;
  std::memcpy(found, path, length + 1);
  return 1;
}

}  // namespace msgbase
