#include "msgbase/msg_header.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" int CHeaderLayout(uint32_t layout[8]);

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

}  // namespace
