// The library's calls on the base beneath them: every call that needs the
// runtime refuses to run before MbInit and after MbDone, and a new area's
// folders are made by the file layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "msgbase/base/test_util.h"
#include "msgbase/msgbase.h"
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

class LibraryTest : public ::testing::Test {
 protected:
  void TearDown() override { MbDone(); }
};

int32_t GoOn(MsgEnumInfo*, void*) { return 1; }

// Before MbInit and after MbDone every call that needs the runtime fails
// with ERR_NOT_SUPPORTED (not ERR_INVALID_PARAM, which a null handle would
// give once started) and touches nothing: no area is created.
TEST_F(LibraryTest, CallsWhileNotStartedFailWithNotSupported) {
  testutil::TempDir dir;
  const std::string base = dir.File("area");
  MessageHeader header{};
  uint32_t* uids = nullptr;
  uint32_t count = 0;
  char* text = nullptr;
  uint32_t textLen = 0;
  struct Case {
    const char* name;
    std::function<bool()> failed;  // whether the call gave its failure value
  };
  const Case cases[] = {
      {"MbOpenArea", [&] { return MbOpenArea(base.c_str(), AREA_CREATE, 0, nullptr) == nullptr; }},
      {"MbCloseArea", [] { return MbCloseArea(nullptr) == 0; }},
      {"MbCacheArea", [] { return MbCacheArea(nullptr, 1) == 0; }},
      {"MbCountMsgs", [] { return MbCountMsgs(nullptr) == 0; }},
      {"MbCountIndexedMsgs", [] { return MbCountIndexedMsgs(nullptr) == 0; }},
      {"MbListUids", [&] { return MbListUids(nullptr, &uids, &count) == 0; }},
      {"MbEnumMsgs", [] { return MbEnumMsgs(nullptr, GoOn, nullptr, 0) == 0; }},
      {"MbUidToMsgNo", [] { return MbUidToMsgNo(nullptr, 1, UID_EXACT) == 0; }},
      {"MbOpenMsg", [] { return MbOpenMsg(nullptr, MSG_CREATE, 0, 0) == nullptr; }},
      {"MbCloseMsg", [] { return MbCloseMsg(nullptr) == 0; }},
      {"MbReadMsg",
       [&] {
         return MbReadMsg(nullptr, &header, nullptr, nullptr, &text, &textLen, nullptr) == 0;
       }},
      {"MbWriteMsg",
       [&] { return MbWriteMsg(nullptr, &header, nullptr, 0, "x", 1, nullptr, 1) == 0; }},
      {"MbReindexArea", [&] { return MbReindexArea(base.c_str(), 0, nullptr) == 0; }},
      {"MbPackArea", [&] { return MbPackArea(base.c_str(), 0, nullptr, nullptr, nullptr) == 0; }},
  };
  const auto expectEachFails = [&](const char* when) {
    for (const Case& c : cases) {
      MbSetError(ERR_NONE);
      EXPECT_TRUE(c.failed()) << c.name << " " << when;
      EXPECT_EQ(MbGetError(), ERR_NOT_SUPPORTED) << c.name << " " << when;
    }
    EXPECT_FALSE(testutil::PathExists(base + ".SQD")) << when;
  };
  ASSERT_EQ(MbDone(), 1);
  expectEachFails("before MbInit");
  ASSERT_EQ(MbInit(nullptr), 1);
  ASSERT_EQ(MbDone(), 1);
  expectEachFails("after MbDone");
}

// The folders of a new area's base path are made, written with the
// platform's separators.
TEST(PathTest, NewAreaGetsItsFolders) {
  testutil::TempDir dir;
#ifdef _WIN32
  const std::string base = dir.path() + "\\fido\\new\\area";
#else
  const std::string base = dir.path() + "/fido/new/area";
#endif
  ASSERT_EQ(MbInit(nullptr), 1);
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, 0, nullptr);
  EXPECT_NE(area, nullptr) << MbGetError();
  if (area != nullptr) {
    EXPECT_EQ(MbCloseArea(area), 1);
  }
  MbDone();
  EXPECT_TRUE(testutil::PathExists(base + ".SQD"));
}

// A caller tells apart what one error code stands for by the system's
// reason beside it: here an area that cannot be made because a plain file
// stands where its folder would be, or because its lastread file's name is
// taken by a directory.
TEST_F(LibraryTest, TheSystemsReasonStandsBesideTheCode) {
  testutil::TempDir dir;
  ASSERT_EQ(MbInit(nullptr), 1);
  EXPECT_EQ(MbSystemError(), 0);
  testutil::WriteText(dir.File("plain"), "x");
  EXPECT_EQ(MbOpenArea((dir.File("plain") + "/area").c_str(), AREA_OPEN_OR_CREATE, 0, nullptr),
            nullptr);
  EXPECT_EQ(MbGetError(), ERR_CANT_CREATE);
#ifdef _WIN32
  EXPECT_EQ(MbSystemError(), ERROR_PATH_NOT_FOUND);
#else
  EXPECT_EQ(MbSystemError(), ENOTDIR);
#endif

  const std::string base = dir.File("area");
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, 0, nullptr);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MbCloseArea(area), 1);
  std::filesystem::remove(base + ".SQL");
  std::filesystem::create_directory(base + ".SQL");
  EXPECT_EQ(MbOpenArea(base.c_str(), AREA_OPEN, 0, nullptr), nullptr);
#ifdef _WIN32
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  EXPECT_EQ(MbSystemError(), ERROR_ACCESS_DENIED);
#else
  EXPECT_EQ(MbGetError(), ERR_CANT_CREATE);
  EXPECT_EQ(MbSystemError(), EISDIR);
#endif

  // A restart forgets it, as it forgets the code.
  ASSERT_EQ(MbDone(), 1);
  ASSERT_EQ(MbInit(nullptr), 1);
  EXPECT_EQ(MbSystemError(), 0);
}

}  // namespace
