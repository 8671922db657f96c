// The out-of-memory sweep of the library operations of a link pass, of
// creating and adding, of replacing a message, of trimming and of
// rebuilding an index (which gives headers their ids), run in this process
// with allocation k refused (once, or from k on) for every k that a clean
// run reaches. A call that fails must say ERR_NO_MEMORY, every block must
// be given back once the area is closed (and the library must stop at the
// end), the area must pass the check, and a run in which every call
// succeeded must leave the clean run's files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/area_text.h"

namespace {

using namespace faultsweep;
using faulttest::FailingAllocator;

// Each scenario makes library calls on area "area" in the working
// directory and returns false at the first call that fails, having put the
// call's name in *failed.
using Scenario = bool (*)(std::string* failed);

bool AddAll(AreaHandle* area, std::string* failed) {
  std::string error;
  for (const areatool::MessageData& m : NewMessages())
    if (!areatool::AddMessage(area, m, &error)) return *failed = "add: " + error, false;
  return true;
}

// Rewrites every header with a changed reply link, as the linker does;
// readdressing every other message too, so that their headers wait under
// the cache for its release (or, when that table cannot grow, are written
// at once).
bool RewriteAll(std::string* failed, bool readdress) {
  AreaHandle* area = MbOpenArea("area", AREA_OPEN, AF_CACHE, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  bool ok = true;
  const uint32_t count = MbCountMsgs(area);
  for (uint32_t n = 1; ok && n <= count; ++n) {
    MsgHandle* msg = MbOpenMsg(area, MSG_READ_WRITE, static_cast<int32_t>(n), 0);
    ok = Called(msg != nullptr, "MbOpenMsg", failed);
    if (!ok) break;
    MessageHeader header;
    ok = Called(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), "MbReadMsg",
                failed);
    if (ok) {
      header.replyTo = n > 1 ? n - 1 : 0;
      if (readdress && n % 2 == 1) {
        std::memset(header.toName, 0, sizeof header.toName);
        std::memcpy(header.toName, "Readdressed", 11);
      }
      ok = Called(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), "MbWriteMsg",
                  failed);
    }
    const bool closed = Called(MbCloseMsg(msg), "MbCloseMsg", failed);
    ok = ok && closed;
  }
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

bool LinkRewrite(std::string* failed) { return RewriteAll(failed, false); }
bool LinkReaddress(std::string* failed) { return RewriteAll(failed, true); }

bool CreateAndAdd(std::string* failed) {
  AreaHandle* area = MbOpenArea("area", AREA_CREATE, AF_CACHE, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  const bool ok = AddAll(area, failed);
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

bool Replace(std::string* failed) { return ReplaceWith(0, 5, false, failed); }

// Adds to an area at its message limit, so that each new message trims one.
bool AddAndTrim(std::string* failed) {
  AreaHandle* area = MbOpenArea("area", AREA_OPEN, AF_CACHE, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  const bool ok = AddAll(area, failed);
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

// Rebuilds the index, which gives ids to the headers without one.
bool Reindex(std::string* failed) {
  return Called(MbReindexArea("area", 0, nullptr), "MbReindexArea", failed);
}

struct MemoryCase {
  const char* name;
  Scenario scenario;
  Files start;
};

struct MemoryRun {
  bool done = false;   // every call succeeded
  std::string failed;  // the call that failed
  ErrorCode code = ERR_NONE;
  int64_t live = 0;  // blocks not given back
  uint32_t calls = 0;
  Files files;
};

// The library runs on FailingAllocator's hooks for the whole sweep: it is
// started once, since every start waits for a fresh serial number.
MemoryRun RunOutOfMemory(const MemoryCase& c, uint32_t failAt, bool persistent) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), c.start);
  MemoryRun run;
  // The scenario names the area relative to the working directory, so that
  // every run writes the same bytes wherever its directory is.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  FailingAllocator::Reset(failAt, persistent);
  run.done = c.scenario(&run.failed);
  if (!run.done) run.code = MbGetError();
  run.live = FailingAllocator::live;
  run.calls = FailingAllocator::calls;
  FailingAllocator::Reset();
  std::filesystem::current_path(cwd);
  run.files = faulttest::ReadFiles(dir.path());
  return run;
}

// The library is started on the failing hooks once the areas are made (by
// the tool, which starts it itself in a child).
class OutOfMemorySweep : public SweepTest<const char*> {
 protected:
  // Every area is closed by then: stopping must work and give back all.
  void TearDown() override {
    EXPECT_EQ(MbDone(), 1) << "an area is still open";
    EXPECT_EQ(FailingAllocator::live, 0);
    const AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    MbInit(&defaults);
    MbDone();
  }
};

TEST_P(OutOfMemorySweep, FailuresSayNoMemoryLeakNothingAndLeaveASoundArea) {
  const std::string name = GetParam();
  const Files existing = GeneratedArea(OLD_MESSAGES);
  const std::vector<MemoryCase> cases = {
      {"LinkRewrite", LinkRewrite, existing},
      {"LinkReaddress", LinkReaddress, existing},
      {"CreateAndAdd", CreateAndAdd, {}},
      {"Replace", Replace, existing},
      {"AddAndTrim", AddAndTrim, GeneratedArea(OLD_MESSAGES, OLD_MESSAGES)},
      {"Reindex", Reindex, WithoutIds(existing, {OLD_MESSAGES - 1, OLD_MESSAGES}, false)},
  };
  const MemoryCase* c = nullptr;
  for (const MemoryCase& k : cases)
    if (name == k.name) c = &k;
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(MbInit(&FailingAllocator::HOOKS), 1);
  const MemoryRun clean = RunOutOfMemory(*c, 0, false);
  ASSERT_TRUE(clean.done) << clean.failed << ": " << MbErrorText(clean.code);
  ASSERT_EQ(clean.live, 0);
  std::vector<std::string> problems;
  uint32_t runs = 0;
  for (bool persistent : {false, true}) {
    for (uint32_t k = 1; k <= clean.calls; ++k) {
      ++runs;
      const MemoryRun run = RunOutOfMemory(*c, k, persistent);
      const std::string where =
          "allocation " + std::to_string(k) + (persistent ? " on" : " once") + ": ";
      if (!run.done && run.code != ERR_NO_MEMORY)
        problems.push_back(where + run.failed + " failed with " + MbErrorText(run.code));
      if (run.live != 0)
        problems.push_back(where + std::to_string(run.live) + " blocks not given back after close");
      if (AreaPresent(run.files)) {
        const std::vector<std::string> errors = CheckErrors(run.files, "area");
        if (!errors.empty())
          problems.push_back(where + "the area fails the check: " + Join(errors));
      } else if (AreaPresent(c->start)) {
        problems.push_back(where + "the area is gone");
      }
      if (run.done) {
        const std::string diff = faulttest::DiffFiles(clean.files, run.files);
        if (!diff.empty())
          problems.push_back(where + "every call succeeded, but the files differ: " + diff);
      }
    }
  }
  std::printf(
      "[ sweep    ] OutOfMemory %s: %u allocations in the clean run, %u runs, %zu failing\n",
      name.c_str(), clean.calls, runs, problems.size());
  EXPECT_TRUE(problems.empty()) << problems.size() << " runs broke an invariant; the first:\n"
                                << Lines(problems);
}

INSTANTIATE_TEST_SUITE_P(LibraryOperations, OutOfMemorySweep,
                         ::testing::Values("LinkRewrite", "LinkReaddress", "CreateAndAdd",
                                           "Replace", "AddAndTrim", "Reindex"));

}  // namespace
