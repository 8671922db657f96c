// An area's cursor (its current message and that message's neighbours,
// which answer frame lookups without an index read) and its list of open
// message handles.
#ifndef MSGBASE_CURSOR_H_
#define MSGBASE_CURSOR_H_

#include <cstdint>

#include "msgbase/area_handle.h"
#include "msgbase/msg_handle.h"

namespace msgbase {

// The area's current message: before the first, or an open message.
int32_t ResetAreaCursor(AreaHandle* area);
int32_t SetAreaCursor(MsgHandle* msg);

// Frame offset of message msgNo (the cursor answers the current message and
// its two neighbours without an index read). While the index is cached, or
// when verify is set, the cursor's answer is held against the message's
// index entry: a non-zero entry must name the same frame (else
// ERR_INVALID_INDEX); with an entry of 0 the frame must be FT_IN_USE (else
// ERR_INVALID_PARAM, as for the entry itself). msgNo 0: ERR_INVALID_PARAM.
int32_t MsgFrameOffset(AreaHandle* area, int32_t* offset, uint32_t msgNo, bool verify = false);

// The open message handle of this area with that number, or null.
MsgHandle* FindOpenMsg(AreaHandle* area, uint32_t msgNo);
// Lowers by one the number of every open message above msgNo.
int32_t ShiftOpenMsgNumbers(AreaHandle* area, uint32_t msgNo);
// 0-based position of msg in its area's open-message list, or -1.
int32_t OpenListPosition(const MsgHandle* msg);

}  // namespace msgbase

#endif  // MSGBASE_CURSOR_H_
