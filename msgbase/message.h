// Message handles: one open message of an area, in one of four modes.
#ifndef MSGBASE_MESSAGE_H_
#define MSGBASE_MESSAGE_H_

#include <cstdint>

#include "msgbase/area_handle.h"
#include "msgbase/msg_handle.h"
#include "msgbase/msgbase.h"

namespace msgbase {

// The caller tests for null first.
bool IsMsgHandle(const MsgHandle* msg);
// Modes 1 and 3 read; 0, 2 and 3 write. Otherwise ERR_CANT_READ /
// ERR_CANT_WRITE is set.
bool CheckReadMode(MsgHandle* msg);
bool CheckWriteMode(MsgHandle* msg);
// Headers read and written through a raw handle keep ATTR_UID and msgUid:
// the handle was opened with MSG_RAW_UID or its area with AF_RAW_UID.
bool IsRawHandle(const MsgHandle* msg);

// Turns a special number (MSGNO_) into a message number against the area's
// cursor; other values pass unchanged. ERR_NOT_FOUND when it cannot.
bool ResolveMsgNo(AreaHandle* area, int32_t msgNo, uint32_t* resolved);

// Control information blocks up to this size are kept for the next
// handle of the area when their handle closes; a larger one is released.
constexpr uint32_t MAX_SPARE_CTRL = 4096;

// A zero-filled handle for area, the area's spare block when it has one
// (ERR_NO_MEMORY), and its release with the control block it owns: both go
// to the area's spares when those are empty, else back through the hooks.
// msg->area must be set before the release.
MsgHandle* AllocMsgHandle(AreaHandle* area);
void FreeMsgHandle(MsgHandle* msg);

// The two ways of opening: an existing message (its frame header image
// loaded, the cursor on it), or a create-mode message (a new index entry, or
// an existing message detached from its frame for replacement).
int32_t OpenExistingMsg(MsgHandle* msg);
int32_t CreateMsg(MsgHandle* msg);
// Parts of CreateMsg; the caller holds the base-header lock.
int32_t NewMsgEntry(MsgHandle* msg);
int32_t ReplaceMsgEntry(MsgHandle* msg);

// Undoes a create-mode handle whose message is not to be kept: a new
// message leaves the index (and its frame, if it got one, the message
// chain); a replaced message gets its old frame and index entry back, and
// the new frame it may have obtained goes to the free chain.
int32_t DropUnwrittenMsg(MsgHandle* msg);

}  // namespace msgbase

#endif  // MSGBASE_MESSAGE_H_
