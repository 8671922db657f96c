// What the file layer asks of the operating system for an open descriptor:
// the few primitives that file.cpp builds the layer's descriptor routines
// on. file_posix.cpp implements them for Linux, file_windows.cpp for
// Windows; the layer's routines that work on paths (FileRemove,
// FileExists, IsDirectory, MakePath, FileSyncDirectory), FileSync (which
// changes no byte of a file) and FileLockPause are implemented there
// directly, as file.h declares them.
//
// Each primitive sets the calling thread's error code on failure, exactly
// as the file.h routine of the same name documents. Offsets are checked by
// the caller: every offset passed here is at least 0, and no write ends
// beyond 2^31 - 1.
#ifndef MSGBASE_BASE_OS_FILE_H_
#define MSGBASE_BASE_OS_FILE_H_

#include <cstdint>

namespace msgbase {

// Tells one file from another: two descriptors of the same file, opened by
// any path, have the same identity.
struct FileIdentity {
  uint64_t device;
  uint64_t inode;
};

// FileOpenLike without the check of *fd; *identity receives the file's
// identity on success.
int32_t OsFileOpen(const char* path, uint32_t flags, int32_t model, int32_t* fd,
                   FileIdentity* identity);
// Closes fd (which is gone whatever the result); 0 with ERR_CANT_WRITE or
// ERR_NO_DISK_SPACE as FileClose.
int32_t OsFileClose(int32_t fd);
int32_t OsFileLength(int32_t fd);
int32_t OsFileSetSize(int32_t fd, int32_t size);
// Reads until count bytes or the end of the file: fewer than count bytes in
// *got means that the file ended there.
int32_t OsFileReadAt(int32_t fd, int32_t offset, void* buffer, uint32_t count, uint32_t* got);
// Writes all count bytes or fails; after a failure any part of them may
// have reached the file.
int32_t OsFileWriteAt(int32_t fd, int32_t offset, const void* buffer, uint32_t count);
int32_t OsFileLockRange(int32_t fd, int32_t offset, int32_t length, int32_t lock);

}  // namespace msgbase

#endif  // MSGBASE_BASE_OS_FILE_H_
