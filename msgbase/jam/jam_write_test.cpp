/*
 * Exercises writing to a JAM area through its C interface and checks the outcome from several
 * sides: by reading messages back through the handle, by looking at raw bytes of the header and
 * index files, and by running a separate checker over the area. The tests share a fixture that
 * starts the runtime with counting allocator hooks, creates an empty area in a temporary
 * directory, and afterwards closes it and expects no live blocks. Tests that need a state the
 * library would not produce itself patch the header file by hand. Expected numbers and offsets
 * rely on a new area numbering its messages from 1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_test_util.h"
#include "msgbase/jam/msgbase_jam.h"

namespace {

using jamtest::Msg;
using testutil::Get32;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using Alloc = testutil::CountingAllocator;

class JamWriteTest : public ::testing::Test {
 protected:
  // The order matters: the runtime is stopped and the counter reset before MbInit takes the hooks,
  // and the area is opened last, so the blocks it allocates are counted from zero.
  void SetUp() override {
    MbDone();
    Alloc::Reset(0);
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
    area_ = MbJamOpenArea(Base().c_str(), JAM_CREATE, 0);
    ASSERT_NE(area_, nullptr);
  }
  void TearDown() override {
    // A test that closes the area itself must leave area_ null, or it would be closed a second
    // time here.
    if (area_ != nullptr) {
      EXPECT_EQ(MbJamCloseArea(area_), 1);
    }
    // MbDone refuses to stop while a handle is open, so the close has to come first, and the count
    // of live blocks is only meaningful after both.
    EXPECT_EQ(MbDone(), 1);
    EXPECT_EQ(Alloc::live, 0) << "blocks leaked";
    // One more start and stop with null hooks, so that the counting hooks are not the last ones
    // the runtime was given.
    AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    MbInit(&defaults);
    MbDone();
  }
  std::string Base() const { return dir_.File("area"); }
  // The checker's word on the area, which no handle of the test locks.
  std::string Check() const { return jamtest::CheckJam(Base()); }

  // Reads through the test's own handle and compares subfields, text and attribute; numbers, dates
  // and CRCs are left to the caller. A failed ASSERT_TRUE leaves only this helper, and the calling
  // test goes on.
  void ExpectSame(const Msg& expected, uint32_t msgNo) {
    Msg back;
    ASSERT_TRUE(jamtest::Read(area_, msgNo, &back)) << MbGetError();
    EXPECT_EQ(back.subfields, expected.subfields);
    EXPECT_EQ(back.text, expected.text);
    EXPECT_EQ(back.attribute, expected.attribute);
  }

  // Outlives the open handle: TearDown closes the area before the fixture's members are destroyed.
  TempDir dir_;
  JamArea* area_ = nullptr;
};

TEST_F(JamWriteTest, MessagesReadBackAsWrittenAndTheCheckerAgrees) {
  std::vector<Msg> msgs;
  for (uint32_t i = 0; i < 6; ++i) {
    // Text lengths run 0, 300, ... 1500, so the first message covers the case of no text.
    Msg m = jamtest::Sample("From" + std::to_string(i), "To" + std::to_string(i), i * 300);
    m.subfields.push_back({JAM_SF_FTSKLUDGE, "TZUTC: 0100"});
    // The explicit length 5 keeps the NULs at both ends; built from the bare literal, the string
    // would end at its first byte.
    m.subfields.push_back({4711, std::string("\0bin\0", 5)});  // kept whatever its id
    m.subfields.push_back({JAM_SF_SEENBY2D, ""});
    // Message 3 goes without subfields, and so also without a MSGID or an addressee.
    if (i == 2) m.subfields.clear();
    msgs.push_back(m);
    JamMsgHeader stored;
    ASSERT_EQ(jamtest::Write(area_, m, &stored), i + 1);
    EXPECT_EQ(stored.messageNumber, i + 1);
    EXPECT_EQ(stored.txtLen, i * 300);
    EXPECT_EQ(stored.revision, 1);
    // Index 4 is where the sample keeps its MSGID. The test on i also prevents indexing into the
    // emptied vector of message 3.
    const std::string msgId = i != 2 ? m.subfields[4].second : "";
    EXPECT_EQ(stored.msgIdCrc, MbJamCrc(msgId.data(), static_cast<uint32_t>(msgId.size())));
    EXPECT_EQ(stored.replyCrc, 0xFFFFFFFFu);
  }
  for (uint32_t i = 0; i < msgs.size(); ++i) ExpectSame(msgs[i], i + 1);
  EXPECT_EQ(MbJamCountMsgs(area_), 6u);
  EXPECT_EQ(jamtest::Numbers(area_), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(jamtest::Numbers(area_, JAM_ENUM_REVERSE), (std::vector<uint32_t>{6, 5, 4, 3, 2, 1}));
  JamMsgInfo info;
  ASSERT_EQ(MbJamFindMsg(area_, 4, &info), 1);
  // Message 4 was written with i = 3 and addressed to "To3"; the CRC takes capitals as small
  // letters, so "to3" gives the same value.
  EXPECT_EQ(info.toCrc, MbJamCrc("to3", 3));
  // Numbers run from 1 to 6, so 7 and 0 are the nearest misses on either side.
  EXPECT_EQ(MbJamFindMsg(area_, 7, &info), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  EXPECT_EQ(MbJamFindMsg(area_, 0, &info), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  EXPECT_EQ(ReadBytes(Base() + ".JDX").size(), 6 * 8u);
  EXPECT_EQ(Check(), "");
}

TEST_F(JamWriteTest, TextReadsInPiecesIntoEitherBuffer) {
  Msg m = jamtest::Sample("A", "B", 1000);
  ASSERT_EQ(jamtest::Write(area_, m), 1u);
  std::string pieces;
  uint32_t pos = 0;
  char buffer[300];
  for (;;) {
    // Both arguments are read and written by the call, so they are set anew in each round. With
    // 1000 bytes and a 300-byte buffer the rounds give 300, 300, 300, 100 and then 0, which ends
    // the loop.
    char* into = buffer;
    uint32_t length = sizeof buffer;
    ASSERT_EQ(MbJamReadText(area_, 1, &into, &length, &pos), 1);
    EXPECT_EQ(into, buffer);
    if (length == 0) break;
    pieces.append(buffer, length);
  }
  EXPECT_EQ(pieces, m.text);
  EXPECT_EQ(pos, 1000u);
  // A null pointer asks the library for a buffer, which the caller must give back with MbRelease.
  char* text = nullptr;
  uint32_t length = 10;
  pos = 995;
  ASSERT_EQ(MbJamReadText(area_, 1, &text, &length, &pos), 1);
  // Ten bytes are asked for at position 995 of 1000, so only 5 remain to be read. The string
  // comparison below also needs the NUL that follows them.
  EXPECT_EQ(length, 5u);
  EXPECT_STREQ(text, m.text.substr(995).c_str());
  MbRelease(text);
  // Set back to null, as the released pointer would otherwise be taken for a caller's buffer.
  text = nullptr;
  // One past the last valid position: 1000, the end itself, was accepted in the loop and gave 0
  // bytes.
  pos = 1001;
  EXPECT_EQ(MbJamReadText(area_, 1, &text, &length, &pos), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbJamReadText(area_, 1, nullptr, &length, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
}

TEST_F(JamWriteTest, BadArgumentsAndReadOnlyHandlesWriteNothing) {
  ASSERT_EQ(jamtest::Write(area_, jamtest::Sample("A", "B")), 1u);
  const std::vector<uint8_t> before = ReadBytes(Base() + ".JHR");
  JamMsgHeader header{};
  // Claims 3 bytes of data but points to none.
  const JamSubfield noData = {JAM_SF_SUBJECT, 0, 3, nullptr};
  EXPECT_EQ(MbJamWriteMsg(area_, nullptr, nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbJamWriteMsg(area_, &header, &noData, 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  // Here the count says 1 with no subfield array, and the next call gives a text length of 5 with
  // no text.
  EXPECT_EQ(MbJamWriteMsg(area_, &header, nullptr, 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbJamWriteMsg(area_, &header, nullptr, 0, nullptr, 5, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  header.attribute = JAM_ATTR_DELETED;
  EXPECT_EQ(MbJamWriteMsg(area_, &header, nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbJamRewriteHeader(area_, 1, &header, nullptr, 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(ReadBytes(Base() + ".JHR"), before);

  JamArea* reader = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_READONLY);
  ASSERT_NE(reader, nullptr);
  // Clears the deleted bit, so that the refusals below come from the read-only handle and not from
  // the argument check.
  header.attribute = 0;
  EXPECT_EQ(MbJamWriteMsg(reader, &header, nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  EXPECT_EQ(MbJamRewriteHeader(reader, 1, &header, nullptr, 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  EXPECT_EQ(MbJamDeleteMsg(reader, 1), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  EXPECT_EQ(MbJamCloseArea(reader), 1);
  EXPECT_EQ(ReadBytes(Base() + ".JHR"), before);
}

TEST_F(JamWriteTest, AHeaderOfTheSameLengthIsRewrittenInPlace) {
  Msg m = jamtest::Sample("Alice", "Bob");
  ASSERT_EQ(jamtest::Write(area_, m), 1u);
  ASSERT_EQ(jamtest::Write(area_, jamtest::Sample("Carol", "Dave")), 2u);
  const size_t size = ReadBytes(Base() + ".JHR").size();
  JamMsgHeader header;
  Msg back;
  ASSERT_TRUE(jamtest::Read(area_, 1, &back, &header));
  header.attribute |= JAM_ATTR_READ;
  header.reply1st = 2;
  header.timesRead = 3;
  const uint32_t offset = header.txtOffset;
  // The reads by ExpectSame further down would fetch the wrong text if this value reached the
  // file.
  header.txtOffset = 12345;  // not the caller's to change
  ASSERT_EQ(MbJamRewriteHeader(area_, 1, &header, nullptr, 0, nullptr), 1);
  EXPECT_EQ(header.txtOffset, offset);
  EXPECT_EQ(ReadBytes(Base() + ".JHR").size(), size);
  m.attribute |= JAM_ATTR_READ;
  ExpectSame(m, 1);
  JamMsgHeader again;
  ASSERT_TRUE(jamtest::Read(area_, 1, &back, &again));
  EXPECT_EQ(again.reply1st, 2u);
  EXPECT_EQ(again.timesRead, 3u);
  // New subfields of the same length: a new addressee, whose CRC the index
  // record follows.
  m.subfields[2].second = "Eve";
  // The total length of the subfields must stay the same; otherwise the header would be appended
  // and the file size check below would fail.
  m.subfields[3].second = "about Eve";
  std::vector<JamSubfield> fields;
  for (const auto& [id, value] : m.subfields) {
    // The entries only point into m.subfields, so m must not change until the rewrite has
    // returned.
    fields.push_back({id, 0, static_cast<uint32_t>(value.size()), value.data()});
  }
  ASSERT_EQ(MbJamRewriteHeader(area_, 1, &header, fields.data(),
                               static_cast<uint32_t>(fields.size()), nullptr),
            1);
  EXPECT_EQ(ReadBytes(Base() + ".JHR").size(), size);
  ExpectSame(m, 1);
  JamMsgInfo info;
  ASSERT_EQ(MbJamFindMsg(area_, 1, &info), 1);
  EXPECT_EQ(info.toCrc, MbJamCrc("eve", 3));
  EXPECT_EQ(Check(), "");
}

TEST_F(JamWriteTest, AHeaderThatChangesLengthMovesToTheEnd) {
  Msg m = jamtest::Sample("Alice", "Bob");
  ASSERT_EQ(jamtest::Write(area_, m), 1u);
  ASSERT_EQ(jamtest::Write(area_, jamtest::Sample("Carol", "Dave")), 2u);
  JamMsgInfo before;
  ASSERT_EQ(MbJamFindMsg(area_, 1, &before), 1);
  for (const std::string& to : {std::string("Bartholomew the Third"), std::string("Bo")}) {
    SCOPED_TRACE(to);
    // The end of the file before the rewrite is also the offset at which an appended copy must
    // start.
    const size_t size = ReadBytes(Base() + ".JHR").size();
    m.subfields[2].second = to;
    // The header grows on both passes. The first adds 18 bytes of name (3 to 21) and a REPLYID of
    // 8 + 15 bytes, 41 in all; the second loses 19 bytes of name but adds another REPLYID, a net
    // 4.
    m.subfields.push_back({JAM_SF_REPLYID, " 2:5020/1 abcd "});
    std::vector<JamSubfield> fields;
    for (const auto& [id, value] : m.subfields) {
      fields.push_back({id, 0, static_cast<uint32_t>(value.size()), value.data()});
    }
    JamMsgHeader header;
    Msg back;
    ASSERT_TRUE(jamtest::Read(area_, 1, &back, &header));
    ASSERT_EQ(MbJamRewriteHeader(area_, 1, &header, fields.data(),
                                 static_cast<uint32_t>(fields.size()), nullptr),
              1);
    // The value was stored with a space at each end; the CRC covers the 13 characters between
    // them.
    EXPECT_EQ(header.replyCrc, MbJamCrc("2:5020/1 abcd", 13));
    JamMsgInfo after;
    ASSERT_EQ(MbJamFindMsg(area_, 1, &after), 1);
    EXPECT_EQ(after.hdrOffset, size);  // the new copy is the last header
    EXPECT_EQ(after.toCrc, MbJamCrc(to.data(), static_cast<uint32_t>(to.size())));
    // The old copy: deleted, its txtLen 0, so that nothing frees the text
    // that the new copy names.
    const std::vector<uint8_t> jhr = ReadBytes(Base() + ".JHR");
    EXPECT_EQ(Get32(jhr, before.hdrOffset + msgbase::JMH_ATTRIBUTE) & JAM_ATTR_DELETED,
              JAM_ATTR_DELETED);
    EXPECT_EQ(Get32(jhr, before.hdrOffset + msgbase::JMH_TXT_LEN), 0u);
    ExpectSame(m, 1);
    EXPECT_EQ(MbJamCountMsgs(area_), 2u);
    EXPECT_EQ(Check(), "");
    // This pass's new copy is the old copy that the next pass expects to find marked deleted.
    before = after;
  }
  // The stored subfields kept: a header of their own length, in place.
  JamMsgHeader header;
  Msg back;
  ASSERT_TRUE(jamtest::Read(area_, 1, &back, &header));
  const size_t size = ReadBytes(Base() + ".JHR").size();
  // A field of the fixed part, so changing it cannot alter the header's length.
  header.replyTo = 2;
  ASSERT_EQ(MbJamRewriteHeader(area_, 1, &header, nullptr, 0, nullptr), 1);
  EXPECT_EQ(ReadBytes(Base() + ".JHR").size(), size);
  ExpectSame(m, 1);
}

TEST_F(JamWriteTest, ARewriteOfWhatAnotherSessionChangedIsRefused) {
  ASSERT_EQ(jamtest::Write(area_, jamtest::Sample("A", "B")), 1u);
  JamAreaInfo info;
  // Remembers modCounter as it stood when the header was read; the rewrite below is checked
  // against it.
  ASSERT_EQ(MbJamAreaInfo(area_, &info), 1);
  JamMsgHeader header;
  Msg back;
  ASSERT_TRUE(jamtest::Read(area_, 1, &back, &header));
  // Another program's session changes the area meanwhile.
  JamArea* other = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(jamtest::Write(other, jamtest::Sample("C", "D")), 2u);
  ASSERT_EQ(MbJamCloseArea(other), 1);
  const std::vector<uint8_t> before = ReadBytes(Base() + ".JHR");
  header.timesRead = 9;
  // The counter belongs to the whole area, so adding message 2 is enough to refuse a rewrite of
  // message 1.
  EXPECT_EQ(MbJamRewriteHeader(area_, 1, &header, nullptr, 0, &info.modCounter), 0);
  EXPECT_EQ(MbGetError(), ERR_AREA_CHANGED);
  EXPECT_EQ(ReadBytes(Base() + ".JHR"), before);
  // Read again, it may be written.
  ASSERT_EQ(MbJamAreaInfo(area_, &info), 1);
  EXPECT_EQ(MbJamRewriteHeader(area_, 1, &header, nullptr, 0, &info.modCounter), 1);
  // Under a held lock the session's own changes do not count against it.
  ASSERT_EQ(MbJamLockArea(area_), 1);
  // Needed again, since the successful rewrite above raised the counter when its own lock was
  // released.
  ASSERT_EQ(MbJamAreaInfo(area_, &info), 1);
  // The counter rises only at the outermost release, so after this write the value just read still
  // matches.
  ASSERT_EQ(jamtest::Write(area_, jamtest::Sample("E", "F")), 3u);
  EXPECT_EQ(MbJamRewriteHeader(area_, 1, &header, nullptr, 0, &info.modCounter), 1);
  ASSERT_EQ(MbJamUnlockArea(area_), 1);
}

TEST_F(JamWriteTest, DeletedMessagesAreNoMessages) {
  for (int i = 0; i < 4; ++i) ASSERT_NE(jamtest::Write(area_, jamtest::Sample("A", "B")), 0u);
  ASSERT_EQ(MbJamDeleteMsg(area_, 2), 1);
  EXPECT_EQ(MbJamDeleteMsg(area_, 2), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  JamMsgHeader header;
  EXPECT_EQ(MbJamReadMsg(area_, 2, &header, nullptr, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  EXPECT_EQ(jamtest::Numbers(area_), (std::vector<uint32_t>{1, 3, 4}));
  const std::vector<uint8_t> jdx = ReadBytes(Base() + ".JDX");
  // Message 2 is index record 1, which takes up bytes 8 to 15: both of its words must read
  // 0xFFFFFFFF.
  EXPECT_EQ(Get32(jdx, 8), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(jdx, 12), 0xFFFFFFFFu);
  // A header marked deleted that its record still names (as another
  // program may leave it) is no message either.
  std::vector<uint8_t> jhr = ReadBytes(Base() + ".JHR");
  JamMsgInfo info;
  ASSERT_EQ(MbJamFindMsg(area_, 3, &info), 1);
  // Only the header is changed, behind the library's back: the index record still names it and the
  // stored activeMsgs does not go down.
  testutil::Put32(&jhr, info.hdrOffset + msgbase::JMH_ATTRIBUTE, info.attribute | JAM_ATTR_DELETED);
  WriteBytes(Base() + ".JHR", jhr);
  EXPECT_EQ(jamtest::Numbers(area_), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(MbJamCountMsgs(area_), 2u);
  // The next message still takes the number after the last record.
  EXPECT_EQ(jamtest::Write(area_, jamtest::Sample("A", "B")), 5u);
  // 4 written, 1 deleted through the library, 1 added: 4. The index really holds three messages:
  // 1, 4 and 5.
  EXPECT_EQ(Get32(ReadBytes(Base() + ".JHR"), msgbase::JAH_ACTIVE_MSGS), 4u);
  // The handle has to be replaced, because only a writable handle's first session mends and this
  // one has had its first.
  ASSERT_EQ(MbJamCloseArea(area_), 1);
  // The count that the hand-made deletion left wrong is mended by the
  // first session of the next writable handle.
  area_ = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_HOLD_LOCK);
  ASSERT_NE(area_, nullptr);
  ASSERT_EQ(MbJamCloseArea(area_), 1);
  area_ = nullptr;
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(Get32(ReadBytes(Base() + ".JHR"), msgbase::JAH_ACTIVE_MSGS), 3u);
}

// Walk callback that writes to the area being walked, which it receives as user. Any failure
// returns 0, which stops the walk and makes MbJamEnumMsgs return 0, so the test sees it.
int32_t WriteOnFirst(const JamMsgInfo* info, void* user) {
  auto* area = static_cast<JamArea*>(user);
  // Writing at one message only keeps the walk finite: a forward walk also visits messages added
  // on the way, and one new message per visit would never let it end.
  if (info->msgNo == 1) {
    // A header that grows, and a new message, from inside the walk.
    JamMsgHeader header;
    JamSubfield* fields = nullptr;
    uint32_t count = 0;
    if (!MbJamReadMsg(area, 1, &header, &fields, &count)) return 0;
    // Only the fixed part is needed for the rewrite; the subfield block is the caller's to
    // release.
    MbRelease(fields);
    const std::string subject(200, 's');
    // This one entry replaces the whole stored list, and its length must match the 200 characters
    // of subject.
    const JamSubfield longer = {JAM_SF_SUBJECT, 0, 200, subject.c_str()};
    if (!MbJamRewriteHeader(area, 1, &header, &longer, 1, nullptr)) return 0;
    if (jamtest::Write(area, jamtest::Sample("X", "Y")) == 0) return 0;
  }
  return 1;
}

TEST_F(JamWriteTest, AWalkFollowsWhatItsCallbackWrites) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(jamtest::Write(area_, jamtest::Sample("A", "B")), 0u);
  EXPECT_EQ(MbJamEnumMsgs(area_, WriteOnFirst, area_, 0), 1);
  EXPECT_EQ(jamtest::Numbers(area_), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(MbJamEnumMsgs(area_, nullptr, nullptr, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  // Here 0 is the callback's own answer at the first message, not an error.
  EXPECT_EQ(MbJamEnumMsgs(
                area_, [](const JamMsgInfo*, void*) { return 0; }, nullptr, 0),
            0);
}

TEST_F(JamWriteTest, AreasNumberedFromAnyBaseKeepTheirNumbers) {
  // The file is patched with no handle open and while the index is still empty, so no existing
  // message changes its number.
  ASSERT_EQ(MbJamCloseArea(area_), 1);
  area_ = nullptr;
  std::vector<uint8_t> jhr = ReadBytes(Base() + ".JHR");
  testutil::Put32(&jhr, msgbase::JAH_BASE_MSG_NUM, 1000);
  WriteBytes(Base() + ".JHR", jhr);
  area_ = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area_, nullptr);
  // Index record 0 gives 1000 + 0 and record 1 gives 1000 + 1, which leaves 999 just below the
  // range.
  EXPECT_EQ(jamtest::Write(area_, jamtest::Sample("A", "B")), 1000u);
  EXPECT_EQ(jamtest::Write(area_, jamtest::Sample("A", "C")), 1001u);
  EXPECT_EQ(MbJamFindMsg(area_, 999, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  EXPECT_EQ(jamtest::Numbers(area_), (std::vector<uint32_t>{1000, 1001}));
  EXPECT_EQ(Check(), "");
}

}  // namespace
