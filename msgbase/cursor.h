// An area's cursor: its current message and that message's frame links,
// which answer frame lookups of the message and its two neighbours without
// an index read. Held by value in the area handle; these routines are the
// only ones that set it (the lookup that uses it, MsgFrameOffset, is in
// frame.h).
#ifndef MSGBASE_CURSOR_H_
#define MSGBASE_CURSOR_H_

#include <cstdint>

#include "msgbase/frame_header.h"

namespace msgbase {

struct AreaCursor {
  uint32_t msgNo;  // current message; 0 = before the first
  int32_t frame;   // its frame
  int32_t prev;    // that frame's prevFrame
  int32_t next;    // that frame's nextFrame; firstFrame after a reset
};

// Before the first message of a chain that starts at firstFrame.
inline void ResetCursor(AreaCursor& cursor, int32_t firstFrame) {
  cursor = AreaCursor{0, 0, 0, firstFrame};
}
// On message msgNo, whose frame header at offset is frame.
inline void SetCursor(AreaCursor& cursor, uint32_t msgNo, int32_t offset,
                      const FrameHeader& frame) {
  cursor = AreaCursor{msgNo, offset, frame.prevFrame, frame.nextFrame};
}

// After r messages behind the first s were removed, the chain linking
// before (message s's frame, 0 when s is 0) to after: the number and the
// links of a current message outside the run follow. False, with nothing
// changed, when the current message was one of the run: the caller puts
// the cursor on another.
bool CursorFollowsRemoval(AreaCursor& cursor, uint32_t s, uint32_t r, int32_t before,
                          int32_t after);

// The frame that the cursor names for message msgNo (from 1): its current
// message's or a neighbour's; 0 when msgNo is neither, or when the link is
// 0. A neighbour link of 0 only says that the chain ended there when the
// cursor was set; a message asked for exists, so the chain has grown since
// (another program appended while the handle held no lock), and only the
// index knows its frame. Inline: every open of a message asks it.
inline int32_t CursorFrame(const AreaCursor& cursor, uint32_t msgNo) {
  const uint32_t current = cursor.msgNo;
  if (msgNo == current) return cursor.frame;
  if (current > 0 && msgNo == current - 1) return cursor.prev;
  if (msgNo == current + 1) return cursor.next;
  return 0;
}

}  // namespace msgbase

#endif  // MSGBASE_CURSOR_H_
