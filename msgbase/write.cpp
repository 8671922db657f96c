// Placeholder until the component lands; every routine fails.
#include "msgbase/message.h"

extern "C" {
int32_t MbWriteMsg(MsgHandle*, MessageHeader*, const char*, uint32_t, const char*, uint32_t, uint32_t*, uint32_t) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}
