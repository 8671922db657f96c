/*
 * Converts a frame header between the struct and its 28 stored bytes, one field at a time, so the
 * host's byte order does not reach the file. Both directions share one offset table and must stay
 * mirror images; neither validates anything.
 */
#include "msgbase/frame_header.h"

#include "msgbase/base/coding.h"

namespace msgbase {

void EncodeFrameHeader(const FrameHeader& frame, uint8_t out[FRAME_HEADER_SIZE]) {
  EncodeFixed32(out + FH_MAGIC, frame.magic);
  EncodeFixed32(out + FH_NEXT_FRAME, static_cast<uint32_t>(frame.nextFrame));
  EncodeFixed32(out + FH_PREV_FRAME, static_cast<uint32_t>(frame.prevFrame));
  EncodeFixed32(out + FH_FRAME_LENGTH, frame.frameLength);
  EncodeFixed32(out + FH_MSG_LENGTH, frame.msgLength);
  EncodeFixed32(out + FH_CTRL_LENGTH, frame.ctrlLength);
  EncodeFixed16(out + FH_FRAME_TYPE, frame.frameType);
  EncodeFixed16(out + FH_RESERVED, frame.reserved);
}

void DecodeFrameHeader(const uint8_t in[FRAME_HEADER_SIZE], FrameHeader* frame) {
  frame->magic = DecodeFixed32(in + FH_MAGIC);
  // Links come back signed, so a damaged 0xFFFFFF00 reads as -256 and falls below any lowest-frame
  // limit.
  frame->nextFrame = static_cast<int32_t>(DecodeFixed32(in + FH_NEXT_FRAME));
  frame->prevFrame = static_cast<int32_t>(DecodeFixed32(in + FH_PREV_FRAME));
  frame->frameLength = DecodeFixed32(in + FH_FRAME_LENGTH);
  frame->msgLength = DecodeFixed32(in + FH_MSG_LENGTH);
  frame->ctrlLength = DecodeFixed32(in + FH_CTRL_LENGTH);
  frame->frameType = DecodeFixed16(in + FH_FRAME_TYPE);
  frame->reserved = DecodeFixed16(in + FH_RESERVED);
}

}  // namespace msgbase
