// Every write path of the JAM calls, with each operation of a clean run
// failed in turn in every fault mode (the errors, a kill, a torn kill):
// the area must be sound by the checker's word after every run, every
// message that was there must be whole, the one being written either whole
// or absent, a change reported done must be there, and the next writable
// session must leave no trace of the stop behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/jam/jam_test_util.h"
#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/power_loss_test_util.h"
#include "testing/fault_sweep_util.h"

namespace {

using faultsweep::Files;
using faultsweep::Mode;
using faultsweep::Run;
using faultsweep::SweepParam;
using jamtest::Msg;

constexpr uint32_t OLD_MESSAGES = 3;

Msg OldMsg(uint32_t i) {
  return jamtest::Sample("Old" + std::to_string(i), "To" + std::to_string(i));
}
Msg NewMsg() { return jamtest::Sample("Newcomer", "Everybody", 700); }
// Message 1 after a rewrite: its addressee changed, its header longer
// (Grow) or of the same length (Same).
Msg Rewritten(bool grow) {
  Msg m = OldMsg(0);
  m.subfields[2].second = grow ? "Somebody with a far longer name" : "Ta0";
  m.attribute |= JAM_ATTR_READ;
  return m;
}

std::vector<JamSubfield> Fields(const Msg& m) {
  std::vector<JamSubfield> fields;
  for (const auto& [id, value] : m.subfields) {
    fields.push_back({id, 0, static_cast<uint32_t>(value.size()), value.data()});
  }
  return fields;
}

int Rewrite(JamArea* area, bool grow) {
  JamMsgHeader header;
  Msg old;
  if (!jamtest::Read(area, 1, &old, &header)) return 1;
  const Msg m = Rewritten(grow);
  header.attribute = m.attribute;
  const std::vector<JamSubfield> fields = Fields(m);
  return MbJamRewriteHeader(area, 1, &header, fields.data(), static_cast<uint32_t>(fields.size()),
                            nullptr)
             ? 0
             : 1;
}

// args: the operation. Exits 0 when every call reported success.
int RunOperation(const std::vector<std::string>& args) {
  MbInit(nullptr);  // a forked child has the library started already
  const std::string& op = args.at(0);
  JamArea* area = MbJamOpenArea("area", JAM_OPEN, op == "Session" ? JAM_HOLD_LOCK : 0);
  if (area == nullptr) return 1;
  int failed = 0;
  if (op == "Write" || op == "Session") failed |= jamtest::Write(area, NewMsg()) == 0;
  if (op == "RewriteGrow" || op == "Session") failed |= Rewrite(area, true);
  if (op == "RewriteSame") failed |= Rewrite(area, false);
  if (op == "Delete" || op == "Session") failed |= MbJamDeleteMsg(area, 2) == 0;
  failed |= MbJamCloseArea(area) == 0;
  return failed;
}
const testutil::ChildRole ROLE("jam-operation", RunOperation);

Files StartArea() {
  testutil::TempDir dir;
  MbInit(nullptr);
  JamArea* area = MbJamOpenArea(dir.File("area").c_str(), JAM_CREATE, 0);
  for (uint32_t i = 0; i < OLD_MESSAGES; ++i) jamtest::Write(area, OldMsg(i));
  MbJamCloseArea(area);
  return faulttest::ReadFiles(dir.path());
}

bool Same(const Msg& a, const Msg& b) {
  return a.subfields == b.subfields && a.text == b.text && a.attribute == b.attribute;
}

// What message n may be once the operation ran: as before it, or with its
// effect; absent where either is no message (not yet written, deleted).
struct Outcome {
  bool beforeThere, afterThere;
  Msg before, after;
  bool changes;  // the operation touches it
};

Outcome Expected(const std::string& op, uint32_t n) {
  const bool old = n <= OLD_MESSAGES;
  Outcome o{old, old, old ? OldMsg(n - 1) : Msg{}, old ? OldMsg(n - 1) : Msg{}, false};
  if (n == 1 && (op == "RewriteGrow" || op == "Session" || op == "RewriteSame")) {
    o.after = Rewritten(op != "RewriteSame");
    o.changes = true;
  }
  if (n == 2 && (op == "Delete" || op == "Session")) o.afterThere = false, o.changes = true;
  if (n == OLD_MESSAGES + 1 && (op == "Write" || op == "Session")) {
    o.afterThere = true;
    o.after = NewMsg();
    o.changes = true;
  }
  return o;
}

// Judges the files an operation left: "" when the area is sound, every
// message as before or as after the operation (as after when reported,
// the operation having told its caller that it was done), and the next
// writable session leaves no trace. mayTear: a header rewritten in place
// may be part old, part new.
std::string JudgeFiles(const std::string& op, const Files& files, bool reported, bool mayTear) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), files);
  const std::string base = dir.File("area");
  const std::string damage = jamtest::JamDamage(base);
  if (!damage.empty()) return "damaged: " + damage;
  // A writable session reads every message, after its mending.
  MbInit(nullptr);
  JamArea* area = MbJamOpenArea(base.c_str(), JAM_OPEN, JAM_HOLD_LOCK);
  if (area == nullptr) return "the area does not open: " + std::to_string(MbGetError());
  std::string problem;
  for (uint32_t n = 1; n <= OLD_MESSAGES + 1 && problem.empty(); ++n) {
    const Outcome o = Expected(op, n);
    Msg m;
    const bool there = jamtest::Read(area, n, &m);
    const bool isBefore = there == o.beforeThere && (!there || Same(m, o.before));
    const bool isAfter = there == o.afterThere && (!there || Same(m, o.after));
    const std::string which = "message " + std::to_string(n);
    // A header rewritten in place is one write, which a torn kill or a
    // power loss can leave part old, part new: of the same lengths, so the
    // area stays sound and the message reads, but it is neither.
    if (mayTear && op == "RewriteSame" && n == 1 && there && !reported) continue;
    if (!isBefore && !(o.changes && isAfter)) {
      problem = which + (there ? " is neither as before nor as after" : " is lost");
    } else if (reported && !isAfter) {
      problem = which + ": a change reported done is not there";
    }
  }
  if (MbJamCloseArea(area) != 1 && problem.empty()) problem = "the mending session failed";
  const std::string traces = jamtest::CheckJam(base);
  if (problem.empty() && !traces.empty()) problem = "left after the mending: " + traces;
  return problem;
}

std::string Judge(const std::string& op, const Run& faulted, const Mode& mode) {
  const bool reported = !mode.kills() && faulted.child.exited && faulted.child.exitCode == 0;
  return JudgeFiles(op, faulted.files, reported, mode.mode == faulttest::FaultMode::TORN_KILL);
}

class JamFaultSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(JamFaultSweep, FailuresLeaveASoundAreaWithTheOldStateOrTheNew) {
  const SweepParam& p = GetParam();
  static const Files start = StartArea();
  faultsweep::Sweep sweep{p.sweep,
                          start,
                          {"jam-operation", {p.sweep}},
                          [op = p.sweep](const faultsweep::Run&, const faultsweep::Run& faulted,
                                         const Mode& mode) { return Judge(op, faulted, mode); }};
  faultsweep::ExpectSweepPasses(faultsweep::RunSweep(sweep, faultsweep::ModeNamed(p.mode)));
}

std::vector<SweepParam> JamParams() {
  std::vector<std::string> modes = faultsweep::ErrorModeNames();
  modes.push_back("Kill");
  modes.push_back("TornKill");
  return faultsweep::Params({"Write", "RewriteGrow", "RewriteSame", "Delete", "Session"}, modes);
}

INSTANTIATE_TEST_SUITE_P(Operations, JamFaultSweep, ::testing::ValuesIn(JamParams()),
                         faultsweep::ParamName);

// What a power loss can leave of each operation: every state of the disk
// that the writes not yet synced allow (powerloss::CrashStates) is judged
// as a faulted run is; a change is reported done once the session that
// made it has released the lock.
class JamPowerLossSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(JamPowerLossSweep, EveryStateTheDiskCanBeLeftInIsSoundWithTheOldStateOrTheNew) {
  if (!powerloss::TracingAvailable()) GTEST_SKIP() << "the file calls are traced on Linux only";
  const std::string op = GetParam();
  static const Files start = StartArea();
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), start);
  const powerloss::TracedRun run = powerloss::RunTraced({"jam-operation", {op}}, dir.path());
  ASSERT_TRUE(run.traceRead);
  ASSERT_EQ(run.child.exitCode, 0) << run.child.Describe();
  std::vector<std::string> problems;
  const powerloss::StateCounts counts =
      powerloss::CrashStates(run.trace, [&](const powerloss::CrashState& s, uint64_t) {
        const bool reported = powerloss::LastRelease(run.trace, s.prefix) >= 0;
        const std::string problem =
            JudgeFiles(op, powerloss::Replay(start, run.trace, s), reported, true);
        if (!problem.empty()) problems.push_back(s.Describe(run.trace) + ": " + problem);
      });
  std::printf("[ power    ] %s: %zu operations traced, %llu states judged\n", op.c_str(),
              run.trace.size(), static_cast<unsigned long long>(counts.total()));
  EXPECT_TRUE(problems.empty()) << problems.size() << " states broke an invariant; the first:\n"
                                << faultsweep::Lines(problems);
}

INSTANTIATE_TEST_SUITE_P(Operations, JamPowerLossSweep,
                         ::testing::Values("Write", "RewriteGrow", "RewriteSame", "Delete",
                                           "Session"));

}  // namespace
