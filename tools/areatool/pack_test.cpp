// `areatool pack` run as a sysop runs it: the same messages before and
// after, whatever the area held; damaged areas left alone; a linker that
// waits for the lock meanwhile works on the packed area.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checker/checker.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/cli.h"
#include "tools/areatool/command_test_util.h"

// The held pack stands in for this system's write call.
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include <unistd.h>

#include "msgbase/base/file_posix_calls.h"
#endif

namespace {

using testutil::ProcessResult;
using testutil::ReadBytes;
using testutil::RunProcess;
using Bytes = std::vector<uint8_t>;

using testutil::Get32;
using testutil::Put32;

class PackCommandTest : public areatooltest::CommandTest {
 public:  // the cases' makers call these
  // Replaces message n through the library with a short text: its old
  // frame becomes a free frame between two messages.
  void Replace(int32_t n) {
    ASSERT_EQ(MbInit(nullptr), 1);
    AreaHandle* area = MbOpenArea(Area().c_str(), AREA_OPEN, AF_CACHE, nullptr);
    ASSERT_NE(area, nullptr);
    MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, n, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header{};
    std::strcpy(header.toName, "All");
    std::strcpy(header.subject, "replaced");
    ASSERT_EQ(MbWriteMsg(msg, &header, "", 0, "short", 5, nullptr, 5), 1);
    ASSERT_EQ(MbCloseMsg(msg), 1);
    ASSERT_EQ(MbCloseArea(area), 1);
    MbDone();
  }
  // Sets the message limit, then adds a message, which trims the oldest.
  void Trim(uint32_t limit) {
    Bytes data = ReadBytes(Area() + ".SQD");
    Put32(&data, msgbase::BH_MAX_MSGS, limit);
    testutil::WriteBytes(Area() + ".SQD", data);
    testutil::WriteText(dir_.File("one.txt"), "From: A\nTo: B\nSubject: new\n\nnew text\n");
    ASSERT_EQ(Tool({"add", Area(), "one.txt"}).exitCode, 0);
  }
};

TEST_F(PackCommandTest, ListIsTheSameAfterAPack) {
  struct Case {
    const char* name;
    std::function<void(PackCommandTest&)> make;
    bool freeChainDamaged;
  };
  const Case cases[] = {
      {"generated", [](PackCommandTest&) {}, false},
      {"free frames between messages",
       [](PackCommandTest& t) {
         for (int32_t n : {4, 9, 15}) t.Replace(n);
       },
       false},
      {"trimmed", [](PackCommandTest& t) { t.Trim(30); }, false},
      {"damaged free frames",
       [](PackCommandTest& t) {
         t.Trim(30);
         Bytes data = ReadBytes(t.Area() + ".SQD");
         const uint32_t firstFree = Get32(data, msgbase::BH_FIRST_FREE_FRAME);
         ASSERT_NE(firstFree, 0u);
         Put32(&data, firstFree + msgbase::FH_MSG_LENGTH,
               77);  // a free frame with a message length
         Put32(&data, Get32(data, firstFree + msgbase::FH_NEXT_FRAME) + msgbase::FH_PREV_FRAME,
               12345);  // and a broken back link
         testutil::WriteBytes(t.Area() + ".SQD", data);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Tool({"generate", "--replace", "--seed", "4", Area(), "40"}).exitCode, 0);
    c.make(*this);
    const areatool::CheckReport before = areatool::CheckArea(Area(), areatool::FoundPath);
    EXPECT_EQ(before.ok(), !c.freeChainDamaged) << areatool::FormatCheckReport(before);
    const std::string list = Tool({"list", Area()}).output;
    const std::string lastread = testutil::ReadText(Area() + ".SQL");
    const int64_t sizeBefore =
        ReadBytes(Area() + ".SQD").size() + ReadBytes(Area() + ".SQI").size();

    const ProcessResult packed = Tool({"pack", Area()});
    ASSERT_EQ(packed.exitCode, 0) << packed.errors;
    const Bytes data = ReadBytes(Area() + ".SQD");
    const Bytes index = ReadBytes(Area() + ".SQI");
    const uint32_t count = Get32(data, msgbase::BH_MSG_COUNT);
    EXPECT_EQ(packed.output, Area() + ": " + std::to_string(count) + " messages, " +
                                 std::to_string(sizeBefore - int64_t(data.size() + index.size())) +
                                 " bytes freed\n");
    EXPECT_EQ(Tool({"list", Area()}).output, list);
    EXPECT_EQ(testutil::ReadText(Area() + ".SQL"), lastread);
    const areatool::CheckReport after = areatool::CheckArea(Area(), areatool::FoundPath);
    EXPECT_TRUE(after.ok()) << areatool::FormatCheckReport(after);
    EXPECT_EQ(after.freeFrames, 0u);
    // Back to back: every frame holds exactly its message.
    uint64_t size = 256;
    for (uint32_t n = 0; n < count; ++n)
      size +=
          msgbase::FRAME_HEADER_SIZE + Get32(data, Get32(index, 12 * n) + msgbase::FH_MSG_LENGTH);
    EXPECT_EQ(data.size(), size);
    EXPECT_FALSE(testutil::PathExists(Area() + ".SQJ"));
    EXPECT_EQ(Tool({"pack", Area()}).output,
              Area() + ": " + std::to_string(count) + " messages, 0 bytes freed\n");
  }
}

TEST_F(PackCommandTest, DamagedAreaIsNotPackedAndTheCheckSaysWhy) {
  ASSERT_EQ(Tool({"generate", Area(), "30"}).exitCode, 0);
  Bytes index = ReadBytes(Area() + ".SQI");
  Put32(&index, 12 * 7 + msgbase::IE_UID, 1);  // uid of message 8 does not grow
  testutil::WriteBytes(Area() + ".SQI", index);
  const Bytes data = ReadBytes(Area() + ".SQD");
  const ProcessResult r = Tool({"pack", Area()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("error: index: entry 8: uid 1 does not grow"), std::string::npos)
      << r.errors;
  EXPECT_NE(r.errors.find("not packing"), std::string::npos) << r.errors;
  EXPECT_EQ(ReadBytes(Area() + ".SQD"), data);
  EXPECT_EQ(ReadBytes(Area() + ".SQI"), index);
}

// `areatool pack args[0]`, stopped at its first write (the journal, so the
// area lock is held and the area not yet touched) until the parent lets it
// go.
#ifdef _WIN32
BOOL WINAPI HeldWrite(HANDLE h, LPCVOID b, DWORD n, LPDWORD written, LPOVERLAPPED at) {
  msgbase::FileCalls().WriteFile = msgbase::SYSTEM_FILE_CALLS.WriteFile;
  testutil::TellParent(true);
  testutil::AwaitRelease();
  return msgbase::SYSTEM_FILE_CALLS.WriteFile(h, b, n, written, at);
}
#endif
int PackHeldAtFirstWrite(const std::vector<std::string>& args) {
#ifdef _WIN32
  msgbase::FileCalls().WriteFile = HeldWrite;
#else
  msgbase::FileCalls().pwrite = [](int fd, const void* b, size_t n, off_t at) -> ssize_t {
    msgbase::FileCalls().pwrite = msgbase::SYSTEM_FILE_CALLS.pwrite;
    testutil::TellParent(true);
    testutil::AwaitRelease();
    return ::pwrite(fd, b, n, at);
  };
#endif
  return testutil::CallMain(AreatoolMain, "areatool", {"pack", args[0]});
}
const testutil::ChildRole PACK_HELD_AT_FIRST_WRITE("pack-held-at-first-write",
                                                   PackHeldAtFirstWrite);

// The pack runs in a child held at its first write. Tressel, started
// meanwhile, opens the area, reads its old base header and waits for the
// lock; once it has the lock it must link the packed area, exactly as it
// links a copy packed beforehand.
TEST_F(PackCommandTest, TresselWaitingForTheLockLinksThePackedArea) {
  ASSERT_EQ(Tool({"generate", "--seed", "8", Area(), "300"}).exitCode, 0);
  for (int32_t n : {5, 50, 120}) Replace(n);
  testutil::TempDir copy;
  for (const char* ext : {".SQD", ".SQI", ".SQL"})
    testutil::WriteBytes(copy.File("echo") + ext, ReadBytes(Area() + ext));
  ASSERT_EQ(Tool({"pack", copy.File("echo")}).exitCode, 0);
  ASSERT_EQ(RunProcess(TRESSEL_BINARY, {"/A", copy.File("echo")}, copy.path()).exitCode, 0);

  testutil::ChildHolder pack({"pack-held-at-first-write", {Area()}});
  ASSERT_TRUE(pack.ok());
  ProcessResult linked{};
  std::thread tressel([&] { linked = RunProcess(TRESSEL_BINARY, {"/A", Area()}, dir_.path()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(pack.Release(), 0);
  tressel.join();
  EXPECT_EQ(linked.exitCode, 0) << linked.output;
  for (const char* ext : {".SQD", ".SQI"})
    EXPECT_EQ(ReadBytes(Area() + ext), ReadBytes(copy.File("echo") + ext)) << ext;
  const areatool::CheckReport report = areatool::CheckArea(Area(), areatool::FoundPath);
  EXPECT_TRUE(report.ok()) << areatool::FormatCheckReport(report);
}

#ifndef _WIN32
// `areatool pack args[0]`, ended at the first write after its journal was
// committed (three syncs: the image, the header, the folder): the area
// beside a committed journal, as a kill or a power loss there leaves it.
int PackStoppedAfterCommit(const std::vector<std::string>& args) {
  static int syncs = 0;
  msgbase::FileCalls().fsync = [](int fd) {
    ++syncs;
    return ::fsync(fd);
  };
  msgbase::FileCalls().pwrite = [](int fd, const void* b, size_t n, off_t at) -> ssize_t {
    if (syncs >= 3) _exit(9);
    return ::pwrite(fd, b, n, at);
  };
  return testutil::CallMain(AreatoolMain, "areatool", {"pack", args[0]});
}
const testutil::ChildRole PACK_STOPPED_AFTER_COMMIT("pack-stopped-after-commit",
                                                    PackStoppedAfterCommit);

// Beside a committed journal the area is not fit for use, whatever its
// packed image: check says so and every refusal names the one command that
// finishes the pack, which check does not do.
TEST_F(PackCommandTest, APendingPackIsNotSoundAndEveryRefusalNamesPack) {
  ASSERT_EQ(Tool({"generate", "--seed", "8", Area(), "60"}).exitCode, 0);
  for (int32_t n : {5, 20}) Replace(n);
  testutil::ChildHolder pack({"pack-stopped-after-commit", {Area()}});
  EXPECT_EQ(pack.Release(), 9);
  ASSERT_TRUE(testutil::PathExists(Area() + ".SQJ"));

  ProcessResult r = Tool({"check", Area()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("(the packed image is checked here; run areatool pack to finish it)"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\nPACK PENDING: run areatool pack to finish it\n"), std::string::npos)
      << r.output;
  r = Tool({"check", "--json", Area()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("\"sound\": false"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"reason\": \"pack_pending\""), std::string::npos) << r.output;
  EXPECT_TRUE(testutil::PathExists(Area() + ".SQJ")) << "check finishes no pack";

  const std::string refused = "pack journal pending (run areatool pack to finish it)";
  testutil::WriteText(dir_.File("one.txt"), "From: A\nTo: B\nSubject: new\n\nnew text\n");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list", Area()},
                                             {"threads", Area()},
                                             {"add", Area(), "one.txt"},
                                             {"reindex", Area()}}) {
    SCOPED_TRACE(args[0]);
    r = Tool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find(refused), std::string::npos) << r.errors;
  }
  r = RunProcess(TRESSEL_BINARY, {"/V", Area()}, dir_.path());
  EXPECT_NE(r.output.find("Can't open area in \"" + Area() + "\", error: " + refused),
            std::string::npos)
      << r.output;

  r = Tool({"pack", Area()});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(r.output.find("finished an interrupted pack"), std::string::npos) << r.output;
  r = Tool({"check", Area()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\nOK\n"), std::string::npos) << r.output;
}
#endif

}  // namespace
