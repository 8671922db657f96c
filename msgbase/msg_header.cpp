#include "msgbase/msg_header.h"

#include <cstddef>
#include <cstring>
#include <ctime>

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

namespace {

// The fields of a broken-down time that the packed date and the FTS date
// hold, checked against their ranges.
struct DateFields {
  int year, month, day, hour, minute, second;  // month 1..12
};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// False when when is null or a field lies outside its range; the year must
// lie in lowYear..highYear. A leap second counts as the second before it.
bool TakeDateFields(const struct tm* when, int lowYear, int highYear, DateFields* out) {
  if (when == nullptr) return false;
  // tm_year counts from 1900; a value near INT_MAX must not overflow.
  if (when->tm_year < lowYear - 1900 || when->tm_year > highYear - 1900) return false;
  const int year = when->tm_year + 1900;
  if (when->tm_mon < 0 || when->tm_mon > 11) return false;
  static const int DAYS_IN_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = DAYS_IN_MONTH[when->tm_mon] + (when->tm_mon == 1 && IsLeapYear(year) ? 1 : 0);
  if (when->tm_mday < 1 || when->tm_mday > days) return false;
  if (when->tm_hour < 0 || when->tm_hour > 23 || when->tm_min < 0 || when->tm_min > 59) {
    return false;
  }
  if (when->tm_sec < 0 || when->tm_sec > 60) return false;
  *out = {year,          when->tm_mon + 1, when->tm_mday,
          when->tm_hour, when->tm_min,     when->tm_sec == 60 ? 59 : when->tm_sec};
  return true;
}

constexpr int PACKED_FIRST_YEAR = 1980;
constexpr int PACKED_LAST_YEAR = 1980 + 127;
// The years that two digits give back: 80..99 and 00..79.
constexpr int FTS_LAST_YEAR = 2079;

const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

extern "C" {

uint32_t MbPackDate(const struct tm* when) {
  DateFields f;
  if (!TakeDateFields(when, PACKED_FIRST_YEAR, PACKED_LAST_YEAR, &f)) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  const uint32_t date = static_cast<uint32_t>(f.day) | static_cast<uint32_t>(f.month) << 5 |
                        static_cast<uint32_t>(f.year - PACKED_FIRST_YEAR) << 9;
  const uint32_t time = static_cast<uint32_t>(f.second / 2) | static_cast<uint32_t>(f.minute) << 5 |
                        static_cast<uint32_t>(f.hour) << 11;
  return date | time << 16;
}

int32_t MbFtsDate(const struct tm* when, char text[20]) {
  DateFields f;
  if (text == nullptr || !TakeDateFields(when, PACKED_FIRST_YEAR, FTS_LAST_YEAR, &f)) {
    return MbSetError(ERR_INVALID_PARAM), 0;
  }
  // "DD Mon YY  HH:MM:SS": every field is in range, so it is 19
  // characters exactly, and the NUL fills the field's last byte.
  char out[20];
  const auto two = [&out](size_t at, int value) {
    out[at] = static_cast<char>('0' + value / 10);
    out[at + 1] = static_cast<char>('0' + value % 10);
  };
  std::memcpy(out, "DD Mon YY  HH:MM:SS", sizeof out);
  two(0, f.day);
  std::memcpy(out + 3, MONTH_NAMES[f.month - 1], 3);
  two(7, f.year % 100);
  two(11, f.hour);
  two(14, f.minute);
  two(17, f.second);
  std::memcpy(text, out, sizeof out);
  return 1;
}

}  // extern "C"
