// Fault sweeps of a reader of what a stopped write left: `areatool list`,
// which opens the area read-only, lists every message as it lists it once
// the next writable open has put the area right, and changes no file. The
// writes are those of `areatool add` to an area over its limit (the first
// new message trims seven, each later one one), in front and behind
// skipMsgs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace faultsweep;

// The first line in which a and b differ, for the report.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t from = 0;
  while (from < a.size() && from < b.size()) {
    const size_t end = std::min(a.find('\n', from), b.find('\n', from));
    if (a.compare(from, end - from, b, from, end - from) != 0 || end == std::string::npos) break;
    from = end + 1;
  }
  const auto line = [from](const std::string& s) {
    return from >= s.size() ? std::string("(end)") : s.substr(from, s.find('\n', from) - from);
  };
  return "\"" + line(a) + "\" against \"" + line(b) + "\"";
}

std::string JudgeReadOnlyList(const Run& faulted) {
  std::vector<std::string> problems;
  const Run listed = RunOn(faulted.files, Areatool({"list", "area"}));
  const std::string changed = faulttest::DiffFiles(faulted.files, listed.files);
  if (!changed.empty()) problems.push_back("list changed the files: " + changed);
  const Run relisted = RunOn(Reopened(faulted.files), Areatool({"list", "area"}));
  if (listed.child.exitCode != relisted.child.exitCode ||
      listed.child.errors != relisted.child.errors)
    problems.push_back("list says " + listed.child.Describe() + " " + listed.child.errors +
                       ", after the writable open " + relisted.child.Describe() + " " +
                       relisted.child.errors);
  if (listed.child.output != relisted.child.output)
    problems.push_back("list differs from the list after the writable open: " +
                       FirstDifference(listed.child.output, relisted.child.output));
  return Join(problems, 3);
}

class ReadOnlyListSweep : public SweepTest<SweepParam> {};

TEST_P(ReadOnlyListSweep, ListsWhatTheNextWritableOpenLeaves) {
  const SweepParam& p = GetParam();
  Sweep sweep;
  sweep.name = p.sweep;
  sweep.start = GeneratedArea(OLD_MESSAGES, TRIM_LIMIT, p.sweep == "AddAndTrimBehindSkip" ? 2 : 0);
  const std::string description = Description();
  sweep.start["new.txt"] = Bytes(description.begin(), description.end());
  sweep.body = Areatool({"add", "area", "new.txt"});
  sweep.judge = [](const faultsweep::Run&, const faultsweep::Run& faulted, const Mode&) {
    return JudgeReadOnlyList(faulted);
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

INSTANTIATE_TEST_SUITE_P(Commands, ReadOnlyListSweep,
                         ::testing::ValuesIn(Params({"AddAndTrim", "AddAndTrimBehindSkip"},
                                                    {"Kill", "TornKill"})),
                         ParamName);

}  // namespace
