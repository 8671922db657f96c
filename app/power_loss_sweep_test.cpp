// Power-loss sweeps of the linker (see testing/power_loss_sweep_util.h
// for the states and the rules): a first link, a relink of an area that
// new replies reached, and a link that drops the stored links first, each
// with /A, which readdresses replies to "All". A message must stay in its
// old version or its linked one, whatever its reply links say: a header
// written in part may hold some new links and some old ones, which the
// next link puts right.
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

// (path, rule) pairs broken today because the library does not yet order
// its writes for a power loss; see ExpectPathHolds. Remove a pair once the
// library keeps the rule there.
const KnownRules KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED = {};

constexpr uint32_t MESSAGES = 40;

Files Generated() {
  testutil::TempDir dir;
  const faulttest::ChildResult made = faulttest::RunInChild(
      faultsweep::Areatool({"generate", "--seed", "9", "area", std::to_string(MESSAGES)}), {},
      dir.path());
  EXPECT_EQ(made.exitCode, 0) << made.errors;
  return faulttest::ReadFiles(dir.path());
}

Files After(const Files& files, const testutil::ChildBody& body) {
  const faultsweep::Run run = faultsweep::RunOn(files, body);
  EXPECT_EQ(run.child.exitCode, 0) << run.child.errors;
  return run.files;
}

std::vector<areatool::StoredMessage> Messages(const Files& files) {
  const Bytes& data = files.at("area.SQD");
  const Bytes& index = files.at("area.SQI");
  return areatool::ReadStoredMessages(std::string(data.begin(), data.end()),
                                      std::string(index.begin(), index.end()));
}

// The MSGID of a message's control information.
std::string MsgId(const areatool::StoredMessage& m) {
  const size_t at = m.ctrl.find("MSGID: ");
  if (at == std::string::npos) return "";
  const size_t end = m.ctrl.find('\x01', at);
  return m.ctrl.substr(at + 7, end == std::string::npos ? end : end - at - 7);
}

// Replies to the first messages of area, new to it, for the relink.
Bytes Replies(const Files& area) {
  const std::vector<areatool::StoredMessage> msgs = Messages(area);
  std::string d;
  for (size_t i = 0; i < 3; ++i) {
    d += "From: Replier " + std::to_string(i) +
         "\nTo: All\nSubject: Re: linked\nOrigAddr: 2:5020/7\nWritten: 2026-12-22 10:0" +
         std::to_string(i) + ":00\n@MSGID: 2:5020/7 0000aa0" + std::to_string(i) +
         "\n@REPLY: " + MsgId(msgs.at(i)) + "\n\nA reply.\n%%\n";
  }
  return Bytes(d.begin(), d.end());
}

Path MakePath(const std::string& name) {
  Path path;
  path.name = name;
  path.likeness = Likeness::BUT_LINKS;
  // The linker rewrites headers (/A readdresses replies to "All").
  path.changesInPlace = true;
  if (name == "Link") {
    path.start = Generated();
    path.body = {"tressel", {"/A", "area"}};
  } else if (name == "Relink") {
    Files linked = After(Generated(), {"tressel", {"/A", "area"}});
    EXPECT_NE(MsgId(Messages(linked).at(0)), "");
    linked["new.txt"] = Replies(linked);
    path.start = After(linked, {"areatool", {"add", "area", "new.txt"}});
    path.body = {"tressel", {"/A", "area"}};
  } else if (name == "ResetAndLink") {
    // Stored links that the kludges do not give: /X drops them all first.
    path.start = Generated();
    const std::vector<areatool::StoredMessage> msgs = Messages(path.start);
    const uint32_t frameHeaderSize =
        testutil::Get16(path.start.at("area.SQD"), msgbase::BH_FRAME_HEADER_SIZE);
    for (uint32_t n = 3; n <= MESSAGES; n += 3)
      testutil::Put32(&path.start.at("area.SQD"),
                      msgs.at(n - 1).frame + frameHeaderSize + msgbase::MH_REPLY_TO, 1);
    path.body = {"tressel", {"/X", "/A", "area"}};
  } else {
    ADD_FAILURE() << "no path " << name;
  }
  return path;
}

class TresselPowerLossSweep : public faultsweep::SweepTest<const char*> {};

TEST_P(TresselPowerLossSweep, MessagesSurviveAndTheNextOpenLeavesASoundArea) {
  if (!TracingAvailable()) GTEST_SKIP() << "the file calls are traced on Linux only";
  const std::string name = GetParam();
  ExpectPathHolds(RunPath(MakePath(name)), name, KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED);
}

INSTANTIATE_TEST_SUITE_P(Links, TresselPowerLossSweep,
                         ::testing::Values("Link", "Relink", "ResetAndLink"), PathName);

}  // namespace
