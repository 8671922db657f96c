// An area's message limits through the public calls: stored where the base
// header keeps them, seen by other handles, in force at the next new
// message, and refused or taken back without a trace.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "msgbase/base_header.h"
#include "msgbase/message_test_util.h"
#include "msgbase/msgbase.h"

#ifndef _WIN32
#include <unistd.h>

#include "msgbase/base/file_posix_calls.h"
#endif

namespace {

using testutil::Get32;

class LimitsTest : public msgtest::AreaFixture {};

TEST_F(LimitsTest, SetLimitsReachTheFileOtherHandlesAndTheNextNewMessage) {
  Open(AF_CACHE);
  for (int i = 0; i < 6; ++i) Add("", "text");
  const AreaLimits set = {4, 1, 30};
  ASSERT_EQ(MbSetAreaLimits(area_, &set), 1) << MbErrorText(MbGetError());
  Close();
  const std::vector<uint8_t> data = Data();
  EXPECT_EQ(Get32(data, msgbase::BH_MAX_MSGS), 4u);
  EXPECT_EQ(Get32(data, msgbase::BH_SKIP_MSGS), 1u);
  EXPECT_EQ(data[msgbase::BH_KEEP_DAYS] | data[msgbase::BH_KEEP_DAYS + 1] << 8, 30);

  // A handle opened before the change reads it under the lock.
  AreaHandle* reader = MbOpenArea(base_.c_str(), AREA_OPEN, AF_READONLY, nullptr);
  ASSERT_NE(reader, nullptr);
  Open();
  const AreaLimits later = {5, 0, 0};
  ASSERT_EQ(MbSetAreaLimits(area_, &later), 1);
  AreaLimits seen{};
  ASSERT_EQ(MbGetAreaLimits(reader, &seen), 1);
  EXPECT_EQ(seen.maxMsgs, 5u);
  EXPECT_EQ(seen.skipMsgs, 0u);
  EXPECT_EQ(seen.keepDays, 0u);
  EXPECT_EQ(MbCloseArea(reader), 1);

  EXPECT_EQ(MbCountMsgs(area_), 6u) << "setting a limit trims nothing";
  Add("", "new");
  EXPECT_EQ(MbCountMsgs(area_), 5u) << "the next new message trims to the limit";
}

TEST_F(LimitsTest, RefusedOrFailedSetsLeaveTheOldLimits) {
  Open();
  const AreaLimits old = {10, 2, 7};
  ASSERT_EQ(MbSetAreaLimits(area_, &old), 1);
  Close();
  const AreaLimits set = {3, 0, 0};
  AreaHandle* readOnly = MbOpenArea(base_.c_str(), AREA_OPEN, AF_READONLY, nullptr);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(MbSetAreaLimits(readOnly, &set), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbCloseArea(readOnly), 1);
  Open();
  EXPECT_EQ(MbSetAreaLimits(area_, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  AreaLimits got{};
  EXPECT_EQ(MbGetAreaLimits(area_, nullptr), 0);
  EXPECT_EQ(MbGetAreaLimits(nullptr, &got), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
#ifndef _WIN32
  // A full disk at the header's write: the call fails, and neither the file
  // nor a later write-back of the handle holds the new limits.
  const msgbase::PosixFileCalls saved = msgbase::FileCalls();
  msgbase::FileCalls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(MbSetAreaLimits(area_, &set), 0);
  msgbase::FileCalls() = saved;
  EXPECT_EQ(MbGetError(), ERR_NO_DISK_SPACE) << MbErrorText(MbGetError());
  Add("", "after");
  Close();
  EXPECT_EQ(Get32(Data(), msgbase::BH_MAX_MSGS), 10u);
  EXPECT_EQ(Get32(Data(), msgbase::BH_SKIP_MSGS), 2u);
#endif
}

}  // namespace
