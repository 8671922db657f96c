// Fault sweeps of areatool's commands that write messages: `add` (to an
// area, to none, at the message limit with and without skipMsgs) and
// `generate` (with and without --replace).
//
// Each sweep runs a command once without faults to learn its file
// operations, then once per operation with that operation faulted (see
// testing/fault_sweep_util.h for the modes), and judges what the command
// reported and left behind:
//   - exit 0 means the files equal those of the clean run;
//   - a failure exits 1 with a message, and leaves no area (when there was
//     none before) or one that passes the check (persistent faults may leave
//     stale toHash values in the index) holding the old messages followed
//     by complete new ones;
//   - running the command again without faults then works and leaves a
//     sound area: the old messages and only complete new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace faultsweep;

// (sweep, mode) pairs whose faulted runs still break an invariant because
// of faults in the library; their tests are skipped. Add a pair only with
// the reason, and remove it once the library keeps the invariants there.
const KnownFailures KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED = {};

// What a writing command is expected to leave, for the judge.
struct Command {
  std::vector<StoredMsg> old;  // the messages before the run
  size_t added = 0;            // messages the command adds
  bool trims = false;          // oldest messages may go (area limit)
  size_t kept = 0;             // ... except these first ones (skipMsgs)
  bool replaces = false;       // the old messages may go all at once
  // The command to run again after a failed run, given what it left.
  std::function<ChildBody(const Files& left)> rerun;
  // Whether that rerun must give the clean run's files byte for byte.
  std::function<bool(const Files& left)> rerunExact;
};

// OldThenAdded behind the first cmd.kept old messages, which must stay.
bool KeptOldThenAdded(const Command& cmd, const std::vector<StoredMsg>& msgs,
                      const std::vector<StoredMsg>& old, const std::vector<StoredMsg>& added,
                      bool keepAllOld, bool thenAllAdded) {
  const size_t kept = std::min(cmd.kept, old.size());
  if (msgs.size() < kept) return false;
  for (size_t i = 0; i < kept; ++i)
    if (!(msgs[i] == old[i])) return false;
  const std::vector<StoredMsg> rest(msgs.begin() + static_cast<long>(kept), msgs.end());
  const std::vector<StoredMsg> oldRest(old.begin() + static_cast<long>(kept), old.end());
  return OldThenAdded(rest, oldRest, added, keepAllOld, thenAllAdded);
}

// Every broken invariant of the run is named, so that a run shows all the
// kinds of damage it did.
std::string JudgeCommand(const Command& cmd, const Run& clean, const Run& faulted,
                         const Mode& mode) {
  const ChildResult& child = faulted.child;
  if (!child.killed && child.exitCode == 0) {
    const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
    return diff.empty() ? "" : "exit 0, but the files differ from the clean run's: " + diff;
  }
  std::vector<std::string> problems;
  if (!child.killed && child.exitCode != 1)
    problems.push_back("exit " + std::to_string(child.exitCode));
  if (!child.killed && child.errors.empty()) problems.push_back("failed without saying why");

  const std::vector<StoredMsg> cleanMsgs = Messages(clean.files);
  if (cleanMsgs.size() < cmd.added) return "the clean run's area lacks the new messages";
  const std::vector<StoredMsg> added(cleanMsgs.end() - static_cast<long>(cmd.added),
                                     cleanMsgs.end());
  if (!AreaPresent(faulted.files)) {
    if (!cmd.old.empty()) problems.push_back("the area is gone");
  } else {
    const std::vector<std::string> bad =
        NewErrors(CheckErrors(faulted.files, "area"), {}, mode.persistent());
    if (!bad.empty()) {
      problems.push_back("left an area that fails the check: " + Join(bad));
    } else {
      const std::vector<StoredMsg> msgs = Messages(faulted.files);
      if (!KeptOldThenAdded(cmd, msgs, cmd.old, added, !cmd.trims && !cmd.replaces, false) &&
          !(cmd.replaces && msgs == cmd.old))
        problems.push_back("left " + std::to_string(msgs.size()) +
                           " messages that are not old ones followed by complete new ones");
    }
  }

  const Run rerun = RunOn(faulted.files, cmd.rerun(faulted.files));
  if (rerun.child.exitCode != 0) {
    problems.push_back("the rerun fails (" + rerun.child.Describe() + "): " + rerun.child.errors);
    return Join(problems, 3);
  }
  const std::vector<std::string> errors = CheckErrors(rerun.files, "area");
  if (!errors.empty()) {
    problems.push_back("the rerun leaves an area that fails the check: " + Join(errors));
  } else if (cmd.rerunExact(faulted.files)) {
    const std::string diff = faulttest::DiffFiles(clean.files, rerun.files);
    if (!diff.empty()) problems.push_back("the rerun differs from one clean run: " + diff);
  } else {
    const std::vector<StoredMsg> msgs = Messages(rerun.files);
    if (!KeptOldThenAdded(cmd, msgs, cmd.replaces ? std::vector<StoredMsg>{} : cmd.old, added,
                          !cmd.trims && !cmd.replaces, true))
      problems.push_back("the rerun leaves " + std::to_string(msgs.size()) +
                         " messages that are not old ones, then complete new ones, then all "
                         "new ones");
    if (cmd.trims && msgs.size() > TRIM_LIMIT)
      problems.push_back("the rerun leaves more than the limit");
  }
  return Join(problems, 3);
}

Sweep ToolSweep(const std::string& name) {
  Files start;
  std::vector<std::string> args;
  Command cmd;
  // AddLargeAndTrim: the trims alone, as no new message reuses a frame;
  // AddAndTrimBehindSkip: trims that keep the first messages.
  const bool trims =
      name == "AddAndTrim" || name == "AddLargeAndTrim" || name == "AddAndTrimBehindSkip";
  const std::string description = Description(name == "AddLargeAndTrim");
  const Bytes descriptionBytes(description.begin(), description.end());
  if (name == "AddToExisting" || name == "AddToMissing" || trims) {
    if (name == "AddToExisting") start = GeneratedArea(OLD_MESSAGES);
    if (trims)
      start = GeneratedArea(OLD_MESSAGES, TRIM_LIMIT, name == "AddAndTrimBehindSkip" ? 2 : 0);
    if (name == "AddAndTrimBehindSkip") cmd.kept = 2;
    start["new.txt"] = descriptionBytes;
    args = {"add", "--create", "area", "new.txt"};
    cmd.added = 4;
    cmd.trims = trims;
    cmd.rerunExact = [](const Files&) { return false; };
  } else if (name == "Generate") {
    args = {"generate", "--seed", "3", "area", "30"};
    cmd.added = 30;
    // A generate that left an area behind is redone with --replace, which
    // gives the same messages (though not necessarily the same bytes).
    cmd.rerunExact = [](const Files& left) { return !AreaPresent(left); };
  } else if (name == "GenerateReplace") {
    start = GeneratedArea(OLD_MESSAGES);
    args = {"generate", "--seed", "3", "--replace", "area", "30"};
    cmd.added = 30;
    cmd.replaces = true;
    cmd.rerunExact = [](const Files&) { return true; };
  } else {
    ADD_FAILURE() << "no sweep " << name;
  }
  if (AreaPresent(start)) cmd.old = Messages(start);
  const std::vector<std::string> replaceArgs = {"generate",  "--seed", "3",
                                                "--replace", "area",   "30"};
  cmd.rerun = [args, replaceArgs, name](const Files& left) {
    return Areatool(name == "Generate" && AreaPresent(left) ? replaceArgs : args);
  };
  Sweep sweep;
  sweep.name = name;
  sweep.start = start;
  sweep.body = Areatool(args);
  sweep.judge = [cmd](const Run& clean, const Run& faulted, const Mode& mode) {
    return JudgeCommand(cmd, clean, faulted, mode);
  };
  return sweep;
}

class AreatoolFaultSweep : public SweepTest<SweepParam> {};

TEST_P(AreatoolFaultSweep, FailuresAreReportedAndLeaveASoundArea) {
  const SweepParam& p = GetParam();
  if (SkipAsKnown(KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED, p))
    GTEST_SKIP() << "known to fail until the library is fixed";
  ExpectSweepPasses(RunSweep(ToolSweep(p.sweep), ModeNamed(p.mode)));
}

std::vector<SweepParam> ToolParams() {
  std::vector<SweepParam> params =
      Params({"AddToExisting", "AddToMissing", "AddAndTrim", "AddLargeAndTrim",
              "AddAndTrimBehindSkip", "Generate", "GenerateReplace"},
             ErrorModeNames());
  for (const SweepParam& p :
       Params({"AddToExisting", "AddToMissing", "AddAndTrim", "AddLargeAndTrim",
               "AddAndTrimBehindSkip", "Generate", "GenerateReplace"},
              {"Kill", "TornKill"}))
    params.push_back(p);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Commands, AreatoolFaultSweep, ::testing::ValuesIn(ToolParams()),
                         ParamName);

}  // namespace
