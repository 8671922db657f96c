#include "msgbase/trim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "msgbase/base/file.h"
#include "msgbase/base_header.h"
#include "msgbase/check_test_util.h"
#include "msgbase/cursor.h"
#include "msgbase/frame_test_util.h"

namespace {

using namespace msgbase;
using frametest::RawArea;
using frametest::TestArea;
using testutil::Get32;
using testutil::Put32;

class TrimTest : public ::testing::Test {
 protected:
  // Every test starts from the default hooks: one of them installs hooks
  // that always fail.
  void SetUp() override {
    MbDone();  // the suites of msgtest::AreaFixture leave the library started
    const AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    ASSERT_EQ(MbInit(&defaults), 1);
  }
  void TearDown() override { MbDone(); }

  // count messages (uids 1 ... count), and free frames of the given sizes.
  static RawArea Area(uint32_t count, uint32_t skipMsgs, uint32_t maxMsgs,
                      std::vector<uint32_t> freeSizes = {}) {
    RawArea raw;
    for (uint32_t i = 0; i < count; ++i) {
      raw.AddMessage(250);
      for (size_t f = 0; f < freeSizes.size() && i == 0; ++f) raw.AddFree(freeSizes[f]);
    }
    raw.Link();
    Put32(&raw.data, msgbase::BH_SKIP_MSGS, skipMsgs);
    Put32(&raw.data, msgbase::BH_MAX_MSGS, maxMsgs);
    return raw;
  }

  // Message handles in the area's open list; msgNo is all that trimming reads.
  struct OpenMsgs {
    std::vector<std::unique_ptr<MsgHandle>> handles;
    MsgHandle* Add(AreaHandle* area, uint32_t msgNo) {
      handles.push_back(std::make_unique<MsgHandle>());
      MsgHandle* msg = handles.back().get();
      std::memset(msg, 0, sizeof *msg);
      msg->magic = MSG_HANDLE_MAGIC;
      msg->area = area;
      msg->msgNo = msgNo;
      msg->link.next = area->openMsgs;
      if (area->openMsgs != nullptr) area->openMsgs->prev = &msg->link;
      area->openMsgs = &msg->link;
      return msg;
    }
  };

  static std::vector<uint32_t> Uids(std::initializer_list<uint32_t> list) { return list; }
  static std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t u = first; u <= last; ++u) v.push_back(u);
    return v;
  }
  static std::vector<uint32_t> Join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

// Checks the cursor against the chain: before the first message it names
// firstFrame as next; otherwise it holds message cursorMsgNo's frame (as
// the index names it) and that frame's links on disk.
::testing::AssertionResult CursorAgrees(const TestArea& t) {
  const AreaHandle* a = t.area;
  if (a->cursor.msgNo == 0) {
    if (a->cursor.frame == 0 && a->cursor.prev == 0 && a->cursor.next == a->header.firstFrame) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "reset cursor does not name firstFrame";
  }
  const std::vector<uint8_t> idx = t.IndexBytes();
  const std::vector<uint8_t> d = t.DataBytes();
  const int32_t frame = static_cast<int32_t>(Get32(idx, (a->cursor.msgNo - 1) * 12));
  if (a->cursor.frame != frame ||
      a->cursor.prev != static_cast<int32_t>(Get32(d, frame + FH_PREV_FRAME)) ||
      a->cursor.next != static_cast<int32_t>(Get32(d, frame + FH_NEXT_FRAME))) {
    return ::testing::AssertionFailure()
           << "cursor on message " << a->cursor.msgNo << " disagrees with frame " << frame;
  }
  return ::testing::AssertionSuccess();
}

// maxMsgs 10, skipMsgs 2, 12 messages, room for one more: messages 3, 4 and
// 5 go, message 2's frame is linked to the frame that was message 6, and an
// open handle of old message 8 becomes 5.
TEST_F(TrimTest, RemovesTheRunBehindSkipMsgsAndJoinsTheChain) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "index cached" : "index in the file");
    RawArea raw = Area(12, 2, 10, {64});
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    AreaHandle* area = t.area;
    const std::vector<int32_t>& f = raw.msgChain;
    const int32_t oldFree = raw.freeChain[0];
    if (cached) {
      ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
    }
    OpenMsgs open;
    MsgHandle* m1 = open.Add(area, 1);
    MsgHandle* m2 = open.Add(area, 2);
    MsgHandle* m8 = open.Add(area, 8);
    MsgHandle* m12 = open.Add(area, 12);

    MbSetError(ERR_NONE);
    ASSERT_EQ(TrimArea(area, TRIM_FOR_NEW), 1);
    EXPECT_EQ(MbGetError(), ERR_NONE);
    if (cached) {
      ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
    }

    EXPECT_EQ(area->header.msgCount, 9u);
    EXPECT_EQ(area->header.highMsg, 9u);
    std::vector<uint32_t> uids;
    EXPECT_EQ(checktest::CheckArea(t.area, &uids), "");
    EXPECT_EQ(uids, Join(Uids({1, 2}), Range(6, 12)));
    const std::vector<uint8_t> d = t.DataBytes();
    EXPECT_EQ(Get32(d, f[1] + FH_NEXT_FRAME), static_cast<uint32_t>(f[5]));
    EXPECT_EQ(Get32(d, f[5] + FH_PREV_FRAME), static_cast<uint32_t>(f[1]));
    // The freed frames join the free chain behind what was there, in order.
    EXPECT_EQ(area->header.firstFreeFrame, oldFree);
    EXPECT_EQ(Get32(d, oldFree + FH_NEXT_FRAME), static_cast<uint32_t>(f[2]));
    EXPECT_EQ(Get32(d, f[2] + FH_NEXT_FRAME), static_cast<uint32_t>(f[3]));
    EXPECT_EQ(area->header.lastFreeFrame, f[4]);
    EXPECT_EQ(m1->msgNo, 1u);
    EXPECT_EQ(m2->msgNo, 2u);
    EXPECT_EQ(m8->msgNo, 5u);
    EXPECT_EQ(m12->msgNo, 9u);
    area->openMsgs = nullptr;
  }
}

TEST_F(TrimTest, RemovesFromTheFrontUpToTheLimitAndNeverIntoSkipMsgs) {
  struct Case {
    const char* name;
    uint32_t count, skipMsgs, maxMsgs;
    int32_t forNew;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {"skip 0 keeps the newest", 5, 0, 3, 0, Range(3, 5)},
      {"skip 0 leaves room for one more", 5, 0, 3, 1, Range(4, 5)},
      {"one message over", 5, 0, 5, 1, Range(2, 5)},
      {"skip 2", 12, 2, 10, 1, Join(Uids({1, 2}), Range(6, 12))},
      {"the last message goes", 4, 3, 3, 1, Range(1, 3)},
      {"maxMsgs below skipMsgs", 6, 3, 2, 0, Range(1, 3)},
      {"maxMsgs equal to skipMsgs", 6, 2, 2, 1, Range(1, 2)},
      {"skip 0, limit 0: all go", 3, 0, 1, 1, {}},
      {"single message goes", 1, 0, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawArea raw = Area(c.count, c.skipMsgs, c.maxMsgs);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    ASSERT_EQ(TrimArea(t.area, c.forNew), 1);
    std::vector<uint32_t> uids;
    EXPECT_EQ(checktest::CheckArea(t.area, &uids), "");
    EXPECT_EQ(uids, c.kept);
    EXPECT_EQ(t.area->header.msgCount, c.kept.size());
    const uint32_t s = c.skipMsgs;
    if (c.kept.size() == s && s > 0) {
      // Message s is the last frame now, with no next link.
      EXPECT_EQ(t.area->header.lastFrame, raw.msgChain[s - 1]);
      EXPECT_EQ(Get32(t.DataBytes(), raw.msgChain[s - 1] + FH_NEXT_FRAME), 0u);
    }
    if (c.kept.empty()) {
      EXPECT_EQ(t.area->header.firstFrame, 0);
      EXPECT_EQ(t.area->header.lastFrame, 0);
    }
    EXPECT_EQ(t.area->header.firstFreeFrame, c.count == c.kept.size() ? 0 : raw.msgChain[s]);
  }
}

TEST_F(TrimTest, AnAreaWithinItsLimitIsLeftAlone) {
  struct Case {
    const char* name;
    uint32_t count, skipMsgs, maxMsgs;
    int32_t forNew;
  };
  const Case cases[] = {
      {"no limit", 5, 0, 0, 1},
      {"empty area", 0, 0, 1, 1},
      {"all within skipMsgs", 3, 3, 1, 1},
      {"at the limit", 5, 0, 5, 0},
      {"below the limit", 4, 0, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawArea raw = Area(c.count, c.skipMsgs, c.maxMsgs);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    const BaseHeader image = t.area->header;
    ASSERT_EQ(TrimArea(t.area, c.forNew), 1);
    EXPECT_EQ(std::memcmp(&t.area->header, &image, sizeof image), 0);
    EXPECT_EQ(t.DataBytes(), raw.data);
  }
}

TEST_F(TrimTest, StopsAtAnOpenMessage) {
  // The first message to remove is open: nothing changes.
  {
    RawArea raw = Area(5, 1, 3);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    OpenMsgs open;
    MsgHandle* m2 = open.Add(t.area, 2);
    const BaseHeader image = t.area->header;
    const std::vector<uint8_t> index = t.IndexBytes();
    EXPECT_EQ(TrimArea(t.area, TRIM_TO_LIMIT), 0);
    EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
    EXPECT_EQ(std::memcmp(&t.area->header, &image, sizeof image), 0);
    EXPECT_EQ(t.DataBytes(), raw.data);
    EXPECT_EQ(t.IndexBytes(), index);
    EXPECT_EQ(m2->msgNo, 2u);
    t.area->openMsgs = nullptr;
  }
  // Old message 3 is the third to remove: 1 and 2 go, the chain is joined
  // in front of it and its handle moves down to number 1.
  {
    RawArea raw = Area(6, 0, 2);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    OpenMsgs open;
    MsgHandle* m3 = open.Add(t.area, 3);
    EXPECT_EQ(TrimArea(t.area, TRIM_TO_LIMIT), 0);
    EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
    std::vector<uint32_t> uids;
    EXPECT_EQ(checktest::CheckArea(t.area, &uids), "");
    EXPECT_EQ(uids, Range(3, 6));
    EXPECT_EQ(m3->msgNo, 1u);
    EXPECT_EQ(t.area->header.firstFrame, raw.msgChain[2]);
    t.area->openMsgs = nullptr;
  }
}

TEST_F(TrimTest, HighWaterDropsByTheRemovedCountButNotBelowSkipMsgs) {
  struct Case {
    uint32_t count, skipMsgs, maxMsgs;  // removes count - maxMsgs + 1 (forNew)
    uint32_t before, after;
  };
  const Case cases[] = {
      {12, 2, 10, 1, 1}, {12, 2, 10, 4, 2}, {12, 2, 10, 9, 6}, {12, 2, 10, 2, 2},
      {12, 2, 10, 5, 2}, {12, 2, 10, 6, 3}, {3, 0, 2, 1, 0},   {3, 0, 2, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "s " << c.skipMsgs << " highWater " << c.before);
    RawArea raw = Area(c.count, c.skipMsgs, c.maxMsgs);
    Put32(&raw.data, msgbase::BH_HIGH_WATER, c.before);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    ASSERT_EQ(TrimArea(t.area, TRIM_FOR_NEW), 1);
    EXPECT_EQ(t.area->header.highWater, c.after);
  }
}

// skipMsgs 2, 8 messages, maxMsgs 5: old messages 3, 4 and 5 go (r = 3).
TEST_F(TrimTest, CursorFollowsItsMessageOrMovesToTheOneBeforeTheRun) {
  struct Case {
    uint32_t skipMsgs, maxMsgs;
    uint32_t before;  // cursor's message before the trim
    uint32_t after;   // and after it
    size_t frame;     // position in the old chain of the cursor's frame after, if any
  };
  const Case cases[] = {
      {2, 5, 0, 0, 0}, {2, 5, 1, 1, 0}, {2, 5, 2, 2, 1}, {2, 5, 3, 2, 1},
      {2, 5, 5, 2, 1}, {2, 5, 6, 3, 5}, {2, 5, 7, 4, 6}, {2, 5, 8, 5, 7},
      {0, 5, 0, 0, 0}, {0, 5, 2, 0, 0}, {0, 5, 4, 1, 3}, {0, 5, 5, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "s " << c.skipMsgs << " cursor " << c.before);
    RawArea raw = Area(8, c.skipMsgs, c.maxMsgs);
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    AreaHandle* area = t.area;
    const std::vector<int32_t>& f = raw.msgChain;
    if (c.before > 0) {
      const size_t i = c.before - 1;
      area->cursor.msgNo = c.before;
      area->cursor.frame = f[i];
      area->cursor.prev = i == 0 ? 0 : f[i - 1];
      area->cursor.next = i + 1 == f.size() ? 0 : f[i + 1];
    }
    ASSERT_EQ(TrimArea(area, TRIM_TO_LIMIT), 1);
    ASSERT_EQ(checktest::CheckArea(t.area), "");
    EXPECT_EQ(area->cursor.msgNo, c.after);
    EXPECT_TRUE(CursorAgrees(t));
    if (c.after > 0) {
      EXPECT_EQ(area->cursor.frame, f[c.frame]);
    }
  }
}

// From a reset cursor, message 1 is found at the new firstFrame without
// an index read.
TEST_F(TrimTest, ResetCursorFindsTheNewFirstMessage) {
  RawArea raw = Area(4, 0, 2);
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  ASSERT_EQ(TrimArea(t.area, TRIM_TO_LIMIT), 1);
  FileClose(&t.area->indexFile);
  int32_t offset = 0;
  ASSERT_EQ(MsgFrameOffset(t.area, &offset, 1), 1);
  EXPECT_EQ(offset, raw.msgChain[2]);
  EXPECT_EQ(offset, t.area->header.firstFrame);
}

// The index entry of the second message to remove names a frame of the free
// chain (a damaged area): the round stops before touching it, so that frame
// is not put on the free chain a second time, and the first removal is
// joined as usual.
TEST_F(TrimTest, AFrameThatIsNotAMessageStopsTheTrim) {
  RawArea raw = Area(5, 0, 2, {100});
  const int32_t freeFrame = raw.freeChain[0];
  raw.index[1].frameOffset = static_cast<uint32_t>(freeFrame);
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  AreaHandle* area = t.area;
  EXPECT_EQ(TrimArea(area, TRIM_FOR_NEW), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
  EXPECT_EQ(area->header.msgCount, 4u);
  EXPECT_EQ(area->header.firstFrame, raw.msgChain[1]);
  const std::vector<uint8_t> d = t.DataBytes();
  EXPECT_EQ(Get32(d, raw.msgChain[1] + FH_PREV_FRAME), 0u);
  EXPECT_EQ(area->header.firstFreeFrame, freeFrame);
  EXPECT_EQ(Get32(d, freeFrame + FH_NEXT_FRAME), static_cast<uint32_t>(raw.msgChain[0]));
  EXPECT_EQ(area->header.lastFreeFrame, raw.msgChain[0]);
  EXPECT_EQ(Get32(d, raw.msgChain[0] + FH_NEXT_FRAME), 0u);
}

// A damaged chain behind skipMsgs that runs in a circle through message
// skip's frame B, with index entries that follow it round (B, A, B, A):
// every frame passed links back to the one before it, but the walk comes
// round to B, which is kept. No run is cut out, and nothing is written:
// else B would be freed with the run while message skip still names it.
TEST_F(TrimTest, AChainThatComesRoundToTheFrameBeforeTheRunIsLeftAlone) {
  RawArea raw = Area(4, 1, 1);
  const int32_t b = raw.msgChain[0];
  const int32_t a = raw.msgChain[1];
  Put32(&raw.data, b + FH_PREV_FRAME, static_cast<uint32_t>(a));
  Put32(&raw.data, a + FH_NEXT_FRAME, static_cast<uint32_t>(b));
  raw.index[2] = raw.index[0];
  raw.index[3] = raw.index[1];
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  EXPECT_EQ(TrimArea(t.area, TRIM_FOR_NEW), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
  EXPECT_EQ(t.area->header.msgCount, 4u);
  EXPECT_EQ(t.DataBytes(), raw.data);
}

// The index entry cannot be removed (the index file is read-only here)
// after the trim committed in its base header: the trim fails, and the
// files hold what a crash at that point leaves, which the next cached
// writable open puts right: the message is trimmed, the index shifted.
TEST_F(TrimTest, AFailedIndexRemovalLeavesWhatTheNextOpenPutsRight) {
  for (bool withFree : {false, true}) {
    SCOPED_TRACE(withFree ? "free chain not empty" : "free chain empty");
    RawArea raw = withFree ? Area(3, 1, 3, {100}) : Area(3, 1, 3);
    std::string base;
    {
      TestArea t(raw, 0, true);
      ASSERT_TRUE(t.opened);
      EXPECT_EQ(TrimArea(t.area, TRIM_FOR_NEW), 0);
      EXPECT_NE(MbGetError(), ERR_NONE);
      EXPECT_EQ(t.area->header.msgCount, 2u);
      base = t.DataPath().substr(0, t.DataPath().size() - 4);
      AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN, AF_CACHE, nullptr);
      ASSERT_NE(area, nullptr) << MbGetError();
      EXPECT_EQ(MbCountMsgs(area), 2u);
      const std::vector<int32_t>& f = raw.msgChain;
      IndexEntry first{}, second{}, third{};
      ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 1, &first), 1);
      ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 2, &second), 1);
      ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 3, &third), 1);
      EXPECT_EQ(std::vector<uint32_t>({first.uid, second.uid}), Uids({1, 3}));
      EXPECT_EQ(second.frameOffset, static_cast<uint32_t>(f[2]));
      EXPECT_EQ(third.frameOffset, 0u) << "a spare slot";
      ASSERT_EQ(MbCloseArea(area), 1);
      const std::vector<uint8_t> d = t.DataBytes();
      EXPECT_EQ(Get32(d, f[0] + FH_NEXT_FRAME), static_cast<uint32_t>(f[2]));
      EXPECT_EQ(Get32(d, f[2] + FH_PREV_FRAME), static_cast<uint32_t>(f[0]));
    }
  }
}

// The files at base of count messages, as a trim of k behind the first
// skip left them when it stopped right after its commit (the base header
// counts k fewer messages and, when skip is 0, starts the chain behind the
// run; the links and the index are as before), or during the index's
// write-back (the chain linked around the run, the index's first shifted
// entries behind skip moved down). k 0: a sound area with a spare slot.
RawArea SaveStoppedTrim(const std::string& base, uint32_t count, uint32_t skip, uint32_t k,
                        uint32_t shifted) {
  RawArea raw;
  for (uint32_t i = 0; i < count; ++i) {
    raw.AddMessage(250);
    if (i == 0) raw.AddFree(100);
  }
  raw.Link();
  Put32(&raw.data, msgbase::BH_SKIP_MSGS, skip);
  Put32(&raw.data, msgbase::BH_MSG_COUNT, count - k);
  Put32(&raw.data, msgbase::BH_HIGH_MSG, count - k);
  if (skip == 0) Put32(&raw.data, msgbase::BH_FIRST_FRAME, raw.msgChain[k]);
  std::vector<IndexEntry> index = raw.index;
  for (uint32_t p = skip; p < skip + shifted; ++p) index[p] = raw.index[p + k];
  if (shifted != 0) {
    // The write-back follows the links set around the run (the run's
    // frames left on no chain, as a failed freeing leaves them).
    const int32_t after = raw.msgChain[skip + k];
    const int32_t before = skip == 0 ? 0 : raw.msgChain[skip - 1];
    if (before != 0) Put32(&raw.data, before + FH_NEXT_FRAME, static_cast<uint32_t>(after));
    Put32(&raw.data, after + FH_PREV_FRAME, static_cast<uint32_t>(before));
  }
  if (k == 0) index.push_back(SPARE_INDEX_ENTRY);
  raw.Save(base + ".SQD", base + ".SQI");
  frametest::SaveIndex(base + ".SQI", index);
  testutil::WriteBytes(base + ".SQL", {});
  return raw;
}

// Read-only handles, with and without the cache level, see a stopped trim
// as the next writable open leaves it: every number, uid, lookup and
// message agrees with that, and nothing is written. A sound area whose
// index has room beyond the count, and one with an interrupted append's
// entry there, are not loaded into memory for it.
TEST_F(TrimTest, ReadOnlyHandlesSeeAStoppedTrimAsTheNextWritableOpenLeavesIt) {
  struct Case {
    const char* name;
    uint32_t skip, k, shifted;
  };
  const Case cases[] = {
      {"one trimmed off the front", 0, 1, 0},
      {"three trimmed off the front", 0, 3, 0},
      {"two trimmed off the front, the write-back stopped after two", 0, 2, 2},
      {"one trimmed behind skipMsgs", 2, 1, 0},
      {"two trimmed behind skipMsgs, the write-back stopped after one", 2, 2, 1},
      {"no trim: a spare slot beyond the count", 0, 0, 0},
  };
  constexpr uint32_t COUNT = 7;
  struct Seen {
    uint32_t msgNo, uid, frameOffset, fromUid;
    bool operator==(const Seen&) const = default;
  };
  // What a handle shows: each message by number with its entry and the uid
  // that its header carries (read by number, then walking by MSGNO_NEXT),
  // each uid found again, and the ids trimmed off not found.
  const auto view = [](AreaHandle* area, const std::vector<uint32_t>& gone) {
    std::vector<Seen> seen;
    MbEnumMsgs(
        area,
        [](MsgEnumInfo* info, void* user) {
          static_cast<std::vector<Seen>*>(user)->push_back(
              {info->msgNo, info->uid, info->frameOffset, 0});
          return 1;
        },
        &seen, 0);
    uint32_t* uids = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(MbListUids(area, &uids, &count), 1);
    EXPECT_EQ(count, seen.size());
    for (uint32_t i = 0; i < count && i < seen.size(); ++i) EXPECT_EQ(uids[i], seen[i].uid);
    MbRelease(uids);
    for (Seen& s : seen) {
      EXPECT_EQ(MbUidToMsgNo(area, s.uid, UID_EXACT), s.msgNo) << "uid " << s.uid;
      MsgHandle* msg = MbOpenMsg(area, MSG_READ, static_cast<int32_t>(s.msgNo), 0);
      EXPECT_NE(msg, nullptr) << "message " << s.msgNo << ": " << MbErrorText(MbGetError());
      if (msg == nullptr) continue;
      MessageHeader header{};
      EXPECT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
      std::memcpy(&s.fromUid, header.fromName, sizeof s.fromUid);
      EXPECT_EQ(MbCloseMsg(msg), 1);
    }
    MbOpenMsg(area, MSG_READ, 0, 0);  // the cursor before the first message
    for (const Seen& s : seen) {
      MsgHandle* msg = MbOpenMsg(area, MSG_READ, MSGNO_NEXT, 0);
      EXPECT_NE(msg, nullptr) << "next to " << s.msgNo - 1 << ": " << MbErrorText(MbGetError());
      if (msg == nullptr) break;
      MessageHeader header{};
      uint32_t fromUid = 0;
      EXPECT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
      std::memcpy(&fromUid, header.fromName, sizeof fromUid);
      EXPECT_EQ(fromUid, s.uid) << "walking to message " << s.msgNo;
      EXPECT_EQ(MbCloseMsg(msg), 1);
    }
    for (uint32_t uid : gone) EXPECT_EQ(MbUidToMsgNo(area, uid, UID_EXACT), 0u) << "uid " << uid;
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string base = dir.File("area");
    const RawArea raw = SaveStoppedTrim(base, COUNT, c.skip, c.k, c.shifted);
    const std::vector<uint8_t> data = testutil::ReadBytes(base + ".SQD");
    const std::vector<uint8_t> indexBytes = testutil::ReadBytes(base + ".SQI");
    std::vector<uint32_t> gone;
    for (uint32_t u = c.skip + 1; u <= c.skip + c.k; ++u) gone.push_back(u);
    std::vector<Seen> expected;
    for (uint32_t n = 1; n <= COUNT - c.k; ++n) {
      const uint32_t i = n <= c.skip ? n - 1 : n - 1 + c.k;
      expected.push_back({n, i + 1, static_cast<uint32_t>(raw.msgChain[i]), i + 1});
    }

    for (uint32_t flags : {uint32_t{AF_READONLY}, uint32_t{AF_READONLY | AF_CACHE}}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags);
      AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN, flags, nullptr);
      ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
      if (c.k == 0 && flags == AF_READONLY) {
        EXPECT_EQ(area->indexCache.levels, 0) << "a sound area's index is not loaded";
      }
      EXPECT_EQ(view(area, gone), expected);
      // A cache level taken and given back meanwhile keeps the view.
      ASSERT_EQ(MbCacheArea(area, 1), 1) << MbErrorText(MbGetError());
      EXPECT_EQ(view(area, gone), expected);
      ASSERT_EQ(MbCacheArea(area, 0), 1) << MbErrorText(MbGetError());
      EXPECT_EQ(view(area, gone), expected);
      EXPECT_EQ(MbCloseArea(area), 1) << MbErrorText(MbGetError());
      EXPECT_EQ(testutil::ReadBytes(base + ".SQD"), data);
      EXPECT_EQ(testutil::ReadBytes(base + ".SQI"), indexBytes);
    }
    // What the next writable open makes of the files, seen through it.
    AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN, AF_CACHE, nullptr);
    ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
    EXPECT_EQ(view(area, gone), expected);
    EXPECT_EQ(checktest::CheckArea(area), "");
    EXPECT_EQ(MbCloseArea(area), 1);
  }

  // An interrupted append's entry beyond the count, whose uid was never
  // given out, is no trace of a trim: the index stays in the file.
  RawArea raw = Area(3, 0, 0);
  std::vector<IndexEntry> index = raw.index;
  index.push_back({static_cast<uint32_t>(raw.EndFrame()), 4, TO_HASH_BEING_WRITTEN});
  testutil::TempDir dir;
  const std::string base = dir.File("area");
  raw.Save(base + ".SQD", base + ".SQI");
  frametest::SaveIndex(base + ".SQI", index);
  testutil::WriteBytes(base + ".SQL", {});
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN, AF_READONLY, nullptr);
  ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
  EXPECT_EQ(area->indexCache.levels, 0);
  EXPECT_EQ(MbCountMsgs(area), 3u);
  EXPECT_EQ(MbCloseArea(area), 1);
}

// A read-only open that finds a stopped trim but has no memory for the
// index it holds fails with ERR_NO_MEMORY and gives back every block; with
// the memory, it shows the messages as they will be.
TEST_F(TrimTest, AReadOnlyOpenWithoutMemoryForItsViewFails) {
  MbDone();
  using Alloc = testutil::CountingAllocator;
  ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
  testutil::TempDir dir;
  const std::string base = dir.File("area");
  SaveStoppedTrim(base, 200, 0, 1, 0);
  // Opens, reads the ids, closes: whether the open succeeded.
  const auto openAndList = [&base] {
    AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN, AF_READONLY, nullptr);
    if (area == nullptr) {
      EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
      return false;
    }
    uint32_t* uids = nullptr;
    uint32_t count = 0;
    Alloc::failAt = 0;  // the list itself is not under test
    EXPECT_EQ(MbListUids(area, &uids, &count), 1);
    EXPECT_EQ(count, 199u);
    if (count == 199) {
      EXPECT_EQ(uids[0], 2u);
      EXPECT_EQ(uids[198], 200u);
    }
    MbRelease(uids);
    EXPECT_EQ(MbCloseArea(area), 1);
    return true;
  };
  Alloc::Reset();
  ASSERT_TRUE(openAndList());
  const int calls = Alloc::calls;
  ASSERT_GT(calls, 2) << "the handle and the index's chunks take allocations";
  int failed = 0;
  for (int failAt = 1; failAt <= calls; ++failAt) {
    SCOPED_TRACE(testing::Message() << "allocation " << failAt << " refused");
    Alloc::Reset(failAt);
    if (!openAndList()) ++failed;
    EXPECT_EQ(Alloc::live, 0);
  }
  EXPECT_GT(failed, 1) << "refusals in the view's load fail the open";
}

// A cached removal that takes the entry out but has neither memory for the
// spare slot nor a way to cut the (read-only) index file fails with
// ERR_CANT_DELETE: the entry is gone, so the round must be finished, not
// undone, or the frame would stay in the message chain without an entry.
TEST_F(TrimTest, ACachedRemovalThatLosesItsSpareSlotStillCountsItsRound) {
  MbDone();
  using Alloc = testutil::CountingAllocator;
  Alloc::Reset();
  ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
  // 86 entries load as full chunks of 85 and 1: the spare needs a new chunk.
  RawArea raw = Area(86, 1, 86);
  TestArea t(raw, 0, true);
  ASSERT_TRUE(t.opened);
  AreaHandle* area = t.area;
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  Alloc::Reset(1);
  EXPECT_EQ(TrimArea(area, TRIM_FOR_NEW), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_DELETE);
  EXPECT_EQ(area->header.msgCount, 85u);
  EXPECT_EQ(area->header.highMsg, 85u);
  const std::vector<int32_t>& f = raw.msgChain;
  const std::vector<uint8_t> d = t.DataBytes();
  EXPECT_EQ(Get32(d, f[0] + FH_NEXT_FRAME), static_cast<uint32_t>(f[2]));
  EXPECT_EQ(Get32(d, f[2] + FH_PREV_FRAME), static_cast<uint32_t>(f[0]));
  EXPECT_EQ(area->header.firstFreeFrame, f[1]);
  EXPECT_EQ(area->header.lastFreeFrame, f[1]);
  IndexEntry entry{};
  ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 2, &entry), 1);
  EXPECT_EQ(entry.frameOffset, static_cast<uint32_t>(f[2]));
  IndexCacheDrop(area->indexCache);  // the read-only file cannot take the write-back
}

// Without memory for the index cache several removals still succeed, one
// entry at a time in the file, and the code is left as it was.
TEST_F(TrimTest, TrimsWithoutMemoryForTheIndexCache) {
  MbDone();
  AllocatorHooks hooks = {[](uint32_t, int32_t) -> void* { return nullptr; }, nullptr, nullptr};
  ASSERT_EQ(MbInit(&hooks), 1);
  RawArea raw = Area(200, 0, 10);
  TestArea t(raw);
  ASSERT_TRUE(t.opened);
  MbSetError(ERR_NONE);
  ASSERT_EQ(TrimArea(t.area, TRIM_TO_LIMIT), 1);
  EXPECT_EQ(MbGetError(), ERR_NONE);
  EXPECT_EQ(t.area->indexCache.levels, 0);
  std::vector<uint32_t> uids;
  EXPECT_EQ(checktest::CheckArea(t.area, &uids), "");
  EXPECT_EQ(uids, Range(191, 200));
}

// Through the library: skipMsgs 1 and maxMsgs 5, twelve messages created.
// Each creation trims to make room (or the close does, with AF_DEFER_TRIM);
// an open message in the way makes one creation overshoot, and the next one
// trims two. Freed frames are reused by later messages.
TEST_F(TrimTest, MessageCreationKeepsTheAreaAtItsLimit) {
  for (uint32_t flags : {0u, static_cast<uint32_t>(AF_CACHE), static_cast<uint32_t>(AF_DEFER_TRIM),
                         static_cast<uint32_t>(AF_DEFER_TRIM | AF_CACHE)}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    const bool deferred = (flags & AF_DEFER_TRIM) != 0;
    testutil::TempDir dir;
    const std::string base = dir.File("limited");
    AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, flags, nullptr);
    ASSERT_NE(area, nullptr) << MbGetError();
    ASSERT_EQ(LockBaseHeader(area), 1);
    area->header.skipMsgs = 1;
    area->header.maxMsgs = 5;
    ASSERT_EQ(UnlockBaseHeader(area), 1);
    for (uint32_t i = 1; i <= 12; ++i) {
      MsgHandle* reader = nullptr;
      if (i == 9) {
        reader = MbOpenMsg(area, MSG_READ, 2, 0);
        ASSERT_NE(reader, nullptr) << MbGetError();
      }
      MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
      ASSERT_NE(msg, nullptr) << MbGetError();
      MessageHeader header;
      std::memset(&header, 0, sizeof header);
      std::strcpy(header.toName, "All");
      ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "text", 4, nullptr, 4), 1) << MbGetError();
      ASSERT_EQ(MbCloseMsg(msg), 1);
      if (reader != nullptr) {
        ASSERT_EQ(MbCloseMsg(reader), 1);
      }
      const uint32_t expected = deferred ? i : i == 9 ? 6 : i < 5 ? i : 5;
      EXPECT_EQ(MbCountMsgs(area), expected) << "after message " << i;
    }
    ASSERT_EQ(MbCloseArea(area), 1);

    RawArea raw;
    raw.data = testutil::ReadBytes(base + ".SQD");
    const std::vector<uint8_t> index = testutil::ReadBytes(base + ".SQI");
    for (size_t at = 0; at + 12 <= index.size(); at += 12) {
      raw.index.push_back({Get32(index, at), Get32(index, at + 4), Get32(index, at + 8)});
    }
    TestArea t(raw);
    ASSERT_TRUE(t.opened);
    std::vector<uint32_t> uids;
    EXPECT_EQ(checktest::CheckArea(t.area, &uids), "");
    EXPECT_EQ(uids, Join(Uids({1}), Range(9, 12)));
    // Without deferral each trim freed a frame that the next message took.
    if (!deferred) {
      EXPECT_LE(t.area->header.endFrame, 256 + 7 * (28 + 238 + 4));
    }
  }
}

// Every single byte of every frame header flipped in turn: allocating a
// frame and trimming may fail, but they never write anything but frame
// headers where frames were (or the one byte that grows the file), and
// never loop on a damaged chain.
TEST_F(TrimTest, DamagedFrameHeadersNeverLeadToWritesOutsideThem) {
  const RawArea good = Area(4, 1, 2, {300, 100});
  std::vector<int32_t> frames = good.msgChain;
  frames.insert(frames.end(), good.freeChain.begin(), good.freeChain.end());
  // The base header may change (the trim commits there); so may frame
  // headers; nothing else.
  std::vector<bool> headerByte(good.data.size(), false);
  for (uint32_t i = 0; i < BASE_HEADER_SIZE; ++i) headerByte[i] = true;
  for (int32_t f : frames) {
    for (uint32_t i = 0; i < FRAME_HEADER_SIZE; ++i) headerByte[f + i] = true;
  }
  for (int32_t f : frames) {
    for (uint32_t i = 0; i < FRAME_HEADER_SIZE; ++i) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " of frame " << f);
      RawArea raw = good;
      raw.data[f + i] ^= 0xFF;
      TestArea t(raw);
      ASSERT_TRUE(t.opened);
      FrameHeader frame{};
      int32_t offset = 0;
      AllocateFrame(t.area, &frame, &offset, 120);
      TrimArea(t.area, TRIM_FOR_NEW);
      const std::vector<uint8_t> d = t.DataBytes();
      ASSERT_GE(d.size(), raw.data.size());
      size_t changed = 0;
      for (size_t at = 0; at < raw.data.size(); ++at) {
        if (!headerByte[at] && d[at] != raw.data[at]) ++changed;
      }
      EXPECT_EQ(changed, 0u);
      for (size_t at = raw.data.size(); at < d.size(); ++at) {
        if (d[at] != 0) ++changed;
      }
      EXPECT_EQ(changed, 0u);
    }
  }
}

}  // namespace
