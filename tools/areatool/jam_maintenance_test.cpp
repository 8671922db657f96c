// `areatool pack` and `areatool reindex` on a JAM area, run as a sysop
// runs them: the format found as for check, the messages the same after,
// a damaged area left alone, and what each says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/jam/msgbase_jam.h"
#include "tools/areatool/command_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testutil::ReadBytes;
using testutil::WriteBytes;

// Each test starts from a newly built area and runs the tool on it as a command. SetUp and Numbers
// both close the area and shut the library down before returning, so this process does not have
// the area open while the tool works.
class JamMaintenanceCommandTest : public areatooltest::CommandTest {
 protected:
  // Five messages, 1 and 3 deleted.
  void SetUp() override {
    ASSERT_EQ(MbInit(nullptr), 1);
    JamArea* area = MbJamOpenArea(Area().c_str(), JAM_CREATE, 0);
    ASSERT_NE(area, nullptr);
    for (int i = 1; i <= 5; ++i) {
      const std::string from = "Sender " + std::to_string(i);
      const std::string text = "Text of message " + std::to_string(i) + "\r";
      const JamSubfield fields[] = {
          {JAM_SF_SENDERNAME, 0, static_cast<uint32_t>(from.size()), from.c_str()},
          {JAM_SF_RECEIVERNAME, 0, 3, "All"}};
      JamMsgHeader header{};
      ASSERT_EQ(MbJamWriteMsg(area, &header, fields, 2, text.data(),
                              static_cast<uint32_t>(text.size()), nullptr),
                1);
    }
    // Deleting the first message lets a pack raise baseMsgNum; deleting one in the middle leaves a
    // gap that the numbering must keep.
    ASSERT_EQ(MbJamDeleteMsg(area, 1), 1);
    ASSERT_EQ(MbJamDeleteMsg(area, 3), 1);
    ASSERT_EQ(MbJamCloseArea(area), 1);
    MbDone();
  }
  // The numbers of the messages that the library still enumerates, in its order. The checks are
  // EXPECT, since an ASSERT cannot be used in a function that returns a value.
  std::vector<uint32_t> Numbers() {
    EXPECT_EQ(MbInit(nullptr), 1);
    std::vector<uint32_t> numbers;
    JamArea* area = MbJamOpenArea(Area().c_str(), JAM_OPEN, JAM_READONLY);
    EXPECT_NE(area, nullptr);
    MbJamEnumMsgs(
        area,
        [](const JamMsgInfo* info, void* user) {
          static_cast<std::vector<uint32_t>*>(user)->push_back(info->msgNo);
          return int32_t{1};
        },
        &numbers, 0);
    MbJamCloseArea(area);
    MbDone();
    return numbers;
  }
};

TEST_F(JamMaintenanceCommandTest, PackDropsTheDeletedAndKeepsTheNumbers) {
  // Named by its header file in lower case, to show that pack also takes a file of the area and
  // finds the base name itself.
  const testutil::ProcessResult packed = Tool({"pack", Area() + ".jhr"});
  ASSERT_EQ(packed.exitCode, 0) << packed.errors;
  EXPECT_NE(packed.output.find(": 3 messages, "), std::string::npos) << packed.output;
  // Message 1 is gone, so the lowest number left is 2.
  EXPECT_NE(packed.output.find("baseMsgNum 1 to 2"), std::string::npos) << packed.output;
  EXPECT_EQ(Tool({"check", Area()}).exitCode, 0);
  EXPECT_EQ(Numbers(), (std::vector<uint32_t>{2, 4, 5}));
  const testutil::ProcessResult again = Tool({"pack", Area()});
  ASSERT_EQ(again.exitCode, 0) << again.errors;
  // With the deleted messages already dropped, a second pack leaves the sizes as they are.
  EXPECT_NE(again.output.find(", 0 bytes freed"), std::string::npos) << again.output;
}

TEST_F(JamMaintenanceCommandTest, ADamagedAreaIsNotPacked) {
  Bytes index = ReadBytes(Area() + ".JDX");
  // An index record takes 8 bytes, so message 2, the second record, starts at 8, and its header
  // offset lies 4 bytes in.
  testutil::Put32(&index, 8 + 4, 0x7FFFFF00);  // message 2 beyond .JHR
  WriteBytes(Area() + ".JDX", index);
  const Bytes headers = ReadBytes(Area() + ".JHR");
  const testutil::ProcessResult refused = Tool({"pack", Area()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errors.find("not packing"), std::string::npos) << refused.errors;
  // Compared byte for byte: a refused pack must leave both the headers and the broken index as
  // they were.
  EXPECT_EQ(ReadBytes(Area() + ".JHR"), headers);
  EXPECT_EQ(ReadBytes(Area() + ".JDX"), index);
}

TEST_F(JamMaintenanceCommandTest, ReindexRebuildsALostIndex) {
  const Bytes index = ReadBytes(Area() + ".JDX");
  WriteBytes(Area() + ".JDX", {});
  const testutil::ProcessResult dry = Tool({"reindex", "--dry-run", Area()});
  ASSERT_EQ(dry.exitCode, 0) << dry.errors;
  // The deleted messages 1 and 3 still have headers and so get records, but do not count as
  // messages. All 5 records change because the index is empty.
  EXPECT_NE(dry.output.find("would write 5 index records for 3 messages, 5 of them changing"),
            std::string::npos)
      << dry.output;
  // The dry run reports the same work but must leave the emptied index empty.
  EXPECT_TRUE(ReadBytes(Area() + ".JDX").empty());
  const testutil::ProcessResult rebuilt = Tool({"reindex", Area()});
  ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.errors;
  // Equality with the saved bytes covers the records of the deleted messages too, not just the
  // three that can be listed.
  EXPECT_EQ(ReadBytes(Area() + ".JDX"), index);
  EXPECT_EQ(Tool({"check", Area()}).exitCode, 0);
  // The rebuilt index now agrees with the headers, so a further run must find nothing to write.
  const testutil::ProcessResult again = Tool({"reindex", Area()});
  EXPECT_NE(again.output.find("the index matches the headers (5 records); nothing to do"),
            std::string::npos)
      << again.output;
}

}  // namespace
