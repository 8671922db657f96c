/*
 * Holds Crc32, KludgeIdentity and LinkIdentities to values from a bit-by-bit CRC-32 that shares no
 * code with them. BitwiseCrc32 is itself pinned to two fixed vectors, and IdentityOf turns its
 * result into the uninverted register that the functions return. The kludge cases state the exact
 * bytes a search must hash; LinkIdentities is then compared with KludgeIdentity, so its checks
 * lean on those cases. The tests share no state.
 */
#include "app/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Standard CRC-32 computed bit by bit, sharing nothing with the table.
uint32_t BitwiseCrc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  // Read as unsigned char, since a negative char would sign-extend and flip the upper 24 bits of
  // the register.
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the bit shifted out is 1 and zero otherwise, so the
    // polynomial is XORed in for a 1 bit alone.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Inverting once more cancels the final inversion: for "123456789" 0xCBF43926 becomes 0x340BC6D9.
// An empty value gives 0xFFFFFFFF, the start register unchanged.
uint32_t IdentityOf(const std::string& value) { return ~BitwiseCrc32(value); }

TEST(IdentityTest, Crc32MatchesFixedVectors) {
  EXPECT_EQ(Crc32("abc", 3, 0xFFFFFFFFu, false), 0xCADBBE3Du);
  EXPECT_EQ(Crc32("123456789", 9, 0xFFFFFFFFu, false), 0x340BC6D9u);
  EXPECT_EQ(BitwiseCrc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(BitwiseCrc32("abc"), 0x352441C2u);
}

TEST(IdentityTest, Crc32AgreesWithBitwiseCrcOnEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    // With a start of 0xFFFFFFFF a byte-wise table is indexed by 0xFF ^ b, so the 256 bytes reach
    // each of its entries once.
    ASSERT_EQ(Crc32(one.data(), 1, 0xFFFFFFFFu, false), IdentityOf(one)) << b;
  }
  EXPECT_EQ(Crc32(all.data(), 256, 0xFFFFFFFFu, false), IdentityOf(all));
  // A running CRC continues from the register of an earlier call.
  const uint32_t half = Crc32(all.data(), 100, 0xFFFFFFFFu, false);
  // 100 + 156 bytes must give the same as 256 at once; this works because the register comes back
  // without a final inversion.
  EXPECT_EQ(Crc32(all.data() + 100, 156, half, false), IdentityOf(all));
}

// Eight bytes at a time and the bytes left over: every length from every
// start of a buffer, with and without folding, against the bitwise CRC.
TEST(IdentityTest, Crc32AgreesWithBitwiseCrcAtEveryLengthAndStart) {
  std::string bytes;
  // 37 is odd, so the 80 bytes are all different modulo 256; they include capitals for the fold,
  // such as 2 * 37 + 11 = 85, 'U'.
  for (int i = 0; i < 80; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (size_t from = 0; from < 9; ++from) {
    for (size_t length = 0; from + length <= bytes.size(); ++length) {
      const std::string piece = bytes.substr(from, length);
      std::string folded = piece;
      for (char& c : folded) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      const uint32_t n = static_cast<uint32_t>(length);
      ASSERT_EQ(Crc32(bytes.data() + from, n, 0xFFFFFFFFu, false), IdentityOf(piece))
          << from << " " << length;
      ASSERT_EQ(Crc32(bytes.data() + from, n, 0xFFFFFFFFu, true), IdentityOf(folded))
          << from << " " << length;
    }
  }
}

TEST(IdentityTest, Crc32LengthAndFoldRules) {
  const char text[] = "Fido\0tail";
  EXPECT_EQ(Crc32(text, 0xFFFFFFFFu, 0xFFFFFFFFu, false), IdentityOf("Fido"));
  // An explicit length runs over the NUL inside the text, while 0xFFFFFFFF above stops at it after
  // 4 bytes.
  EXPECT_EQ(Crc32(text, 9, 0xFFFFFFFFu, false), IdentityOf(std::string(text, 9)));
  EXPECT_EQ(Crc32(text, 0, 0x12345678u, false), 0x12345678u);
  EXPECT_EQ(Crc32(nullptr, 5, 0x12345678u, false), 0x12345678u);
  EXPECT_EQ(Crc32("", 0xFFFFFFFFu, 0x12345678u, false), 0x12345678u);

  EXPECT_EQ(Crc32("ABC", 3, 0xFFFFFFFFu, true), 0xCADBBE3Du);
  EXPECT_NE(Crc32("ABC", 3, 0xFFFFFFFFu, false), 0xCADBBE3Du);
  // Only 'A'..'Z' fold: the bytes just outside the range and high bytes
  // hash as themselves.
  const std::string edges = "@[`{\xC4\xE4";
  // 0xC4 and 0xE4 differ by 0x20 just as 'A' and 'a' do, so a fold that merely set that bit would
  // show here.
  EXPECT_EQ(Crc32(edges.data(), 6, 0xFFFFFFFFu, true), IdentityOf(edges));
  EXPECT_EQ(Crc32("AZaz", 4, 0xFFFFFFFFu, true), IdentityOf("azaz"));
}

TEST(IdentityTest, KludgeValueIsCutAndTrimmed) {
  struct Case {
    const char* what;
    std::string block;
    const char* kludge;
    bool present;
    std::string value;  // the bytes hashed when present
  };
  // A hex escape swallows all hex digits that follow it, so a name beginning with A to F needs its
  // literal split after \x01: "\x01A" would be the single byte 0x1A.
  const Case cases[] = {
      {"plain value", "\x01MSGID: 2:5020/1 1a2b3c4d", "\x01MSGID:", true, "2:5020/1 1a2b3c4d"},
      {"kludge absent", "\x01PID: x\x01REPLY: 1:2/3 4", "\x01MSGID:", false, ""},
      {"empty block", "", "\x01MSGID:", false, ""},
      {"other letter case", "\x01msgid: 1:2/3 4", "\x01MSGID:", false, ""},
      {"name ending in MSGID", "\x01XMSGID: 1:2/3 4", "\x01MSGID:", false, ""},
      {"first of two", "\x01MSGID: one\x01MSGID: two", "\x01MSGID:", true, "one"},
      {"value before the NUL", "\x01MSGID:a", "\x01MSGID:", true, "a"},
      {"empty before next kludge", "\x01MSGID:\x01REPLY: x", "\x01MSGID:", true, ""},
      {"empty at the NUL", "\x01MSGID:", "\x01MSGID:", true, ""},
      {"spaces only", "\x01MSGID:    \x01REPLY: x", "\x01MSGID:", true, ""},
      {"inner spaces kept", "\x01MSGID:  a b  \x01REPLY: c", "\x01MSGID:", true, "a b"},
      {"reply after msgid", "\x01MSGID:  a b  \x01REPLY: c", "\x01REPLY:", true, "c"},
      {"leading tab kept", "\x01MSGID:\t1:2/3 4", "\x01MSGID:", true, "\t1:2/3 4"},
      {"trailing tab kept", "\x01MSGID: 1:2/3 4\t \x01", "\x01MSGID:", true, "1:2/3 4\t"},
      {"carriage return kept", "\x01MSGID: 1:2/3 4\r", "\x01MSGID:", true, "1:2/3 4\r"},
      {"after a longer name", "\x01MSGIDX: a\x01MSGID: b", "\x01MSGID:", true, "b"},
      {"after a cut-off name", "\x01MSGI\x01MSGID: b", "\x01MSGID:", true, "b"},
      {"kludge cut off at the NUL", "\x01PID: x\x01MSGI", "\x01MSGID:", false, ""},
      {"0x01 inside a value", "\x01PID: \x01\x01MSGID: b", "\x01MSGID:", true, "b"},
      {"a search without 0x01", "\x01PID: MSGID: b", "MSGID:", true, "b"},
      {"a block that does not begin with 0x01", "MSGID: a\x01REPLY: b", "\x01MSGID:", false, ""},
      {"the kludge behind it", "MSGID: a\x01REPLY: b", "\x01REPLY:", true, "b"},
  };
  for (const Case& c : cases) {
    // An absent kludge and an empty value must stay apart: 0 for the one, IdentityOf("") =
    // 0xFFFFFFFF for the other.
    const uint32_t expected = c.present ? IdentityOf(c.value) : 0;
    EXPECT_EQ(KludgeIdentity(c.block.c_str(), c.kludge), expected) << c.what;
  }
  EXPECT_EQ(KludgeIdentity("\x01MSGID:", "\x01MSGID:"), 0xFFFFFFFFu);
  EXPECT_EQ(KludgeIdentity("\x01MSGID: abc", "\x01MSGID:"), 0xCADBBE3Du);
  EXPECT_EQ(KludgeIdentity(nullptr, "\x01MSGID:"), 0u);
}

// The one walk for both kludges gives what the two searches give, also where
// one value ends right at the other's 0x01, a kludge repeats, or the other
// one hides inside a value that is no kludge of its own.
TEST(IdentityTest, LinkIdentitiesAgreeWithTwoSearches) {
  // Where REPLY occurs twice before the first MSGID, "one" and "m" must be kept; in "MSGID: REPLY:
  // x" the reply identity is 0, as no 0x01 stands before that REPLY.
  const std::string blocks[] = {
      "",
      "\x01MSGID: 2:5020/1 1a2b3c4d\x01REPLY: 1:2/3 4",
      "\x01REPLY: 1:2/3 4\x01MSGID: 2:5020/1 1a2b3c4d",
      "\x01MSGID:\x01REPLY:",
      "\x01PID: x\x01REPLY: one\x01REPLY: two\x01MSGID: m\x01MSGID: n",
      "\x01PID: \x01REPLY: r\x01\x01MSGID:  a b  ",
      "\x01MSGID: REPLY: x\x01PID: y",
      "\x01MSGI\x01REPL\x01MSGID: b",
      "\x01msgid: a\x01reply: b",
      "\x01REPLY: only",
      "\x01MSGID: only\t ",
  };
  for (const std::string& block : blocks) {
    // Set to 1, so that an output left unwritten for a missing kludge would differ from the 0
    // expected.
    uint32_t msgid = 1;
    uint32_t reply = 1;
    LinkIdentities(block.c_str(), &msgid, &reply);
    EXPECT_EQ(msgid, KludgeIdentity(block.c_str(), "\x01MSGID:")) << block;
    EXPECT_EQ(reply, KludgeIdentity(block.c_str(), "\x01REPLY:")) << block;
  }
  uint32_t msgid = 1;
  uint32_t reply = 1;
  LinkIdentities(nullptr, &msgid, &reply);
  EXPECT_EQ(msgid, 0u);
  EXPECT_EQ(reply, 0u);
}

}  // namespace
