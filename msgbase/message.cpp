// Placeholder until the component lands; every routine fails.
#include "msgbase/message.h"

namespace msgbase {
bool IsMsgHandle(const MsgHandle*) { return false; }
bool CheckReadMode(MsgHandle*) { return MbSetError(ERR_NOT_SUPPORTED), false; }
bool CheckWriteMode(MsgHandle*) { return MbSetError(ERR_NOT_SUPPORTED), false; }
bool IsRawHandle(const MsgHandle*) { return false; }
}  // namespace msgbase

extern "C" {
MsgHandle* MbOpenMsg(AreaHandle*, uint32_t, int32_t, uint32_t) { return MbSetError(ERR_NOT_SUPPORTED), nullptr; }
int32_t MbCloseMsg(MsgHandle*) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}
