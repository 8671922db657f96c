// The file layer's descriptor routines, the same on every platform: the
// checks of offsets and sizes that file.h documents, on top of the
// primitives of os_file.h.
#include "msgbase/file.h"

#include <cstdint>

#include "msgbase/msgbase.h"
#include "msgbase/os_file.h"

namespace msgbase {

namespace {

// The last offset that a signed 32-bit value holds: nothing is read or
// written beyond it.
constexpr uint64_t MAX_OFFSET = INT32_MAX;

}  // namespace

int32_t FileOpen(const char* path, uint32_t flags, int32_t* fd) {
  if (*fd != NO_FILE) return MbSetError(ERR_ALREADY_EXISTS), 1;
  FileIdentity identity{};
  return OsFileOpen(path, flags, fd, &identity);
}

int32_t FileClose(int32_t* fd) {
  if (*fd == NO_FILE) return 1;
  const int32_t closed = OsFileClose(*fd);
  *fd = NO_FILE;
  return closed;
}

int32_t FileLength(int32_t fd) { return OsFileLength(fd); }

int32_t FileSetSize(int32_t fd, int32_t size) {
  if (size < 0) return MbSetError(ERR_INVALID_PARAM), 0;
  return OsFileSetSize(fd, size);
}

int32_t FileReadAt(int32_t fd, int32_t offset, void* buffer, uint32_t count, uint32_t* got) {
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), 0;
  uint32_t done = 0;
  if (!OsFileReadAt(fd, offset, buffer, count, &done)) return 0;
  if (got != nullptr) *got = done;
  return 1;
}

int32_t FileWriteAt(int32_t fd, int32_t offset, const void* buffer, uint32_t count,
                    uint32_t* written) {
  if (offset < 0) return MbSetError(ERR_CANT_SEEK), 0;
  if (static_cast<uint64_t>(offset) + count > MAX_OFFSET) return MbSetError(ERR_CANT_WRITE), 0;
  if (!OsFileWriteAt(fd, offset, buffer, count)) return 0;
  if (written != nullptr) *written = count;
  return 1;
}

int32_t FileLockRange(int32_t fd, int32_t offset, int32_t length, int32_t lock) {
  return OsFileLockRange(fd, offset, length, lock);
}

}  // namespace msgbase
