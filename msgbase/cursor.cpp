#include "msgbase/cursor.h"

#include "msgbase/base/runtime.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"

namespace msgbase {

namespace {

MsgHandle* AsMsgHandle(ListNode* node) { return reinterpret_cast<MsgHandle*>(node); }

}  // namespace

int32_t ResetAreaCursor(AreaHandle* area) {
  area->cursorMsgNo = 0;
  area->cursorFrame = 0;
  area->cursorPrev = 0;
  area->cursorNext = area->header.firstFrame;
  return 1;
}

int32_t SetAreaCursor(MsgHandle* msg) {
  AreaHandle* area = msg->area;
  area->cursorMsgNo = msg->msgNo;
  area->cursorFrame = msg->frameOfs;
  area->cursorPrev = msg->frame.prevFrame;
  area->cursorNext = msg->frame.nextFrame;
  return 1;
}

// The cursor answers its message and both neighbours. Its answer comes
// from frame links, which a damaged chain can get wrong, so it is held
// against the message's index entry wherever that is cheap (the index
// cached) or needed (verify: the handle is about to write): an entry naming
// another frame fails with ERR_INVALID_INDEX, rather than let a message be
// read from one frame and written back to another. An entry of 0 belongs to
// a message whose frame is being written; the only frame the cursor may
// then answer with is the old frame of a message being rewritten whole,
// marked FT_IN_USE (the open refuses it with ERR_FRAME_IN_USE). Any other
// frame fails as the entry itself would, with ERR_INVALID_PARAM.
// A read view (readView, see area_handle.h) holds the index as the next
// writable open will put it right after a stopped trim, while the links
// around the run may still name the run: there the entry's answer stands.
int32_t MsgFrameOffset(AreaHandle* area, int32_t* offset, uint32_t msgNo, bool verify) {
  if (msgNo == 0) return MbSetError(ERR_INVALID_PARAM), 0;
  const uint32_t current = area->cursorMsgNo;
  bool fromCursor = true;
  int32_t found = 0;
  if (msgNo == current) {
    found = area->cursorFrame;
  } else if (current > 0 && msgNo == current - 1) {
    found = area->cursorPrev;
  } else if (msgNo == current + 1) {
    found = area->cursorNext;
  } else {
    fromCursor = false;
  }
  // A neighbour link of 0 only says that the chain ended there when the
  // cursor was set; the message asked for exists, so the chain has grown
  // since (another program appended while this handle held no lock), and
  // the index knows its frame.
  if (fromCursor && found == 0) fromCursor = false;
  if (fromCursor && (area->indexCacheCount > 0 || verify)) {
    const ErrorCode code = MbGetError();
    IndexEntry entry{};
    // Without an entry there is nothing to hold the answer against.
    if (GetIndexEntry(area, msgNo, &entry)) {
      const int32_t named = static_cast<int32_t>(entry.frameOffset);
      if (named != 0 && named != found && !area->readView) {
        return MbSetError(ERR_INVALID_INDEX), 0;
      }
      if (named != 0) found = named;
      FrameHeader frame{};
      if (named == 0 && (!ReadFrameHeader(area, &frame, found) || frame.frameType != FT_IN_USE)) {
        return MbSetError(ERR_INVALID_PARAM), 0;
      }
    }
    MbSetError(code);
  }
  if (!fromCursor) {
    IndexEntry entry{};
    if (!GetIndexEntry(area, msgNo, &entry)) return 0;
    found = static_cast<int32_t>(entry.frameOffset);
  }
  *offset = found;
  return 1;
}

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
