// The records of a JAM area and their codecs, and the format's CRC.
//
// (doc/jam-format.md describes the four files as a whole.) Stored layouts,
// little-endian, u32 unless marked:
//   area header, offset 0 of .JHR, 1024 bytes:
//     0 signature "JAM\0" | 4 dateCreated | 8 modCounter | 12 activeMsgs
//     16 passwordCrc | 20 baseMsgNum | 24 reserved[1000] (0)
//   message header, where its index record names it in .JHR: 76 bytes
//     0 signature "JAM\0" | 4 revision u16 | 6 reservedWord u16
//     8 subfieldLen | 12 timesRead | 16 msgIdCrc | 20 replyCrc | 24 replyTo
//     28 reply1st | 32 replyNext | 36 dateWritten | 40 dateReceived
//     44 dateProcessed | 48 messageNumber | 52 attribute | 56 attribute2
//     60 txtOffset | 64 txtLen | 68 passwordCrc | 72 cost
//   then subfieldLen bytes of subfields, each
//     0 loId u16 | 2 hiId u16 | 4 datLen | 8 datLen bytes (no NUL)
//   index record, record k of .JDX for message baseMsgNum + k, 8 bytes:
//     0 toCrc | 4 hdrOffset; both 0xFFFFFFFF: no message
//   lastread record, .JLR, 16 bytes:
//     0 userCrc | 4 userId | 8 lastReadMsg | 12 highReadMsg
//
// Only the area header is a structure of the library's own; a message
// header is the public JamMsgHeader (msgbase_jam.h) and its signature.
#ifndef MSGBASE_JAM_JAM_HEADER_H_
#define MSGBASE_JAM_JAM_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "msgbase/jam/msgbase_jam.h"

namespace msgbase {

constexpr uint32_t JAM_AREA_HEADER_SIZE = 1024;
constexpr uint32_t JAM_MSG_HEADER_SIZE = 76;
constexpr uint32_t JAM_SUBFIELD_HEAD_SIZE = 8;
constexpr uint32_t JAM_INDEX_RECORD_SIZE = 8;
constexpr uint32_t JAM_LASTREAD_RECORD_SIZE = 16;
constexpr uint32_t JAM_NO_CRC = 0xFFFFFFFF;
// Both words of an index record that holds no message.
constexpr uint32_t JAM_EMPTY_WORD = 0xFFFFFFFF;
constexpr uint16_t JAM_REVISION = 1;

// Byte offsets of the area header's fields (the first 24 bytes are the
// fields, the rest reserved).
enum : uint32_t {
  JAH_SIGNATURE = 0,
  JAH_DATE_CREATED = 4,
  JAH_MOD_COUNTER = 8,
  JAH_ACTIVE_MSGS = 12,
  JAH_PASSWORD_CRC = 16,
  JAH_BASE_MSG_NUM = 20,
  JAH_FIELDS_END = 24
};

// Byte offsets of a message header's fields.
enum : uint32_t {
  JMH_SIGNATURE = 0,
  JMH_REVISION = 4,
  JMH_RESERVED_WORD = 6,
  JMH_SUBFIELD_LEN = 8,
  JMH_TIMES_READ = 12,
  JMH_MSG_ID_CRC = 16,
  JMH_REPLY_CRC = 20,
  JMH_REPLY_TO = 24,
  JMH_REPLY_1ST = 28,
  JMH_REPLY_NEXT = 32,
  JMH_DATE_WRITTEN = 36,
  JMH_DATE_RECEIVED = 40,
  JMH_DATE_PROCESSED = 44,
  JMH_MESSAGE_NUMBER = 48,
  JMH_ATTRIBUTE = 52,
  JMH_ATTRIBUTE2 = 56,
  JMH_TXT_OFFSET = 60,
  JMH_TXT_LEN = 64,
  JMH_PASSWORD_CRC = 68,
  JMH_COST = 72
};
static_assert(JMH_COST + 4 == JAM_MSG_HEADER_SIZE);

struct JamAreaHeader {
  uint32_t dateCreated;
  uint32_t modCounter;
  uint32_t activeMsgs;
  uint32_t passwordCrc;
  uint32_t baseMsgNum;
};

struct JamIndexRecord {
  uint32_t toCrc;
  uint32_t hdrOffset;
};

struct JamLastread {
  uint32_t userCrc;
  uint32_t userId;
  uint32_t lastReadMsg;
  uint32_t highReadMsg;
};

// The area header's fields; Encode writes the 24 bytes of fields, the
// caller keeps (or zeroes) the reserved bytes behind them.
void EncodeJamAreaHeader(const JamAreaHeader& header, uint8_t out[JAH_FIELDS_END]);
// 0 with ERR_INVALID_DATA without the signature or with baseMsgNum 0.
int32_t DecodeJamAreaHeader(const uint8_t in[JAH_FIELDS_END], JamAreaHeader* header);

// Encode writes the signature with the fields. Decode gives 0 with
// ERR_INVALID_DATA when the signature is missing (the fields are decoded
// all the same).
void EncodeJamMsgHeader(const JamMsgHeader& header, uint8_t out[JAM_MSG_HEADER_SIZE]);
int32_t DecodeJamMsgHeader(const uint8_t in[JAM_MSG_HEADER_SIZE], JamMsgHeader* header);

void EncodeJamIndexRecord(const JamIndexRecord& record, uint8_t out[JAM_INDEX_RECORD_SIZE]);
JamIndexRecord DecodeJamIndexRecord(const uint8_t in[JAM_INDEX_RECORD_SIZE]);
inline bool IsEmptyJamRecord(const JamIndexRecord& r) {
  return r.toCrc == JAM_EMPTY_WORD && r.hdrOffset == JAM_EMPTY_WORD;
}

void EncodeJamLastread(const JamLastread& record, uint8_t out[JAM_LASTREAD_RECORD_SIZE]);
JamLastread DecodeJamLastread(const uint8_t in[JAM_LASTREAD_RECORD_SIZE]);

// The subfields stored in bytes[0, length): a walk that refuses, with
// ERR_INVALID_DATA, a subfield whose 8-byte head or data runs past length.
// Next gives 1 with the next subfield (data pointing into bytes), 0 at the
// end (ERR_NONE untouched) or -1 on an overrun.
class JamSubfieldReader {
 public:
  JamSubfieldReader(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}
  int32_t Next(JamSubfield* out);

 private:
  const uint8_t* bytes_;
  uint32_t length_;
  uint32_t at_ = 0;
};

// The stored length of subfields (8 bytes of head each and their data);
// 0 with ERR_INVALID_PARAM when a subfield's data is null with a length,
// or ERR_DATA_SIZE_LIMIT when the total passes 2^31.
int32_t JamSubfieldsLength(const JamSubfield* subfields, uint32_t count, uint32_t* length);
// Writes them one after another at out (length bytes, as above).
void EncodeJamSubfields(const JamSubfield* subfields, uint32_t count, uint8_t* out);

// The format's CRC: CRC-32 with the reflected polynomial 0xEDB88320,
// start 0xFFFFFFFF, no final inversion, over the bytes with A-Z as a-z.
uint32_t JamCrc(const void* data, size_t length);
// The CRC of a kludge value (MSGID, REPLY): over it trimmed of white space
// (space, tab, CR, LF) at both ends.
uint32_t JamValueCrc(const char* data, uint32_t length);

// The CRCs that follow from subfields: of the first MSGID, REPLYID and
// RECEIVERNAME subfield each (by loId; hiId is not looked at),
// JAM_NO_CRC for one that is missing.
struct JamSubfieldCrcs {
  uint32_t msgId = JAM_NO_CRC;
  uint32_t reply = JAM_NO_CRC;
  uint32_t to = JAM_NO_CRC;
  uint32_t seen = 0;  // bit loId for each of the three taken already

  void Add(const JamSubfield& subfield);
};

}  // namespace msgbase

#endif  // MSGBASE_JAM_JAM_HEADER_H_
