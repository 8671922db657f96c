// The system calls beneath the Linux file layer, gathered in one table.
//
// file_posix.cpp makes every system call for files through the entries
// below. The shipped library calls the system directly (the table is not
// consulted, so it costs nothing); a build compiled with MSGBASE_FILE_SEAM
// calls through FileCalls(), which starts as SYSTEM_FILE_CALLS and which a
// test may change: to fail the N-th call with a chosen errno or a short
// count, to stop the process at a chosen write, or to run the library on
// files kept in memory. Each entry behaves as the system call of its name:
// it returns what the call returns and reports failure through errno.
//
// Calls that the layer makes, and with what:
//   open      O_RDONLY / O_WRONLY / O_RDWR, with O_CLOEXEC, and O_CREAT or
//             O_CREAT | O_EXCL; mode 0666, or the permission bits of
//             the file that the new one joins (the kernel takes the
//             umask off)
//   open      also O_RDONLY | O_DIRECTORY, for syncing a directory
//   close, pread, pwrite, ftruncate, fstat, fsync
//   stat, lstat  (existence tests and the letter-case lookup)
//   flock     LOCK_SH or LOCK_EX with LOCK_NB (the share mode of a descriptor)
//   fcntl     F_GETFL (lock is null) and F_OFD_SETLK (byte-range locks)
//   unlink, mkdir
//   listDirectory  every entry name of a directory, for the letter-case
//             lookup ("" is never passed: the working directory is ".")
//   nanosleep the pause between two attempts at a refused lock
//
// This header is for Linux only; it is included by file_posix.cpp and by
// tests, never by the shared parts of the library.
#ifndef MSGBASE_BASE_FILE_POSIX_CALLS_H_
#define MSGBASE_BASE_FILE_POSIX_CALLS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace msgbase {

struct PosixFileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*fsync)(int fd);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*flock)(int fd, int operation);
  int (*fcntl)(int fd, int command, struct flock* lock);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  // Calls each(name, context) for every entry of directory dir, "." and
  // ".." included or not; 0, or -1 with errno when dir cannot be read.
  int (*listDirectory)(const char* dir, void (*each)(const char* name, void* context),
                       void* context);
  int (*nanosleep)(const struct timespec* duration, struct timespec* left);
};

// The table of this system, for SYSTEM_FILE_CALLS, FileCalls() and
// MSGBASE_CALL (file_calls.h).
using FileCallTable = PosixFileCalls;

}  // namespace msgbase

#include "msgbase/base/file_calls.h"

#endif  // MSGBASE_BASE_FILE_POSIX_CALLS_H_
