/*
 * Builds a small area through the library's own calls, keeps the bytes of its header and index
 * files, and then has each test write altered copies back to disk and run MbJamReindexArea over
 * them. The results are judged by the returned stats, the raw bytes and the messages read back.
 * The tests address the files directly: index record k starts at k * 8, with the CRC first and the
 * header's offset 4 bytes in, and message n has record n - 1.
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

using namespace msgbase;
using jamtest::Msg;
using testutil::Get32;
using testutil::Put32;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using Alloc = testutil::CountingAllocator;
using Bytes = std::vector<uint8_t>;

// Six messages, 1, 3 and 6 deleted, 4's header grown (its old copy marked
// deleted behind it).
class JamReindexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MbDone();
    Alloc::Reset(0);
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_CREATE, 0);
    ASSERT_NE(area, nullptr);
    for (uint32_t i = 1; i <= 6; ++i) {
      msgs_.push_back(
          jamtest::Sample("From" + std::to_string(i), "To" + std::to_string(i), 20 * i));
      ASSERT_EQ(jamtest::Write(area, msgs_.back()), i);
    }
    for (const uint32_t n : {1u, 3u, 6u}) ASSERT_EQ(MbJamDeleteMsg(area, n), 1);
    JamMsgHeader header;
    ASSERT_TRUE(jamtest::Read(area, 4, &msgs_[3], &header));
    msgs_[3].subfields[0].second = "A sender with a much longer name";
    std::vector<JamSubfield> fields;
    // Bound by reference because fields keeps value.data(): a copy made for each turn would be
    // gone before MbJamRewriteHeader reads it.
    for (const auto& [id, value] : msgs_[3].subfields) {
      fields.push_back({id, 0, static_cast<uint32_t>(value.size()), value.data()});
    }
    ASSERT_EQ(MbJamRewriteHeader(area, 4, &header, fields.data(),
                                 static_cast<uint32_t>(fields.size()), nullptr),
              1);
    ASSERT_EQ(MbJamCloseArea(area), 1);
    jhr_ = ReadBytes(Base() + ".JHR");
    jdx_ = ReadBytes(Base() + ".JDX");
  }
  void TearDown() override {
    EXPECT_EQ(MbDone(), 1);
    EXPECT_EQ(Alloc::live, 0) << "blocks leaked";
    AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    MbInit(&defaults);
    MbDone();
  }
  std::string Base() const { return dir_.File("area"); }
  // The numbers of the messages, each checked against what was written.
  std::vector<uint32_t> Messages(const std::vector<Msg>& expected) const {
    // Read-only, as the first session of a writable handle mends the area and could change what
    // the rebuild left.
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_READONLY);
    EXPECT_NE(area, nullptr);
    if (area == nullptr) return {};
    std::vector<uint32_t> numbers = jamtest::Numbers(area);
    for (const uint32_t n : numbers) {
      Msg m;
      EXPECT_TRUE(jamtest::Read(area, n, &m)) << n;
      // expected is indexed by number - 1; a higher number is still read and returned, but its
      // content is not compared.
      if (n <= expected.size()) {
        EXPECT_EQ(m.subfields, expected[n - 1].subfields) << n;
        EXPECT_EQ(m.text, expected[n - 1].text) << n;
      }
    }
    EXPECT_EQ(MbJamCloseArea(area), 1);
    return numbers;
  }

  TempDir dir_;
  std::vector<Msg> msgs_;
  Bytes jhr_, jdx_;
};

TEST_F(JamReindexTest, AnIndexLostOrDamagedIsRebuiltWithEveryNumber) {
  struct Case {
    const char* name;
    Bytes index;
  };
  Bytes swapped = jdx_;
  // Two records now name 5's header and none names 2's. Mending would take 2's header for an
  // unnamed one and mark it deleted, so this case also shows that the rebuild goes by the headers
  // alone.
  Put32(&swapped, 1 * 8 + 4, Get32(jdx_, 4 * 8 + 4));  // 2 names 5's header
  Put32(&swapped, 4 * 8, 0x12345678);                  // 5's stale CRC
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short, with a partial record", Bytes(jdx_.begin(), jdx_.begin() + 13)},
      {"records that name the wrong headers", swapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Base() + ".JDX", c.index);
    // Read anew for each case, since the rebuild of the case before raised modCounter in the area
    // header.
    const Bytes jhr = ReadBytes(Base() + ".JHR");
    // A dry run tells and writes nothing.
    JamReindexStats stats;
    ASSERT_EQ(MbJamReindexArea(Base().c_str(), JAM_REINDEX_DRY_RUN, &stats), 1) << MbGetError();
    EXPECT_EQ(ReadBytes(Base() + ".JDX"), c.index);
    EXPECT_EQ(ReadBytes(Base() + ".JHR"), jhr);
    EXPECT_EQ(stats.unchanged, 0);
    EXPECT_GT(stats.changedRecords, 0u);
    ASSERT_EQ(MbJamReindexArea(Base().c_str(), 0, &stats), 1) << MbGetError();
    EXPECT_EQ(stats.messages, 3u);
    // With the index empty, the count starts at base 1, the live header of 5 raises it to 6, and
    // the deleted header of 6 lies within reach and raises it to 7: 7 - 1 = 6 records.
    EXPECT_EQ(stats.newRecords, 6u);
    EXPECT_EQ(stats.deletedHeaders, 4u);  // 1, 3, 6 and the old copy of 4
    // Equal to the byte, deleted messages included: the rebuild leaves 0xFF in each record that no
    // message fills.
    EXPECT_EQ(ReadBytes(Base() + ".JDX"), jdx_);
    EXPECT_EQ(jamtest::CheckJam(Base()), "");
    EXPECT_EQ(Messages(msgs_), (std::vector<uint32_t>{2, 4, 5}));
    ASSERT_EQ(MbJamReindexArea(Base().c_str(), 0, &stats), 1);
    EXPECT_EQ(stats.unchanged, 1);
  }
  // A deleted last message's number is not given again.
  WriteBytes(Base() + ".JDX", {});
  // Also covers a null stats, for which the call uses a struct of its own.
  ASSERT_EQ(MbJamReindexArea(Base().c_str(), 0, nullptr), 1);
  JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(jamtest::Write(area, jamtest::Sample("Late", "All")), 7u);
  EXPECT_EQ(MbJamCloseArea(area), 1);
}

TEST_F(JamReindexTest, HeadersClaimingOneNumberLoseNoMessage) {
  // The old copy of 4's header not yet marked deleted, as a grow stopped
  // before that step leaves it; and a distinct message appended with 2's
  // number.
  Bytes jhr = jhr_;
  uint32_t at = 1024;
  uint32_t stale = 0;
  while (at + 76 <= jhr.size()) {
    // The marked copy of 4 has txtLen 0, which tells it from the grown header of the same number.
    if (Get32(jhr, at + JMH_MESSAGE_NUMBER) == 4 && Get32(jhr, at + JMH_TXT_LEN) == 0) stale = at;
    at += 76 + Get32(jhr, at + JMH_SUBFIELD_LEN);
  }
  ASSERT_NE(stale, 0u);
  const uint32_t fresh = Get32(jdx_, 3 * 8 + 4);
  // With attribute and txtLen taken from the grown header, both live headers of 4 name the same
  // text, which is what makes one a stale copy rather than a second message.
  Put32(&jhr, stale + JMH_ATTRIBUTE, Get32(jhr, fresh + JMH_ATTRIBUTE));
  Put32(&jhr, stale + JMH_TXT_LEN, Get32(jhr, fresh + JMH_TXT_LEN));
  const uint32_t second = Get32(jdx_, 1 * 8 + 4);
  Bytes other(jhr.begin() + second,
              jhr.begin() + second + 76 + Get32(jhr, second + JMH_SUBFIELD_LEN));
  // A text of its own.
  Bytes jdt = ReadBytes(Base() + ".JDT");
  // A txtOffset and txtLen unlike those of 2 make this header a distinct message, to be renumbered
  // and not marked deleted.
  Put32(&other, JMH_TXT_OFFSET, static_cast<uint32_t>(jdt.size()));
  Put32(&other, JMH_TXT_LEN, 5);
  jdt.insert(jdt.end(), {'o', 't', 'h', 'e', 'r'});
  WriteBytes(Base() + ".JDT", jdt);
  jhr.insert(jhr.end(), other.begin(), other.end());
  for (const bool indexKept : {true, false}) {
    SCOPED_TRACE(indexKept ? "the old index kept" : "the index lost");
    WriteBytes(Base() + ".JHR", jhr);
    WriteBytes(Base() + ".JDX", indexKept ? jdx_ : Bytes{});
    JamReindexStats stats;
    ASSERT_EQ(MbJamReindexArea(Base().c_str(), 0, &stats), 1) << MbGetError();
    EXPECT_EQ(stats.staleCopies, 1u);
    EXPECT_EQ(stats.renumbered, 1u);
    // Both passes reach 7: the kept index gives 1 + 6 records, the lost one gets there by the
    // deleted header of 6.
    EXPECT_EQ(stats.firstNewNumber, 7u);
    EXPECT_EQ(stats.messages, 4u);
    EXPECT_EQ(jamtest::CheckJam(Base()), "");
    // 2 keeps the header the old index named, or the last one appended.
    std::vector<Msg> expected = msgs_;
    Msg renumbered = msgs_[1];
    renumbered.text = "other";
    if (!indexKept) std::swap(expected[1], renumbered);
    // Lands at index 6, where Messages looks for number 7.
    expected.push_back(renumbered);
    EXPECT_EQ(Messages(expected), (std::vector<uint32_t>{2, 4, 5, 7}));
  }
}

TEST_F(JamReindexTest, AMessageTheRebuildWouldDropIsRefused) {
  struct Case {
    const char* name;
    Bytes jhr;
    uint32_t JamReindexStats::*counted;
  };
  Bytes belowBase = jhr_;
  // The index written with this case names an offset past the end of its .JHR, where no header can
  // be read, so offWalk stays 0 and badNumbers alone causes the refusal.
  Put32(&belowBase, JAH_BASE_MSG_NUM, 3);  // 2 lies below it
  Bytes behindGarbage = jhr_;
  // Message 5's header moved behind bytes that are no header.
  const uint32_t fifth = Get32(jdx_, 4 * 8 + 4);
  const Bytes header(jhr_.begin() + fifth,
                     jhr_.begin() + fifth + 76 + Get32(jhr_, fifth + JMH_SUBFIELD_LEN));
  behindGarbage.insert(behindGarbage.end(), 10, 'x');
  const auto moved = static_cast<uint32_t>(behindGarbage.size());
  behindGarbage.insert(behindGarbage.end(), header.begin(), header.end());
  // Leaves the moved header as the only live one of 5. The walk stops at the ten bytes before it,
  // so a rebuild that went on would lose the message.
  Put32(&behindGarbage, fifth + JMH_ATTRIBUTE,
        Get32(jhr_, fifth + JMH_ATTRIBUTE) | JAM_ATTR_DELETED);
  Bytes index = jdx_;
  Put32(&index, 4 * 8 + 4, moved);
  const std::vector<Case> cases = {
      {"a number below baseMsgNum", belowBase, &JamReindexStats::badNumbers},
      {"a header behind bytes that are no header", behindGarbage, &JamReindexStats::offWalk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Base() + ".JHR", c.jhr);
    WriteBytes(Base() + ".JDX", index);
    JamReindexStats stats;
    EXPECT_EQ(MbJamReindexArea(Base().c_str(), 0, &stats), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
    // The counts are filled in although the call fails, and they tell the caller which rule
    // refused it.
    EXPECT_GT(stats.*c.counted, 0u);
    EXPECT_EQ(ReadBytes(Base() + ".JHR"), c.jhr);
    EXPECT_EQ(ReadBytes(Base() + ".JDX"), index);
    index = jdx_;
    Put32(&index, 4 * 8 + 4, moved);
  }
}

}  // namespace
