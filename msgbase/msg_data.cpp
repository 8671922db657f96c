#include "msgbase/msg_data.h"

#include "msgbase/base/runtime.h"

namespace msgbase {

int32_t FrameDataLengths(MsgHandle* msg, uint32_t* msgLength, uint32_t* ctrlLength) {
  const FrameHeader& frame = msg->frame;
  uint32_t length = 0;
  uint32_t control = 0;
  if (frame.frameLength >= MSG_HEADER_SIZE) {
    length = frame.msgLength;
    control = frame.ctrlLength;
    if (length < MSG_HEADER_SIZE || length > frame.frameLength) {
      MbSetError(ERR_INVALID_SIZE);
      length = frame.frameLength;
    }
    // length is at least 238 here, so the subtraction cannot wrap; a length of 300 allows 62
    // control bytes.
    if (control > length - MSG_HEADER_SIZE) {
      MbSetError(ERR_INVALID_SIZE);
      control = 0;
    }
  }
  if (msgLength != nullptr) *msgLength = length;
  if (ctrlLength != nullptr) *ctrlLength = control;
  return 1;
}

}  // namespace msgbase
