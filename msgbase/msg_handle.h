// A message handle: one open message of an area, in one of four modes. The
// structure that trimming, reading and writing share, and the area's list
// of the open ones; the routines that open and close one are in message.h.
#ifndef MSGBASE_MSG_HANDLE_H_
#define MSGBASE_MSG_HANDLE_H_

#include <cstdint>

#include "msgbase/area_handle.h"
#include "msgbase/base/list.h"
#include "msgbase/frame_header.h"
#include "msgbase/index.h"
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
  uint32_t ctrlRoom;           // size of the block at ctrl, at least ctrlLen + 1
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

namespace msgbase {

// The area's list of open message handles (AreaHandle::openMsgs).
// The open message handle of this area with that number, or null.
MsgHandle* FindOpenMsg(AreaHandle* area, uint32_t msgNo);
// Lowers by one the number of every open message above msgNo.
int32_t ShiftOpenMsgNumbers(AreaHandle* area, uint32_t msgNo);
// 0-based position of msg in its area's open-message list, or -1.
int32_t OpenListPosition(const MsgHandle* msg);

}  // namespace msgbase

#endif  // MSGBASE_MSG_HANDLE_H_
