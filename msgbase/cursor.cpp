#include "msgbase/cursor.h"

namespace msgbase {

void ResetCursor(AreaCursor& cursor, int32_t firstFrame) {
  cursor.msgNo = 0;
  cursor.frame = 0;
  cursor.prev = 0;
  cursor.next = firstFrame;
}

void SetCursor(AreaCursor& cursor, uint32_t msgNo, int32_t offset, const FrameHeader& frame) {
  cursor.msgNo = msgNo;
  cursor.frame = offset;
  cursor.prev = frame.prevFrame;
  cursor.next = frame.nextFrame;
}

bool CursorFollowsRemoval(AreaCursor& cursor, uint32_t s, uint32_t r, int32_t before,
                          int32_t after) {
  const uint32_t current = cursor.msgNo;
  if (current > s && current <= s + r) return false;
  if (current == s + r + 1) cursor.prev = before;
  if (current == s) cursor.next = after;
  if (current > s + r) cursor.msgNo = current - r;
  return true;
}

// A neighbour link of 0 only says that the chain ended there when the
// cursor was set; a message asked for exists, so the chain has grown since
// (another program appended while the handle held no lock), and only the
// index knows its frame.
int32_t CursorFrame(const AreaCursor& cursor, uint32_t msgNo) {
  const uint32_t current = cursor.msgNo;
  if (msgNo == current) return cursor.frame;
  if (current > 0 && msgNo == current - 1) return cursor.prev;
  if (msgNo == current + 1) return cursor.next;
  return 0;
}

}  // namespace msgbase
