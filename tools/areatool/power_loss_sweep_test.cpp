// Power-loss sweeps of the library's write paths, run through areatool's
// commands and the library calls of a replacement (see
// power_loss_sweep_util.h for the states and the rules): each path is run
// once with its changes traced, and every state that a power loss can leave
// of it is judged after the next writable open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/fault_test_util.h"
#include "msgbase/msgbase.h"
#include "msgbase/test_util.h"
#include "tools/areatool/power_loss_sweep_util.h"

namespace {

using namespace powerloss;

// (path, rule) pairs broken today because the library does not yet order
// its writes for a power loss; see ExpectPathHolds. Add a pair only with
// the reason, and remove it once the library keeps the rule there.
const KnownRules KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED = {
    // No write of an append is synced before the base header that counts
    // it: a lost frame or index entry leaves a counted message that is not
    // there, and a lost base header after the release loses the messages.
    {"Append", "sound"},
    {"Append", "reported"},
};

constexpr uint32_t OLD_MESSAGES = 40;

testutil::ChildBody Areatool(const std::vector<std::string>& args) { return {"areatool", args}; }

// A generated area of count messages.
Files GeneratedArea(uint32_t count) {
  testutil::TempDir dir;
  const faulttest::ChildResult made = faulttest::RunInChild(
      Areatool({"generate", "--seed", "5", "area", std::to_string(count)}), {}, dir.path());
  EXPECT_EQ(made.exitCode, 0) << made.errors;
  return faulttest::ReadFiles(dir.path());
}

// Three messages for `areatool add`, the last long enough to span several
// sectors.
Bytes Description() {
  std::string d;
  for (int i = 1; i <= 3; ++i) {
    d += "From: Writer " + std::to_string(i) + "\nTo: All\nSubject: Added " + std::to_string(i) +
         "\nOrigAddr: 2:5020/" + std::to_string(100 + i) + "\nWritten: 2026-12-21 18:0" +
         std::to_string(i) + ":10\n@MSGID: 2:5020/" + std::to_string(100 + i) + " 0000beef\n\n";
    for (int line = 0; line < (i == 3 ? 40 : 3); ++line)
      d += "Line " + std::to_string(line) + " of the added message " + std::to_string(i) + "\n";
    d += "%%\n";
  }
  return Bytes(d.begin(), d.end());
}

Path MakePath(const std::string& name) {
  Path path;
  path.name = name;
  if (name == "Append") {
    path.start = GeneratedArea(OLD_MESSAGES);
    path.start["new.txt"] = Description();
    path.body = Areatool({"add", "area", "new.txt"});
  } else {
    ADD_FAILURE() << "no path " << name;
  }
  return path;
}

class PowerLossSweep : public ::testing::TestWithParam<const char*> {
 protected:
  // The children start the library themselves.
  void SetUp() override { MbDone(); }
};

TEST_P(PowerLossSweep, MessagesSurviveAndTheNextOpenLeavesASoundArea) {
  if (!TracingAvailable()) GTEST_SKIP() << "the file calls are traced on Linux only";
  const std::string name = GetParam();
  ExpectPathHolds(RunPath(MakePath(name)), name, KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED);
}

INSTANTIATE_TEST_SUITE_P(Paths, PowerLossSweep, ::testing::Values("Append"));

}  // namespace
