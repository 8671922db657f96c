// The file layer: the library's only door to the operating system for
// files. Every routine addresses file contents by absolute offset and turns
// every system failure into an error code for the calling thread.
// Descriptors live in the handles of their users; the layer keeps, per
// descriptor, only the file's identity and its read cache (see
// FileUseReadCache).
//
// This header is the same for every platform. file.cpp implements the
// routines on descriptors, the same everywhere, on the primitives of
// os_file.h; file_posix.cpp implements those primitives and the routines on
// paths for Linux, file_windows.cpp the same for Windows, and the build
// compiles the one of its target.
#ifndef MSGBASE_BASE_FILE_H_
#define MSGBASE_BASE_FILE_H_

#include <cstdint>

namespace msgbase {

// A descriptor variable holding NO_FILE has no file open.
constexpr int32_t NO_FILE = -1;

// FileOpen flags. Access: the first of FO_READ, FO_WRITE, FO_READWRITE that
// is set. FO_CREATE and FO_CREATE_NEW override FO_TRUNCATE; FO_SHARED
// overrides FO_EXCLUSIVE.
enum : uint32_t {
  FO_READ = 0x01,
  FO_WRITE = 0x02,
  FO_READWRITE = 0x04,
  FO_CREATE = 0x10,      // create when missing; an existing file keeps its bytes
  FO_TRUNCATE = 0x20,    // cut an existing file to 0; the file must exist
  FO_CREATE_NEW = 0x40,  // create; ERR_ALREADY_EXISTS when the file exists
  FO_SHARED = 0x100,     // others may read and write while it is open here
  FO_EXCLUSIVE = 0x200   // others may neither read nor write
};

// Opens path into *fd. A variable that is not NO_FILE is taken as open
// already: ERR_ALREADY_EXISTS is set and 1 returned, nothing changed.
// The file opened is the one FileResolvePath names: when the exact spelling
// of path does not exist, its letter-case variant; FileExists, IsDirectory,
// FileRemove and MakePath resolve names the same way, and a created file
// gets the spelling asked for. A descriptor opened for reading only is
// never truncated.
// Failures: ERR_INVALID_PARAM (no access or no sharing flag),
// ERR_ACCESS_DENIED (permission, a sharing conflict, or FO_TRUNCATE with
// read-only access), ERR_CANT_CREATE (with FO_CREATE), ERR_CANT_OPEN,
// ERR_ALREADY_EXISTS (FO_CREATE_NEW and the file exists). A file made with
// FO_CREATE_NEW is removed again when the open then fails.
int32_t FileOpen(const char* path, uint32_t flags, int32_t* fd);

// FileOpen for a file that joins the file open as model (an area's data
// file): a file this call creates gets model's permission bits, less the
// umask, so that it is never more open than the file it joins (FileOpen
// creates with 0666 less the umask). With NO_FILE as model, FileOpen.
// Also fails with model's code (ERR_INVALID_PARAM, ERR_CANT_READ) when its
// bits cannot be had. Windows has no such bits: there it is FileOpen.
int32_t FileOpenLike(const char* path, uint32_t flags, int32_t model, int32_t* fd);

// Closes *fd when it is open and sets it to NO_FILE, whatever the result.
// 0 with ERR_CANT_WRITE or ERR_NO_DISK_SPACE when the system reports that
// data written before may be lost; else 1.
int32_t FileClose(int32_t* fd);

// The file's length, or -1 with ERR_CANT_READ (the system could not tell),
// ERR_INVALID_PARAM (not an open descriptor; also for a length that
// does not fit 31 bits).
int32_t FileLength(int32_t fd);

// Makes the file exactly size bytes long (zero-extended). Failures:
// ERR_INVALID_PARAM (a descriptor that may not change the size),
// ERR_ACCESS_DENIED, ERR_NO_DISK_SPACE, ERR_CANT_WRITE (an I/O error).
int32_t FileSetSize(int32_t fd, int32_t size);

// Reads up to count bytes at offset; *got (optional) receives the number
// read. Fewer bytes at the end of the file is success. Failures:
// ERR_CANT_SEEK (negative offset), ERR_CANT_READ, ERR_ACCESS_DENIED, and
// where byte-range locks are mandatory ERR_CANT_LOCK: another program held
// a lock over the bytes for as long as a lock is waited for (LOCK_TRIES).
int32_t FileReadAt(int32_t fd, int32_t offset, void* buffer, uint32_t count, uint32_t* got);

// Writes count bytes at offset, all of them or fail; *written (optional)
// receives the number written. Failures: ERR_CANT_SEEK, ERR_CANT_WRITE
// (also for a write that would end beyond offset 2^31 - 1),
// ERR_NO_DISK_SPACE, ERR_ACCESS_DENIED, ERR_CANT_LOCK (as FileReadAt).
int32_t FileWriteAt(int32_t fd, int32_t offset, const void* buffer, uint32_t count,
                    uint32_t* written);

// Makes what was written through fd durable: on return it has reached the
// disk, so that a later write may rely on it being there after a crash or a
// power loss. Failures: ERR_CANT_WRITE (an I/O error: data written before
// may be lost), ERR_NO_DISK_SPACE, ERR_INVALID_PARAM (not an open
// descriptor).
int32_t FileSync(int32_t fd);

// FileSync only when something was written through fd (FileWriteAt,
// FileSetSize, failed or not) since its open or its last FileSyncWritten
// that succeeded: the barrier between a write and the one that makes it
// count, which costs nothing where nothing changed. A descriptor that the
// layer does not track (its table was full) is always synced. A failed sync
// keeps the mark. Failures: those of FileSync.
int32_t FileSyncWritten(int32_t fd);

// Makes the entries of directory dir durable (files created or removed in
// it), as FileSync does for a file's contents; "" is the working directory.
// Failures: ERR_CANT_OPEN (the directory cannot be opened), and those of
// FileSync.
int32_t FileSyncDirectory(const char* dir);

// Locks (lock non-zero) or unlocks (0) length bytes (at least 1) at offset:
// one attempt, no waiting. Either way the descriptor's read cache is
// dropped and turned off first. A range locked through one descriptor cannot be
// locked through another, of this process or another. The lock is exclusive,
// except on a descriptor opened for reading only, where it is shared: it
// still excludes and is excluded by every exclusive lock, but read-only
// descriptors may hold it together. Unlocking a range that is not locked
// succeeds. Failures: ERR_CANT_LOCK, ERR_CANT_UNLOCK.
int32_t FileLockRange(int32_t fd, int32_t offset, int32_t length, int32_t lock);

// The read cache: while it is on for a descriptor, a read shorter than a
// block is served from a few blocks, copies of stretches of the file kept
// in memory (refilled by one large read each), so that reading a file piece
// by piece costs few system calls. Only turn it on while no other program
// may change the file, i.e. while the descriptor holds the lock by which
// programs that share the file keep each other out: nothing else tells the
// layer of changes that other programs make. Reads give what reading the
// file would give: every write still goes to the file when it is made, and
// a write or size change through any descriptor of this process (of the
// same file or not) updates or drops the blocks that it concerns; a read
// comes back short only at the file's end. The read cache is turned off,
// and its memory released, by FileUseReadCache(fd, 0), by any FileLockRange
// on the descriptor and by its close. A block that cannot be allocated is
// done without; the read goes to the file.
//
// The environment variable MSGBASE_READ_CACHE sets the size of the blocks
// when the read cache is turned on: "off" (or "0") keeps it off, a number of
// bytes with an optional suffix K or M (KiB, MiB; "4K", "256K", "1M") sets
// their size, rounded down to a multiple of 4 KiB, between 4 KiB and 1 MiB.
// Unset (or unreadable), the size is 64 KiB. A descriptor has at most 4
// blocks: 4 MiB at the most.
void FileUseReadCache(int32_t fd, int32_t on);

// How long a lock that another program holds is waited for: LOCK_TRIES
// attempts, each refused one followed by a pause of LOCK_RETRY_MS, after
// which the caller gives up with ERR_CANT_LOCK. An area's lock is taken by
// this rule, and so, where byte-range locks are mandatory (Windows), is a
// read or write of bytes that another program has locked.
constexpr int LOCK_TRIES = 5;
constexpr uint32_t LOCK_RETRY_MS = 1000;

// Waits ms milliseconds before another attempt at a lock that was refused.
void FileLockPause(uint32_t ms);

// Removes a file: 1 with ERR_NONE, 1 with ERR_NOT_FOUND when it did not
// exist, 0 with ERR_ACCESS_DENIED or ERR_CANT_DELETE.
int32_t FileRemove(const char* path);

// 1 when path names an existing entry that is not a directory, 0 when it
// does not (no code set), -1 with ERR_CANT_READ when the system cannot tell
// (an I/O error on the lookup). *size (optional) receives the length of a
// file that exists.
int32_t FileExists(const char* path, int64_t* size = nullptr);

// 1 when path names an existing directory, 0 when not, -1 as FileExists.
int32_t IsDirectory(const char* path);

// Creates every missing directory of a directory path ('/' separates
// components), the path itself last. Failures: ERR_INVALID_PARAM (null,
// empty, longer than 260 characters), ERR_CANT_CREATE.
int32_t MakePath(const char* path);

// Copies into found (size bytes) the name under which the routines of this
// layer that take a path use path. That is path itself when it exists as
// spelled (or when the system cannot look: a lookup fails otherwise than
// for a missing name). Else it is made component by component: a component
// that exists as spelled is kept, a missing one is replaced by the entry of
// the directory reached so far whose name differs from it only in ASCII
// letter case (the first such entry in byte order, not necessarily the only
// one), and from the first component that has neither on, the rest is kept
// as spelled (the name under which it would be created). A variant is as
// long as the name it replaces, so the result has the length of path and
// size must exceed it. Failures: ERR_INVALID_PARAM (path or found null,
// size too small; found is left as it was).
int32_t FileResolvePath(const char* path, char* found, uint32_t size);

}  // namespace msgbase

#endif  // MSGBASE_BASE_FILE_H_
