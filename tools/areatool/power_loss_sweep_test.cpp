// Power-loss sweeps of the library's write paths, run through areatool's
// commands and the library calls of a replacement (see
// power_loss_sweep_util.h for the states and the rules): each path is run
// once with its changes traced, and every state that a power loss can leave
// of it is judged after the next writable open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/checker.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "testing/power_loss_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace powerloss;
using faultsweep::Areatool;
using faultsweep::GeneratedArea;
using faultsweep::WithoutIds;

// (path, rule) pairs broken today because the library does not yet order
// its writes for a power loss; see ExpectPathHolds. Add a pair only with
// the reason, and remove it once the library keeps the rule there.
const KnownRules KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED = {};

constexpr uint32_t OLD_MESSAGES = 40;

// The files after body ran on them in a child.
Files After(const Files& files, const testutil::ChildBody& body) {
  const faultsweep::Run run = faultsweep::RunOn(files, body);
  EXPECT_EQ(run.child.exitCode, 0) << run.child.errors;
  return run.files;
}

// An area with a free frame between its messages: message 5 replaced by a
// short one (the library caller's role of the fault sweeps) leaves its old
// frame free.
Files AreaWithFreeFrame() {
  return After(GeneratedArea(OLD_MESSAGES), {"replace", {"ReplaceIntoFree"}});
}

uint32_t FreeFrames(const Files& files) {
  const Bytes& data = files.at("area.SQD");
  const Bytes& index = files.at("area.SQI");
  return areatool::CheckAreaBytes(std::string(data.begin(), data.end()),
                                  std::string(index.begin(), index.end()))
      .freeFrames;
}

// Three messages for `areatool add`, the last long enough to span several
// sectors; with large, each longer than any message of a generated area.
Bytes Description(bool large = false) {
  std::string d;
  for (int i = 1; i <= 3; ++i) {
    d += "From: Writer " + std::to_string(i) + "\nTo: All\nSubject: Added " + std::to_string(i) +
         "\nOrigAddr: 2:5020/" + std::to_string(100 + i) + "\nWritten: 2026-12-21 18:0" +
         std::to_string(i) + ":10\n@MSGID: 2:5020/" + std::to_string(100 + i) + " 0000beef\n\n";
    for (int line = 0; line < (large ? 60 : i == 3 ? 40 : 3); ++line)
      d += "Line " + std::to_string(line) + " of the added message " + std::to_string(i) + "\n";
    d += "%%\n";
  }
  return Bytes(d.begin(), d.end());
}

// The paths: adding to an area (appending; into a free frame; at the
// message limit, which trims, with and without skipMsgs; creating the
// area), a message replaced through the library (with the area cached, and
// without; into a free frame), a pack and an index rebuild.
Path MakePath(const std::string& name) {
  Path path;
  path.name = name;
  const testutil::ChildBody add = Areatool({"add", "--create", "area", "new.txt"});
  if (name == "Append") {
    path.start = GeneratedArea(OLD_MESSAGES);
    path.start["new.txt"] = Description();
    path.body = add;
  } else if (name == "AddIntoFreeFrame") {
    path.start = AreaWithFreeFrame();
    path.start["new.txt"] = Description();
    path.body = add;
    EXPECT_EQ(FreeFrames(path.start), 1u);
    EXPECT_EQ(FreeFrames(After(path.start, add)), 0u) << "no new message took the free frame";
  } else if (name == "AddAndTrim" || name == "AddAndTrimBehindSkip") {
    path.start = GeneratedArea(OLD_MESSAGES, OLD_MESSAGES, name == "AddAndTrim" ? 0 : 2);
    path.start["new.txt"] = Description(true);
    path.body = add;
  } else if (name == "Create") {
    path.start["new.txt"] = Description();
    path.body = add;
    path.openMode = AREA_OPEN_OR_CREATE;
  } else if (name == "ReplaceCached" || name == "ReplaceMessage") {
    path.start = GeneratedArea(OLD_MESSAGES);
    path.body = {"replace", {name}};
    path.changesInPlace = true;
  } else if (name == "ReplaceIntoFreeFrame") {
    // Message 5, short by now, replaced by a short one again: the new
    // frame is the free one, the old message's frame is freed.
    path.start = AreaWithFreeFrame();
    path.body = {"replace", {"ReplaceIntoFree"}};
    path.changesInPlace = true;
    EXPECT_EQ(After(path.start, path.body).at("area.SQD").size(), path.start.at("area.SQD").size())
        << "the replacement did not take the free frame: the data file grew";
  } else if (name == "Pack") {
    path.start = AreaWithFreeFrame();
    path.body = Areatool({"pack", "area"});
  } else if (name == "Reindex") {
    path.start = WithoutIds(GeneratedArea(OLD_MESSAGES), {OLD_MESSAGES - 1, OLD_MESSAGES}, false);
    path.body = Areatool({"reindex", "area"});
    path.likeness = Likeness::BUT_UID;
    path.reindexes = true;
  } else {
    ADD_FAILURE() << "no path " << name;
  }
  return path;
}

class PowerLossSweep : public faultsweep::SweepTest<const char*> {};

TEST_P(PowerLossSweep, MessagesSurviveAndTheNextOpenLeavesASoundArea) {
  if (!TracingAvailable()) GTEST_SKIP() << "the file calls are traced on Linux only";
  const std::string name = GetParam();
  ExpectPathHolds(RunPath(MakePath(name)), name, KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED);
}

INSTANTIATE_TEST_SUITE_P(Paths, PowerLossSweep,
                         ::testing::Values("Append", "AddIntoFreeFrame", "AddAndTrim",
                                           "AddAndTrimBehindSkip", "Create", "ReplaceCached",
                                           "ReplaceMessage", "ReplaceIntoFreeFrame", "Pack",
                                           "Reindex"),
                         PathName);

}  // namespace
