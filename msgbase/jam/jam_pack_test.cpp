/*
 * Exercises packing of a JAM area end to end on real files in a temporary directory. The fixture
 * builds one area with live, deleted and rewritten messages, and each test packs it and compares
 * the raw bytes of the files with a copy loaded earlier, so a change as small as one counter
 * shows. The tests cover a normal pack, an area with no live message, damaged input, and a pack
 * stopped by injected write failures and finished later. The messages remembered at set-up are the
 * reference for what must still be readable afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_test_util.h"
#include "msgbase/jam/msgbase_jam.h"

namespace {

using namespace msgbase;
using jamtest::Msg;
using testutil::Get32;
using testutil::Put32;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using Alloc = testutil::CountingAllocator;
using Bytes = std::vector<uint8_t>;

// Six messages, 1, 3 and 6 deleted, 4's header grown (its old copy left
// behind, marked deleted): what a pack has to drop.
class JamPackTest : public ::testing::Test {
 protected:
  // The library is started with counting allocator hooks, which lets TearDown check that every
  // block was given back. The area is closed at the end, so each test starts from files on disk
  // and no open session.
  void SetUp() override {
    MbDone();
    Alloc::Reset(0);
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_CREATE, 0);
    ASSERT_NE(area, nullptr);
    for (uint32_t i = 1; i <= 6; ++i) {
      msgs_.push_back(
          jamtest::Sample("From" + std::to_string(i), "To" + std::to_string(i), 30 * i));
      ASSERT_EQ(jamtest::Write(area, msgs_.back()), i);
    }
    for (const uint32_t n : {1u, 3u, 6u}) ASSERT_EQ(MbJamDeleteMsg(area, n), 1);
    JamMsgHeader header;
    // Message n is kept at msgs_[n - 1], so message 4 is entry 3. The read also supplies the
    // header that the rewrite below takes.
    ASSERT_TRUE(jamtest::Read(area, 4, &msgs_[3], &header));
    msgs_[3].subfields[0].second = "A sender with a much longer name";
    std::vector<JamSubfield> fields;
    for (const auto& [id, value] : msgs_[3].subfields) {
      // The entries point into the strings of msgs_[3] without copying them, so those strings must
      // stay unchanged until the rewrite has returned.
      fields.push_back({id, 0, static_cast<uint32_t>(value.size()), value.data()});
    }
    ASSERT_EQ(MbJamRewriteHeader(area, 4, &header, fields.data(),
                                 static_cast<uint32_t>(fields.size()), nullptr),
              1);
    ASSERT_EQ(MbJamCloseArea(area), 1);
  }
  void TearDown() override {
    EXPECT_EQ(MbDone(), 1);
    // Counted after MbDone, so that blocks the library holds until its end are not taken for
    // leaks.
    EXPECT_EQ(Alloc::live, 0) << "blocks leaked";
    AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    MbInit(&defaults);
    MbDone();
  }
  std::string Base() const { return dir_.File("area"); }
  // The order is relied on throughout: 0 is .JHR, 1 is .JDT, 2 is .JDX and 3 is .JLR.
  std::vector<Bytes> Load() const {
    return {ReadBytes(Base() + ".JHR"), ReadBytes(Base() + ".JDT"), ReadBytes(Base() + ".JDX"),
            ReadBytes(Base() + ".JLR")};
  }
  // The live messages 2, 4, 5 read back as written.
  void ExpectLiveMessages() const {
    // Opened read-only, since the callers compare or load the files around this check.
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_READONLY);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(jamtest::Numbers(area), (std::vector<uint32_t>{2, 4, 5}));
    for (const uint32_t n : {2u, 4u, 5u}) {
      Msg m;
      ASSERT_TRUE(jamtest::Read(area, n, &m)) << n;
      EXPECT_EQ(m.subfields, msgs_[n - 1].subfields) << n;
      EXPECT_EQ(m.text, msgs_[n - 1].text) << n;
    }
    EXPECT_EQ(MbJamCloseArea(area), 1);
  }

  TempDir dir_;
  std::vector<Msg> msgs_;
};

TEST_F(JamPackTest, DropsWhatNoMessageNamesAndKeepsEveryNumber) {
  const std::vector<Bytes> before = Load();
  JamPackStats stats;
  ASSERT_EQ(MbJamPackArea(Base().c_str(), 0, &stats), 1) << MbGetError();
  EXPECT_EQ(jamtest::CheckJam(Base()), "");
  ExpectLiveMessages();
  const std::vector<Bytes> after = Load();
  // Record 0 is now message 2's; 3 and 6 stay empty records.
  EXPECT_EQ(Get32(after[0], JAH_BASE_MSG_NUM), 2u);
  EXPECT_EQ(Get32(after[0], JAH_ACTIVE_MSGS), 3u);
  EXPECT_EQ(Get32(after[0], JAH_MOD_COUNTER), Get32(before[0], JAH_MOD_COUNTER) + 1);
  EXPECT_EQ(Get32(after[0], JAH_DATE_CREATED), Get32(before[0], JAH_DATE_CREATED));
  // The new base is 2 and messages 2 to 6 keep a record each, so the index holds 5 * 8 = 40 bytes.
  // Message n sits in record n - 2: 3 is record 1 and 6 is record 4. The empty record at the end
  // has to stay, because the next number is the base plus the record count, 2 + 5 = 7.
  ASSERT_EQ(after[2].size(), 5u * JAM_INDEX_RECORD_SIZE);
  for (const uint32_t k : {1u, 4u}) {
    EXPECT_EQ(Get32(after[2], k * 8), JAM_EMPTY_WORD);
    EXPECT_EQ(Get32(after[2], k * 8 + 4), JAM_EMPTY_WORD);
  }
  EXPECT_EQ(after[1].size(), msgs_[1].text.size() + msgs_[3].text.size() + msgs_[4].text.size());
  EXPECT_LT(after[0].size(), before[0].size());
  EXPECT_EQ(after[3], before[3]) << "the lastread file is touched";
  EXPECT_EQ(stats.messages, 3u);
  EXPECT_EQ(stats.oldBaseMsgNum, 1u);
  EXPECT_EQ(stats.newBaseMsgNum, 2u);
  EXPECT_EQ(stats.oldTextSize, before[1].size());
  EXPECT_EQ(stats.newTextSize, after[1].size());
  EXPECT_EQ(stats.unchanged, 0);
  EXPECT_EQ(stats.finished, 0);
  EXPECT_FALSE(testutil::PathExists(Base() + ".JPK"));

  // A packed area is left alone; the next message takes number 7.
  ASSERT_EQ(MbJamPackArea(Base().c_str(), 0, &stats), 1);
  EXPECT_EQ(stats.unchanged, 1);
  // Equal bytes also mean that the modification counter did not move: a pack with nothing to drop
  // writes no new state.
  EXPECT_EQ(Load(), after);
  JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(jamtest::Write(area, jamtest::Sample("Late", "All")), 7u);
  EXPECT_EQ(MbJamCloseArea(area), 1);
  EXPECT_EQ(jamtest::CheckJam(Base()), "");
}

TEST_F(JamPackTest, AnAreaWithoutMessagesKeepsItsNextNumber) {
  JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area, nullptr);
  for (const uint32_t n : {2u, 4u, 5u}) ASSERT_EQ(MbJamDeleteMsg(area, n), 1);
  ASSERT_EQ(MbJamCloseArea(area), 1);
  ASSERT_EQ(MbJamPackArea(Base().c_str(), 0, nullptr), 1);
  const std::vector<Bytes> after = Load();
  EXPECT_EQ(after[0].size(), JAM_AREA_HEADER_SIZE);
  EXPECT_TRUE(after[1].empty());
  EXPECT_TRUE(after[2].empty());
  // With no records left, the base alone carries the numbering: 7 + 0 = 7, so the numbers 1 to 6
  // are not given out again.
  EXPECT_EQ(Get32(after[0], JAH_BASE_MSG_NUM), 7u);
  EXPECT_EQ(jamtest::CheckJam(Base()), "");
  area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(jamtest::Write(area, jamtest::Sample("Late", "All")), 7u);
  EXPECT_EQ(MbJamCloseArea(area), 1);
}

TEST_F(JamPackTest, DamageIsRefusedAndNothingIsPacked) {
  struct Case {
    const char* name;
    uint32_t at;  // in .JDX, or in .JHR at message 2's header plus
    bool index;
    uint32_t value;
  };
  const std::vector<Bytes> good = Load();
  // Message 2 is record 1, which starts at byte 8 of the index; its second word, at byte 12, is
  // the offset of its header in .JHR.
  const uint32_t second = Get32(good[2], 8 + 4);
  const std::vector<Case> cases = {
      {"a record naming a header beyond .JHR", 8 + 4, true, 0x7FFFFF00},
      {"a record naming the area header", 8 + 4, true, 16},
      {"a header without its signature", second, false, 0x11223344},
      {"a header with another record's number", second + JMH_MESSAGE_NUMBER, false, 5},
      {"a text beyond .JDT", second + JMH_TXT_LEN, false, 0x00FFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> f = good;
    Put32(&f[c.index ? 2 : 0], c.at, c.value);
    // Both files are written anew from the good copy in each round, so one case's damage or
    // mending does not reach the next.
    WriteBytes(Base() + ".JHR", f[0]);
    WriteBytes(Base() + ".JDX", f[2]);
    // The mending stays; beyond it, nothing is written.
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_HOLD_LOCK);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(MbJamCloseArea(area), 1);
    // Loaded after the open and close above, so the comparison below sees only what the pack
    // itself does.
    const std::vector<Bytes> mended = Load();
    EXPECT_EQ(MbJamPackArea(Base().c_str(), 0, nullptr), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
    EXPECT_EQ(Load(), mended);
    EXPECT_FALSE(testutil::PathExists(Base() + ".JPK"));
  }
}

TEST_F(JamPackTest, AStoppedPackIsFinishedByTheNextAndRefusesEverySessionMeanwhile) {
  // A journal of zeros: a pack stopped before its header was written.
  WriteBytes(Base() + ".JPK", Bytes(200, 0));
  // The 200 bytes are long enough for a 72-byte header, but the magic is 0, so the journal counts
  // as not committed. Finishing then only removes it: no messages are reported and the area stays
  // unpacked for the steps below.
  JamPackStats stats;
  ASSERT_EQ(MbJamPackArea(Base().c_str(), JAM_PACK_FINISH_ONLY, &stats), 1);
  EXPECT_FALSE(testutil::PathExists(Base() + ".JPK"));
  EXPECT_EQ(stats.finished, 0);
  EXPECT_EQ(stats.messages, 0u);

  const std::vector<Bytes> before = Load();
  ASSERT_EQ(MbJamPackArea(Base().c_str(), 0, nullptr), 1);
  const std::vector<Bytes> packed = Load();
  // The first failure that leaves a committed journal: the files fail to
  // be written from then on.
  bool pending = false;
  // Moves the point of failure one operation later each time, from area files put back to their
  // unpacked state, until a pack fails and leaves its journal. The file's presence ends the
  // search; the ERR_PACK_PENDING checks further down confirm that its header is whole.
  for (uint32_t at = 1; at < 400 && !pending; ++at) {
    for (size_t i = 0; i < 3; ++i) {
      WriteBytes(Base() + std::vector<std::string>{".JHR", ".JDT", ".JDX"}[i], before[i]);
    }
    faulttest::InstallPlan({faulttest::FaultMode::ERRNO_PERSISTENT, at, EIO});
    const int32_t ok = MbJamPackArea(Base().c_str(), 0, nullptr);
    faulttest::UninstallPlan();
    // A pack that succeeds without the fault firing has fewer operations than the plan's number,
    // so trying later points would be useless.
    ASSERT_FALSE(ok == 1 && !faulttest::CurrentLog().fired) << "no failure left a journal";
    pending = ok == 0 && testutil::PathExists(Base() + ".JPK");
    // A journal left here would make the next round finish an old pack instead of starting a new
    // one.
    if (!pending) std::remove((Base() + ".JPK").c_str());
  }
  ASSERT_TRUE(pending);
  // Opening without the lock still works while a pack is pending; what is refused is taking the
  // lock, and with it any write. The open with JAM_HOLD_LOCK below therefore fails at once, even
  // read-only.
  JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(MbJamLockArea(area), 0);
  EXPECT_EQ(MbGetError(), ERR_PACK_PENDING);
  EXPECT_EQ(jamtest::Write(area, jamtest::Sample("Late", "All")), 0u);
  EXPECT_EQ(MbGetError(), ERR_PACK_PENDING);
  EXPECT_EQ(MbJamCloseArea(area), 1);
  EXPECT_EQ(MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_HOLD_LOCK | JAM_READONLY), nullptr);
  EXPECT_EQ(MbGetError(), ERR_PACK_PENDING);

  // Another program's change to the area since: the pack is not finished.
  const std::vector<Bytes> stopped = Load();
  Bytes changed = stopped[2];
  // Overwrites the first word of record 0 and leaves the file's length as it was, so only a
  // comparison of contents can notice the change.
  Put32(&changed, 0, 0x01020304);
  WriteBytes(Base() + ".JDX", changed);
  EXPECT_EQ(MbJamPackArea(Base().c_str(), 0, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_PACK_CONFLICT);
  EXPECT_TRUE(testutil::PathExists(Base() + ".JPK"));
  // With the exact bytes back, the same journal can be finished: the conflict neither used it up
  // nor altered the area.
  WriteBytes(Base() + ".JDX", stopped[2]);

  ASSERT_EQ(MbJamPackArea(Base().c_str(), JAM_PACK_FINISH_ONLY, &stats), 1) << MbGetError();
  EXPECT_EQ(stats.finished, 1);
  EXPECT_EQ(stats.messages, 3u);
  EXPECT_EQ(stats.newBaseMsgNum, 2u);
  EXPECT_FALSE(testutil::PathExists(Base() + ".JPK"));
  // The finished pack must match the uninterrupted one byte for byte, whatever the failure had
  // left half written.
  EXPECT_EQ(Load(), packed);
  ExpectLiveMessages();
}

}  // namespace
