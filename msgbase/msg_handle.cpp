/*
 * Walks an area's linked list of open message handles to look one up by number, close a gap in
 * their numbers or give a handle's place.
 */
#include "msgbase/msg_handle.h"

namespace msgbase {

namespace {

// The cast relies on link being the first member of MsgHandle, so both share one address.
MsgHandle* AsMsgHandle(ListNode* node) { return reinterpret_cast<MsgHandle*>(node); }

}  // namespace

MsgHandle* FindOpenMsg(AreaHandle* area, uint32_t msgNo) {
  for (ListNode* node = area->openMsgs; node != nullptr; node = node->next) {
    MsgHandle* msg = AsMsgHandle(node);
    if (msg->msgNo == msgNo) return msg;
  }
  return nullptr;
}

int32_t ShiftOpenMsgNumbers(AreaHandle* area, uint32_t msgNo) {
  for (ListNode* node = area->openMsgs; node != nullptr; node = node->next) {
    MsgHandle* msg = AsMsgHandle(node);
    // With msgNo 5, open numbers 4, 5 and 7 become 4, 5 and 6.
    if (msg->msgNo > msgNo) msg->msgNo -= 1;
  }
  return 1;
}

int32_t OpenListPosition(const MsgHandle* msg) {
  int32_t position = 0;
  for (const ListNode* node = msg->area->openMsgs; node != nullptr; node = node->next) {
    if (node == &msg->link) return position;
    position++;
  }
  return -1;
}

}  // namespace msgbase
