/*
 * Moves a cursor past a removal: with s=2 and r=3, current message 6 becomes 3 and its prev
 * becomes before.
 */
#include "msgbase/cursor.h"

namespace msgbase {

bool CursorFollowsRemoval(AreaCursor& cursor, uint32_t s, uint32_t r, int32_t before,
                          int32_t after) {
  const uint32_t current = cursor.msgNo;
  if (current > s && current <= s + r) return false;
  if (current == s + r + 1) cursor.prev = before;
  if (current == s) cursor.next = after;
  if (current > s + r) cursor.msgNo = current - r;
  return true;
}

}  // namespace msgbase
