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
void ResetCursor(AreaCursor& cursor, int32_t firstFrame);
// On message msgNo, whose frame header at offset is frame.
void SetCursor(AreaCursor& cursor, uint32_t msgNo, int32_t offset, const FrameHeader& frame);

// After r messages behind the first s were removed, the chain linking
// before (message s's frame, 0 when s is 0) to after: the number and the
// links of a current message outside the run follow. False, with nothing
// changed, when the current message was one of the run: the caller puts
// the cursor on another.
bool CursorFollowsRemoval(AreaCursor& cursor, uint32_t s, uint32_t r, int32_t before,
                          int32_t after);

// The frame that the cursor names for message msgNo (from 1): its current
// message's or a neighbour's; 0 when msgNo is neither, or when the link is
// 0 (the chain ended there when the cursor was set, and may have grown
// since).
int32_t CursorFrame(const AreaCursor& cursor, uint32_t msgNo);

}  // namespace msgbase

#endif  // MSGBASE_CURSOR_H_
