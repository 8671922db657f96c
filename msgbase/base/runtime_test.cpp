/*
 * Exercises the library's start and stop, the error code kept per thread, the allocator hooks and
 * the serial numbers. The state behind them is process-wide, so the tests lean on the fixture: a
 * test that needs the library running calls MbInit itself, and TearDown stops it again. Hooks
 * outlast MbDone, which is why the test that installs its own puts the defaults back before it
 * ends.
 */
#include "msgbase/base/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "msgbase/base/base.h"

namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  // MbDone also succeeds when the library is not running, so a test may end in either state. A
  // count of open areas left above 0 would make it refuse, and the next test's MbInit would fail.
  void TearDown() override { MbDone(); }
};

TEST_F(RuntimeTest, ErrorTextsAreExact) {
  struct Case {
    ErrorCode code;
    const char* text;
  };
  // The bare numbers are codes without a text of their own; they must give the fallback text, the
  // negative one too. The lookup works without MbInit.
  const Case cases[] = {
      {ERR_NONE, "none"},
      {ERR_INTERNAL, "internal error"},
      {ERR_INVALID_PARAM, "invalid param"},
      {ERR_NO_MEMORY, "not enough memory"},
      {ERR_NOT_FOUND, "not found"},
      {ERR_CANT_LOCK, "can't lock"},
      {ERR_FRAME_IN_USE, "frame in_use"},
      {ERR_INVALID_USERID, "invalid userid"},
      {30, "unknown error"},
      {ERR_DATA_SIZE_LIMIT, "data size limit"},
      {ERR_PACK_PENDING, "pack journal pending"},
      {ERR_PACK_CONFLICT, "area changed since its pack journal"},
      {ERR_UID_ORDER, "unique ids out of order"},
      {ERR_OFF_CHAIN, "messages off the chain"},
      {ERR_AREA_CHANGED, "area changed since it was read"},
      {37, "unknown error"},
      {1000, "unknown error"},
      {-1, "unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(MbErrorText(c.code), c.text) << c.code;
}

TEST_F(RuntimeTest, ThreadThatNeverFailedReadsNone) {
  ASSERT_EQ(MbInit(nullptr), 1);
  MbSetError(ERR_CANT_READ);
  // Starts at a value other than ERR_NONE, so the check fails if the thread never stores its code.
  ErrorCode seen = -1;
  std::thread([&] { seen = MbGetError(); }).join();
  EXPECT_EQ(seen, ERR_NONE);
  EXPECT_EQ(MbGetError(), ERR_CANT_READ);
}

TEST_F(RuntimeTest, SecondInitFailsAndRestartForgetsCodes) {
  EXPECT_EQ(MbDone(), 1);  // never started
  ASSERT_EQ(MbInit(nullptr), 1);
  EXPECT_EQ(MbInit(nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_ALREADY_EXISTS);
  EXPECT_EQ(MbSetError(ERR_CANT_WRITE), ERR_CANT_WRITE);
  ASSERT_EQ(MbDone(), 1);
  ASSERT_EQ(MbInit(nullptr), 1);
  EXPECT_EQ(MbGetError(), ERR_NONE);
}

TEST_F(RuntimeTest, DoneRefusesWhileAreasAreOpen) {
  ASSERT_EQ(MbInit(nullptr), 1);
  // Stands in for an open area handle. The decrement below must come before TearDown, or the
  // library would stay started for later tests.
  msgbase::OpenAreaCountIncrement();
  EXPECT_EQ(MbDone(), 0);
  EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
  msgbase::OpenAreaCountDecrement();
  EXPECT_EQ(MbDone(), 1);
}

int countingAllocations = 0;
void* CountingAllocate(uint32_t size, int32_t zeroFill) {
  ++countingAllocations;
  return zeroFill ? calloc(1, size) : malloc(size);
}

TEST_F(RuntimeTest, HooksWithNullEntriesGetDefaultsAndSurviveRestart) {
  AllocatorHooks table = {CountingAllocate, nullptr, nullptr};
  ASSERT_EQ(MbInit(&table), 1);
  // Cleared after MbInit, so that allocations made while starting do not count.
  countingAllocations = 0;
  void* block = msgbase::Allocate(16, true);
  ASSERT_NE(block, nullptr);
  // The last of the 16 bytes shows that the zero fill reaches the block's end.
  EXPECT_EQ(static_cast<unsigned char*>(block)[15], 0);
  MbRelease(block);  // the default release frees what calloc gave
  EXPECT_EQ(countingAllocations, 1);
  ASSERT_EQ(MbDone(), 1);
  ASSERT_EQ(MbInit(nullptr), 1);  // without a table the hooks stay
  MbRelease(msgbase::Allocate(8, false));
  EXPECT_EQ(countingAllocations, 2);
  ASSERT_EQ(MbDone(), 1);
  // A table of nulls, unlike a null table, replaces the hooks; without it later tests would go on
  // counting.
  AllocatorHooks defaults = {nullptr, nullptr, nullptr};
  ASSERT_EQ(MbInit(&defaults), 1);
}

TEST_F(RuntimeTest, SerialsStrictlyIncreaseAcrossCallsThreadsAndRestarts) {
  ASSERT_EQ(MbInit(nullptr), 1);
  uint32_t last = MbNewSerial();
  // Each call waits for the next hundredth of a second: 20 of them take at
  // least 19 hundredths (less a margin for the clocks' granularity).
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    uint32_t next = MbNewSerial();
    EXPECT_GT(next, last);
    // The low 7 bits hold hundredths of a second, unless the value had to be
    // made as the previous one plus 1.
    EXPECT_TRUE((next & 0x7F) <= 99 || next == last + 1) << std::hex << next;
    last = next;
  }
  // 19 hundredths are 190 ms; 20 ms of margin leave 170.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(170));
  ASSERT_EQ(MbDone(), 1);
  ASSERT_EQ(MbInit(nullptr), 1);
  EXPECT_GT(MbNewSerial(), last);

  std::vector<uint32_t> serials[4];
  std::vector<std::thread> threads;
  for (auto& list : serials)
    threads.emplace_back([&list] {
      // Each thread appends to its own vector, so no lock is needed.
      for (int i = 0; i < 10; ++i) list.push_back(MbNewSerial());
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (auto& list : serials) all.insert(list.begin(), list.end());
  // 4 threads with 10 serials each; a duplicate would make the set smaller than 40.
  EXPECT_EQ(all.size(), 40u);
}

}  // namespace
