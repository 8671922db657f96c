// Fault sweeps of the linker: each run fails one file operation of a clean
// run (see testing/fault_sweep_util.h for the modes) and is judged
// against that clean run:
//   - a run whose output equals the clean run's left the clean run's files:
//     a failure always shows as an error line (and the exit code stays 0);
//   - every area passes the check but for the damage it had before (a
//     persistent fault may leave index toHash values stale);
//   - linking again without faults gives the clean run's files byte for
//     byte: nothing was lost, and stale index entries are mended.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/driver.h"
#include "checker/checker.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace faultsweep;
using testutil::Get16;
using testutil::Put32;

// (sweep, mode) pairs whose faulted runs still break an invariant because
// of faults in the library; their tests are skipped. Remove a pair once the
// library keeps the invariants in that mode.
const KnownFailures KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED = {};

int Tressel(int argc, char** argv) { return TresselMain(argc, argv); }
int TresselRole(const std::vector<std::string>& args) {
  return testutil::CallMain(Tressel, "tressel", args);
}
// The linker, run in the children of the sweeps (the tool's role is the
// sweeps' own, Areatool).
const testutil::ChildRole TRESSEL_ROLE("tressel", TresselRole);

// Messages of the single-area sweeps: enough for threads, replies to "All"
// and several chunks of index, few enough for a quick sweep.
constexpr uint32_t MESSAGES = 30;

// Sample areas made by the tool, whose messages answer each other through
// MSGID and REPLY kludges but carry no stored links.
Files Generated(const std::vector<std::pair<std::string, int>>& areas) {
  testutil::TempDir dir;
  for (const auto& [name, count] : areas) {
    const ChildResult made = faulttest::RunInChild(
        Areatool({"generate", "--seed", std::to_string(count), name, std::to_string(count)}), {},
        dir.path());
    EXPECT_EQ(made.exitCode, 0) << made.errors;
  }
  return faulttest::ReadFiles(dir.path());
}

// The checker's record of message n (from 1) of the area.
areatool::StoredMessage MessageOf(const Files& files, const std::string& area, uint32_t n) {
  return areatool::ReadStoredMessages(ToText(files.at(area + ".SQD")),
                                      ToText(files.at(area + ".SQI")))
      .at(n - 1);
}

// Offset of message n's (from 1) header in the data file.
size_t HeaderAt(const Files& files, const std::string& area, uint32_t n) {
  return MessageOf(files, area, n).frame +
         Get16(files.at(area + ".SQD"), msgbase::BH_FRAME_HEADER_SIZE);
}

struct TresselSweep {
  std::vector<std::string> areas;
  Sweep sweep;
};

TresselSweep MakeSweep(const std::string& name) {
  TresselSweep t;
  std::vector<std::string> args;
  if (name == "FixAll") {
    t.sweep.start = Generated({{"area", MESSAGES}});
    args = {"/A", "area"};
  } else if (name == "ResetFixAll") {
    // Stored links that disagree with the kludges: /X drops them all.
    t.sweep.start = Generated({{"area", MESSAGES}});
    for (uint32_t n = 3; n <= MESSAGES; n += 3)
      Put32(&t.sweep.start["area.SQD"], HeaderAt(t.sweep.start, "area", n) + msgbase::MH_REPLY_TO,
            1);
    args = {"/X", "/A", "area"};
  } else if (name == "Damaged") {
    // Two messages whose frames cannot be opened; the rest is linked.
    t.sweep.start = Generated({{"area", MESSAGES}});
    const uint32_t frames[] = {MessageOf(t.sweep.start, "area", 5).frame,
                               MessageOf(t.sweep.start, "area", 17).frame};
    for (uint32_t frame : frames) t.sweep.start["area.SQD"][frame] ^= 0xFF;
    args = {"/A", "area"};
  } else if (name == "ConfigAndTossLog") {
    t.sweep.start = Generated({{"one", 20}, {"two", 25}});
    const std::string config =
        "EchoArea ONE one -$ -p1:2/3\n"
        "EchoArea TWO two -$\n";
    const std::string log = "TWO\nONE\n";
    t.sweep.start["squish.cfg"] = Bytes(config.begin(), config.end());
    t.sweep.start["toss.log"] = Bytes(log.begin(), log.end());
    args = {"/V", "/Ssquish.cfg", "/Ftoss.log"};
  } else {
    ADD_FAILURE() << "no sweep " << name;
  }
  t.areas = name == "ConfigAndTossLog" ? std::vector<std::string>{"one", "two"}
                                       : std::vector<std::string>{"area"};
  t.sweep.name = name;
  t.sweep.body = {"tressel", args};
  const Files start = t.sweep.start;
  const std::vector<std::string> areas = t.areas;
  const ChildBody body = t.sweep.body;
  const auto idempotenceChecked = std::make_shared<bool>(false);
  t.sweep.judge = [start, areas, body, idempotenceChecked](const Run& clean, const Run& faulted,
                                                           const Mode& mode) {
    // Every broken invariant of the run is named, so that a run shows all
    // the kinds of damage it did.
    std::vector<std::string> problems;
    const ChildResult& child = faulted.child;
    // Trouble with an area is reported in the output; the exit code stays
    // that of a run that processed its areas.
    if (!child.killed && child.exitCode != 0)
      problems.push_back("exit " + std::to_string(child.exitCode));
    if (!child.killed && child.output == clean.child.output) {
      const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
      if (!diff.empty())
        problems.push_back("the output is the clean run's, but the files differ: " + diff);
    }
    for (const std::string& area : areas) {
      std::vector<std::string> known = CheckErrors(start, area);
      const std::vector<std::string> after = CheckErrors(clean.files, area);
      known.insert(known.end(), after.begin(), after.end());
      const std::vector<std::string> bad =
          NewErrors(CheckErrors(faulted.files, area), known, mode.persistent());
      if (!bad.empty()) problems.push_back(area + " fails the check: " + Join(bad));
    }
    // Linking a linked area changes nothing (the sweep's first such run
    // checks that once), so a run that left the clean run's files needs no
    // rerun: most runs whose fault was retried or absorbed are such runs.
    const bool asClean = faulted.files == clean.files;
    if (!asClean || !*idempotenceChecked) {
      const Run rerun = RunOn(faulted.files, body);
      const std::string diff = faulttest::DiffFiles(clean.files, rerun.files);
      if (!diff.empty()) problems.push_back("linking again differs from one clean run: " + diff);
      if (asClean) *idempotenceChecked = true;
    }
    return Join(problems, 3);
  };
  return t;
}

class TresselFaultSweep : public SweepTest<SweepParam> {};

TEST_P(TresselFaultSweep, FailuresShowAndLinkingAgainMends) {
  const SweepParam& p = GetParam();
  if (SkipAsKnown(KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED, p))
    GTEST_SKIP() << "known to fail until the library is fixed";
  const TresselSweep t = MakeSweep(p.sweep);
  const SweepResult result = RunSweep(t.sweep, ModeNamed(p.mode));
  ExpectSweepPasses(result);
}

std::vector<SweepParam> TresselParams() {
  std::vector<SweepParam> params =
      Params({"FixAll", "ResetFixAll", "Damaged", "ConfigAndTossLog"}, ErrorModeNames());
  for (const SweepParam& p :
       Params({"FixAll", "ResetFixAll", "Damaged", "ConfigAndTossLog"}, {"Kill", "TornKill"}))
    params.push_back(p);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Links, TresselFaultSweep, ::testing::ValuesIn(TresselParams()), ParamName);

}  // namespace
