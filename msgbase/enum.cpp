// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"

extern "C" {
// The comma operator runs MbSetError first and drops its value, so the function returns 0 with
// ERR_NOT_SUPPORTED left as the code.
uint32_t MbCountMsgs(AreaHandle*) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t MbListUids(AreaHandle*, uint32_t**, uint32_t*) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t MbEnumMsgs(AreaHandle*, EnumMsgsCallback, void*, uint32_t) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
uint32_t MbUidToMsgNo(AreaHandle*, uint32_t, uint32_t) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}
