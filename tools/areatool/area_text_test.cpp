/*
 * Feeds literal strings to the description parser and its address, date and field helpers and
 * compares the results with values written out by hand. Descriptions that must parse go through
 * one fixture helper; the faulty ones call the parser directly, because there the error text is
 * the result under test. The address and date cases run both ways, from parts or text to the
 * stored form and back.
 */
#include "tools/areatool/area_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace areatool {
namespace {

class AreaTextTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a gtest ASSERT can't return from a function that yields a value. After a
  // failed parse the caller therefore goes on with the messages read so far, so it must assert
  // their number before it indexes them.
  std::vector<MessageData> Parse(const std::string& text) {
    std::vector<MessageData> messages;
    std::string error;
    EXPECT_TRUE(ParseMessages(text, &messages, &error)) << error;
    return messages;
  }
};

TEST_F(AreaTextTest, EveryHeaderFieldKludgeAndTextLineIsRead) {
  const std::vector<MessageData> messages = Parse(
      "From: Anna Berg\n"
      "TO: Boris Ivanov\n"
      "subject: Old modems\n"
      "OrigAddr: 2:5020/1042.3\n"
      "DestAddr: 1:2/3\n"
      "Written: 2026-12-21 18:04:10\n"
      "Arrived: 0x12345678\n"
      "UtcOffset: -300\n"
      "Attr: 0x104\n"
      "ReplyTo: 12\n"
      "Replies: 13 14,15\n"
      "@MSGID: 2:5020/1042.3 6a3f09c1\n"
      "@REPLY: 1:2/3 00000001\n"
      "@INTL 1:2/3 2:5020/1042\n"
      "\n"
      "Hello Boris!\n"
      "\n"
      "Bye.\n");
  ASSERT_EQ(messages.size(), 1u);
  const MessageHeader& h = messages[0].header;
  EXPECT_STREQ(h.fromName, "Anna Berg");
  EXPECT_STREQ(h.toName, "Boris Ivanov");
  EXPECT_STREQ(h.subject, "Old modems");
  // The unary plus hands the assertion a promoted copy, so its reference parameter binds to a
  // temporary and not to the header field itself.
  EXPECT_EQ(+h.origAddr[0], 2);
  EXPECT_EQ(+h.origAddr[1], 5020);
  EXPECT_EQ(+h.origAddr[2], 1042);
  EXPECT_EQ(+h.origAddr[3], 3);
  EXPECT_EQ(+h.destAddr[0], 1);
  EXPECT_EQ(+h.destAddr[3], 0);
  EXPECT_EQ(FormatDateTime(h.dateWritten), "2026-12-21 18:04:10");
  EXPECT_EQ(+h.dateArrived, 0x12345678u);
  EXPECT_EQ(+h.utcOffset, -300);
  EXPECT_EQ(+h.attr, 0x104u);
  EXPECT_EQ(+h.replyTo, 12u);
  const uint32_t expected_replies[REPLY_SLOTS] = {13, 14, 15, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < REPLY_SLOTS; ++i) EXPECT_EQ(+h.replies[i], expected_replies[i]) << i;
  EXPECT_STREQ(h.ftsDate, "21 Dec 26  18:04:10");
  EXPECT_EQ(messages[0].ctrl,
            "\x01MSGID: 2:5020/1042.3 6a3f09c1\x01REPLY: 1:2/3 00000001\x01INTL 1:2/3 2:5020/1042");
  // The first empty line ends the header and leaves no trace; the second belongs to the text and
  // becomes the lone carriage return in the middle.
  EXPECT_EQ(messages[0].text, "Hello Boris!\r\rBye.\r");
}

TEST_F(AreaTextTest, MessagesAreSeparatedByPercentLines) {
  const std::vector<MessageData> messages = Parse(
      "# two messages\n"
      "\n"
      "From: A\n"
      "\n"
      "first\n"
      "%%\n"
      "\n"
      "# the second has no text and no blank line\n"
      "From: B\r\n"
      "FtsDate: 01 Jan 80  00:00:00\n"
      "%%\n"
      "From: C\n"
      "\n"
      "  indented %% stays\n"
      "# not a comment inside text\n");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_STREQ(messages[0].header.fromName, "A");
  EXPECT_EQ(messages[0].text, "first\r");
  // This header line ended in CR LF, so the name must come back without the CR.
  EXPECT_STREQ(messages[1].header.fromName, "B");
  EXPECT_EQ(messages[1].text, "");
  EXPECT_EQ(messages[1].ctrl, "");
  EXPECT_STREQ(messages[1].header.ftsDate, "01 Jan 80  00:00:00");
  EXPECT_STREQ(messages[2].header.fromName, "C");
  EXPECT_EQ(messages[2].text, "  indented %% stays\r# not a comment inside text\r");
  // Without a Written line there is no date to derive the text date from.
  EXPECT_STREQ(messages[2].header.ftsDate, "");
}

TEST_F(AreaTextTest, MistakesAreReportedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Numeric and length cases sit past a limit: 36 characters in From, ten Replies, month 13, the
  // year before 1980, a 33-bit Attr. The last case expects no line number, as the fault belongs to
  // no single line.
  const Case cases[] = {
      {"From: A\nColour: red\n", "line 2: unknown field \"Colour\""},
      {"From: A\nOrigAddr: 2:5020\n", "line 2: bad address"},
      {"OrigAddr: 2:5020/1/2\n", "line 1: bad address"},
      {"From: 123456789012345678901234567890123456\n", "line 1: From is longer than 35"},
      {"Replies: 1 2 3 4 5 6 7 8 9 10\n", "line 1: more than 9 Replies"},
      {"Replies: 1 x\n", "line 1: bad number \"x\""},
      {"Written: 2026-13-01 00:00:00\n", "line 1: bad date"},
      {"Written: 1979-12-31 23:59:59\n", "line 1: bad date"},
      {"Attr: 0x1FFFFFFFF\n", "line 1: bad number"},
      {"UtcOffset: 40000\n", "line 1: bad UtcOffset"},
      {"# nothing yet\n%%\n", "line 2: \"%%\" without a message"},
      {"From: A\nno colon here\n", "line 2: expected \"Name: value\""},
      {"# only a comment\n\n", "no message in the description"},
  };
  for (const Case& c : cases) {
    std::vector<MessageData> messages;
    std::string error;
    EXPECT_FALSE(ParseMessages(c.text, &messages, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
  }
}

TEST_F(AreaTextTest, AddressesParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t address[4];
    const char* formatted;
  };
  const Case cases[] = {
      {"2:5020/1042", true, {2, 5020, 1042, 0}, "2:5020/1042"},
      {"2:5020/1042.7", true, {2, 5020, 1042, 7}, "2:5020/1042.7"},
      {"65535:65535/65535.65535", true, {65535, 65535, 65535, 65535}, "65535:65535/65535.65535"},
      {"1:2/3.0", true, {1, 2, 3, 0}, "1:2/3"},
      {"65536:1/1", false, {}, ""},
      {"1:2", false, {}, ""},
      {"1/2:3", false, {}, ""},
      {"1:2/3.", false, {}, ""},
      {"1:2/3 ", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const Case& c : cases) {
    // Starts with nonzero parts so that an address without a point has to store 0 itself: for
    // "2:5020/1042" a leftover 9 in the last part would fail.
    uint16_t address[4] = {9, 9, 9, 9};
    ASSERT_EQ(ParseAddress(c.text, address), c.ok) << c.text;
    if (!c.ok) continue;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(address[i], c.address[i]) << c.text;
    EXPECT_EQ(FormatAddress(address), c.formatted);
  }
}

TEST_F(AreaTextTest, PackedDatesKeepDateAndTimeInTheirHalves) {
  const uint32_t packed = PackDateTime(2026, 12, 21, 18, 4, 10);
  // The year is stored as 2026 - 1980 = 46, which makes the date half 0x5D95; the time half below
  // is 0x9085, with 10 seconds kept as 5.
  EXPECT_EQ(packed & 0xFFFF, (21u | 12u << 5 | 46u << 9));
  EXPECT_EQ(packed >> 16, (5u | 4u << 5 | 18u << 11));
  EXPECT_EQ(FormatDateTime(packed), "2026-12-21 18:04:10");
  EXPECT_EQ(FtsDateText(packed), "21 Dec 26  18:04:10");
  EXPECT_EQ(FtsDateText(PackDateTime(1980, 1, 1, 0, 0, 0)), "01 Jan 80  00:00:00");
}

TEST_F(AreaTextTest, FieldsAreCutAndAlwaysTerminated) {
  char field[8];
  SetField(field, sizeof field, "abcdefghij");
  EXPECT_STREQ(field, "abcdefg");
  EXPECT_EQ(FieldText(field, sizeof field), "abcdefg");
  // Spelled out by character because the array has no room for a NUL: FieldText must stop at the
  // width, 4, by itself.
  const char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(FieldText(full, sizeof full), "wxyz");
}

}  // namespace
}  // namespace areatool
