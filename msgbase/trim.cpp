// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"
#include "msgbase/message.h"
#include "msgbase/trim.h"

namespace msgbase {
MsgHandle* FindOpenMsg(AreaHandle* /*area*/, uint32_t /*msgNo*/) { return MbSetError(ERR_NOT_SUPPORTED), nullptr; }
int32_t ShiftOpenMsgNumbers(AreaHandle* /*area*/, uint32_t /*msgNo*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t TrimArea(AreaHandle* /*area*/, int32_t /*forNew*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}  // namespace msgbase
