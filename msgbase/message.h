// Message handles: one open message of an area, in one of four modes.
#ifndef MSGBASE_MESSAGE_H_
#define MSGBASE_MESSAGE_H_

#include <cstdint>

#include "msgbase/area.h"
#include "msgbase/frame.h"
#include "msgbase/msgbase.h"

namespace msgbase {

constexpr uint32_t MSG_HANDLE_MAGIC = 0x47534D53;
constexpr uint32_t MSG_HANDLE_FREED = 0xB8ACB2AC;

// State bits; none is cleared except HS_FRAME_DIRTY.
enum : uint32_t {
  HS_HEADER_LOADED = 0x1,
  HS_CTRL_LOADED = 0x2,
  HS_FRAME_DIRTY = 0x4,
  HS_FRAME_ALLOCATED = 0x8,
  HS_HOLDS_LOCK = 0x10,
  HS_HEADER_WRITTEN = 0x100,
  HS_CTRL_WRITTEN = 0x200,
  HS_TEXT_WRITTEN = 0x400
};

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

// A zero-filled handle (ERR_NO_MEMORY), and its release with the control
// copy it owns.
MsgHandle* AllocMsgHandle();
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

// 0-based position of msg in its area's open-message list, or -1.
int32_t OpenListPosition(const MsgHandle* msg);

}  // namespace msgbase

struct MsgHandle {
  msgbase::ListNode link;  // prev / next in the area's openMsgs list
  uint32_t magic;
  AreaHandle* area;
  uint32_t msgNo;
  uint32_t mode;
  uint32_t openFlags;
  char* ctrl;  // ctrlLen bytes and a NUL, or null; owned here
  uint32_t ctrlLen;
  MessageHeader header;        // image of the message header
  msgbase::FrameHeader frame;  // image of the frame header
  uint32_t state;
  int32_t frameOfs;  // 0 while a create-mode handle has no frame
  uint32_t uid;      // 0 = not known yet
  // A replacement handle: the message's index entry as it was before the
  // open detached it (frameOffset of the old frame, never 0); all zero for
  // a new message or a handle of another mode.
  msgbase::IndexEntry savedEntry;
};

#endif  // MSGBASE_MESSAGE_H_
