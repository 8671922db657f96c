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

namespace {

// Stored offsets; every one is the end of the field before it.
constexpr size_t kAttr = 0;
constexpr size_t kFromName = 4;
constexpr size_t kToName = 40;
constexpr size_t kSubject = 76;
constexpr size_t kOrigAddr = 148;
constexpr size_t kDestAddr = 156;
constexpr size_t kDateWritten = 164;
constexpr size_t kDateArrived = 168;
constexpr size_t kUtcOffset = 172;
constexpr size_t kReplyTo = 174;
constexpr size_t kReplies = 178;
constexpr size_t kMsgUid = 214;
constexpr size_t kFtsDate = 218;
static_assert(kFtsDate + 20 == MSG_HEADER_SIZE);

}  // namespace

// The members of the packed structure are read and written one element at a
// time: a pointer to a member may be misaligned.
void EncodeMessageHeader(const MessageHeader& header, uint8_t out[MSG_HEADER_SIZE]) {
  EncodeFixed32(out + kAttr, header.attr);
  for (size_t i = 0; i < sizeof(header.fromName); ++i)
    out[kFromName + i] = static_cast<uint8_t>(header.fromName[i]);
  for (size_t i = 0; i < sizeof(header.toName); ++i)
    out[kToName + i] = static_cast<uint8_t>(header.toName[i]);
  for (size_t i = 0; i < sizeof(header.subject); ++i)
    out[kSubject + i] = static_cast<uint8_t>(header.subject[i]);
  for (size_t i = 0; i < 4; ++i) {
    EncodeFixed16(out + kOrigAddr + 2 * i, header.origAddr[i]);
    EncodeFixed16(out + kDestAddr + 2 * i, header.destAddr[i]);
  }
  EncodeFixed32(out + kDateWritten, header.dateWritten);
  EncodeFixed32(out + kDateArrived, header.dateArrived);
  EncodeFixed16(out + kUtcOffset, static_cast<uint16_t>(header.utcOffset));
  EncodeFixed32(out + kReplyTo, header.replyTo);
  for (size_t i = 0; i < REPLY_SLOTS; ++i) EncodeFixed32(out + kReplies + 4 * i, header.replies[i]);
  EncodeFixed32(out + kMsgUid, header.msgUid);
  for (size_t i = 0; i < sizeof(header.ftsDate); ++i)
    out[kFtsDate + i] = static_cast<uint8_t>(header.ftsDate[i]);
}

void DecodeMessageHeader(const uint8_t in[MSG_HEADER_SIZE], MessageHeader* header) {
  header->attr = DecodeFixed32(in + kAttr);
  for (size_t i = 0; i < sizeof(header->fromName); ++i)
    header->fromName[i] = static_cast<char>(in[kFromName + i]);
  for (size_t i = 0; i < sizeof(header->toName); ++i)
    header->toName[i] = static_cast<char>(in[kToName + i]);
  for (size_t i = 0; i < sizeof(header->subject); ++i)
    header->subject[i] = static_cast<char>(in[kSubject + i]);
  for (size_t i = 0; i < 4; ++i) {
    header->origAddr[i] = DecodeFixed16(in + kOrigAddr + 2 * i);
    header->destAddr[i] = DecodeFixed16(in + kDestAddr + 2 * i);
  }
  header->dateWritten = DecodeFixed32(in + kDateWritten);
  header->dateArrived = DecodeFixed32(in + kDateArrived);
  header->utcOffset = static_cast<int16_t>(DecodeFixed16(in + kUtcOffset));
  header->replyTo = DecodeFixed32(in + kReplyTo);
  for (size_t i = 0; i < REPLY_SLOTS; ++i)
    header->replies[i] = DecodeFixed32(in + kReplies + 4 * i);
  header->msgUid = DecodeFixed32(in + kMsgUid);
  for (size_t i = 0; i < sizeof(header->ftsDate); ++i)
    header->ftsDate[i] = static_cast<char>(in[kFtsDate + i]);
}

}  // namespace msgbase
