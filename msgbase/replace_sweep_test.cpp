// The fault sweep of a message replaced through the library (no program
// of the project does that; library users do): afterwards the area passes
// the check, and after the next writable open it holds the old messages,
// the one replaced old or new, whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace faultsweep;

class ReplaceFaultSweep : public SweepTest<SweepParam> {};

TEST_P(ReplaceFaultSweep, FailuresLeaveTheOldMessageOrTheNewOne) {
  const SweepParam& p = GetParam();
  // The parameter carries only the case's name, so the case is looked up again here; the assertion
  // stops the test before c is dereferenced below.
  const ReplaceCase* c = ReplaceCaseNamed(p.sweep);
  ASSERT_NE(c, nullptr);
  Sweep sweep;
  sweep.name = p.sweep;
  sweep.start = GeneratedArea(OLD_MESSAGES);
  if (c->intoFreeFrame) {
    // This earlier replacement of message 12 has to run before the messages and the file size are
    // taken from the start area, as both must describe what the swept replacement begins with.
    sweep.start = RunOn(sweep.start, [] {
      std::string failed;
      EXPECT_TRUE(ReplaceWith(AF_CACHE, 12, false, &failed)) << failed;
    });
  }
  sweep.body = {"replace", {c->name}};
  const std::vector<StoredMsg> old = Messages(sweep.start);
  // Message numbers count from 1 and the vector from 0: message 3 is at index 2.
  const size_t at = static_cast<size_t>(c->msgNo - 1);
  const size_t startSize = sweep.start.at("area.SQD").size();
  const bool intoFree = c->intoFreeFrame;
  sweep.judge = [old, at, startSize, intoFree](const faultsweep::Run& clean,
                                               const faultsweep::Run& faulted,
                                               const Mode& mode) -> std::string {
    // An unchanged size shows that the new message went into the free frame; if the file grew, the
    // case would be sweeping an append instead.
    if (intoFree && clean.files.at("area.SQD").size() != startSize)
      return "the clean run did not take the free frame: the data file grew";
    // A child that reports success despite the fault must have written exactly what the clean run
    // wrote. Only failed or killed runs go on to the checks below.
    if (!faulted.child.killed && faulted.child.exitCode == 0) {
      const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
      return diff.empty() ? "" : "succeeded, but the files differ from the clean run's: " + diff;
    }
    // The files are checked as the fault left them, before the reopen can repair anything.
    const std::vector<std::string> bad =
        NewErrors(CheckErrors(faulted.files, "area"), {}, mode.persistent());
    if (!bad.empty()) return "left an area that fails the check: " + Join(bad);
    // A stopped replacement is put right by the next writable open.
    const Files repaired = Reopened(faulted.files);
    const std::vector<std::string> left = CheckErrors(repaired, "area");
    if (!left.empty())
      return "the next writable open leaves an area that fails the check: " + Join(left);
    const std::vector<StoredMsg> now = Messages(repaired);
    const std::vector<StoredMsg> replaced = Messages(clean.files);
    // Equal counts, tested first, keep the indexing of all three lists in range.
    bool same = now.size() == old.size() && replaced.size() == old.size();
    for (size_t i = 0; same && i < now.size(); ++i) {
      // Only the message at index at may match the clean run's instead of the old one; a mixture
      // of the two matches neither and fails.
      same = now[i] == old[i] || (i == at && now[i] == replaced[i]);
    }
    return same ? "" : "the messages are not the old ones with the replaced one old or new";
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

std::vector<SweepParam> ReplaceParams() {
  std::vector<const char*> names;
  for (const ReplaceCase& c : ReplaceCases()) names.push_back(c.name);
  std::vector<SweepParam> params = Params(names, ErrorModeNames());
  // A killed child never takes the judge's success branch, so these modes always reach the check
  // and the reopen.
  for (const SweepParam& p : Params(names, {"Kill", "TornKill"})) params.push_back(p);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Library, ReplaceFaultSweep, ::testing::ValuesIn(ReplaceParams()),
                         ParamName);

}  // namespace
