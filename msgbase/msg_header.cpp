#include "msgbase/msg_header.h"

#include <cstddef>
#include <cstring>

#include "msgbase/base/coding.h"

// The host-order image must keep the stored layout so that code which looks
// at its bytes (and the C test) sees the same offsets as the file.
static_assert(sizeof(MessageHeader) == MSG_HEADER_SIZE);
static_assert(offsetof(MessageHeader, attr) == 0);
static_assert(offsetof(MessageHeader, fromName) == 4);
static_assert(offsetof(MessageHeader, toName) == 40);
static_assert(offsetof(MessageHeader, subject) == 76);
static_assert(offsetof(MessageHeader, origAddr) == 148);
static_assert(offsetof(MessageHeader, destAddr) == 156);
static_assert(offsetof(MessageHeader, dateWritten) == 164);
static_assert(offsetof(MessageHeader, dateArrived) == 168);
static_assert(offsetof(MessageHeader, utcOffset) == 172);
static_assert(offsetof(MessageHeader, replyTo) == 174);
static_assert(offsetof(MessageHeader, replies) == 178);
static_assert(offsetof(MessageHeader, msgUid) == 214);
static_assert(offsetof(MessageHeader, ftsDate) == 218);
static_assert(REPLY_SLOTS == 9);

namespace msgbase {

// The numbers of the packed structure are read and written one element at a
// time, as a pointer to such a member may be misaligned; the text fields are
// byte arrays, which no alignment binds, and are copied whole.
void EncodeMessageHeader(const MessageHeader& header, uint8_t out[MSG_HEADER_SIZE]) {
  EncodeFixed32(out + MH_ATTR, header.attr);
  std::memcpy(out + MH_FROM_NAME, header.fromName, sizeof header.fromName);
  std::memcpy(out + MH_TO_NAME, header.toName, sizeof header.toName);
  std::memcpy(out + MH_SUBJECT, header.subject, sizeof header.subject);
  for (size_t i = 0; i < 4; ++i) {
    EncodeFixed16(out + MH_ORIG_ADDR + 2 * i, header.origAddr[i]);
    EncodeFixed16(out + MH_DEST_ADDR + 2 * i, header.destAddr[i]);
  }
  EncodeFixed32(out + MH_DATE_WRITTEN, header.dateWritten);
  EncodeFixed32(out + MH_DATE_ARRIVED, header.dateArrived);
  EncodeFixed16(out + MH_UTC_OFFSET, static_cast<uint16_t>(header.utcOffset));
  EncodeFixed32(out + MH_REPLY_TO, header.replyTo);
  for (size_t i = 0; i < REPLY_SLOTS; ++i)
    EncodeFixed32(out + MH_REPLIES + 4 * i, header.replies[i]);
  EncodeFixed32(out + MH_MSG_UID, header.msgUid);
  std::memcpy(out + MH_FTS_DATE, header.ftsDate, sizeof header.ftsDate);
}

void DecodeMessageHeader(const uint8_t in[MSG_HEADER_SIZE], MessageHeader* header) {
  header->attr = DecodeFixed32(in + MH_ATTR);
  std::memcpy(header->fromName, in + MH_FROM_NAME, sizeof header->fromName);
  std::memcpy(header->toName, in + MH_TO_NAME, sizeof header->toName);
  std::memcpy(header->subject, in + MH_SUBJECT, sizeof header->subject);
  for (size_t i = 0; i < 4; ++i) {
    header->origAddr[i] = DecodeFixed16(in + MH_ORIG_ADDR + 2 * i);
    header->destAddr[i] = DecodeFixed16(in + MH_DEST_ADDR + 2 * i);
  }
  header->dateWritten = DecodeFixed32(in + MH_DATE_WRITTEN);
  header->dateArrived = DecodeFixed32(in + MH_DATE_ARRIVED);
  header->utcOffset = static_cast<int16_t>(DecodeFixed16(in + MH_UTC_OFFSET));
  header->replyTo = DecodeFixed32(in + MH_REPLY_TO);
  for (size_t i = 0; i < REPLY_SLOTS; ++i)
    header->replies[i] = DecodeFixed32(in + MH_REPLIES + 4 * i);
  header->msgUid = DecodeFixed32(in + MH_MSG_UID);
  std::memcpy(header->ftsDate, in + MH_FTS_DATE, sizeof header->ftsDate);
}

}  // namespace msgbase
