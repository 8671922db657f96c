#include "msgbase/msg_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

extern "C" int CHeaderLayout(uint32_t layout[8]);
extern "C" uint32_t CPackedDates(char fts[20]);

namespace {

// A header whose every field holds a value distinct in each byte, so that a
// field stored at a wrong offset or in the wrong byte order shows.
MessageHeader SampleHeader() {
  MessageHeader h{};
  h.attr = 0x04010201u | ATTR_UID;
  for (int i = 0; i < 36; ++i) h.fromName[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 36; ++i) h.toName[i] = static_cast<char>('A' + i % 26);
  for (int i = 0; i < 72; ++i) h.subject[i] = static_cast<char>(0x80 + i);
  for (int i = 0; i < 4; ++i) {
    h.origAddr[i] = static_cast<uint16_t>(0x1100 + i);
    h.destAddr[i] = static_cast<uint16_t>(0x2200 + i);
  }
  h.dateWritten = 0x33343536u;
  h.dateArrived = 0x43444546u;
  h.utcOffset = -120;
  h.replyTo = 0xA1A2A3A4u;
  for (int i = 0; i < REPLY_SLOTS; ++i) h.replies[i] = 0xB0000000u + static_cast<uint32_t>(i);
  h.msgUid = 0xC1C2C3C4u;
  for (int i = 0; i < 20; ++i) h.ftsDate[i] = static_cast<char>('0' + i % 10);
  return h;
}

TEST(HeaderTest, StoredBytesAreLittleEndianAtTheirOffsets) {
  uint8_t out[MSG_HEADER_SIZE];
  std::memset(out, 0xEE, sizeof out);
  msgbase::EncodeMessageHeader(SampleHeader(), out);

  struct Case {
    size_t offset;
    uint8_t bytes[4];
  };
  const Case cases[] = {
      {0, {0x01, 0x02, 0x03, 0x04}},    // attr, ATTR_UID included
      {4, {'a', 'b', 'c', 'd'}},        // fromName
      {40, {'A', 'B', 'C', 'D'}},       // toName
      {76, {0x80, 0x81, 0x82, 0x83}},   // subject
      {148, {0x00, 0x11, 0x01, 0x11}},  // origAddr zone, net
      {162, {0x03, 0x22, 0x36, 0x35}},  // destAddr point, then dateWritten
      {164, {0x36, 0x35, 0x34, 0x33}},  // dateWritten
      {168, {0x46, 0x45, 0x44, 0x43}},  // dateArrived
      {172, {0x88, 0xFF, 0xA4, 0xA3}},  // utcOffset -120, start of replyTo
      {174, {0xA4, 0xA3, 0xA2, 0xA1}},  // replyTo
      {178, {0x00, 0x00, 0x00, 0xB0}},  // replies[0]
      {210, {0x08, 0x00, 0x00, 0xB0}},  // replies[8]
      {214, {0xC4, 0xC3, 0xC2, 0xC1}},  // msgUid
      {234, {'6', '7', '8', '9'}},      // last bytes of ftsDate
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(out[c.offset + i], c.bytes[i]) << "offset " << c.offset + i;
  }
}

TEST(HeaderTest, DecodeInvertsEncodeByteForByte) {
  const MessageHeader h = SampleHeader();
  uint8_t out[MSG_HEADER_SIZE];
  msgbase::EncodeMessageHeader(h, out);
  MessageHeader back;
  std::memset(&back, 0x5A, sizeof back);
  msgbase::DecodeMessageHeader(out, &back);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);

  // Every stored byte matters: arbitrary bytes survive decode and encode.
  uint8_t raw[MSG_HEADER_SIZE];
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 3);
  msgbase::DecodeMessageHeader(raw, &back);
  uint8_t again[MSG_HEADER_SIZE];
  msgbase::EncodeMessageHeader(back, again);
  EXPECT_EQ(std::memcmp(raw, again, sizeof raw), 0);
  EXPECT_EQ(int16_t{back.utcOffset}, static_cast<int16_t>(raw[172] | (raw[173] << 8)));
}

TEST(HeaderTest, CompilerOfCSeesTheSameLayout) {
  uint32_t layout[8] = {};
  ASSERT_EQ(CHeaderLayout(layout), 8);
  EXPECT_EQ(layout[0], 238u);
  EXPECT_EQ(layout[1], 40u);
  EXPECT_EQ(layout[2], 172u);
  EXPECT_EQ(layout[3], 174u);
  EXPECT_EQ(layout[4], 178u);
  EXPECT_EQ(layout[5], 218u);
  EXPECT_EQ(layout[6], 0x20004u + 1 + 1);
  EXPECT_EQ(layout[7], 31u + 238u);
}

// The packed date keeps the years 1980 to 2107 and even seconds; the FTS
// date whole seconds and the years that two digits give back. Both take the
// fields as they stand (no time zone), check them against the calendar and
// count a leap second as the second before it.
TEST(HeaderTest, DatesArePackedAndWrittenFromTheFieldsOfATime) {
  struct Case {
    const char* what;
    int year, month, day, hour, minute, second;
    uint32_t packed;  // 0: refused
    const char* fts;  // nullptr: refused
  };
  const Case cases[] = {
      {"the first day packed", 1980, 1, 1, 0, 0, 0, 0x00000021, "01 Jan 80  00:00:00"},
      {"an odd second packs as the even one before it", 2027, 1, 4, 9, 30, 5, 0x4BC25E24,
       "04 Jan 27  09:30:05"},
      {"the last year two digits give back", 2079, 12, 31, 23, 59, 58, 0xBF7DC79F,
       "31 Dec 79  23:59:58"},
      {"the last second packed, past the FTS years", 2107, 12, 31, 23, 59, 59, 0xBF7DFF9F, nullptr},
      {"a leap second counts as 59", 2016, 12, 31, 23, 59, 60, 0xBF7D499F, "31 Dec 16  23:59:59"},
      {"29 February of a leap year", 2000, 2, 29, 12, 0, 0, 0x6000285D, "29 Feb 00  12:00:00"},
      {"29 February of 2100, no leap year", 2100, 2, 29, 0, 0, 0, 0, nullptr},
      {"31 April", 2027, 4, 31, 0, 0, 0, 0, nullptr},
      {"the year before 1980", 1979, 12, 31, 23, 59, 59, 0, nullptr},
      {"the year after 2107", 2108, 1, 1, 0, 0, 0, 0, nullptr},
      {"month 13", 2027, 13, 1, 0, 0, 0, 0, nullptr},
      {"day 0", 2027, 1, 0, 0, 0, 0, 0, nullptr},
      {"hour 24", 2027, 1, 1, 24, 0, 0, 0, nullptr},
      {"minute 60", 2027, 1, 1, 0, 60, 0, 0, nullptr},
      {"second 61", 2027, 1, 1, 0, 0, 61, 0, nullptr},
      {"a negative second", 2027, 1, 1, 0, 0, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct tm when {};
    when.tm_year = c.year - 1900;
    when.tm_mon = c.month - 1;
    when.tm_mday = c.day;
    when.tm_hour = c.hour;
    when.tm_min = c.minute;
    when.tm_sec = c.second;
    when.tm_wday = 9;  // fields outside the date and time are not looked at
    when.tm_yday = -5;
    when.tm_isdst = 1;
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbPackDate(&when), c.packed);
    EXPECT_EQ(MbGetError(), c.packed != 0 ? ERR_NONE : ERR_INVALID_PARAM);
    char fts[20];
    std::memset(fts, '*', sizeof fts);
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbFtsDate(&when, fts), c.fts != nullptr ? 1 : 0);
    if (c.fts != nullptr) {
      EXPECT_EQ(std::string(fts, sizeof fts), std::string(c.fts, sizeof fts));
    } else {
      EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
      EXPECT_EQ(std::string(fts, sizeof fts), std::string(sizeof fts, '*')) << "left as it was";
    }
  }
  EXPECT_EQ(MbPackDate(nullptr), 0u);
  char fts[20];
  struct tm when {};
  EXPECT_EQ(MbFtsDate(nullptr, fts), 0);
  EXPECT_EQ(MbFtsDate(&when, nullptr), 0);

  // No time zone is applied: gmtime() gives UTC's fields, and the Unix
  // epoch lies before the first year packed.
  const time_t epoch = 0;
  const time_t first = 315532800;  // 1980-01-01 00:00:00 UTC
  EXPECT_EQ(MbPackDate(std::gmtime(&epoch)), 0u);
  EXPECT_EQ(MbPackDate(std::gmtime(&first)), 0x00000021u);
}

// The helpers' C signatures, used by a C compiler.
TEST(HeaderTest, CompilerOfCPacksTheSameDates) {
  char fts[20] = {};
  EXPECT_EQ(CPackedDates(fts), 0x4BC25E24u);
  EXPECT_STREQ(fts, "04 Jan 27  09:30:05");
}

}  // namespace
