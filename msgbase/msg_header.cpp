#include "msgbase/msg_header.h"

#include <cstddef>

#include "msgbase/coding.h"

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

// The members of the packed structure are read and written one element at a
// time: a pointer to a member may be misaligned.
void EncodeMessageHeader(const MessageHeader& header, uint8_t out[MSG_HEADER_SIZE]) {
  EncodeFixed32(out + MH_ATTR, header.attr);
  for (size_t i = 0; i < sizeof(header.fromName); ++i)
    out[MH_FROM_NAME + i] = static_cast<uint8_t>(header.fromName[i]);
  for (size_t i = 0; i < sizeof(header.toName); ++i)
    out[MH_TO_NAME + i] = static_cast<uint8_t>(header.toName[i]);
  for (size_t i = 0; i < sizeof(header.subject); ++i)
    out[MH_SUBJECT + i] = static_cast<uint8_t>(header.subject[i]);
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
  for (size_t i = 0; i < sizeof(header.ftsDate); ++i)
    out[MH_FTS_DATE + i] = static_cast<uint8_t>(header.ftsDate[i]);
}

void DecodeMessageHeader(const uint8_t in[MSG_HEADER_SIZE], MessageHeader* header) {
  header->attr = DecodeFixed32(in + MH_ATTR);
  for (size_t i = 0; i < sizeof(header->fromName); ++i)
    header->fromName[i] = static_cast<char>(in[MH_FROM_NAME + i]);
  for (size_t i = 0; i < sizeof(header->toName); ++i)
    header->toName[i] = static_cast<char>(in[MH_TO_NAME + i]);
  for (size_t i = 0; i < sizeof(header->subject); ++i)
    header->subject[i] = static_cast<char>(in[MH_SUBJECT + i]);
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
  for (size_t i = 0; i < sizeof(header->ftsDate); ++i)
    header->ftsDate[i] = static_cast<char>(in[MH_FTS_DATE + i]);
}

}  // namespace msgbase
