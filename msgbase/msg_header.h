// The 238-byte message header record and its stored form.
//
// (doc/format.md describes the three files as a whole.)
// Stored layout (little-endian, no padding):
//   0 attr u32 | 4 fromName[36] | 40 toName[36] | 76 subject[72]
//   148 origAddr 4 x u16 | 156 destAddr 4 x u16 | 164 dateWritten u32
//   168 dateArrived u32 | 172 utcOffset i16 | 174 replyTo u32
//   178 replies 9 x u32 | 214 msgUid u32 | 218 ftsDate[20]
#ifndef MSGBASE_MSG_HEADER_H_
#define MSGBASE_MSG_HEADER_H_

#include <cstdint>

#include "msgbase/msgbase.h"

namespace msgbase {

// Byte offsets of the stored fields (the layout above); each is the end of
// the field before it.
enum : uint32_t {
  MH_ATTR = 0,
  MH_FROM_NAME = 4,
  MH_TO_NAME = 40,
  MH_SUBJECT = 76,
  MH_ORIG_ADDR = 148,
  MH_DEST_ADDR = 156,
  MH_DATE_WRITTEN = 164,
  MH_DATE_ARRIVED = 168,
  MH_UTC_OFFSET = 172,
  MH_REPLY_TO = 174,
  MH_REPLIES = 178,
  MH_MSG_UID = 214,
  MH_FTS_DATE = 218
};
static_assert(MH_FTS_DATE + 20 == MSG_HEADER_SIZE);

// Converts between the host-order record and its 238 stored bytes.
void EncodeMessageHeader(const MessageHeader& header, uint8_t out[MSG_HEADER_SIZE]);
void DecodeMessageHeader(const uint8_t in[MSG_HEADER_SIZE], MessageHeader* header);

}  // namespace msgbase

#endif  // MSGBASE_MSG_HEADER_H_
