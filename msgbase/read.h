// Reading a message through its handle: the header and the control
// information are loaded once and kept in the handle; text goes straight
// from the file to its destination.
//
// Message data of a frame at F starts at D = F + frameHeaderSize:
//   D + 0    238-byte message header
//   D + 238  ctrlLength bytes of control information (no terminator)
//   D + 238 + ctrlLength  text, up to D + msgLength
#ifndef MSGBASE_READ_H_
#define MSGBASE_READ_H_

#include <cstdint>

struct MsgHandle;

namespace msgbase {

// Loads the header image; a non-raw handle takes the unique id out of it
// (into uid) when ATTR_UID is set. Sets HS_HEADER_LOADED. With ahead, the
// same read brings aheadRoom of the following bytes along, as
// ReadMsgHeaderAt does.
int32_t ReadMsgHeader(MsgHandle* msg, uint8_t* ahead = nullptr, uint32_t aheadRoom = 0,
                      uint32_t* aheadGot = nullptr);
// Loads ctrl / ctrlLen (ctrl null when there is none), taking it from the
// aheadGot bytes that the header's read brought (at ahead +
// MSG_HEADER_SIZE) when they hold all of it.
// Sets HS_CTRL_LOADED; after a failure the handle has none and a later call
// tries again.
int32_t ReadMsgCtrl(MsgHandle* msg, const uint8_t* ahead = nullptr, uint32_t aheadGot = 0);
// Reads up to *textLen bytes (READ_ALL = all) of the text from *textPos
// (null = 0) into *text, or into a new buffer when *text is null.
int32_t ReadMsgText(MsgHandle* msg, char** text, uint32_t* textLen, uint32_t* textPos);

}  // namespace msgbase

#endif  // MSGBASE_READ_H_
