// Fault sweeps of areatool's commands that write JAM areas: `create
// --format jam`, `generate --format jam` and `add` to a JAM area, each
// operation of a clean run failed in turn in every mode (the errors, a kill,
// a torn kill; see testing/fault_sweep_util.h). The JAM checker judges:
//   - exit 0 means the files equal those of the clean run (but for the
//     area header's creation date, the time of each run);
//   - a failure exits 1 with a message and leaves no area (when there was
//     none), a creation stopped before its area header, or an area that is
//     sound by the checker and, once a writable session has mended it,
//     holds the old messages followed by complete new ones and no trace of
//     the stop;
//   - a run that left no area, or a stopped creation, is run again without
//     faults and then gives the clean run's files; an add is run again on
//     what it left and ends with all the new messages behind the old.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/jam/jam_test_util.h"
#include "msgbase/jam/msgbase_jam.h"
#include "testing/fault_sweep_util.h"
#include "testing/sweep_areas.h"

namespace {

using namespace faultsweep;

constexpr size_t AREA_HEADER_SIZE = 1024;
constexpr size_t DATE_CREATED = 4;  // offset in the area header

bool JamAreaPresent(const Files& files) { return files.count("area.JHR") != 0; }

// The files with the area header's creation date set to 0.
Files Undated(Files files) {
  auto header = files.find("area.JHR");
  if (header != files.end() && header->second.size() >= DATE_CREATED + 4)
    testutil::Put32(&header->second, DATE_CREATED, 0);
  return files;
}

// A creation stopped before its area header: a short header file beside an
// empty text file and index, which the next creation finishes.
bool StoppedCreation(const Files& files) {
  const Bytes* header = FileOf(files, "area.JHR");
  const Bytes* text = FileOf(files, "area.JDT");
  const Bytes* index = FileOf(files, "area.JDX");
  return header != nullptr && header->size() < AREA_HEADER_SIZE &&
         (text == nullptr || text->empty()) && (index == nullptr || index->empty());
}

// The messages of the area after a writable session, which mends what an
// interrupted write left; *traces receives what the checker still finds.
std::vector<jamtest::Msg> MendedMessages(const Files& files, std::string* damage,
                                         std::string* traces) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), files);
  const std::string base = dir.File("area");
  std::vector<jamtest::Msg> msgs;
  *damage = jamtest::JamDamage(base);
  if (!damage->empty()) return msgs;
  MbInit(nullptr);
  JamArea* area = MbJamOpenArea(base.c_str(), JAM_OPEN, JAM_HOLD_LOCK);
  if (area == nullptr) {
    *damage = "the area does not open: " + std::string(MbErrorText(MbGetError()));
    MbDone();
    return msgs;
  }
  for (uint32_t n : jamtest::Numbers(area)) {
    jamtest::Msg m;
    if (!jamtest::Read(area, n, &m)) *damage = "message " + std::to_string(n) + " does not read";
    if (n != msgs.size() + 1) *damage = "message " + std::to_string(n) + " out of order";
    msgs.push_back(m);
  }
  if (!MbJamCloseArea(area) && damage->empty()) *damage = "the mending session failed";
  MbDone();
  *traces = jamtest::CheckJam(base);
  return msgs;
}

bool Same(const jamtest::Msg& a, const jamtest::Msg& b) {
  return a.subfields == b.subfields && a.text == b.text && a.attribute == b.attribute;
}

// Whether msgs are the first of want, all of them when whole.
bool PrefixOf(const std::vector<jamtest::Msg>& msgs, const std::vector<jamtest::Msg>& want,
              size_t atLeast, bool whole) {
  if (msgs.size() < atLeast || msgs.size() > want.size()) return false;
  if (whole && msgs.size() != want.size()) return false;
  for (size_t i = 0; i < msgs.size(); ++i)
    if (!Same(msgs[i], want[i])) return false;
  return true;
}

struct Command {
  std::vector<std::string> args;
  size_t old = 0;  // messages before the run
};

std::string JudgeJamCommand(const Command& cmd, const Run& clean, const Run& faulted) {
  const ChildResult& child = faulted.child;
  if (!child.killed && child.exitCode == 0) {
    const std::string diff = faulttest::DiffFiles(Undated(clean.files), Undated(faulted.files));
    return diff.empty() ? "" : "exit 0, but the files differ from the clean run's: " + diff;
  }
  std::vector<std::string> problems;
  if (!child.killed && child.exitCode != 1)
    problems.push_back("exit " + std::to_string(child.exitCode));
  if (!child.killed && child.errors.empty()) problems.push_back("failed without saying why");
  std::string damage, traces;
  const std::vector<jamtest::Msg> want = MendedMessages(clean.files, &damage, &traces);
  if (!damage.empty()) return "the clean run's area: " + damage;
  const bool redo = !JamAreaPresent(faulted.files) || StoppedCreation(faulted.files);
  if (redo && cmd.old != 0) problems.push_back("the area is gone");
  if (!redo) {
    const std::vector<jamtest::Msg> msgs = MendedMessages(faulted.files, &damage, &traces);
    if (!damage.empty()) {
      problems.push_back("left an area that fails the check: " + damage);
    } else {
      if (!PrefixOf(msgs, want, cmd.old, false))
        problems.push_back("left " + std::to_string(msgs.size()) +
                           " messages that are not old ones followed by complete new ones");
      if (!traces.empty()) problems.push_back("left after the mending: " + traces);
    }
  }
  // What a sysop does next: the same command again (a generate that left
  // an area cannot be, as it makes a new area only).
  if (!redo && cmd.old == 0) return Join(problems, 3);
  const Run rerun = RunOn(faulted.files, Areatool(cmd.args));
  if (rerun.child.exitCode != 0) {
    problems.push_back("the rerun fails (" + rerun.child.Describe() + "): " + rerun.child.errors);
  } else if (redo) {
    const std::string diff = faulttest::DiffFiles(Undated(clean.files), Undated(rerun.files));
    if (!diff.empty()) problems.push_back("the rerun differs from one clean run: " + diff);
  } else {
    const std::vector<jamtest::Msg> msgs = MendedMessages(rerun.files, &damage, &traces);
    const size_t added = want.size() - cmd.old;
    if (!damage.empty() || msgs.size() < want.size() ||
        !PrefixOf(std::vector<jamtest::Msg>(msgs.end() - static_cast<long>(added), msgs.end()),
                  std::vector<jamtest::Msg>(want.end() - static_cast<long>(added), want.end()),
                  added, true))
      problems.push_back("the rerun does not end with all the new messages" +
                         (damage.empty() ? "" : ": " + damage));
  }
  return Join(problems, 3);
}

Sweep JamToolSweep(const std::string& name) {
  Command cmd;
  Files start;
  if (name == "Create") {
    cmd.args = {"create", "--format", "jam", "area"};
  } else if (name == "Generate") {
    cmd.args = {"generate", "--format", "jam", "--seed", "3", "area", "30"};
  } else if (name == "AddToExisting") {
    testutil::TempDir dir;
    const ChildResult made =
        faulttest::RunInChild(Areatool({"generate", "--format", "jam", "--seed", "5", "area",
                                        std::to_string(OLD_MESSAGES)}),
                              {}, dir.path());
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    start = faulttest::ReadFiles(dir.path());
    const std::string description = Description();
    start["new.txt"] = Bytes(description.begin(), description.end());
    cmd.args = {"add", "area", "new.txt"};
    cmd.old = OLD_MESSAGES;
  } else {
    ADD_FAILURE() << "no sweep " << name;
  }
  Sweep sweep;
  sweep.name = name;
  sweep.start = start;
  sweep.body = Areatool(cmd.args);
  sweep.judge = [cmd](const Run& clean, const Run& faulted, const Mode&) {
    return JudgeJamCommand(cmd, clean, faulted);
  };
  return sweep;
}

class AreatoolJamFaultSweep : public SweepTest<SweepParam> {};

TEST_P(AreatoolJamFaultSweep, FailuresAreReportedAndLeaveASoundArea) {
  const SweepParam& p = GetParam();
  ExpectSweepPasses(RunSweep(JamToolSweep(p.sweep), ModeNamed(p.mode)));
}

std::vector<SweepParam> JamToolParams() {
  std::vector<std::string> modes = ErrorModeNames();
  modes.push_back("Kill");
  modes.push_back("TornKill");
  return Params({"Create", "Generate", "AddToExisting"}, modes);
}

INSTANTIATE_TEST_SUITE_P(JamCommands, AreatoolJamFaultSweep, ::testing::ValuesIn(JamToolParams()),
                         ParamName);

}  // namespace
