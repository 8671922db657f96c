// The file layer on Linux: the primitives of os_file.h, which file.cpp
// builds the descriptor routines of file.h on, and the routines of file.h
// that work on paths, FileSync and FileLockPause.
//
// Sharing. A descriptor holds a flock() lock for its whole life: shared for
// FO_SHARED, exclusive for FO_EXCLUSIVE, both requested without waiting. An
// exclusive open therefore keeps every other opener out, in this process or
// another, and a refused share is reported as ERR_ACCESS_DENIED, as the
// system of origin reports a sharing violation. The share is taken before a
// file is truncated, so a file that another opener holds exclusively is
// never cut.
//
// Byte-range locks are open-file-description locks (F_OFD_SETLK). Unlike
// classic fcntl() record locks they belong to the descriptor, not to the
// process: two descriptors of one process exclude each other, and closing
// another descriptor of the same file does not drop them. They still
// conflict with classic record locks, so other programs that lock byte 0 of
// a data file the classic way keep us out and are kept out. On Linux
// flock() and fcntl() locks are independent, so the share lock of a
// descriptor never interferes with its byte-range locks.
//
// Letter case. Area file names are formed with upper-case suffixes, while
// files made elsewhere often carry lower-case ones, and paths written for
// systems that ignore letter case may spell directories differently too.
// When a path's exact spelling does not exist, every routine here takes,
// for each component missing as spelled, the entry of its directory whose
// name differs only in ASCII letter case (the first such entry in byte
// order). Existence tests, opening, removal and directory creation
// therefore see the same file; a file or directory created here gets the
// spelling asked for, because the lookup finds no variant first.
//
// Lengths and offsets are signed 32-bit: a file that grows beyond 2^31 - 1
// bytes cannot be addressed, so a longer file's length is a failure rather
// than a wrapped number (file.cpp refuses the offsets beyond it before they
// get here).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "msgbase/base/base.h"
#include "msgbase/base/file.h"
#include "msgbase/base/file_posix_calls.h"
#include "msgbase/base/os_file.h"
#include "msgbase/base/runtime.h"

namespace msgbase {
namespace {

// open and fcntl are variadic and the directory listing is three calls,
// so these three need a function of the table's type around them.
int SystemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SystemFcntl(int fd, int command, struct flock* lock) {
  return lock == nullptr ? ::fcntl(fd, command) : ::fcntl(fd, command, lock);
}
int SystemListDirectory(const char* dir, void (*each)(const char* name, void* context),
                        void* context) {
  DIR* stream = ::opendir(dir);
  if (stream == nullptr) return -1;
  while (struct dirent* entry = ::readdir(stream)) each(entry->d_name, context);
  ::closedir(stream);
  return 0;
}

}  // namespace

const PosixFileCalls SYSTEM_FILE_CALLS = {
    .open = SystemOpen,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .ftruncate = ::ftruncate,
    .fstat = ::fstat,
    .fsync = ::fsync,
    .stat = ::stat,
    .lstat = ::lstat,
    .flock = ::flock,
    .fcntl = SystemFcntl,
    .unlink = ::unlink,
    .mkdir = ::mkdir,
    .listDirectory = SystemListDirectory,
    .nanosleep = ::nanosleep,
};

#ifdef MSGBASE_FILE_SEAM
PosixFileCalls& FileCalls() {
  static PosixFileCalls calls = SYSTEM_FILE_CALLS;
  return calls;
}
#endif

namespace {

// Every system call of this file goes through one of these (MSGBASE_CALL:
// file_calls.h).

inline int Open(const char* path, int flags, mode_t mode) {
  return MSGBASE_CALL(open)(path, flags, mode);
}
inline int Close(int fd) { return MSGBASE_CALL(close)(fd); }
inline ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
  return MSGBASE_CALL(pread)(fd, buffer, count, offset);
}
inline ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return MSGBASE_CALL(pwrite)(fd, buffer, count, offset);
}
inline int Ftruncate(int fd, off_t length) { return MSGBASE_CALL(ftruncate)(fd, length); }
inline int Fstat(int fd, struct stat* st) { return MSGBASE_CALL(fstat)(fd, st); }
inline int Fsync(int fd) { return MSGBASE_CALL(fsync)(fd); }
inline int Stat(const char* path, struct stat* st) { return MSGBASE_CALL(stat)(path, st); }
inline int Lstat(const char* path, struct stat* st) { return MSGBASE_CALL(lstat)(path, st); }
inline int Flock(int fd, int operation) { return MSGBASE_CALL(flock)(fd, operation); }
inline int Fcntl(int fd, int command, struct flock* lock) {
  return MSGBASE_CALL(fcntl)(fd, command, lock);
}
inline int Unlink(const char* path) { return MSGBASE_CALL(unlink)(path); }
inline int Mkdir(const char* path, mode_t mode) { return MSGBASE_CALL(mkdir)(path, mode); }
inline int Nanosleep(const struct timespec* duration, struct timespec* left) {
  return MSGBASE_CALL(nanosleep)(duration, left);
}
inline int ListDirectory(const char* dir, void (*each)(const char* name, void* context),
                         void* context) {
  return MSGBASE_CALL(listDirectory)(dir, each, context);
}

// Created files: read and write for everyone, less the umask, as Unix
// programs make them (a file that joins another takes that one's bits
// instead, less the umask: OsFileOpen).
constexpr mode_t CREATE_MODE = 0666;
constexpr size_t MAKE_PATH_LIMIT = 260;

// What a system call was doing when it failed; chooses the code.
enum class FileOp { OPEN, CREATE, SEEK, READ, WRITE, LOCK, UNLOCK, SIZE, REMOVE, SYNC };

// The one translation of errno into the library's codes.
ErrorCode ErrorFromErrno(FileOp op, int err) {
  switch (op) {
    case FileOp::LOCK:
      return ERR_CANT_LOCK;
    case FileOp::UNLOCK:
      return ERR_CANT_UNLOCK;
    default:
      break;
  }
  if (err == EACCES || err == EPERM) return ERR_ACCESS_DENIED;
  // A file that cannot be written or grown fails as a write does; a
  // descriptor that may not change the size (read-only: EINVAL, EBADF) is
  // a bad parameter, as it always was.
  // A sync that fails means that data written before may not be on disk.
  if (op == FileOp::SYNC) {
    if (err == ENOSPC || err == EDQUOT) return ERR_NO_DISK_SPACE;
    return err == EBADF || err == EINVAL ? ERR_INVALID_PARAM : ERR_CANT_WRITE;
  }
  if (op == FileOp::SIZE) {
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return ERR_NO_DISK_SPACE;
    return err == EIO ? ERR_CANT_WRITE : ERR_INVALID_PARAM;
  }
  switch (op) {
    case FileOp::OPEN:
      return ERR_CANT_OPEN;
    case FileOp::CREATE:
      return ERR_CANT_CREATE;
    case FileOp::SEEK:
      return ERR_CANT_SEEK;
    case FileOp::READ:
      return ERR_CANT_READ;
    case FileOp::WRITE:
      return (err == ENOSPC || err == EDQUOT) ? ERR_NO_DISK_SPACE : ERR_CANT_WRITE;
    case FileOp::REMOVE:
      return ERR_CANT_DELETE;
    default:
      return ERR_INTERNAL;
  }
}

// Every failure of a system call sets the code and, for MbSystemError, the
// errno value behind it.
int32_t Fail(FileOp op, int err) {
  SetSystemError(err);
  return MbSetError(ErrorFromErrno(op, err)), 0;
}

// A failure with a code of its own and the errno value behind it.
int32_t FailWith(ErrorCode code, int err) {
  SetSystemError(err);
  return MbSetError(code), 0;
}

bool SameLettersIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// The best candidate so far of FindCaseVariant.
struct CaseVariantSearch {
  const char* wanted;
  char* best;  // NAME_MAX + 1 bytes
  bool found;
};

void ConsiderCaseVariant(const char* entry, void* context) {
  CaseVariantSearch& search = *static_cast<CaseVariantSearch*>(context);
  if (!SameLettersIgnoringCase(entry, search.wanted)) return;
  if (!search.found || std::strcmp(entry, search.best) < 0) {
    const size_t length = strnlen(entry, NAME_MAX);
    std::memcpy(search.best, entry, length);
    search.best[length] = '\0';
    search.found = true;
  }
}

// The entry of directory dir (a NUL-terminated path, "" for the working
// directory) whose name differs from name (length nameLength) only in ASCII
// letter case, the first in byte order; false when there is none.
bool FindCaseVariant(const char* dir, const char* name, size_t nameLength,
                     char (&best)[NAME_MAX + 1]) {
  if (nameLength > NAME_MAX) return false;
  char wanted[NAME_MAX + 1];
  std::memcpy(wanted, name, nameLength);
  wanted[nameLength] = '\0';
  CaseVariantSearch search{wanted, best, false};
  if (ListDirectory(*dir != '\0' ? dir : ".", ConsiderCaseVariant, &search) != 0) return false;
  return search.found;
}

// The name under which path is to be used. When that spelling exists (or
// cannot be looked at), path itself. Otherwise it is composed in buffer
// (PATH_MAX bytes) component by component: a component spelled as asked
// that exists is kept, a missing one is replaced by its letter-case variant
// in the directory reached so far, and from the first component that has
// neither on, the rest is kept as asked (so what is created there gets the
// spelling asked for, inside the directories that exist).
const char* ResolveName(const char* path, char* buffer) {
  struct stat st;
  if (Lstat(path, &st) == 0 || errno != ENOENT) return path;
  const size_t length = std::strlen(path);
  if (length == 0 || length >= PATH_MAX) return path;
  size_t out = 0;  // bytes of buffer in use; buffer[out] is kept NUL
  size_t in = 0;
  buffer[0] = '\0';
  while (in < length) {
    // Separators are copied as they stand.
    while (in < length && path[in] == '/') buffer[out++] = path[in++];
    if (in == length) break;
    size_t end = in;
    while (end < length && path[end] != '/') ++end;
    const size_t dirLength = out;
    std::memcpy(buffer + out, path + in, end - in);
    buffer[out + (end - in)] = '\0';
    if (Lstat(buffer, &st) != 0) {
      if (errno != ENOENT) return path;
      buffer[dirLength] = '\0';
      char best[NAME_MAX + 1];
      if (!FindCaseVariant(buffer, path + in, end - in, best)) {
        // Neither spelling exists: the rest stays as asked.
        std::memcpy(buffer + dirLength, path + in, length - in + 1);
        return buffer;
      }
      const size_t bestLength = std::strlen(best);
      if (dirLength + bestLength + (length - end) >= PATH_MAX) return path;
      std::memcpy(buffer + dirLength, best, bestLength + 1);
      out = dirLength + bestLength;
    } else {
      out += end - in;
    }
    in = end;
  }
  buffer[out] = '\0';
  return buffer;
}

// The lookup of a path found no entry, because none is there or none can
// be: a component is missing, one on the way is a file (ENOTDIR), a name is
// longer than the system takes (ENAMETOOLONG), or symbolic links go round
// in a loop (ELOOP). No file of that name can be reached, so it is missing.
bool IsMissing(int err) {
  return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP;
}

// 1 when path names an entry of the kind asked for, 0 when it names none
// (or another kind), -1 with ERR_CANT_READ when the system cannot tell (an
// I/O error, say): that is no proof that the entry is missing.
int32_t StatIs(const char* path, bool wantDirectory, int64_t* size = nullptr) {
  char buffer[PATH_MAX];
  struct stat st;
  if (Stat(ResolveName(path, buffer), &st) != 0) {
    if (IsMissing(errno)) return 0;
    return FailWith(ERR_CANT_READ, errno), -1;
  }
  if (S_ISDIR(st.st_mode) != wantDirectory) return 0;
  if (size != nullptr) *size = st.st_size;
  return 1;
}

bool IsDirectoryExact(const char* path) {
  struct stat st;
  return Stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The open(2) access mode and the flock(2) share of the FileOpen flags; 0
// with ERR_INVALID_PARAM when either is missing.
int32_t AccessAndShare(uint32_t flags, int* access, int* share) {
  if ((flags & FO_READ) != 0) {
    *access = O_RDONLY;
  } else if ((flags & FO_WRITE) != 0) {
    *access = O_WRONLY;
  } else if ((flags & FO_READWRITE) != 0) {
    *access = O_RDWR;
  } else {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  if ((flags & FO_SHARED) != 0) {
    *share = LOCK_SH;
  } else if ((flags & FO_EXCLUSIVE) != 0) {
    *share = LOCK_EX;
  } else {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  return 1;
}

// The mode a file is born with: nothing of it is ever more open than the
// file it joins (model, when there is one), not even for a moment.
int32_t CreationMode(bool create, int32_t model, mode_t* mode) {
  *mode = CREATE_MODE;
  if (create && model != NO_FILE) {
    struct stat st;
    if (Fstat(model, &st) != 0) {
      return FailWith(errno == EBADF ? ERR_INVALID_PARAM : ERR_CANT_READ, errno);
    }
    *mode = st.st_mode & CREATE_MODE;
  }
  return 1;
}

}  // namespace

int32_t OsFileOpen(const char* path, uint32_t flags, int32_t model, int32_t* fd,
                   FileIdentity* identity) {
  int access = 0;
  int share = 0;
  if (!AccessAndShare(flags, &access, &share)) return 0;
  if (path == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  const bool createNew = (flags & FO_CREATE_NEW) != 0;
  const bool create = createNew || (flags & FO_CREATE) != 0;
  const bool truncate = !create && (flags & FO_TRUNCATE) != 0;

  // O_TRUNC is never passed: the file is cut only once the share is held,
  // and never through a read-only descriptor (Linux would cut it anyway).
  char buffer[PATH_MAX];
  const char* name = ResolveName(path, buffer);
  const int creation = createNew ? O_CREAT | O_EXCL : create ? O_CREAT : 0;
  mode_t mode = 0;
  if (!CreationMode(create, model, &mode)) return 0;
  int opened;
  do {
    opened = Open(name, access | O_CLOEXEC | creation, mode);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    if (createNew && errno == EEXIST) return FailWith(ERR_ALREADY_EXISTS, errno);
    return Fail(create ? FileOp::CREATE : FileOp::OPEN, errno);
  }
  // A file that this call made exclusively is removed again when the open
  // fails after all: nobody else can have taken it yet.
  const auto giveUp = [&](ErrorCode code, int err) {
    Close(opened);
    if (createNew) Unlink(name);
    return FailWith(code, err);
  };

  int result;
  do {
    result = Flock(opened, share | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // A share refused by another opener is a sharing violation; any other
    // failure of the share is a failure of the open as a whole.
    const int err = errno;
    if (err == EWOULDBLOCK) return giveUp(ERR_ACCESS_DENIED, err);
    return giveUp(ErrorFromErrno(create ? FileOp::CREATE : FileOp::OPEN, err), err);
  }
  // A directory opens for reading here, but is no file to work on: the
  // system's word for it is the one an open for writing gives.
  struct stat st;
  if (Fstat(opened, &st) != 0) return giveUp(create ? ERR_CANT_CREATE : ERR_CANT_OPEN, errno);
  if (S_ISDIR(st.st_mode)) return giveUp(create ? ERR_CANT_CREATE : ERR_CANT_OPEN, EISDIR);
  if (truncate) {
    // Cutting needs write access, as it does on the system of origin.
    if (access == O_RDONLY) {
      Close(opened);
      return MbSetError(ERR_ACCESS_DENIED), 0;
    }
    do {
      result = Ftruncate(opened, 0);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      int err = errno;
      Close(opened);
      return Fail(FileOp::OPEN, err);
    }
  }
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  *fd = opened;
  return 1;
}

int32_t OsFileClose(int32_t fd) {
  // Closing drops the share lock and every byte-range lock of the
  // descriptor, which is gone whatever close returns (on Linux even after
  // EINTR, so it is never retried). An I/O error or a full disk at close
  // means that data written before may not have reached the file: that is
  // a failed write.
  const int result = Close(fd);
  const int err = errno;
  if (result != 0 && (err == EIO || err == ENOSPC || err == EDQUOT)) {
    return Fail(FileOp::WRITE, err);
  }
  return 1;
}

int32_t OsFileLength(int32_t fd) {
  struct stat st;
  if (Fstat(fd, &st) != 0)
    return FailWith(errno == EBADF ? ERR_INVALID_PARAM : ERR_CANT_READ, errno), -1;
  if (st.st_size < 0 || st.st_size > INT32_MAX) return MbSetError(ERR_INVALID_PARAM), -1;
  return static_cast<int32_t>(st.st_size);
}

int32_t OsFileSetSize(int32_t fd, int32_t size) {
  // ftruncate refuses a descriptor without write access (EINVAL/EBADF).
  int result;
  do {
    result = Ftruncate(fd, size);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fail(FileOp::SIZE, errno);
  return 1;
}

int32_t OsFileReadAt(int32_t fd, int32_t offset, void* buffer, uint32_t count, uint32_t* got) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  // Reads until count bytes or the end of the file: a regular file gives a
  // short read only at its end or after a signal.
  while (done < count) {
    ssize_t n = Pread(fd, out + done, count - done, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileOp::READ, errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *got = done;
  return 1;
}

int32_t OsFileWriteAt(int32_t fd, int32_t offset, const void* buffer, uint32_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  // A partial write is completed; a write that cannot complete fails, so
  // no caller ever takes a half-written record for a written one.
  while (done < count) {
    ssize_t n = Pwrite(fd, in + done, count - done, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileOp::WRITE, errno);
    }
    if (n == 0) return MbSetError(ERR_CANT_WRITE), 0;
    done += static_cast<uint32_t>(n);
  }
  return 1;
}

int32_t FileSync(int32_t fd) {
  int result;
  do {
    result = Fsync(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fail(FileOp::SYNC, errno);
  return 1;
}

int32_t FileSyncDirectory(const char* dir) {
  if (dir == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  char buffer[PATH_MAX];
  const char* name = ResolveName(*dir != '\0' ? dir : ".", buffer);
  int opened;
  do {
    opened = Open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return Fail(FileOp::OPEN, errno);
  const int32_t synced = FileSync(opened);
  const ErrorCode code = MbGetError();
  Close(opened);
  return synced ? 1 : (MbSetError(code), 0);
}

int32_t OsFileLockRange(int32_t fd, int32_t offset, int32_t length, int32_t lock) {
  const FileOp op = lock != 0 ? FileOp::LOCK : FileOp::UNLOCK;
  // A length of 0 would mean "to the end of the file and beyond" here.
  if (offset < 0 || length <= 0) return Fail(op, EINVAL);
  struct flock range;
  std::memset(&range, 0, sizeof range);
  if (lock == 0) {
    range.l_type = F_UNLCK;
  } else {
    // A write lock needs write access. On a descriptor opened for reading
    // only a read lock is taken instead: it still excludes every write
    // lock of another descriptor and is excluded by one, but two read-only
    // descriptors may hold it together.
    int mode = Fcntl(fd, F_GETFL, nullptr);
    if (mode < 0) return Fail(op, errno);
    range.l_type = (mode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  }
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = length;
  range.l_pid = 0;  // required for open-file-description locks
  int result;
  do {
    result = Fcntl(fd, F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fail(op, errno);
  return 1;
}

void FileLockPause(uint32_t ms) {
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  struct timespec duration;
  do {
    duration = left;
  } while (Nanosleep(&duration, &left) != 0 && errno == EINTR);
}

int32_t FileRemove(const char* path) {
  if (path == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  char buffer[PATH_MAX];
  if (Unlink(ResolveName(path, buffer)) == 0) return MbSetError(ERR_NONE), 1;
  if (IsMissing(errno)) return MbSetError(ERR_NOT_FOUND), 1;
  return Fail(FileOp::REMOVE, errno);
}

int32_t FileExists(const char* path, int64_t* size) {
  // No offline mark exists here: an entry that is not a directory counts.
  return path != nullptr ? StatIs(path, false, size) : 0;
}

int32_t IsDirectory(const char* path) { return path != nullptr ? StatIs(path, true) : 0; }

int32_t MakePath(const char* path) {
  if (path == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  size_t length = std::strlen(path);
  if (length == 0 || length > MAKE_PATH_LIMIT) return MbSetError(ERR_INVALID_PARAM), 0;
  char copy[MAKE_PATH_LIMIT + 1];
  std::memcpy(copy, path, length + 1);

  // Each prefix is looked up by the letter-case rule, as every other
  // routine here looks names up; a directory that is missing is made with
  // the spelling asked for, inside the directories that exist.
  char* p = copy;
  char buffer[PATH_MAX];
  for (;;) {
    if (*p == '/') ++p;
    char* separator = std::strchr(p, '/');
    if (separator != nullptr) *separator = '\0';
    const char* name = ResolveName(copy, buffer);
    if (!IsDirectoryExact(name)) {
      // Another process may make the same directory meanwhile.
      if (Mkdir(name, 0777) != 0) {
        const int err = errno;
        if (!(err == EEXIST && IsDirectoryExact(name))) return FailWith(ERR_CANT_CREATE, err);
      }
    }
    if (separator == nullptr) return 1;
    *separator = '/';
    p = separator + 1;
  }
}

int32_t FileResolvePath(const char* path, char* found, uint32_t size) {
  if (path == nullptr || found == nullptr) return MbSetError(ERR_INVALID_PARAM), 0;
  if (size <= std::strlen(path)) return MbSetError(ERR_INVALID_PARAM), 0;
  char buffer[PATH_MAX];
  const char* name = ResolveName(path, buffer);
  // Never longer than path (see file.h); measured all the same, so that a
  // slip in ResolveName cannot write past found.
  const size_t length = std::strlen(name);
  if (length >= size) return MbSetError(ERR_INVALID_PARAM), 0;
  std::memcpy(found, name, length + 1);
  return 1;
}

}  // namespace msgbase
