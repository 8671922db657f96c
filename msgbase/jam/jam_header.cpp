// The codecs of a JAM area's records and the format's CRC.
#include "msgbase/jam/jam_header.h"

#include <array>
#include <cstring>

#include "msgbase/base/base.h"
#include "msgbase/base/coding.h"

namespace msgbase {

namespace {

// Spelled as four characters because sizeof SIGNATURE is the length copied and compared; a string
// literal "JAM\0" would bring a fifth byte and overrun into the next field.
constexpr uint8_t SIGNATURE[4] = {'J', 'A', 'M', 0};

// The table of the reflected polynomial, made at compile time.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  // Entry i is what eight single-bit steps make of i, so JamCrc can take a byte in one lookup. For
  // i = 128, seven shifts bring the bit down to 1 and the eighth step gives 0xEDB88320.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = MakeCrcTable();

// A fixed set, so that the trimmed value and its CRC do not vary with the locale as isspace could.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void EncodeJamAreaHeader(const JamAreaHeader& header, uint8_t out[JAH_FIELDS_END]) {
  std::memcpy(out + JAH_SIGNATURE, SIGNATURE, sizeof SIGNATURE);
  EncodeFixed32(out + JAH_DATE_CREATED, header.dateCreated);
  EncodeFixed32(out + JAH_MOD_COUNTER, header.modCounter);
  EncodeFixed32(out + JAH_ACTIVE_MSGS, header.activeMsgs);
  EncodeFixed32(out + JAH_PASSWORD_CRC, header.passwordCrc);
  EncodeFixed32(out + JAH_BASE_MSG_NUM, header.baseMsgNum);
}

int32_t DecodeJamAreaHeader(const uint8_t in[JAH_FIELDS_END], JamAreaHeader* header) {
  header->dateCreated = DecodeFixed32(in + JAH_DATE_CREATED);
  header->modCounter = DecodeFixed32(in + JAH_MOD_COUNTER);
  header->activeMsgs = DecodeFixed32(in + JAH_ACTIVE_MSGS);
  header->passwordCrc = DecodeFixed32(in + JAH_PASSWORD_CRC);
  header->baseMsgNum = DecodeFixed32(in + JAH_BASE_MSG_NUM);
  // Checked after the fields are decoded, so on failure header has already been overwritten and
  // must not be taken for an area's values.
  if (std::memcmp(in + JAH_SIGNATURE, SIGNATURE, sizeof SIGNATURE) != 0 ||
      header->baseMsgNum == 0) {
    return MbSetError(ERR_INVALID_DATA), 0;
  }
  return 1;
}

// The signature, two 16-bit words and seventeen 32-bit fields make 4 + 4 + 68 = 76 bytes. No byte
// is left unwritten, so out need not be cleared first.
void EncodeJamMsgHeader(const JamMsgHeader& h, uint8_t out[JAM_MSG_HEADER_SIZE]) {
  std::memcpy(out + JMH_SIGNATURE, SIGNATURE, sizeof SIGNATURE);
  EncodeFixed16(out + JMH_REVISION, h.revision);
  EncodeFixed16(out + JMH_RESERVED_WORD, h.reservedWord);
  EncodeFixed32(out + JMH_SUBFIELD_LEN, h.subfieldLen);
  EncodeFixed32(out + JMH_TIMES_READ, h.timesRead);
  EncodeFixed32(out + JMH_MSG_ID_CRC, h.msgIdCrc);
  EncodeFixed32(out + JMH_REPLY_CRC, h.replyCrc);
  EncodeFixed32(out + JMH_REPLY_TO, h.replyTo);
  EncodeFixed32(out + JMH_REPLY_1ST, h.reply1st);
  EncodeFixed32(out + JMH_REPLY_NEXT, h.replyNext);
  EncodeFixed32(out + JMH_DATE_WRITTEN, h.dateWritten);
  EncodeFixed32(out + JMH_DATE_RECEIVED, h.dateReceived);
  EncodeFixed32(out + JMH_DATE_PROCESSED, h.dateProcessed);
  EncodeFixed32(out + JMH_MESSAGE_NUMBER, h.messageNumber);
  EncodeFixed32(out + JMH_ATTRIBUTE, h.attribute);
  EncodeFixed32(out + JMH_ATTRIBUTE2, h.attribute2);
  EncodeFixed32(out + JMH_TXT_OFFSET, h.txtOffset);
  EncodeFixed32(out + JMH_TXT_LEN, h.txtLen);
  EncodeFixed32(out + JMH_PASSWORD_CRC, h.passwordCrc);
  EncodeFixed32(out + JMH_COST, h.cost);
}

int32_t DecodeJamMsgHeader(const uint8_t in[JAM_MSG_HEADER_SIZE], JamMsgHeader* h) {
  h->revision = DecodeFixed16(in + JMH_REVISION);
  h->reservedWord = DecodeFixed16(in + JMH_RESERVED_WORD);
  h->subfieldLen = DecodeFixed32(in + JMH_SUBFIELD_LEN);
  h->timesRead = DecodeFixed32(in + JMH_TIMES_READ);
  h->msgIdCrc = DecodeFixed32(in + JMH_MSG_ID_CRC);
  h->replyCrc = DecodeFixed32(in + JMH_REPLY_CRC);
  h->replyTo = DecodeFixed32(in + JMH_REPLY_TO);
  h->reply1st = DecodeFixed32(in + JMH_REPLY_1ST);
  h->replyNext = DecodeFixed32(in + JMH_REPLY_NEXT);
  h->dateWritten = DecodeFixed32(in + JMH_DATE_WRITTEN);
  h->dateReceived = DecodeFixed32(in + JMH_DATE_RECEIVED);
  h->dateProcessed = DecodeFixed32(in + JMH_DATE_PROCESSED);
  h->messageNumber = DecodeFixed32(in + JMH_MESSAGE_NUMBER);
  h->attribute = DecodeFixed32(in + JMH_ATTRIBUTE);
  h->attribute2 = DecodeFixed32(in + JMH_ATTRIBUTE2);
  h->txtOffset = DecodeFixed32(in + JMH_TXT_OFFSET);
  h->txtLen = DecodeFixed32(in + JMH_TXT_LEN);
  h->passwordCrc = DecodeFixed32(in + JMH_PASSWORD_CRC);
  h->cost = DecodeFixed32(in + JMH_COST);
  // The signature is the one thing checked. The revision, subfieldLen, txtOffset and txtLen come
  // out as stored, so a caller has to hold them against the real file lengths before using them.
  if (std::memcmp(in + JMH_SIGNATURE, SIGNATURE, sizeof SIGNATURE) != 0) {
    return MbSetError(ERR_INVALID_DATA), 0;
  }
  return 1;
}

void EncodeJamIndexRecord(const JamIndexRecord& record, uint8_t out[JAM_INDEX_RECORD_SIZE]) {
  EncodeFixed32(out, record.toCrc);
  EncodeFixed32(out + 4, record.hdrOffset);
}

JamIndexRecord DecodeJamIndexRecord(const uint8_t in[JAM_INDEX_RECORD_SIZE]) {
  // Filled by position: the order of the members in JamIndexRecord must stay that of the stored
  // words. The same goes for JamLastread below.
  return {DecodeFixed32(in), DecodeFixed32(in + 4)};
}

void EncodeJamLastread(const JamLastread& r, uint8_t out[JAM_LASTREAD_RECORD_SIZE]) {
  EncodeFixed32(out, r.userCrc);
  EncodeFixed32(out + 4, r.userId);
  EncodeFixed32(out + 8, r.lastReadMsg);
  EncodeFixed32(out + 12, r.highReadMsg);
}

JamLastread DecodeJamLastread(const uint8_t in[JAM_LASTREAD_RECORD_SIZE]) {
  return {DecodeFixed32(in), DecodeFixed32(in + 4), DecodeFixed32(in + 8), DecodeFixed32(in + 12)};
}

int32_t JamSubfieldReader::Next(JamSubfield* out) {
  // Reaching length_ exactly is the one regular end; a remainder of 1 to 7 bytes is an overrun,
  // caught by the next check.
  if (at_ == length_) return 0;
  // Differences only: at_ <= length_ always holds, so nothing wraps.
  if (length_ - at_ < JAM_SUBFIELD_HEAD_SIZE) return MbSetError(ERR_INVALID_DATA), -1;
  const uint8_t* head = bytes_ + at_;
  const uint32_t datLen = DecodeFixed32(head + 4);
  // With 20 bytes left, the head takes 8, so a datLen of 12 passes and 13 is refused. The
  // subtraction cannot wrap because the head is known to fit.
  if (datLen > length_ - at_ - JAM_SUBFIELD_HEAD_SIZE) return MbSetError(ERR_INVALID_DATA), -1;
  out->loId = DecodeFixed16(head);
  out->hiId = DecodeFixed16(head + 2);
  out->datLen = datLen;
  out->data = reinterpret_cast<const char*>(head + JAM_SUBFIELD_HEAD_SIZE);
  // Moved only on success, so calling again after an overrun gives -1 again.
  at_ += JAM_SUBFIELD_HEAD_SIZE + datLen;
  return 1;
}

int32_t JamSubfieldsLength(const JamSubfield* subfields, uint32_t count, uint32_t* length) {
  // 64 bits wide, since one datLen near 2^32 would wrap a 32-bit sum and slip under the limit
  // below. *length is set only on success; with count 0 it becomes 0.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const JamSubfield& s = subfields[i];
    if (s.data == nullptr && s.datLen != 0) return MbSetError(ERR_INVALID_PARAM), 0;
    total += JAM_SUBFIELD_HEAD_SIZE + uint64_t{s.datLen};
    if (total > 0x7FFFFFFF) return MbSetError(ERR_DATA_SIZE_LIMIT), 0;
  }
  *length = static_cast<uint32_t>(total);
  return 1;
}

// Checks nothing itself: the subfields must have passed JamSubfieldsLength, and out must have room
// for the length it gave.
void EncodeJamSubfields(const JamSubfield* subfields, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    const JamSubfield& s = subfields[i];
    EncodeFixed16(out, s.loId);
    EncodeFixed16(out + 2, s.hiId);
    EncodeFixed32(out + 4, s.datLen);
    // A subfield with no data may have a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (s.datLen != 0) std::memcpy(out + JAM_SUBFIELD_HEAD_SIZE, s.data, s.datLen);
    out += JAM_SUBFIELD_HEAD_SIZE + s.datLen;
  }
}

uint32_t JamCrc(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = p[i];
    // Folds just the ASCII letters, so "BOB" and "Bob" give one CRC while bytes above 127 go in
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    crc = CRC_TABLE[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  // With length 0 the start value comes back, 0xFFFFFFFF, which equals JAM_NO_CRC: an empty value
  // and a missing one look alike.
  return crc;
}

uint32_t JamValueCrc(const char* data, uint32_t length) {
  uint32_t begin = 0;
  while (begin < length && IsBlank(data[begin])) ++begin;
  while (length > begin && IsBlank(data[length - 1])) --length;
  // A value of blanks alone, say three spaces, ends with begin and length both 3 and so gives the
  // CRC of no bytes, 0xFFFFFFFF.
  return JamCrc(data + begin, length - begin);
}

void JamSubfieldCrcs::Add(const JamSubfield& s) {
  // Must come before the shift: loId is a 16-bit number read from the file, and shifting by 32 or
  // more is undefined.
  if (s.loId < JAM_SF_RECEIVERNAME || s.loId > JAM_SF_REPLYID) return;
  const uint32_t bit = 1u << s.loId;
  // The first subfield of an id wins, even when its value was empty and its CRC is still
  // JAM_NO_CRC; that is why seen is kept instead of testing the CRC.
  if ((seen & bit) != 0) return;
  seen |= bit;
  if (s.loId == JAM_SF_MSGID) msgId = JamValueCrc(s.data, s.datLen);
  if (s.loId == JAM_SF_REPLYID) reply = JamValueCrc(s.data, s.datLen);
  // The receiver's name goes in whole, blanks included, unlike the two trimmed values above.
  if (s.loId == JAM_SF_RECEIVERNAME) to = JamCrc(s.data, s.datLen);
}

}  // namespace msgbase

using namespace msgbase;

extern "C" {

uint32_t MbJamCrc(const void* data, uint32_t len) {
  // A null pointer gives the same value as zero bytes would, whatever len says.
  if (data == nullptr) return JAM_NO_CRC;
  return JamCrc(data, len);
}

}  // extern "C"
