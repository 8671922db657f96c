/*
 * Builds message areas on disk, alters their files, calls MbReindexArea by path and compares the
 * files byte for byte. One kind of area is written through the message calls by the fixture; the
 * other is put together by hand from raw frames and links, so that states which no finished call
 * leaves behind can be set up. Where a rebuild is refused, the tests check the error code and that
 * no file changed. Where it goes ahead, several of them open the area afterwards and run the
 * checker over it. The id rule is also tested alone, without files. An area opened here is closed
 * before its files are altered or rebuilt.
 */
#include "msgbase/reindex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/base/coding.h"
#include "msgbase/base_header.h"
#include "msgbase/check_test_util.h"
#include "msgbase/frame_test_util.h"
#include "msgbase/message_test_util.h"
#include "msgbase/msg_header.h"
#include "msgbase/pack_journal.h"

// WriteCounter stands in for calls of this system's table.
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "msgbase/base/file_posix_calls.h"
#endif

namespace {

using msgbase::INDEX_ENTRY_SIZE;
using msgbase::UidRule;
using testutil::Get32;
using testutil::Put16;
using testutil::Put32;
using testutil::ReadBytes;
using Bytes = std::vector<uint8_t>;

// Index entries are 12 bytes long in these tests, so with twelve messages a flip of byte n % 12 in
// entry n touches each byte position of an entry once.
constexpr uint32_t MESSAGES = 12;

// An area's files as the test sees them; a missing index is empty with
// indexThere false.
struct Files {
  Bytes data, index, lastread;
  bool indexThere = true;
};

// Works on the files by their common path base_ with the endings .SQD (data), .SQI (index) and
// .SQL (lastread). Snap and Write move all three between disk and memory, so a test can take a
// sound area, damage a copy, write it out and compare the result with the original.
class ReindexTest : public msgtest::AreaFixture {
 protected:
  // Twelve messages to various addressees, some received; message 4 is
  // then replaced by a longer one, whose frame lies at the end of the file:
  // the chain is not in file order.
  void MakeArea() {
    Open(AF_CACHE);
    const char* names[] = {"All", "Anna Berg", "ALL", "Boris Ivanov", "sysop"};
    // Addressees and the received flag vary so that entries differ in more than offset and uid:
    // message 1 goes to names[1], message 5 to names[0], and 3, 6, 9 and 12 are received. The
    // texts grow from 69 to 168 characters.
    for (uint32_t i = 1; i <= MESSAGES; ++i) {
      AddMessage(names[i % 5], i % 3 == 0 ? ATTR_RECEIVED : 0, msgtest::Pattern(60 + 9 * i, 'a'));
    }
    // Creating with a message number other than 0 replaces that message. Its 900 characters cannot
    // fit where the old text of 96 stood, which is what moves the frame.
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 4, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header = msgtest::NewHeader("Replaced");
    const std::string text = msgtest::Pattern(900, 'r');
    const uint32_t len = static_cast<uint32_t>(text.size());
    ASSERT_EQ(MbWriteMsg(msg, &header, "", 0, text.data(), len, nullptr, len), 1);
    ASSERT_EQ(MbCloseMsg(msg), 1);
    Close();
    // Arbitrary contents: a rebuild has no business with this file, and ExpectSame would show it
    // if one wrote there.
    testutil::WriteText(base_ + ".SQL", "lastread bytes");
  }
  void AddMessage(const char* to, uint32_t attr, const std::string& text) {
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header = msgtest::NewHeader(to);
    header.attr = attr;
    const uint32_t len = static_cast<uint32_t>(text.size());
    // The control text is 15 bytes long, from the 0x01 to the last digit, without the terminating
    // zero.
    ASSERT_EQ(MbWriteMsg(msg, &header, "\x01MSGID: 1:2/3 4", 15, text.data(), len, nullptr, len),
              1);
    ASSERT_EQ(MbCloseMsg(msg), 1);
  }
  Files Snap() const {
    Files f{ReadBytes(base_ + ".SQD"), {}, ReadBytes(base_ + ".SQL"), false};
    f.indexThere = testutil::PathExists(base_ + ".SQI");
    // A missing file and an empty one both give empty index bytes; indexThere is what tells them
    // apart in Write and ExpectSame.
    if (f.indexThere) f.index = ReadBytes(base_ + ".SQI");
    return f;
  }
  void Write(const Files& f) const {
    testutil::WriteBytes(base_ + ".SQD", f.data);
    testutil::WriteBytes(base_ + ".SQL", f.lastread);
    if (f.indexThere) {
      testutil::WriteBytes(base_ + ".SQI", f.index);
    } else {
      // The result is ignored because the file may already be gone.
      std::remove((base_ + ".SQI").c_str());
    }
  }
  int32_t Reindex(ReindexStats* stats = nullptr, uint32_t flags = 0) const {
    return MbReindexArea(base_.c_str(), flags, stats);
  }
  static void ExpectSame(const Files& a, const Files& b) {
    // The contents are compared inside EXPECT_TRUE so that a failure prints one sentence instead
    // of the bytes of two files.
    EXPECT_EQ(a.indexThere, b.indexThere);
    EXPECT_TRUE(a.data == b.data) << "the data files differ";
    EXPECT_TRUE(a.index == b.index) << "the index files differ";
    EXPECT_TRUE(a.lastread == b.lastread) << "the lastread files differ";
  }
};

void SetCount(Bytes& data, uint32_t count) {
  // Both fields are set together because a base header whose count and highest message differ
  // fails its check, as the last case of DamagedChainChangesNothing shows. Only then does a wrong
  // count get as far as the rebuild.
  Put32(&data, msgbase::BH_MSG_COUNT, count);
  Put32(&data, msgbase::BH_HIGH_MSG, count);
}

TEST_F(ReindexTest, IndexIsRebuiltFromTheChainWhateverItHeld) {
  MakeArea();
  const Files sound = Snap();
  ASSERT_EQ(sound.index.size(), MESSAGES * INDEX_ENTRY_SIZE);
  struct Case {
    const char* name;
    std::function<void(Files&)> damage;
    // Counted by position against the rebuilt index. Cut to 5 entries, 12 - 5 = 7 are lacking; cut
    // to 7 entries and 5 bytes, the partial entry counts as lacking, so 5. Surplus entries behind
    // the twelfth add nothing.
    uint32_t changed;  // entries of the sound index that the damaged one lacks
  };
  const Case cases[] = {
      {"index missing",
       [](Files& f) {
         f.indexThere = false;
         f.index.clear();
       },
       MESSAGES},
      {"index empty", [](Files& f) { f.index.clear(); }, MESSAGES},
      {"cut short", [](Files& f) { f.index.resize(5 * INDEX_ENTRY_SIZE); }, 7},
      {"cut in an entry", [](Files& f) { f.index.resize(7 * INDEX_ENTRY_SIZE + 5); }, 5},
      {"entries swapped",
       [](Files& f) {
         // Exchanges the second entry (bytes 12 to 23) with the third (24 to 35), so two entries
         // are in the wrong place though no entry is lost.
         std::swap_ranges(f.index.begin() + 12, f.index.begin() + 24, f.index.begin() + 24);
       },
       2},
      {"stale offsets",
       [](Files& f) {
         // Shifts each frame offset, the first four bytes of an entry, by 28, the length of a
         // frame header. The entries then point at message headers instead of frames.
         for (uint32_t n = 0; n < MESSAGES; ++n)
           Put32(&f.index, 12 * n, Get32(f.index, 12 * n) + 28);
       },
       MESSAGES},
      {"a byte flipped in every entry",
       [](Files& f) {
         for (uint32_t n = 0; n < MESSAGES; ++n) f.index[12 * n + n % 12] ^= 0x10;
       },
       MESSAGES},
      {"uids and hashes zero",
       [](Files& f) {
         for (uint32_t n = 0; n < MESSAGES; ++n) {
           // Bytes 4 to 7 of an entry hold the uid and 8 to 11 the hash; the frame offsets stay
           // right, yet all twelve entries count as changed.
           Put32(&f.index, 12 * n + 4, 0);
           Put32(&f.index, 12 * n + 8, 0);
         }
       },
       MESSAGES},
      {"entries beyond the count",
       [](Files& f) { f.index.resize(f.index.size() + 3 * INDEX_ENTRY_SIZE, 0x41); }, 0},
      {"spare slots beyond the count",
       [](Files& f) {
         for (int i = 0; i < 2; ++i) {
           const size_t at = f.index.size();
           Put32(&f.index, at, 0);
           Put32(&f.index, at + 4, 0xFFFFFFFF);
           Put32(&f.index, at + 8, 0xFFFFFFFF);
         }
       },
       0},
      {"a count below the chain's, and an index to match",
       [](Files& f) {
         // The base header and the index agree with each other here, so only the walk along the
         // chain can show that three messages are missing from both.
         SetCount(f.data, 9);
         f.index.resize(9 * INDEX_ENTRY_SIZE);
       },
       3},
      {"a count above the chain's",
       [](Files& f) {
         // The mirror case: count and index both claim a thirteenth message. The rebuild must
         // lower the count to what the chain holds and cut the extra entry off.
         SetCount(f.data, MESSAGES + 1);
         f.index.resize(f.index.size() + INDEX_ENTRY_SIZE, 0x42);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files damaged = sound;
    c.damage(damaged);
    Write(damaged);
    if (!damaged.indexThere) {
      EXPECT_EQ(MbOpenArea(base_.c_str(), AREA_OPEN, 0, nullptr), nullptr);
      EXPECT_EQ(MbGetError(), ERR_MISSING_FILES) << "an open still refuses the area";
    }
    ReindexStats stats{};
    ASSERT_EQ(Reindex(&stats), 1) << MbErrorText(MbGetError());
    // The data file must match as well. These headers already carry their ids, so nothing is
    // stamped, and a wrong message count in the base header is put back to twelve.
    ExpectSame(Snap(), sound);
    EXPECT_EQ(stats.messages, MESSAGES);
    // Whole entries only: an index of 7 * 12 + 5 = 89 bytes counts as 7. The surplus ones are
    // included, so three entries beyond the count give 15.
    EXPECT_EQ(stats.oldEntries, damaged.index.size() / INDEX_ENTRY_SIZE);
    EXPECT_EQ(stats.indexMissing, damaged.indexThere ? 0 : 1);
    EXPECT_EQ(stats.changedEntries, c.changed);
    EXPECT_EQ(stats.oldMsgCount, Get32(damaged.data, msgbase::BH_MSG_COUNT));
    // Twelve adds used the ids 1 to 12. The replacement of message 4 took no new one, so the next
    // id is still 13 and the rebuild has none to give.
    EXPECT_EQ(stats.oldNextUid, MESSAGES + 1);
    EXPECT_EQ(stats.newNextUid, MESSAGES + 1);
    EXPECT_EQ(stats.idsGiven, 0u);
    EXPECT_EQ(stats.unchanged, 0);
    ASSERT_NE(Open(AF_CACHE), nullptr);
    EXPECT_EQ(checktest::CheckArea(area_), "");
    Close();
    ASSERT_EQ(Reindex(&stats), 1);
    EXPECT_EQ(stats.unchanged, 1) << "a second run finds nothing to do";
    ExpectSame(Snap(), sound);
  }
}

TEST_F(ReindexTest, UidRuleKeepsGrowingIdsAndGivesNewOnesAboveAllBefore) {
  struct Case {
    const char* name;
    uint32_t nextUid;
    std::vector<uint32_t> carried;  // 0: the header carries none
    std::vector<uint32_t> uids;     // what each message gets (0: refused)
    uint32_t after;                 // nextUid after them
  };
  const uint32_t SPARE = 0xFFFFFFFF;
  // After a refusal the rule goes on with the next message. In "falling" 2 is refused behind 3,
  // and 4 is kept. A spare slot's uid must not become the id to exceed, or the 2 behind it would
  // be refused too, and it must not raise nextUid, which stays 9. In "no id left" the carried
  // 0xFFFFFFFE raises nextUid to 0xFFFFFFFF, which cannot be given, so the next message gets none.
  const Case cases[] = {
      {"all carried", 4, {1, 2, 3}, {1, 2, 3}, 4},
      {"gaps kept", 10, {2, 5, 9}, {2, 5, 9}, 10},
      {"none carried at the end", 5, {1, 2, 0, 0}, {1, 2, 5, 6}, 7},
      {"none carried at all", 1, {0, 0, 0}, {1, 2, 3}, 4},
      {"nextUid 0 gives from 1", 0, {0}, {1}, 2},
      {"between two carried ids", 6, {5, 0, 7}, {5, 6, 7}, 8},
      {"above a carried id past nextUid", 3, {1, 7, 0}, {1, 7, 8}, 9},
      {"carried ids past nextUid raise it", 3, {1, 7}, {1, 7}, 8},
      {"a new id that the next carried one does not exceed", 5, {0, 2}, {5, 0}, 6},
      {"repeated", 9, {1, 1, 2}, {1, 0, 2}, 9},
      {"falling", 9, {1, 3, 2, 4}, {1, 3, 0, 4}, 9},
      {"a spare slot's uid", 9, {1, SPARE, 2}, {1, 0, 2}, 9},
      {"no id left", 0xFFFFFFF0, {0xFFFFFFFE, 0}, {0xFFFFFFFE, 0}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UidRule rule(c.nextUid);
    for (size_t i = 0; i < c.carried.size(); ++i) {
      uint32_t uid = 0;
      const UidRule::Outcome outcome = rule.Next(c.carried[i], &uid);
      if (c.uids[i] == 0) {
        // Either refusal is accepted, and *uid is not looked at: for an id out of order it holds
        // the carried id, not 0.
        EXPECT_TRUE(outcome == UidRule::OUT_OF_ORDER || outcome == UidRule::OUT_OF_IDS)
            << "message " << i + 1;
        continue;
      }
      // An accepted message that carried nothing must have got a new id, and one that carried an
      // id must have kept it. A right number with the wrong outcome would still spoil idsGiven in
      // the stats.
      EXPECT_EQ(outcome, c.carried[i] == 0 ? UidRule::GIVEN : UidRule::KEPT) << "message " << i + 1;
      EXPECT_EQ(uid, c.uids[i]) << "message " << i + 1;
    }
    EXPECT_EQ(rule.nextUid(), c.after);
  }
}

// A hand-made area whose headers carry the ids given (0: none); the index
// file is left out.
frametest::RawArea AreaWithIds(const std::vector<uint32_t>& carried, uint32_t nextUid) {
  frametest::RawArea raw;
  for (size_t i = 0; i < carried.size(); ++i) raw.AddMessage();
  raw.Link();
  Put32(&raw.data, msgbase::BH_NEXT_UID, nextUid);
  for (size_t i = 0; i < carried.size(); ++i) {
    // The header stays as AddMessage made it, without ATTR_UID.
    if (carried[i] == 0) continue;
    // The message header follows the 28 bytes of the frame header.
    const int32_t header = raw.msgChain[i] + 28;
    // The extra bit 0x100 marks the headers that came with an id. The tests can then see that a
    // rebuild leaves the attributes of such a header alone and sets nothing but ATTR_UID in the
    // others.
    Put32(&raw.data, header + msgbase::MH_ATTR, ATTR_UID | 0x100);
    Put32(&raw.data, header + msgbase::MH_MSG_UID, carried[i]);
  }
  return raw;
}

TEST_F(ReindexTest, HeadersWithoutIdsAreGivenTheirNewIdsAndKeepThem) {
  // The id 3 is free but lies below nextUid, so it may have been given out before and is not used:
  // the three messages get 4, 5 and 6, and nextUid becomes 7.
  const frametest::RawArea raw = AreaWithIds({1, 2, 0, 0, 0}, 4);
  testutil::WriteBytes(base_ + ".SQD", raw.data);
  ReindexStats stats{};
  ASSERT_EQ(Reindex(&stats), 1) << MbErrorText(MbGetError());
  EXPECT_EQ(stats.idsGiven, 3u);
  EXPECT_EQ(stats.firstIdGiven, 4u);
  EXPECT_EQ(stats.lastIdGiven, 6u);
  EXPECT_EQ(stats.oldNextUid, 4u);
  EXPECT_EQ(stats.newNextUid, 7u);
  const Bytes data = ReadBytes(base_ + ".SQD");
  const Bytes index = ReadBytes(base_ + ".SQI");
  ASSERT_EQ(index.size(), 5 * INDEX_ENTRY_SIZE);
  EXPECT_EQ(Get32(data, msgbase::BH_NEXT_UID), 7u);
  const uint32_t uids[] = {1, 2, 4, 5, 6};
  for (uint32_t n = 0; n < 5; ++n) {
    SCOPED_TRACE("message " + std::to_string(n + 1));
    const int32_t frame = raw.msgChain[n];
    EXPECT_EQ(Get32(index, 12 * n), static_cast<uint32_t>(frame));
    EXPECT_EQ(Get32(index, 12 * n + 4), uids[n]);
    // The header carries its id; nothing else of it changed.
    const int32_t header = frame + 28;
    // The first two messages keep the extra bit AreaWithIds gave them; the three stamped ones gain
    // ATTR_UID and no other bit.
    EXPECT_EQ(Get32(data, header + msgbase::MH_ATTR),
              n < 2 ? ATTR_UID | 0x100u : uint32_t{ATTR_UID});
    EXPECT_EQ(Get32(data, header + msgbase::MH_MSG_UID), uids[n]);
    // These are the 210 header bytes between the attributes and the msgUid field.
    for (int32_t i = 4; i < 214; ++i) ASSERT_EQ(data[header + i], raw.data[header + i]) << i;
  }
  // The frames but for those bytes, and the base header but for nextUid,
  // are as they were.
  for (size_t i = 0; i < data.size(); ++i) {
    // Marks the bytes that may differ: nextUid, and the attributes and msgUid of each message. The
    // first two messages are let through here as well, but their values were checked exactly in
    // the loop above.
    bool uidBytes = i >= msgbase::BH_NEXT_UID && i < msgbase::BH_NEXT_UID + 4;
    for (int32_t frame : raw.msgChain) {
      const size_t header = static_cast<size_t>(frame) + 28;
      uidBytes = uidBytes || (i >= header && i < header + 4) ||
                 (i >= header + msgbase::MH_MSG_UID && i < header + msgbase::MH_MSG_UID + 4);
    }
    if (!uidBytes) {
      ASSERT_EQ(data[i], raw.data[i]) << "byte " << i;
    }
  }
  ASSERT_NE(Open(AF_CACHE), nullptr);
  EXPECT_EQ(checktest::CheckArea(area_), "");
  // Message 3 is the first that carried no id, so it must show the first new one, 4.
  const uint32_t stored = Read(3, MSG_RAW_UID).header.msgUid;  // a packed field, copied
  EXPECT_EQ(stored, 4u);
  Close();
  // The ids are the messages' own now: a rebuild of a lost index finds them.
  std::remove((base_ + ".SQI").c_str());
  ASSERT_EQ(Reindex(&stats), 1);
  EXPECT_EQ(stats.idsGiven, 0u);
  EXPECT_EQ(ReadBytes(base_ + ".SQI"), index);
  // With the ids in the headers and nextUid already at 7, the second rebuild has nothing to write
  // into the data file.
  EXPECT_EQ(ReadBytes(base_ + ".SQD"), data);
}

TEST_F(ReindexTest, IdsOutOfOrderAreListedAndNothingChanges) {
  struct Case {
    const char* name;
    std::vector<uint32_t> carried;
    uint32_t nextUid;
    // The values are msgNo, frameOffset, uid, previousUid and previousGiven. The offset is left 0
    // here and taken from the raw area's chain when compared.
    std::vector<ReindexUidProblem> problems;
  };
  std::vector<uint32_t> falling;
  // Twenty ids from 40 down to 21: each message from the second on is a problem, 19 in all.
  // Message n carries 41 - n behind 42 - n, so message 2 carries 39 behind 40.
  for (uint32_t uid = 40; uid > 20; --uid) falling.push_back(uid);
  std::vector<ReindexUidProblem> fallingProblems;
  for (uint32_t n = 2; n <= REINDEX_UID_PROBLEMS_KEPT + 1; ++n)
    fallingProblems.push_back({n, 0, 41 - n, 42 - n, 0});
  // In the first case message 4 is reported against the 3 of message 3, not against the 5 before
  // it: a refused id becomes the previous one for the message after it. In the second, message 2
  // is given 7, so the 2 that message 3 carries is too low, and previousGiven is 1.
  const Case cases[] = {
      {"repeated and falling", {1, 5, 3, 3, 6}, 7, {{3, 0, 3, 5, 0}, {4, 0, 3, 3, 0}}},
      {"below a new id", {1, 0, 2}, 7, {{3, 0, 2, 7, 1}}},
      {"a spare slot's uid", {1, 0xFFFFFFFF}, 7, {{2, 0, 0xFFFFFFFF, 1, 0}}},
      {"more than are kept", falling, 41, fallingProblems},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const frametest::RawArea raw = AreaWithIds(c.carried, c.nextUid);
    raw.Save(base_ + ".SQD", base_ + ".SQI");
    const Files before = Snap();
    ReindexStats stats{};
    EXPECT_EQ(Reindex(&stats), 0);
    EXPECT_EQ(MbGetError(), ERR_UID_ORDER);
    ExpectSame(Snap(), before);
    // The count goes on past the list's end: the long case reports all 19 problems, though
    // stats.problems holds only the first REINDEX_UID_PROBLEMS_KEPT of them.
    EXPECT_EQ(stats.uidProblems,
              c.name == std::string("more than are kept") ? falling.size() - 1 : c.problems.size());
    for (size_t i = 0; i < c.problems.size(); ++i) {
      SCOPED_TRACE("problem " + std::to_string(i + 1));
      const ReindexUidProblem& want = c.problems[i];
      const ReindexUidProblem& got = stats.problems[i];
      EXPECT_EQ(got.msgNo, want.msgNo);
      EXPECT_EQ(got.frameOffset, raw.msgChain[want.msgNo - 1]);
      EXPECT_EQ(got.uid, want.uid);
      EXPECT_EQ(got.previousUid, want.previousUid);
      EXPECT_EQ(got.previousGiven, want.previousGiven);
    }
    // A dry run refuses the same way.
    EXPECT_EQ(Reindex(&stats, REINDEX_DRY_RUN), 0);
    EXPECT_EQ(MbGetError(), ERR_UID_ORDER);
  }
}

TEST_F(ReindexTest, DamagedChainChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, const std::vector<int32_t>&)> damage;
    ErrorCode code;
  };
  // Offsets within a frame header, as the cases use them: 0 magic, 4 next frame, 8 previous frame,
  // 12 frame length, 16 message length, 20 control length, 24 frame type. m[0] to m[5] are the
  // frames of messages 1 to 6.
  const Case cases[] = {
      {"msgLength beyond the frame",
       [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[2] + 16, 100000); },
       ERR_INVALID_SIZE},
      {"control information beyond the message",
       [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[2] + 20, 300); },
       ERR_INVALID_SIZE},
      {"frame beyond endFrame",
       [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[4] + 12, 100000); },
       ERR_INVALID_SIZE},
      {"back link elsewhere",
       [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[3] + 8, m[0]); },
       ERR_INVALID_FRAME},
      {"chain ends early", [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[2] + 4, 0); },
       ERR_INVALID_FRAME},
      {"link out of the frames",
       [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[2] + 4, 100); },
       ERR_INVALID_FRAME},
      {"cycle", [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[4] + 4, m[1]); },
       ERR_INVALID_FRAME},
      {"a cycle whose back links name a free frame, behind an endFrame far beyond the file",
       [](Bytes& d, const std::vector<int32_t>& m) {
         // Each back link passes as a trim's trace: the walk is ended by
         // meeting a frame again, not by what endFrame would allow.
         const auto freeFrame = static_cast<uint32_t>(d.size() - msgbase::FRAME_HEADER_SIZE - 300);
         // The walk goes m[0], m[1], m[2] and back to m[1]. Its back link should then name m[2];
         // naming a free frame instead, it looks the same on each round.
         Put32(&d, m[1] + 8, freeFrame);
         Put32(&d, m[2] + 4, static_cast<uint32_t>(m[1]));
         Put32(&d, msgbase::BH_END_FRAME, 0x7FFFFF00);
       },
       ERR_INVALID_FRAME},
      {"bad magic", [](Bytes& d, const std::vector<int32_t>& m) { Put32(&d, m[3], 0x12345678); },
       ERR_INVALID_FRAME},
      {"a free frame on the chain",
       [](Bytes& d, const std::vector<int32_t>& m) { Put16(&d, m[3] + 24, msgbase::FT_FREE); },
       ERR_INVALID_FRAME},
      {"lastFrame inside the chain",
       [](Bytes& d, const std::vector<int32_t>& m) {
         Put32(&d, msgbase::BH_LAST_FRAME, static_cast<uint32_t>(m[3]));
       },
       ERR_INVALID_FRAME},
      {"lastFrame without firstFrame",
       [](Bytes& d, const std::vector<int32_t>&) { Put32(&d, msgbase::BH_FIRST_FRAME, 0); },
       ERR_INVALID_FRAME},
      {"base header fails its check",
       [](Bytes& d, const std::vector<int32_t>&) { Put32(&d, msgbase::BH_HIGH_MSG, 2); },
       ERR_INVALID_DATA},
  };
  frametest::RawArea raw;
  for (int i = 0; i < 6; ++i) raw.AddMessage();
  // This free frame is the last in the file, so its offset is the file size less 300 and less one
  // frame header. The case with the free back link relies on that.
  raw.AddFree(300);
  raw.Link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = raw.data;
    c.damage(data, raw.msgChain);
    testutil::WriteBytes(base_ + ".SQD", data);
    // Only two of the six entries are saved, so a rebuild would have something to write. Unchanged
    // files therefore show that the refusal came before the first write.
    frametest::SaveIndex(base_ + ".SQI", {raw.index[0], raw.index[2]});
    const Files before = Snap();
    EXPECT_EQ(Reindex(), 0);
    EXPECT_EQ(MbGetError(), c.code);
    ExpectSame(Snap(), before);
  }
}

// Index entries within the count that name sound messages the chain no
// longer reaches: a rebuild from the chain would drop them (and the next
// append could write over their frames), so it is refused. Entries that
// name no sound message are what the rebuild mends.
TEST_F(ReindexTest, MessagesOffTheChainAreNeverDropped) {
  using Chain = std::vector<int32_t>;
  struct Case {
    const char* name;
    std::function<void(Bytes&, const Chain&)> damage;
    size_t entries;     // of the six, those the index keeps
    uint32_t offChain;  // 0: the rebuild goes ahead ...
    uint32_t first;     // ... else the first such entry
    uint32_t messages;  // the chain's
  };
  const auto endChainAt = [](Bytes& d, int32_t last) {
    // With lastFrame moved along, the shortened chain is consistent in itself. The walk finds no
    // error, and only the index can tell that messages were cut off.
    Put32(&d, last + msgbase::FH_NEXT_FRAME, 0);
    Put32(&d, msgbase::BH_LAST_FRAME, static_cast<uint32_t>(last));
  };
  // A trim of the first two messages stopped after its base header: the
  // chain starts at message 3, whose back link still names message 2, and
  // the index was not written back.
  const auto trimTwo = [](Bytes& d, const Chain& m) {
    // The trace is recognised by its numbers. Six entries against a count of 4 mean two messages
    // trimmed, and the two off the chain, 1 and 2, are accounted for: the rebuild goes ahead. With
    // five entries only one was trimmed, yet two are off the chain, so it is refused.
    SetCount(d, 4);
    Put32(&d, msgbase::BH_FIRST_FRAME, static_cast<uint32_t>(m[2]));
  };
  const Case cases[] = {
      {"the next add wrote over a frame that a lost base header had taken in",
       [](Bytes& d, const Chain& m) {
         // The new message took message 3's place, linked behind the last
         // frame; the chain now leaves message 2 for it and ends there.
         Put32(&d, m[2] + msgbase::FH_PREV_FRAME, static_cast<uint32_t>(m[5]));
         // The walk is m[0], m[1], m[2] and ends there: three messages, with entries 4 to 6 off
         // the chain. The odd back link of m[2] must not be reported as a broken chain, since that
         // would hide the messages at stake.
         Put32(&d, m[5] + msgbase::FH_NEXT_FRAME, static_cast<uint32_t>(m[2]));
         Put32(&d, m[2] + msgbase::FH_NEXT_FRAME, 0);
         Put32(&d, msgbase::BH_LAST_FRAME, static_cast<uint32_t>(m[2]));
       },
       6, 3, 4, 3},
      {"the chain ends early, lastFrame with it",
       [&](Bytes& d, const Chain& m) { endChainAt(d, m[2]); }, 6, 3, 4, 3},
      {"the last message lies beyond endFrame",
       [&](Bytes& d, const Chain& m) {
         endChainAt(d, m[4]);
         // Message 6 now starts exactly at endFrame, outside the frames the base header admits,
         // but its frame is still sound and its entry counts.
         Put32(&d, msgbase::BH_END_FRAME, static_cast<uint32_t>(m[5]));
       },
       6, 1, 6, 5},
      {"a trim's trace, but more messages off the chain than it trimmed", trimTwo, 5, 2, 1, 4},
      {"the frames off the chain are free",
       [&](Bytes& d, const Chain& m) {
         endChainAt(d, m[2]);
         for (int i = 3; i < 6; ++i) {
           // Type and message length are both changed, so that the frame reads as a proper free
           // one and its entry no longer names a message.
           Put16(&d, m[i] + msgbase::FH_FRAME_TYPE, msgbase::FT_FREE);
           Put32(&d, m[i] + msgbase::FH_MSG_LENGTH, 0);
         }
       },
       6, 0, 0, 3},
      {"the entries off the chain name no frame",
       [&](Bytes& d, const Chain& m) {
         endChainAt(d, m[2]);
         for (int i = 3; i < 6; ++i) Put32(&d, m[i] + msgbase::FH_MAGIC, 0);
       },
       6, 0, 0, 3},
      {"a trim's trace: the run it cut off is no longer the area's", trimTwo, 6, 0, 0, 4},
  };
  frametest::RawArea raw;
  for (int i = 0; i < 6; ++i) raw.AddMessage();
  raw.Link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = raw.data;
    c.damage(data, raw.msgChain);
    testutil::WriteBytes(base_ + ".SQD", data);
    frametest::SaveIndex(base_ + ".SQI", {raw.index.begin(), raw.index.begin() + c.entries});
    const Files before = Snap();
    // The dry run comes first because the real run may change the files. Both must give the same
    // counts, and a dry run must leave the files alone even where the rebuild would go ahead.
    for (const uint32_t flags : {uint32_t{REINDEX_DRY_RUN}, uint32_t{0}}) {
      ReindexStats stats{};
      const int32_t done = Reindex(&stats, flags);
      if (flags == REINDEX_DRY_RUN || c.offChain != 0) ExpectSame(Snap(), before);
      EXPECT_EQ(stats.messages, c.messages);
      EXPECT_EQ(stats.offChain, c.offChain);
      if (c.offChain == 0) {
        EXPECT_EQ(done, 1) << MbErrorText(MbGetError());
        continue;
      }
      EXPECT_EQ(done, 0);
      EXPECT_EQ(MbGetError(), ERR_OFF_CHAIN);
      EXPECT_EQ(stats.firstOffChain, c.first);
      // firstOffChain is a message number from 1, the chain's array starts at 0.
      EXPECT_EQ(stats.firstOffChainFrame, raw.msgChain[c.first - 1]);
    }
    if (c.offChain == 0) {
      // The base header held 6 or 4 before; it must now hold what the walk found.
      EXPECT_EQ(Get32(Snap().data, msgbase::BH_MSG_COUNT), c.messages);
      ASSERT_NE(Open(AF_CACHE), nullptr);
      EXPECT_EQ(checktest::CheckArea(area_), "");
      Close();
    }
  }
}

// What a stopped write leaves on the chain is stepped over, and with the
// rebuilt index the next cached writable open puts it right.
TEST_F(ReindexTest, TracesOfInterruptedWritesAreSteppedOver) {
  struct Case {
    const char* name;
    std::function<void(frametest::RawArea&)> trace;
    uint32_t stopped;  // messages left to the open's repair of a replacement
  };
  const Case cases[] = {
      {"an append never committed",
       [](frametest::RawArea& r) {
         // The last message points to the place where the next frame would begin, but no frame is
         // there, and the base header still ends the area at the last message.
         Put32(&r.data, r.msgChain.back() + msgbase::FH_NEXT_FRAME,
               static_cast<uint32_t>(r.EndFrame()));
       },
       0},
      {"an append that took a frame, never committed",
       [](frametest::RawArea& r) {
         // Here the frame exists and is linked both ways, and endFrame takes it in, but lastFrame
         // still names the fifth message. The walk must stop at lastFrame and count five.
         const int32_t taken = r.AddFrame(300, msgbase::FT_MESSAGE, 238);
         Put32(&r.data, taken + msgbase::FH_PREV_FRAME, static_cast<uint32_t>(r.msgChain.back()));
         Put32(&r.data, r.msgChain.back() + msgbase::FH_NEXT_FRAME, static_cast<uint32_t>(taken));
         Put32(&r.data, msgbase::BH_END_FRAME, static_cast<uint32_t>(r.EndFrame()));
       },
       0},
      {"a trim from the front",
       [](frametest::RawArea& r) {
         Put32(&r.data, r.msgChain[0] + msgbase::FH_PREV_FRAME,
               static_cast<uint32_t>(r.freeChain[0]));
       },
       0},
      {"a replacement stopped, its old frame in use",
       [](frametest::RawArea& r) { Put16(&r.data, r.msgChain[2] + msgbase::FH_FRAME_TYPE, 3); }, 1},
      {"a replacement of the last message stopped, lastFrame naming its new frame",
       [](frametest::RawArea& r) {
         const int32_t old = r.msgChain.back();
         const int32_t fresh = r.AddFrame(300, msgbase::FT_MESSAGE, 238);
         // The new frame has the same predecessor as the old one, while that predecessor still
         // leads to the old frame. The walk thus reaches the old frame and never the one lastFrame
         // names, and must accept that.
         Put32(&r.data, fresh + msgbase::FH_PREV_FRAME,
               Get32(r.data, old + msgbase::FH_PREV_FRAME));
         Put16(&r.data, old + msgbase::FH_FRAME_TYPE, 3);
         Put32(&r.data, msgbase::BH_LAST_FRAME, static_cast<uint32_t>(fresh));
         Put32(&r.data, msgbase::BH_END_FRAME, static_cast<uint32_t>(r.EndFrame()));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frametest::RawArea raw;
    for (int i = 0; i < 5; ++i) raw.AddMessage();
    raw.AddFree(300);
    raw.Link();
    c.trace(raw);
    testutil::WriteBytes(base_ + ".SQD", raw.data);
    std::remove((base_ + ".SQI").c_str());
    ReindexStats stats{};
    ASSERT_EQ(Reindex(&stats), 1) << MbErrorText(MbGetError());
    EXPECT_EQ(stats.messages, 5u);
    EXPECT_EQ(stats.stoppedReplacements, c.stopped);
    ASSERT_NE(Open(AF_CACHE), nullptr);
    EXPECT_EQ(checktest::CheckArea(area_), "");
    // Checked after the open and its repair: the entries name the five original frames. A stopped
    // replacement leaves the old message in place, not the new frame.
    for (uint32_t n = 1; n <= 5; ++n) EXPECT_EQ(Entry(n).frameOffset, raw.msgChain[n - 1]) << n;
    Close();
  }
}

// Counts the calls that change files while it lives: writes, size changes
// and opens that may create or write.
class WriteCounter {
 public:
  WriteCounter() : saved_(msgbase::FileCalls()) {
    // The replacements in the call table have no object to count in, so the count is static. It is
    // set back here for each counter, and two counters must not live at the same time.
    count_ = 0;
#ifdef _WIN32
    msgbase::FileCalls().WriteFile = WriteFile;
    msgbase::FileCalls().SetFileInformationByHandle = SetInformation;
    msgbase::FileCalls().CreateFileA = CreateFile;
#else
    msgbase::FileCalls().pwrite = [](int fd, const void* b, size_t n, off_t at) {
      ++count_;
      return ::pwrite(fd, b, n, at);
    };
    msgbase::FileCalls().ftruncate = [](int fd, off_t size) {
      ++count_;
      return ::ftruncate(fd, size);
    };
    msgbase::FileCalls().open = [](const char* path, int flags, mode_t mode) {
      // Plain reading opens are not counted. O_ACCMODE masks out the access mode, so O_WRONLY and
      // O_RDWR count, and so does O_CREAT with any mode.
      if ((flags & O_CREAT) != 0 || (flags & O_ACCMODE) != O_RDONLY) ++count_;
      return ::open(path, flags, mode);
    };
#endif
  }
  ~WriteCounter() { msgbase::FileCalls() = saved_; }
  // The destructor of a copy would put the saved table back while the first counter is still meant
  // to count.
  WriteCounter(const WriteCounter&) = delete;
  WriteCounter& operator=(const WriteCounter&) = delete;
  static int count() { return count_; }

 private:
#ifdef _WIN32
  static BOOL WINAPI WriteFile(HANDLE h, LPCVOID b, DWORD n, LPDWORD written, LPOVERLAPPED at) {
    ++count_;
    // Goes to the system's own table: FileCalls() now holds this very function, and calling
    // through it would recurse without end.
    return msgbase::SYSTEM_FILE_CALLS.WriteFile(h, b, n, written, at);
  }
  static BOOL WINAPI SetInformation(HANDLE h, FILE_INFO_BY_HANDLE_CLASS c, LPVOID info,
                                    DWORD size) {
    ++count_;
    return msgbase::SYSTEM_FILE_CALLS.SetFileInformationByHandle(h, c, info, size);
  }
  static HANDLE WINAPI CreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    // Any disposition but OPEN_EXISTING may create or empty a file, so it counts even without
    // write access.
    if (disposition != OPEN_EXISTING || (access & GENERIC_WRITE) != 0) ++count_;
    return msgbase::SYSTEM_FILE_CALLS.CreateFileA(path, access, share, sa, disposition, flags,
                                                  templateFile);
  }
  msgbase::WindowsFileCalls saved_;
#else
  msgbase::PosixFileCalls saved_;
#endif
  static inline int count_ = 0;
};

// A dry run opens nothing for writing, so that it works on an area that
// the caller may only read.
TEST_F(ReindexTest, DryRunWritesNothingAndTellsWhatTheRunDoes) {
  // The two messages without ids get 3 and 4, so nextUid rises from 3 to 5. The dry run has to
  // work this out without stamping a header.
  const frametest::RawArea raw = AreaWithIds({1, 2, 0, 0}, 3);
  struct Case {
    const char* name;
    bool indexThere;
  };
  for (const Case& c : {Case{"index missing", false}, Case{"stale index", true}}) {
    SCOPED_TRACE(c.name);
    raw.Save(base_ + ".SQD", base_ + ".SQI");
    if (!c.indexThere) std::remove((base_ + ".SQI").c_str());
    const Files before = Snap();
    ReindexStats dry{};
    {
      // The counter lives in a block of its own, so the table is restored before the real run
      // writes.
      const WriteCounter counter;
      ASSERT_EQ(Reindex(&dry, REINDEX_DRY_RUN), 1) << MbErrorText(MbGetError());
      EXPECT_EQ(WriteCounter::count(), 0);
    }
    ExpectSame(Snap(), before);
    ReindexStats done{};
    ASSERT_EQ(Reindex(&done), 1);
    // Comparing the whole structs covers fields that no other check here names.
    EXPECT_EQ(std::memcmp(&dry, &done, sizeof dry), 0) << "the dry run's stats differ";
    EXPECT_EQ(done.idsGiven, 2u);
    EXPECT_EQ(done.newNextUid, 5u);
    EXPECT_EQ(done.indexMissing, c.indexThere ? 0 : 1);
  }
}

TEST_F(ReindexTest, PendingPackJournalIsLeftToThePack) {
  MakeArea();
  // An empty index would normally be rebuilt, so the refusal can come only from the journal.
  testutil::WriteBytes(base_ + ".SQI", {});
  msgbase::JournalHeader j{};
  j.magic = msgbase::JOURNAL_MAGIC;
  j.headerSize = msgbase::JOURNAL_HEADER_SIZE;
  uint8_t bytes[msgbase::JOURNAL_HEADER_SIZE];
  msgbase::EncodeJournalHeader(&j, bytes);
  // The journal is no more than its header; that alone must be enough to stop the rebuild.
  testutil::WriteBytes(base_ + ".SQJ", Bytes(bytes, bytes + sizeof bytes));
  const Files before = Snap();
  EXPECT_EQ(Reindex(), 0);
  EXPECT_EQ(MbGetError(), ERR_PACK_PENDING);
  ExpectSame(Snap(), before);
}

}  // namespace
