// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"
#include "msgbase/message.h"
#include "msgbase/base_header.h"

namespace msgbase {
void EncodeBaseHeader(const BaseHeader& /*header*/, uint8_t /*out*/ *) {}
void DecodeBaseHeader(const uint8_t /*in*/ *, BaseHeader* /*header*/) {}
void InitBaseHeader(BaseHeader* /*header*/) {}
int32_t CheckBaseHeader(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t ReadBaseHeader(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t WriteBaseHeader(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t LockArea(AreaHandle* /*area*/, int32_t /*lock*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t LockBaseHeader(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t UnlockBaseHeader(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t ResetAreaCursor(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t SetAreaCursor(MsgHandle* /*msg*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}  // namespace msgbase

extern "C" {
int32_t MbCacheArea(AreaHandle*, int32_t) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}
