// The lengths of a message's data in its frame (header, control
// information, text), as reading and writing both take them.
#ifndef MSGBASE_MSG_DATA_H_
#define MSGBASE_MSG_DATA_H_

#include <cstdint>

#include "msgbase/msg_handle.h"

namespace msgbase {

// Checked lengths from the handle's frame image; records ERR_INVALID_SIZE
// for lengths that contradict each other, and always returns 1.
int32_t FrameDataLengths(MsgHandle* msg, uint32_t* msgLength, uint32_t* ctrlLength);

}  // namespace msgbase

#endif  // MSGBASE_MSG_DATA_H_
