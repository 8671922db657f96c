// Placeholder until the component lands; every routine fails.
#include "msgbase/message.h"

extern "C" {
int32_t MbReadMsg(MsgHandle*, MessageHeader*, char**, uint32_t*, char**, uint32_t*, uint32_t*) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}
