// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"
#include "msgbase/message.h"
#include "msgbase/frame.h"

namespace msgbase {
void EncodeFrameHeader(const FrameHeader& /*frame*/, uint8_t /*out*/ *) {}
void DecodeFrameHeader(const uint8_t /*in*/ *, FrameHeader* /*frame*/) {}
int32_t ReadFrameHeader(AreaHandle* /*area*/, FrameHeader* /*frame*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t WriteFrameHeader(AreaHandle* /*area*/, const FrameHeader& /*frame*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t SetNextLink(AreaHandle* /*area*/, int32_t /*offset*/, int32_t /*link*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t SetPrevLink(AreaHandle* /*area*/, int32_t /*offset*/, int32_t /*link*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t AppendToMsgChain(AreaHandle* /*area*/, FrameHeader* /*frame*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t UnlinkFromMsgChain(AreaHandle* /*area*/, const FrameHeader& /*frame*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t AppendToFreeChain(AreaHandle* /*area*/, FrameHeader* /*frame*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t UnlinkFromFreeChain(AreaHandle* /*area*/, const FrameHeader& /*frame*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FindFreeFrame(AreaHandle* /*area*/, FrameHeader* /*frame*/, int32_t* /*offset*/, uint32_t /*size*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t GrowDataFile(AreaHandle* /*area*/, int32_t* /*offset*/, uint32_t /*size*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t AllocateFrame(AreaHandle* /*area*/, FrameHeader* /*frame*/, int32_t* /*offset*/, uint32_t /*size*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t MsgFrameOffset(AreaHandle* /*area*/, int32_t* /*offset*/, uint32_t /*msgNo*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t ReadMsgHeaderAt(AreaHandle* /*area*/, MessageHeader* /*header*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t WriteMsgHeaderAt(AreaHandle* /*area*/, const MessageHeader& /*header*/, int32_t /*offset*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t FrameDataLengths(MsgHandle* /*msg*/, uint32_t* /*msgLength*/, uint32_t* /*ctrlLength*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
}  // namespace msgbase
