// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"
#include "msgbase/message.h"
#include "msgbase/file.h"

namespace msgbase {
int32_t FileOpen(const char* /*path*/, uint32_t /*flags*/, int32_t* /*fd*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileClose(int32_t* /*fd*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileLength(int32_t /*fd*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileSetSize(int32_t /*fd*/, int32_t /*size*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileReadAt(int32_t /*fd*/, int32_t /*offset*/, void* /*buffer*/, uint32_t /*count*/, uint32_t* /*got*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileWriteAt(int32_t /*fd*/, int32_t /*offset*/, const void* /*buffer*/, uint32_t /*count*/, uint32_t* /*written*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileLockRange(int32_t /*fd*/, int32_t /*offset*/, int32_t /*length*/, int32_t /*lock*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileRemove(const char* /*path*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FileExists(const char* /*path*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t IsDirectory(const char* /*path*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t MakePath(const char* /*path*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}  // namespace msgbase
