/*
 * Tests the counts, id lists, walks and id lookups over an area's index. Most areas are hand-made:
 * MakeArea writes an index file from a list of ids and sets the header's counts separately, so
 * that the two can disagree. Walks hand a recording struct to the callback through the user
 * pointer, and the test then compares what it gathered. The fixture runs the library on a counting
 * allocator that can fail a chosen allocation. The error code outlives a call, so tests set it
 * before a call whose code they check.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base/test_util.h"
#include "msgbase/handle_test_util.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"

namespace {

using msgbase::IndexEntry;

using Alloc = testutil::CountingAllocator;

struct Visit {
  uint32_t msgNo;
  uint32_t uid;
  // Lets a whole walk be compared with an expected vector of number and id pairs.
  bool operator==(const Visit& o) const { return msgNo == o.msgNo && uid == o.uid; }
};

// What a callback saw, and how it answers.
struct Recorder {
  std::vector<Visit> visits;
  int32_t answer = 1;
  uint32_t stopAt = 0;  // answer 0 at this visit (from 1)
  // Copies, because a walk refills a single MsgEnumInfo for each visit; kept pointers would all
  // show the last one.
  std::vector<MsgEnumInfo> infos;
};

int32_t Record(MsgEnumInfo* info, void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->visits.push_back({info->msgNo, info->uid});
  r->infos.push_back(*info);
  // The visit is stored before this test, so the stopping visit is recorded too: stopAt 3 leaves
  // three visits. A stopAt of 0 never matches, as the size is at least 1 here.
  return r->visits.size() == r->stopAt ? 0 : r->answer;
}

class EnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started on these hooks, whatever an earlier test left running.
    MbDone();
    // The allocator's settings are static and a test can end with failAt still set, so they are
    // reset before the library gets the hooks.
    Alloc::Reset();
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
  }

  // Frees only the handles that MakeArea listed; a test that opens an area with MbOpenArea closes
  // it itself.
  void TearDown() override {
    for (AreaHandle* area : areas_) handletest::FreeHandle(area);
    MbDone();
  }

  // A hand-made area whose index holds entries with the given ids (frames
  // at 256 * number, hashes 0x100 + number) and whose base header claims
  // count messages.
  AreaHandle* MakeArea(const std::vector<uint32_t>& uids, uint32_t count, bool cached = false) {
    std::vector<uint8_t> bytes(uids.size() * msgbase::INDEX_ENTRY_SIZE);
    for (size_t i = 0; i < uids.size(); ++i) {
      // Message numbers start at 1 and the vector at 0: the second id goes to message 2, with
      // frame offset 512 and hash 0x102.
      uint32_t n = static_cast<uint32_t>(i + 1);
      msgbase::EncodeIndexEntry({256 * n, uids[i], 0x100 + n},
                                &bytes[i * msgbase::INDEX_ENTRY_SIZE]);
    }
    // The number of areas made so far keeps the names apart (a0.sqi, a1.sqi), so one test can hold
    // several areas in the same directory.
    std::string path = dir_.File("a" + std::to_string(areas_.size()) + ".sqi");
    testutil::WriteBytes(path, bytes);
    handletest::HandleFiles files;
    files.index = path;
    bool opened = false;
    AreaHandle* area = handletest::NewHandle("", files, &opened);
    // Set on the handle without regard to the index: three ids with a count of 4 claim a message
    // that has no entry.
    area->header.msgCount = count;
    area->header.highMsg = count;
    areas_.push_back(area);
    // EXPECT, not ASSERT: a failed ASSERT returns without a value, which a function that returns a
    // handle cannot do.
    EXPECT_TRUE(opened);
    if (cached) {
      EXPECT_EQ(msgbase::IndexCacheBegin(area->indexCache, area->indexFile), 1);
    }
    return area;
  }

  testutil::TempDir dir_;
  std::vector<AreaHandle*> areas_;
};

TEST_F(EnumTest, DeadHandlesAndANullCallbackAreRefused) {
  AreaHandle* good = MakeArea({10}, 1);
  // Readable memory of a handle's size that was never set up as one, so the refusal has to come
  // from its content and not from a null check.
  std::vector<uint8_t> dead(sizeof(AreaHandle), 0);
  AreaHandle* handles[] = {nullptr, reinterpret_cast<AreaHandle*>(dead.data())};
  Recorder r;
  for (AreaHandle* area : handles) {
    uint32_t* uids = nullptr;
    uint32_t count = 0;
    // Cleared before every call; otherwise the code left by the previous refusal would satisfy the
    // next check.
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbCountMsgs(area), 0u);
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbCountIndexedMsgs(area), 0u);
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbListUids(area, &uids, &count), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbEnumMsgs(area, Record, &r, 0), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
    MbSetError(ERR_NONE);
    EXPECT_EQ(MbUidToMsgNo(area, 10, UID_EXACT), 0u);
    EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  }
  MbSetError(ERR_NONE);
  EXPECT_EQ(MbEnumMsgs(good, nullptr, &r, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_TRUE(r.visits.empty());
  MbSetError(ERR_NONE);
  // Id 0 is refused before the search. Without that, UID_NEXT would answer message 1 here, since
  // its id 10 is greater than 0.
  EXPECT_EQ(MbUidToMsgNo(good, 0, UID_EXACT | UID_NEXT), 0u);
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
  EXPECT_EQ(MbCountMsgs(good), 1u);
}

TEST_F(EnumTest, EmptyAreaVisitsNothingAndKeepsTheErrorCode) {
  // The index may still hold spare slots beyond the messages.
  AreaHandle* area = MakeArea({0xFFFFFFFF, 0xFFFFFFFF}, 0);
  const uint32_t flagSets[] = {0, ENUM_REVERSE, ENUM_BY_UID, ENUM_BY_UID | ENUM_REVERSE};
  for (uint32_t flags : flagSets) {
    Recorder r;
    // A code that an empty walk has no reason to set: finding it afterwards shows that the walk
    // neither set nor cleared the code.
    MbSetError(ERR_CANT_LOCK);
    EXPECT_EQ(MbEnumMsgs(area, Record, &r, flags), 0) << flags;
    EXPECT_TRUE(r.visits.empty());
    EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  }
  // Both outputs start with junk, so the checks below pass only if MbListUids overwrites them even
  // when it has nothing to list.
  uint32_t* uids = reinterpret_cast<uint32_t*>(&areas_);
  uint32_t count = 7;
  EXPECT_EQ(MbListUids(area, &uids, &count), 1);
  EXPECT_EQ(uids, nullptr);
  EXPECT_EQ(count, 0u);
  for (uint32_t uid : {1u, 5u, 0xFFFFFFFFu}) {
    for (uint32_t flags = 0; flags <= 7; ++flags) {
      // With highMsg 0 the bound is 0: no probe is made, and the ranges for the next and previous
      // id are both empty. The spare slots' id 0xFFFFFFFF is therefore not found either.
      EXPECT_EQ(MbUidToMsgNo(area, uid, flags), 0u) << uid << " " << flags;
    }
  }
  EXPECT_EQ(MbCountMsgs(area), 0u);
}

// A callback that stops the walk at its second call, after a call of its
// own that failed.
int32_t StopAfterAFailedCall(MsgEnumInfo* info, void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->visits.push_back({info->msgNo, info->uid});
  if (r->visits.size() < 2) return 1;
  // The walk then returns 0 with an error code set, which looks like a failure unless the caller
  // knows that the callback ran.
  EXPECT_EQ(MbUidToMsgNo(info->area, 0, UID_EXACT), 0u);  // sets ERR_NOT_FOUND
  return 0;
}

TEST_F(EnumTest, ZeroResultsAreToldApartAsTheHeaderSays) {
  // What msgbase.h tells a caller to do: set the code to ERR_NONE, walk,
  // and look at the code only when the callback was not called.
  enum class Outcome { RAN_TO_END, STOPPED, NOTHING_TO_WALK, FAILED };
  // The order of the questions matters. A stopped walk may leave a code set by the callback's own
  // calls, so asking for the code before asking whether the callback was called would report it as
  // failed.
  const auto classify = [](int32_t result, bool called) {
    if (result != 0) return Outcome::RAN_TO_END;
    if (called) return Outcome::STOPPED;
    return MbGetError() == ERR_NONE ? Outcome::NOTHING_TO_WALK : Outcome::FAILED;
  };
  std::vector<uint8_t> dead(sizeof(AreaHandle), 0);
  AreaHandle* const empty = MakeArea({0xFFFFFFFF}, 0);
  AreaHandle* const full = MakeArea({10, 20, 30}, 3);
  AreaHandle* const hollow = MakeArea({}, 2);  // messages claimed, no entry
  struct Case {
    const char* name;
    AreaHandle* area;
    uint32_t flags;
    EnumMsgsCallback callback;
    uint32_t stopAt;
    // Which allocation of the walk fails, counted from 1; 0 lets all succeed.
    int failAllocation;
    Outcome outcome;
    ErrorCode code;  // after the walk
  };
  // The hollow area answers differently by number and by id. A walk by number returns the starting
  // result 1 when no visit happens, while an empty id list makes the walk by id return 0.
  const Case cases[] = {
      {"empty", empty, 0, Record, 0, 0, Outcome::NOTHING_TO_WALK, ERR_NONE},
      {"empty by id", empty, ENUM_BY_UID, Record, 0, 0, Outcome::NOTHING_TO_WALK, ERR_NONE},
      {"no entry by id", hollow, ENUM_BY_UID, Record, 0, 0, Outcome::NOTHING_TO_WALK, ERR_NONE},
      {"no entry by number", hollow, 0, Record, 0, 0, Outcome::RAN_TO_END, ERR_NONE},
      {"walked", full, 0, Record, 0, 0, Outcome::RAN_TO_END, ERR_NONE},
      {"stopped", full, 0, Record, 2, 0, Outcome::STOPPED, ERR_NONE},
      {"stopped by id, reverse", full, ENUM_BY_UID | ENUM_REVERSE, Record, 3, 0, Outcome::STOPPED,
       ERR_NONE},
      {"stopped after a failed call", full, 0, StopAfterAFailedCall, 0, 0, Outcome::STOPPED,
       ERR_NOT_FOUND},
      {"dead handle", reinterpret_cast<AreaHandle*>(dead.data()), 0, Record, 0, 0, Outcome::FAILED,
       ERR_INVALID_PARAM},
      {"no memory for the ids", full, ENUM_BY_UID, Record, 0, 1, Outcome::FAILED, ERR_NO_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.stopAt = c.stopAt;
    // Counting restarts for each case, so that failAt 1 means the first allocation of this walk,
    // the id list, however much was allocated before.
    Alloc::calls = 0;
    Alloc::failAt = c.failAllocation;
    MbSetError(ERR_NONE);
    const int32_t result = MbEnumMsgs(c.area, c.callback, &r, c.flags);
    const bool called = !r.visits.empty();
    EXPECT_EQ(classify(result, called), c.outcome);
    EXPECT_EQ(MbGetError(), c.code);
  }
  Alloc::failAt = 0;
}

TEST_F(EnumTest, IndexedCountIsTheCountBoundedByTheIndex) {
  struct Case {
    std::vector<uint32_t> uids;
    uint32_t count;
    uint32_t indexed;
  };
  const Case cases[] = {
      {{10, 20, 30}, 3, 3},          // index and count agree
      {{10, 20, 0xFFFFFFFF}, 2, 2},  // a spare slot beyond the messages
      {{10, 20, 30}, 1000000, 3},    // a base header that claims too many
      {{}, 0xFFFFFFFF, 0},           // a count claimed, no entry at all
      {{10}, 0, 0},                  // an empty area with an entry left
  };
  for (bool cached : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "cached " << cached << " count " << c.count);
      AreaHandle* area = MakeArea(c.uids, c.count, cached);
      // Two of the cases count 0 indexed messages without a failure, so the preset code must
      // survive them as well.
      MbSetError(ERR_CANT_LOCK);
      EXPECT_EQ(MbCountIndexedMsgs(area), c.indexed);
      EXPECT_EQ(MbCountMsgs(area), c.count);
      EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
    }
  }
  // While cached, the entries in memory count, not the file's length.
  AreaHandle* grown = MakeArea({10, 20, 30}, 1000000, true);
  // The header already claims 1000000 messages, so the index alone limits the count: the fourth
  // entry raises it from 3 to 4 with the header untouched.
  ASSERT_EQ(msgbase::AppendIndexEntry(grown->indexCache, grown->indexFile, {4096, 40, 0}, nullptr),
            1);
  EXPECT_EQ(MbCountIndexedMsgs(grown), 4u);
  // An index that cannot be measured counts nothing, and says why.
  AreaHandle* blind = MakeArea({10, 20, 30}, 3);
  // This area is not cached, so its entries are counted from the file, and closing that file makes
  // the count fail.
  msgbase::FileClose(&blind->indexFile);
  MbSetError(ERR_NONE);
  EXPECT_EQ(MbCountIndexedMsgs(blind), 0u);
  EXPECT_NE(MbGetError(), ERR_NONE);
}

TEST_F(EnumTest, WalksVisitInTheirOrderAndFillTheRecord) {
  struct Case {
    uint32_t flags;
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {0, {1, 2, 3}},           {ENUM_REVERSE, {3, 2, 1}},
      {ENUM_BY_UID, {1, 2, 3}}, {ENUM_BY_UID | ENUM_REVERSE, {3, 2, 1}},
      {0x8 | 0x100, {1, 2, 3}},  // other bits are ignored
  };
  for (bool cached : {false, true}) {
    AreaHandle* area = MakeArea({10, 20, 30}, 3, cached);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "cached " << cached << " flags " << c.flags);
      Recorder r;
      EXPECT_EQ(MbEnumMsgs(area, Record, &r, c.flags), 1);
      ASSERT_EQ(r.infos.size(), c.order.size());
      for (size_t i = 0; i < c.order.size(); ++i) {
        const MsgEnumInfo& info = r.infos[i];
        uint32_t n = c.order[i];
        // The expected values repeat MakeArea's formulas: message 3 has index 2, id 30, frame
        // offset 768 and hash 0x103.
        EXPECT_EQ(info.msgNo, n);
        EXPECT_EQ(info.index, n - 1);
        EXPECT_EQ(info.uid, 10 * n);
        EXPECT_EQ(info.frameOffset, 256 * n);
        EXPECT_EQ(info.toHash, 0x100 + n);
        EXPECT_EQ(info.area, area);
      }
    }
  }
}

TEST_F(EnumTest, ResultIsTheLastCallbackAnswerOrZeroWhenStopped) {
  AreaHandle* area = MakeArea({10, 20, 30, 40}, 4);
  for (uint32_t flags : {0u, static_cast<uint32_t>(ENUM_BY_UID)}) {
    // An answer other than 1 shows that the result is the callback's last value and not a fixed
    // success code or the number of visits, which is 4 here.
    Recorder five;
    five.answer = 5;
    EXPECT_EQ(MbEnumMsgs(area, Record, &five, flags), 5);
    EXPECT_EQ(five.visits.size(), 4u);
    Recorder stop;
    stop.stopAt = 3;
    EXPECT_EQ(MbEnumMsgs(area, Record, &stop, flags), 0);
    EXPECT_EQ(stop.visits.size(), 3u);
    Recorder last;
    // In reverse, the fourth visit is message 1. Stopping at the very last message still gives 0,
    // although nothing was left to visit.
    last.stopAt = 4;
    EXPECT_EQ(MbEnumMsgs(area, Record, &last, flags | ENUM_REVERSE), 0);
    EXPECT_EQ(last.visits.back().msgNo, 1u);
  }
  // Messages claimed but no entry readable: the callback is never called.
  AreaHandle* hollow = MakeArea({}, 2);
  Recorder r;
  EXPECT_EQ(MbEnumMsgs(hollow, Record, &r, 0), 1);
  EXPECT_EQ(MbEnumMsgs(hollow, Record, &r, ENUM_REVERSE), 1);
  EXPECT_EQ(MbEnumMsgs(hollow, Record, &r, ENUM_BY_UID), 0);  // no id to walk
  EXPECT_TRUE(r.visits.empty());
}

TEST_F(EnumTest, UidToMsgNoChoosesByFlags) {
  struct Case {
    uint32_t uid;
    uint32_t flags;
    uint32_t msgNo;
  };
  // For id 25 the search probes message 2 (id 20), then 3 (id 30), and ends there. UID_NEXT takes
  // that probe because 30 is greater; UID_PREV steps back from it to 2. For id 20 without
  // UID_EXACT the match is passed over, giving 3 or 1. With UID_NEXT and UID_PREV together,
  // UID_NEXT is tried first.
  const Case cases[] = {
      {20, UID_EXACT, 2},
      {20, 0, 2},
      {20, 0x8, 0},  // other bits alone choose nothing, unlike flags 0
      {20, 0x8 | UID_EXACT, 2},
      {25, 0x8 | UID_NEXT, 3},
      {25, UID_EXACT, 0},
      {25, 0, 0},
      {25, UID_NEXT, 3},
      {25, UID_PREV, 2},
      {20, UID_NEXT, 3},
      {20, UID_PREV, 1},
      {20, UID_EXACT | UID_NEXT, 2},
      {20, UID_EXACT | UID_PREV, 2},
      {30, UID_NEXT, 0},
      {30, UID_EXACT, 3},
      {10, UID_PREV, 0},
      {10, UID_EXACT, 1},
      {35, UID_PREV, 3},
      {35, UID_NEXT, 0},
      {5, UID_NEXT, 1},
      {5, UID_PREV, 0},
      {25, UID_NEXT | UID_PREV, 3},
      {15, UID_NEXT | UID_PREV, 2},
      {0xFFFFFFFF, UID_PREV, 3},
  };
  for (bool cached : {false, true}) {
    AreaHandle* area = MakeArea({10, 20, 30}, 3, cached);
    for (const Case& c : cases) {
      EXPECT_EQ(MbUidToMsgNo(area, c.uid, c.flags), c.msgNo)
          << "cached " << cached << " uid " << c.uid << " flags " << c.flags;
    }
  }
  // A longer area: every id is found, and every gap leads to its neighbours.
  std::vector<uint32_t> ids;
  // Steps of 3 leave gaps, so 3 * i + 1 is never an id: 7 lies between message 2 (id 6) and
  // message 3 (id 9). After the last id, 3000, there is no next one and the answer is 0.
  for (uint32_t i = 1; i <= 1000; ++i) ids.push_back(3 * i);
  AreaHandle* area = MakeArea(ids, 1000);
  for (uint32_t i = 1; i <= 1000; ++i) {
    // ASSERT ends the loop at the first wrong answer, where EXPECT could report thousands.
    ASSERT_EQ(MbUidToMsgNo(area, 3 * i, UID_EXACT), i);
    ASSERT_EQ(MbUidToMsgNo(area, 3 * i + 1, UID_NEXT), i == 1000 ? 0 : i + 1);
    ASSERT_EQ(MbUidToMsgNo(area, 3 * i + 1, UID_PREV), i);
  }
}

TEST_F(EnumTest, ListUidsStopsAtTheIndexEnd) {
  // The header claims one message more than the index holds, so the list must end at three ids.
  AreaHandle* area = MakeArea({10, 20, 30}, 4);
  uint32_t* uids = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(MbListUids(area, &uids, &count), 1);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(uids, uids + count), (std::vector<uint32_t>{10, 20, 30}));
  // The caller owns the list. It came from the library's allocator, so it goes back through
  // MbRelease.
  MbRelease(uids);

  // Spare slots beyond the messages are not listed.
  AreaHandle* spare = MakeArea({10, 20, 0xFFFFFFFF}, 2);
  ASSERT_EQ(MbListUids(spare, &uids, &count), 1);
  EXPECT_EQ(std::vector<uint32_t>(uids, uids + count), (std::vector<uint32_t>{10, 20}));
  MbRelease(uids);
}

TEST_F(EnumTest, HugeCountsOfADamagedHeaderAreBoundedByTheIndex) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    AreaHandle* area = MakeArea({10, 20, 30}, 0xFFFFFFFF, cached);
    uint32_t* uids = nullptr;
    uint32_t count = 0;
    // The list is sized by the bound, 3 ids in 12 bytes. Sized by the claimed count, the request
    // would exceed the limit in MbListUids and fail with ERR_NO_MEMORY.
    ASSERT_EQ(MbListUids(area, &uids, &count), 1);
    EXPECT_EQ(std::vector<uint32_t>(uids, uids + count), (std::vector<uint32_t>{10, 20, 30}));
    MbRelease(uids);
    const std::pair<uint32_t, std::vector<uint32_t>> walks[] = {
        {0, {1, 2, 3}},
        {ENUM_REVERSE, {3, 2, 1}},
        {ENUM_BY_UID, {1, 2, 3}},
        {ENUM_BY_UID | ENUM_REVERSE, {3, 2, 1}},
    };
    for (const auto& [flags, order] : walks) {
      Recorder r;
      EXPECT_EQ(MbEnumMsgs(area, Record, &r, flags), 1);
      std::vector<uint32_t> seen;
      for (const Visit& v : r.visits) seen.push_back(v.msgNo);
      EXPECT_EQ(seen, order) << flags;
    }
    EXPECT_EQ(MbUidToMsgNo(area, 20, UID_EXACT), 2u);
    // The search ends on message 3, so the scan for a next id would start at 4. That is already
    // past the bound of 3, and it stops at once instead of running towards 0xFFFFFFFF.
    EXPECT_EQ(MbUidToMsgNo(area, 30, UID_NEXT), 0u);
    EXPECT_EQ(MbUidToMsgNo(area, 35, UID_PREV), 3u);
    EXPECT_EQ(MbUidToMsgNo(area, 0xFFFFFFFF, UID_NEXT), 0u);
  }
  // An index that cannot be measured at all reads as empty.
  AreaHandle* blind = MakeArea({10, 20, 30}, 0xFFFFFFFF);
  msgbase::FileClose(&blind->indexFile);
  Recorder r;
  // The bound is 0 when the index cannot be measured, so the walk returns its starting result 1.
  // Only the empty visit list shows that nothing was read.
  EXPECT_EQ(MbEnumMsgs(blind, Record, &r, 0), 1);
  EXPECT_TRUE(r.visits.empty());
  EXPECT_EQ(MbUidToMsgNo(blind, 20, UID_EXACT | UID_NEXT | UID_PREV), 0u);
}

// Callbacks that change the area while it is walked.
struct Changer {
  AreaHandle* area;
  std::vector<Visit> visits;
};

int32_t AddAtFirstVisit(MsgEnumInfo* info, void* user) {
  auto* c = static_cast<Changer*>(user);
  c->visits.push_back({info->msgNo, info->uid});
  // Only one change per walk: a callback that added a message at every visit would keep a forward
  // walk from ever reaching its end.
  if (c->visits.size() == 1) {
    msgbase::AppendIndexEntry(c->area->indexCache, c->area->indexFile, {4096, 40, 0}, nullptr);
    // The walk is bounded by the smaller of highMsg and the number of entries, so message 4 is
    // reached only because both grow.
    ++c->area->header.msgCount;
    ++c->area->header.highMsg;
  }
  return 1;
}

int32_t RemoveSecondAtFirstVisit(MsgEnumInfo* info, void* user) {
  auto* c = static_cast<Changer*>(user);
  c->visits.push_back({info->msgNo, info->uid});
  if (c->visits.size() == 1) {
    // Id 30 moves from number 3 to 2, and the counts drop to 2 with it.
    msgbase::RemoveIndexEntry(c->area->indexCache, c->area->indexFile, 2, nullptr);
    --c->area->header.msgCount;
    --c->area->header.highMsg;
  }
  return 1;
}

TEST_F(EnumTest, WalksFollowChangesMadeByTheCallback) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    // A forward walk by number follows the growing count ...
    Changer grow{MakeArea({10, 20, 30}, 3, cached), {}};
    EXPECT_EQ(MbEnumMsgs(grow.area, AddAtFirstVisit, &grow, 0), 1);
    EXPECT_EQ(grow.visits, (std::vector<Visit>{{1, 10}, {2, 20}, {3, 30}, {4, 40}}));
    // ... a backward walk keeps the count it started with ...
    Changer back{MakeArea({10, 20, 30}, 3, cached), {}};
    // The bound is read once, before the first visit, so message 4, added while message 3 is
    // visited, is not seen.
    EXPECT_EQ(MbEnumMsgs(back.area, AddAtFirstVisit, &back, ENUM_REVERSE), 1);
    EXPECT_EQ(back.visits, (std::vector<Visit>{{3, 30}, {2, 20}, {1, 10}}));
    // ... and a walk by id finds each message again under its current
    // number, passing over the one removed meanwhile.
    Changer shrink{MakeArea({10, 20, 30}, 3, cached), {}};
    // The ids 10, 20 and 30 are listed before the first callback. Id 20 then has no number and is
    // skipped, while 30 is looked up again and found at 2.
    EXPECT_EQ(MbEnumMsgs(shrink.area, RemoveSecondAtFirstVisit, &shrink, ENUM_BY_UID), 1);
    EXPECT_EQ(shrink.visits, (std::vector<Visit>{{1, 10}, {2, 30}}));
    // By number, the same removal shifts message 3 to number 2.
    Changer shift{MakeArea({10, 20, 30}, 3, cached), {}};
    // No message is missed because the removed one lay ahead of the walk. Removing message 1
    // during its own visit would move id 20 to number 1, and the walk would go on at 2 with id 30.
    EXPECT_EQ(MbEnumMsgs(shift.area, RemoveSecondAtFirstVisit, &shift, 0), 1);
    EXPECT_EQ(shift.visits, (std::vector<Visit>{{1, 10}, {2, 30}}));
  }
}

// What a callback saw when it tried to close the area it walks.
struct CloseAttempts {
  int visits = 0;
  int refused = 0;  // closes that failed with ERR_NOT_SUPPORTED
};

int32_t CloseTheArea(MsgEnumInfo* info, void* user) {
  auto* c = static_cast<CloseAttempts*>(user);
  ++c->visits;
  // Cleared so that the code read after the close comes from this attempt and not from an earlier
  // one.
  MbSetError(ERR_NONE);
  if (MbCloseArea(info->area) == 0 && MbGetError() == ERR_NOT_SUPPORTED) ++c->refused;
  return 1;
}

TEST_F(EnumTest, CallbackCannotCloseTheAreaItWalks) {
  const uint32_t flagSets[] = {0, ENUM_REVERSE, ENUM_BY_UID};
  for (uint32_t flags : flagSets) {
    SCOPED_TRACE(flags);
    // Opened through the library because the test closes it for real. It is not in areas_, so
    // TearDown does not free it a second time. AREA_REPLACE lets each round reuse the name and
    // still start without messages.
    AreaHandle* area = MbOpenArea(dir_.File("walked").c_str(), AREA_REPLACE, 0, nullptr);
    ASSERT_NE(area, nullptr) << MbGetError();
    for (int i = 0; i < 3; ++i) {
      MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
      ASSERT_NE(msg, nullptr) << MbGetError();
      MessageHeader header{};
      ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), 1) << MbGetError();
      ASSERT_EQ(MbCloseMsg(msg), 1) << MbGetError();
    }
    // Each close is refused, the walk goes on to its end, and afterwards
    // the area closes as usual.
    CloseAttempts c;
    EXPECT_EQ(MbEnumMsgs(area, CloseTheArea, &c, flags), 1);
    EXPECT_EQ(c.visits, 3);
    EXPECT_EQ(c.refused, 3);
    // The walk count is back at 0 once MbEnumMsgs has returned, so the same call that was refused
    // three times now succeeds.
    EXPECT_EQ(MbCloseArea(area), 1) << MbGetError();
  }
}

TEST_F(EnumTest, FailedIdListAllocationIsReported) {
  AreaHandle* area = MakeArea({10, 20, 30}, 3);
  uint32_t* uids = nullptr;
  uint32_t count = 0;
  Alloc::calls = 0;
  Alloc::failAt = 1;
  MbSetError(ERR_NONE);
  EXPECT_EQ(MbListUids(area, &uids, &count), 0);
  EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
  Recorder r;
  // failAt is still 1; restarting the count makes the first allocation of the walk fail too.
  Alloc::calls = 0;
  MbSetError(ERR_NONE);
  // A walk by id gets its ids from MbListUids, so the failure there ends it before any visit and
  // its code reaches the caller.
  EXPECT_EQ(MbEnumMsgs(area, Record, &r, ENUM_BY_UID), 0);
  EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
  EXPECT_TRUE(r.visits.empty());
}

}  // namespace
