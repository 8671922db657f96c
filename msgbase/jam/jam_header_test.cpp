/*
 * Pins the JAM structures, constants and byte codecs to fixed values, so that a changed layout
 * fails here before it can misread an area. Records are filled in memory, encoded into plain byte
 * buffers, spot-checked at fixed offsets and decoded again; no area is opened. Subfields take a
 * similar path through a length check, an encoder and a reader that must tell a clean end from a
 * cut. The library's error code is shared state, so it is reset before a refusal whose code is
 * checked.
 */
#include "msgbase/jam/jam_header.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "checker/checker_jam.h"
#include "msgbase/msgbase.h"

extern "C" int CJamLayout(uint32_t layout[4]);

namespace {

using namespace msgbase;

TEST(JamHeaderTest, ThePublicHeaderIsPlainC) {
  uint32_t layout[4];
  ASSERT_EQ(CJamLayout(layout), 4);
  EXPECT_EQ(layout[0], sizeof(JamMsgHeader));
  EXPECT_EQ(layout[1], offsetof(JamMsgHeader, subfieldLen));
  EXPECT_EQ(layout[2], offsetof(JamMsgHeader, cost));
  EXPECT_EQ(layout[3], sizeof(JamSubfield) + JAM_SF_MSGID + 1);
}

// Either spelling may be passed (see msgbase_jam.h).
constexpr bool Same(uint32_t a, uint32_t b) { return a == b; }
// The parameters of Same turn both constants into plain uint32_t, so constants of different enum
// types compare by value; a pair that drifts apart stops the build.
static_assert(Same(JAM_OPEN, AREA_OPEN) && Same(JAM_OPEN_OR_CREATE, AREA_OPEN_OR_CREATE) &&
              Same(JAM_CREATE, AREA_CREATE));
static_assert(Same(JAM_HOLD_LOCK, AF_CACHE) && Same(JAM_READONLY, AF_READONLY) &&
              Same(JAM_EXCLUSIVE, AF_EXCLUSIVE) && Same(JAM_NO_SYNC, AF_NO_SYNC));
static_assert(Same(JAM_READ_ALL, READ_ALL) && Same(JAM_ENUM_REVERSE, ENUM_REVERSE));

TEST(JamHeaderTest, CrcHasTheCatalogueCheckValueAndFoldsCapitalsOnly) {
  // This CRC-32 variant has no final inversion: the value is the complement of the usual
  // 0xCBF43926, and no input leaves the starting 0xFFFFFFFF.
  EXPECT_EQ(JamCrc("123456789", 9), 0x340BC6D9u);
  EXPECT_EQ(JamCrc("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(MbJamCrc(nullptr, 0), 0xFFFFFFFFu);
  // A-Z as a-z; nothing else changes, bytes above 0x7F included.
  const std::string cases[] = {"Sysop", "ALL", "J\xC4rgen", "a[Z]@`{", "\x01MSGID"};
  for (const std::string& c : cases) {
    std::string lower = c;
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    EXPECT_EQ(JamCrc(c.data(), c.size()), JamCrc(lower.data(), lower.size())) << c;
    // The checker's own CRC agrees.
    EXPECT_EQ(JamCrc(c.data(), c.size()), areatool::JamCrc(c)) << c;
  }
  // '[' is 0x5B and '{' is 0x7B: folding by setting bit 0x20 without a range check would make them
  // equal.
  EXPECT_NE(JamCrc("[", 1), JamCrc("{", 1));
  // Kludge values are trimmed of white space at both ends, and only there.
  EXPECT_EQ(JamValueCrc(" \t2:5020/1 1234abcd\r\n", 21), JamCrc("2:5020/1 1234abcd", 17));
  EXPECT_EQ(JamValueCrc("   ", 3), 0xFFFFFFFFu);
}

TEST(JamHeaderTest, RecordsKeepEveryFieldAtItsOffset) {
  JamMsgHeader h;
  uint32_t v = 0x01020304;
  // Every field a different value, so that two swapped offsets show.
  h.revision = 0x1112;
  h.reservedWord = 0x2122;
  for (uint32_t* f :
       {&h.subfieldLen, &h.timesRead, &h.msgIdCrc, &h.replyCrc, &h.replyTo, &h.reply1st,
        &h.replyNext, &h.dateWritten, &h.dateReceived, &h.dateProcessed, &h.messageNumber,
        &h.attribute, &h.attribute2, &h.txtOffset, &h.txtLen, &h.passwordCrc, &h.cost}) {
    *f = v;
    v += 0x01010101;
  }
  uint8_t bytes[JAM_MSG_HEADER_SIZE];
  EncodeJamMsgHeader(h, bytes);
  EXPECT_EQ(std::memcmp(bytes, "JAM\0", 4), 0);
  EXPECT_EQ(bytes[JMH_REVISION], 0x12);
  EXPECT_EQ(bytes[JMH_SUBFIELD_LEN], 0x04);
  // cost is the 17th field filled, so its top byte has grown by 16, to 0x11; messageNumber is the
  // 11th, so its low byte is 0x04 + 10.
  EXPECT_EQ(bytes[JMH_COST + 3], static_cast<uint8_t>(0x01 + 16));
  EXPECT_EQ(bytes[JMH_MESSAGE_NUMBER], static_cast<uint8_t>(0x04 + 10));
  JamMsgHeader back;
  ASSERT_EQ(DecodeJamMsgHeader(bytes, &back), 1);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
  bytes[3] = 'X';
  // Cleared so that the code read below can come only from the refused signature. The pack's Judge
  // passes this code on without setting its own.
  MbSetError(ERR_NONE);
  EXPECT_EQ(DecodeJamMsgHeader(bytes, &back), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);

  uint8_t area[JAH_FIELDS_END];
  EncodeJamAreaHeader({1, 2, 3, 4, 5}, area);
  JamAreaHeader a;
  ASSERT_EQ(DecodeJamAreaHeader(area, &a), 1);
  // Each field gets its own decimal digit, 1 + 20 + 300 + 4000 + 50000, so two swapped fields
  // change the sum.
  EXPECT_EQ(a.dateCreated + a.modCounter * 10 + a.activeMsgs * 100 + a.passwordCrc * 1000 +
                a.baseMsgNum * 10000,
            54321u);
  EXPECT_EQ(area[JAH_BASE_MSG_NUM], 5);
  EncodeJamAreaHeader({1, 2, 3, 4, 0}, area);
  EXPECT_EQ(DecodeJamAreaHeader(area, &a), 0);  // baseMsgNum 0 numbers nothing

  uint8_t record[JAM_INDEX_RECORD_SIZE];
  // Words are stored low byte first: 1024 is 0x00000400, hence 0x00 at byte 4 and 0x04 at byte 5.
  EncodeJamIndexRecord({0xAABBCCDD, 1024}, record);
  EXPECT_EQ(record[0], 0xDD);
  EXPECT_EQ(record[4], 0x00);
  EXPECT_EQ(record[5], 0x04);
  EXPECT_FALSE(IsEmptyJamRecord(DecodeJamIndexRecord(record)));
  EXPECT_TRUE(IsEmptyJamRecord({0xFFFFFFFF, 0xFFFFFFFF}));
  // Both words must be all ones to mean empty, since 0xFFFFFFFF is also a CRC that a real record
  // can carry.
  EXPECT_FALSE(IsEmptyJamRecord({0xFFFFFFFF, 1024}));

  uint8_t lastread[JAM_LASTREAD_RECORD_SIZE];
  EncodeJamLastread({1, 2, 3, 4}, lastread);
  const JamLastread l = DecodeJamLastread(lastread);
  EXPECT_EQ(l.userCrc + l.userId * 10 + l.lastReadMsg * 100 + l.highReadMsg * 1000, 4321u);
  EXPECT_EQ(lastread[12], 4);
}

TEST(JamHeaderTest, SubfieldsRoundTripAndOverrunsAreRefused) {
  const JamSubfield given[] = {{JAM_SF_SENDERNAME, 0, 5, "Alice"},
                               {4711, 9, 0, nullptr},
                               {JAM_SF_RECEIVERNAME, 0, 3, "Bob"}};
  uint32_t length = 0;
  ASSERT_EQ(JamSubfieldsLength(given, 3, &length), 1);
  // Each subfield has an 8-byte head before its data, so the three end at 13, 21 and 32.
  EXPECT_EQ(length, 3 * 8 + 5 + 3u);
  std::vector<uint8_t> bytes(length);
  EncodeJamSubfields(given, 3, bytes.data());
  JamSubfieldReader reader(bytes.data(), length);
  JamSubfield s;
  for (const JamSubfield& g : given) {
    ASSERT_EQ(reader.Next(&s), 1);
    EXPECT_EQ(s.loId, g.loId);
    EXPECT_EQ(s.hiId, g.hiId);  // unknown ids come back as they are
    EXPECT_EQ(std::string(s.data, s.datLen), std::string(g.data == nullptr ? "" : g.data));
  }
  EXPECT_EQ(reader.Next(&s), 0);

  // Every length short of the whole cuts a subfield: its head or its data.
  for (uint32_t cut = 1; cut < length; ++cut) {
    JamSubfieldReader shortened(bytes.data(), length - cut);
    int32_t r;
    while ((r = shortened.Next(&s)) > 0) {
    }
    // A cut exactly after the first or second subfield looks like a shorter, whole list, so the
    // reader reports the end, not an overrun.
    const bool boundary = length - cut == 13 || length - cut == 21;
    EXPECT_EQ(r, boundary ? 0 : -1) << length - cut;
  }
  // A datLen that would wrap an unsigned sum is an overrun, not a wrap.
  std::vector<uint8_t> huge(8, 0);
  // Bytes 4 to 7 hold datLen. In 32 bits, 8 + 0xFFFFFFFF wraps to 7, which would seem to fit the 8
  // bytes given.
  huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;
  JamSubfieldReader wrapping(huge.data(), 8);
  EXPECT_EQ(wrapping.Next(&s), -1);

  // Null data is refused here because datLen is 4; the 4711 subfield above passes with null data
  // and length 0.
  const JamSubfield missing[] = {{JAM_SF_SUBJECT, 0, 4, nullptr}};
  MbSetError(ERR_NONE);
  EXPECT_EQ(JamSubfieldsLength(missing, 1, &length), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
}

TEST(JamHeaderTest, CrcsFollowTheFirstSubfieldOfEachKind) {
  const JamSubfield fields[] = {{JAM_SF_MSGID, 0, 6, " 1:2 3"},
                                {JAM_SF_RECEIVERNAME, 0, 3, "Bob"},
                                {JAM_SF_RECEIVERNAME, 0, 3, "Eve"},
                                {JAM_SF_SUBJECT, 0, 2, "Hi"}};
  JamSubfieldCrcs crcs;
  for (const JamSubfield& f : fields) crcs.Add(f);
  // The leading space of the stored value is trimmed before the CRC is taken, leaving 5 of its 6
  // bytes.
  EXPECT_EQ(crcs.msgId, JamCrc("1:2 3", 5));
  EXPECT_EQ(crcs.to, JamCrc("bob", 3));
  EXPECT_EQ(crcs.reply, JAM_NO_CRC);
}

}  // namespace
