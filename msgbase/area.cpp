// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"
#include "msgbase/message.h"
#include "msgbase/area.h"

namespace msgbase {
int32_t IsAreaHandle(const AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}  // namespace msgbase

extern "C" {
AreaHandle* MbOpenArea(const char*, uint32_t, uint32_t, const uint32_t*) { return MbSetError(ERR_NOT_SUPPORTED), nullptr; }
int32_t MbCloseArea(AreaHandle*) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}
