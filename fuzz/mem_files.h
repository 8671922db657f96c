// A file tree kept in memory, installed beneath the file layer through its
// seam (msgbase/base/file_posix_calls.h), so that a fuzz target runs the library
// on area files without touching a real file.
//
// The tree maps normalised paths ("a//b/./c" is "a/b/c"; relative paths
// stay relative, "." and "/" always exist as directories) to nodes, each a
// regular file or a directory. Descriptors refer to nodes, so a file
// unlinked while open lives on until its last descriptor closes, as on
// Linux. Every call follows the Linux call of its name for what the file
// layer asks of it (see file_posix_calls.h) and fails with the errno that
// Linux gives:
//   open      O_RDONLY / O_WRONLY / O_RDWR, O_CREAT, O_EXCL, O_TRUNC,
//             O_CLOEXEC (other flags are ignored); a directory opens for
//             reading only (EISDIR otherwise); a missing parent is ENOENT
//   pread, pwrite  EBADF without the access; pwrite grows the file with
//             zeros; a file may not grow beyond MAX_FILE_SIZE (EFBIG), so
//             that a damaged header cannot make the library allocate
//             gigabytes here
//   flock     share modes between descriptors: LOCK_SH beside LOCK_SH only,
//             LOCK_EX alone; with LOCK_NB a conflict is EWOULDBLOCK, and
//             without it too (nothing here could ever release the lock)
//   fcntl     F_GETFL, and F_OFD_SETLK: byte-range locks owned by the
//             descriptor, a read lock shared with read locks of other
//             descriptors, a write lock exclusive; l_len 0 runs to the end
//             of any file; conflicts are EAGAIN; a lock replaces the
//             owner's own locks in its range, as fcntl() does
//   stat, lstat, fstat  st_mode (S_IFREG 0600 or S_IFDIR 0700), st_size,
//             st_nlink, st_ino
//   unlink, mkdir, listDirectory
//   nanosleep (where the table has it)  returns at once
//
// The state is process-wide, as the seam's table is; one thread uses it.
#ifndef TRESSEL_FUZZ_MEM_FILES_H_
#define TRESSEL_FUZZ_MEM_FILES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace memfiles {

// The largest file the tree holds.
constexpr size_t MAX_FILE_SIZE = size_t{16} << 20;

// Points every entry of msgbase::FileCalls() at the calls of the tree.
void Install();

// Drops every file, directory and descriptor: the tree is then empty but
// for "." and "/".
void Reset();

// From the n-th call on (counted from 1, from now) that would change a
// file or the tree's names (pwrite of at least a byte, ftruncate, fsync,
// unlink), every such call fails with EIO and changes nothing, as on a
// disk that broke for good; 0 counts no more and fails none. Reset and a
// later call start the count again.
void FailChangesFrom(size_t n);

// Creates or replaces a regular file with the given bytes, making the
// directories on its path.
void PutFile(const std::string& path, const std::string& bytes);

// The bytes of a regular file, or null when path names none.
const std::string* FindFile(const std::string& path);

// Makes a directory and its missing parents.
void MakeDirectories(const std::string& path);

// The number of descriptors open now.
size_t OpenDescriptors();

// The paths of the tree in byte order, directories included ("." and "/"
// left out).
std::vector<std::string> Paths();

}  // namespace memfiles

#endif  // TRESSEL_FUZZ_MEM_FILES_H_
