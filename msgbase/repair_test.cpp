#include "msgbase/repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/check_test_util.h"
#include "msgbase/frame_test_util.h"
#include "msgbase/msg_header.h"

namespace {

using namespace msgbase;
using frametest::RawArea;
using testutil::Get32;
using testutil::Put16;
using testutil::Put32;
using Bytes = std::vector<uint8_t>;

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MbDone();  // other suites leave the library started
    ASSERT_EQ(MbInit(nullptr), 1);
  }
  void TearDown() override { MbDone(); }

  // count messages, uids 1 ... count, each header carrying its uid as the
  // library writes them (ATTR_UID, msgUid), linked and counted.
  static RawArea Messages(uint32_t count) {
    RawArea raw;
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t at = raw.AddMessage(250);
      Put32(&raw.data, at + FRAME_HEADER_SIZE + MH_ATTR, ATTR_UID);
      Put32(&raw.data, at + FRAME_HEADER_SIZE + MH_MSG_UID, i + 1);
    }
    raw.Link();
    return raw;
  }
  static void SetCount(RawArea* raw, uint32_t count) {
    Put32(&raw->data, msgbase::BH_MSG_COUNT, count);
    Put32(&raw->data, msgbase::BH_HIGH_MSG, count);
  }

  std::string Base() const { return dir_.File("area"); }
  Bytes DataBytes() const { return testutil::ReadBytes(Base() + ".SQD"); }
  Bytes IndexBytes() const { return testutil::ReadBytes(Base() + ".SQI"); }

  testutil::TempDir dir_;
};

// Each writable cached open puts right the traces of interrupted writes
// that it finds, and only those; whatever it leaves, sound or damaged, the
// next such open must find nothing to put right: the files after the
// second open are the files after the first, byte for byte. The rows are
// traces of writes stopped (alone and two at once) and damaged areas that
// look like them; check says what the first open leaves ("" sound).
TEST_F(RepairTest, ASecondOpenChangesNothingThatTheFirstLeft) {
  struct Case {
    const char* name;
    std::function<RawArea()> make;
    bool sound;  // what the checker says of the area the first open leaves
    std::function<void(const RawArea&, const Bytes& data, const Bytes& index)> expect;
  };
  const auto entry = [](const Bytes& index, uint32_t n, uint32_t field) {
    return Get32(index, (n - 1) * 12 + field);
  };
  const Case cases[] = {
      {"a trim from the front stopped after its base header, the new first message under "
       "replacement",
       [] {
         // Messages 1 and 2 trimmed off: the count and the chain's start
         // lowered, nothing else written; message 3 was being replaced (its
         // old frame in use, its entry naming none) before the trim.
         RawArea raw = Messages(5);
         SetCount(&raw, 3);
         Put32(&raw.data, msgbase::BH_FIRST_FRAME, static_cast<uint32_t>(raw.msgChain[2]));
         Put16(&raw.data, raw.msgChain[2] + FH_FRAME_TYPE, FT_IN_USE);
         raw.index[2] = {0, 3, TO_HASH_BEING_WRITTEN};
         return raw;
       },
       true,
       [entry](const RawArea& raw, const Bytes& d, const Bytes& index) {
         EXPECT_EQ(entry(index, 1, 0), static_cast<uint32_t>(raw.msgChain[2]));
         EXPECT_EQ(entry(index, 1, 4), 3u);
         EXPECT_EQ(entry(index, 3, 4), 5u);
         EXPECT_EQ(entry(index, 4, 4), 0xFFFFFFFFu) << "a spare slot";
         EXPECT_EQ(Get32(d, raw.msgChain[2] + FH_PREV_FRAME), 0u);
       }},
      {"a trim from the front stopped with its index written back part-way",
       [] {
         // Messages 1 and 2 of 6 trimmed off, their frames freed, the index
         // shifted down as far as entry 2.
         RawArea raw = Messages(6);
         SetCount(&raw, 4);
         const std::vector<int32_t>& f = raw.msgChain;
         Put32(&raw.data, msgbase::BH_FIRST_FRAME, static_cast<uint32_t>(f[2]));
         Put32(&raw.data, f[2] + FH_PREV_FRAME, 0);
         for (int i : {0, 1}) Put16(&raw.data, f[i] + FH_FRAME_TYPE, FT_FREE);
         Put32(&raw.data, f[0] + FH_PREV_FRAME, 0);
         Put32(&raw.data, f[1] + FH_NEXT_FRAME, 0);
         raw.index[0] = raw.index[2];
         raw.index[1] = raw.index[3];
         return raw;
       },
       // (The frames freed never reached the free chain's ends: their
       // space is lost.)
       true,
       [entry](const RawArea& raw, const Bytes&, const Bytes& index) {
         for (uint32_t n = 1; n <= 4; ++n) {
           EXPECT_EQ(entry(index, n, 0), static_cast<uint32_t>(raw.msgChain[n + 1])) << n;
         }
         EXPECT_EQ(entry(index, 5, 4), 0xFFFFFFFFu);
       }},
      {"an index with a message under replacement, a repeated entry and a stale one beyond the "
       "count",
       [] {
         // Not a trim's trace: taking it for one would pull the stale entry
         // (uid 7, naming message 3's frame, whose header says 3) into the
         // count once message 1 has its frame back. The chain is sound, so
         // the index is made again from it, and the stale entry beyond the
         // count becomes a spare slot.
         RawArea raw = Messages(3);
         Put32(&raw.data, msgbase::BH_NEXT_UID, 8);
         const uint32_t third = raw.index[2].frameOffset;
         raw.index[0].frameOffset = 0;
         raw.index[2] = raw.index[1];
         raw.index.push_back({third, 7, 0});
         return raw;
       },
       true,
       [entry](const RawArea& raw, const Bytes&, const Bytes& index) {
         EXPECT_EQ(entry(index, 1, 0), static_cast<uint32_t>(raw.msgChain[0]))
             << "the stopped replacement's entry names its frame";
         EXPECT_EQ(entry(index, 3, 0), static_cast<uint32_t>(raw.msgChain[2]));
         EXPECT_EQ(entry(index, 3, 4), 3u) << "the repeated entry is made from the chain";
         EXPECT_EQ(entry(index, 4, 4), 0xFFFFFFFFu) << "a spare slot";
       }},
      {"entries of no frame beyond the count",
       [] {
         // Their uids grow, but no frame holds their messages: message 1's
         // entry must not be replaced by one of them.
         RawArea raw = Messages(1);
         Put32(&raw.data, msgbase::BH_NEXT_UID, 100);
         raw.index.push_back({0, 5, 0});
         raw.index.push_back({0, 6, 0});
         return raw;
       },
       true,
       [entry](const RawArea& raw, const Bytes&, const Bytes& index) {
         EXPECT_EQ(entry(index, 1, 0), static_cast<uint32_t>(raw.msgChain[0]));
         EXPECT_EQ(entry(index, 1, 4), 1u);
         // What an append that a power loss stopped can leave there: spare.
         EXPECT_EQ(entry(index, 2, 4), 0xFFFFFFFFu);
         EXPECT_EQ(entry(index, 3, 4), 0xFFFFFFFFu);
       }},
      {"two free frames linking to each other both ways",
       [] {
         RawArea raw = Messages(1);
         const int32_t a = raw.AddFree(40);
         const int32_t b = raw.AddFree(40);
         raw.Link();
         for (uint32_t field : {FH_NEXT_FRAME, FH_PREV_FRAME}) {
           Put32(&raw.data, a + field, static_cast<uint32_t>(b));
           Put32(&raw.data, b + field, static_cast<uint32_t>(a));
         }
         Put32(&raw.data, msgbase::BH_LAST_FREE_FRAME, static_cast<uint32_t>(a));
         return raw;
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawArea raw = c.make();
    raw.Save(Base() + ".SQD", Base() + ".SQI");
    AreaHandle* area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
    ASSERT_NE(area, nullptr) << MbGetError();
    EXPECT_EQ(checktest::CheckArea(area).empty(), c.sound) << checktest::CheckArea(area);
    ASSERT_EQ(MbCloseArea(area), 1);
    const Bytes data = DataBytes();
    const Bytes index = IndexBytes();
    if (c.expect) c.expect(raw, data, index);
    area = MbOpenArea(Base().c_str(), AREA_OPEN, AF_CACHE, nullptr);
    ASSERT_NE(area, nullptr) << MbGetError();
    ASSERT_EQ(MbCloseArea(area), 1);
    EXPECT_EQ(DataBytes(), data);
    EXPECT_EQ(IndexBytes(), index);
  }
}

}  // namespace
