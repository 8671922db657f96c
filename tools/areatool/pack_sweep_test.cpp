// Fault sweeps of `areatool pack`: a failed or stopped pack leaves the old
// area, the packed one, or the area beside a committed journal whose image
// (which the checker judges) holds the same messages; a rerun gives the
// clean run's files. Pack starts from an area with free frames between its
// messages, PackFinish from one that a pack left beside its committed
// journal (the rerun of a stopped pack, itself failed in every way).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "checker/checker.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace faultsweep;

// An area with free frames between its messages.
Files AreaWithGaps() {
  return RunOn(GeneratedArea(OLD_MESSAGES), [] {
    std::string failed;
    EXPECT_TRUE(ReplaceWith(AF_CACHE, 5, true, &failed)) << failed;
    EXPECT_TRUE(ReplaceWith(AF_CACHE, 12, true, &failed)) << failed;
  });
}

// The area as a pack left it, stopped at the first write after its journal
// was committed (three flushes: the image, the header, the directory).
Files StoppedAfterCommit(const Files& start) {
  const Run clean = RunOn(start, Areatool({"pack", "area"}));
  uint32_t syncs = 0;
  uint32_t at = 0;
  for (uint32_t n = 1; n <= clean.child.ops.trace.size() && at == 0; ++n) {
    const OpClass op = clean.child.ops.trace[n - 1];
    if (op.kind == OpKind::SYNC) ++syncs;
    if (syncs == 3 && op.kind == OpKind::WRITE) at = n;
  }
  EXPECT_NE(at, 0u);
  const Run stopped = RunOn(start, Areatool({"pack", "area"}), {FaultMode::KILL, at, 0});
  EXPECT_TRUE(stopped.child.killed);
  EXPECT_NE(FileOf(stopped.files, "area.SQJ"), nullptr);
  return stopped.files;
}

// Files without a pack journal that was never committed (nothing heeds
// one; the next pack removes it).
Files WithoutUncommittedJournal(Files files) {
  const Bytes* journal = FileOf(files, "area.SQJ");
  if (journal == nullptr) return files;
  std::string_view data, index;
  const std::string text = ToText(*journal);
  if (areatool::ReadJournal(text, &data, &index) == areatool::JournalState::NOT_COMMITTED)
    files.erase("area.SQJ");
  return files;
}

std::string JudgePack(const Files& start, const std::vector<StoredMsg>& old, const Run& clean,
                      const Run& faulted, const Mode& mode) {
  const ChildResult& child = faulted.child;
  if (!child.killed && child.exitCode == 0) {
    const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
    return diff.empty() ? "" : "exit 0, but the files differ from the clean run's: " + diff;
  }
  std::vector<std::string> problems;
  if (!child.killed && child.exitCode != 1)
    problems.push_back("exit " + std::to_string(child.exitCode));
  if (!child.killed && child.errors.empty()) problems.push_back("failed without saying why");
  const Files left = WithoutUncommittedJournal(faulted.files);
  const bool asBefore = faulttest::DiffFiles(start, left).empty();
  const bool packed = faulttest::DiffFiles(clean.files, left).empty();
  if (!asBefore && !packed) {
    // Only a committed journal may stand for the area; the checker judges
    // its image, which must hold the old messages.
    const Bytes* journal = FileOf(left, "area.SQJ");
    std::string_view data, index;
    const std::string text = journal != nullptr ? ToText(*journal) : "";
    if (journal == nullptr ||
        areatool::ReadJournal(text, &data, &index) != areatool::JournalState::COMMITTED) {
      problems.push_back("left neither the old area, nor the packed one, nor a committed journal");
    } else {
      const std::vector<std::string> bad = NewErrors(CheckErrors(left, "area"), {}, false);
      if (!bad.empty()) problems.push_back("the journal's image fails the check: " + Join(bad));
      Files image;
      image["area.SQD"] = Bytes(data.begin(), data.end());
      image["area.SQI"] = Bytes(index.begin(), index.end());
      if (Messages(image) != old) problems.push_back("the journal's image lost messages");
    }
  }
  (void)mode;
  RerunEndsAsTheCleanRun(faulted, Areatool({"pack", "area"}), clean, &problems);
  return Join(problems, 3);
}

class PackFaultSweep : public SweepTest<SweepParam> {};

TEST_P(PackFaultSweep, FailuresLeaveTheOldAreaThePackedOneOrAJournal) {
  const SweepParam& p = GetParam();
  Sweep sweep;
  sweep.name = p.sweep;
  const Files gaps = AreaWithGaps();
  sweep.start = p.sweep == "PackFinish" ? StoppedAfterCommit(gaps) : gaps;
  sweep.body = Areatool({"pack", "area"});
  const std::vector<StoredMsg> old = Messages(gaps);
  ASSERT_EQ(old.size(), OLD_MESSAGES);
  const Files start = sweep.start;
  sweep.judge = [start, old](const faultsweep::Run& clean, const faultsweep::Run& faulted,
                             const Mode& mode) {
    return JudgePack(start, old, clean, faulted, mode);
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

std::vector<SweepParam> PackParams() {
  std::vector<SweepParam> params = Params({"Pack", "PackFinish"}, ErrorModeNames());
  for (const SweepParam& q : Params({"Pack", "PackFinish"}, {"Kill", "TornKill"}))
    params.push_back(q);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Commands, PackFaultSweep, ::testing::ValuesIn(PackParams()), ParamName);

}  // namespace
