// The pack and the index rebuild of a JAM area, with each operation of a
// clean run failed in turn in every fault mode (the errors, a kill, a torn
// kill), and every state a power loss can leave: whatever a stopped call
// leaves, the next call of its kind finishes it (a pending pack journal
// refusing every other session meanwhile), and then the area is sound by
// the checker's word, with every message whole under its number.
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

constexpr uint32_t MESSAGES = 6;
// The messages left: 1, 3 and 6 are deleted, 4's header has grown.
const std::vector<uint32_t> LIVE = {2, 4, 5};

Msg Message(uint32_t n) {
  Msg m = jamtest::Sample("From" + std::to_string(n), "To" + std::to_string(n), 300 * n);
  if (n == 4) m.subfields[0].second = "A sender with a much longer name";
  return m;
}

// args: the operation. Exits 0 when the call reported success.
int RunOperation(const std::vector<std::string>& args) {
  MbInit(nullptr);  // a forked child has the library started already
  const std::string& op = args.at(0);
  if (op == "Pack") return MbJamPackArea("area", 0, nullptr) == 1 ? 0 : 1;
  return MbJamReindexArea("area", 0, nullptr) == 1 ? 0 : 1;
}
const testutil::ChildRole ROLE("jam-maintenance", RunOperation);

// The area for op: six messages, three deleted, one grown; for the
// rebuild, its index lost.
Files StartArea(const std::string& op) {
  testutil::TempDir dir;
  MbInit(nullptr);
  JamArea* area = MbJamOpenArea(dir.File("area").c_str(), JAM_CREATE, 0);
  for (uint32_t n = 1; n <= MESSAGES; ++n) {
    Msg m = Message(n);
    if (n == 4) m.subfields[0].second = "From4";
    jamtest::Write(area, m);
  }
  for (const uint32_t n : {1u, 3u, 6u}) MbJamDeleteMsg(area, n);
  JamMsgHeader header;
  Msg old;
  jamtest::Read(area, 4, &old, &header);
  const Msg m = Message(4);
  std::vector<JamSubfield> fields;
  for (const auto& [id, value] : m.subfields) {
    fields.push_back({id, 0, static_cast<uint32_t>(value.size()), value.data()});
  }
  MbJamRewriteHeader(area, 4, &header, fields.data(), static_cast<uint32_t>(fields.size()),
                     nullptr);
  MbJamCloseArea(area);
  if (op == "Reindex") testutil::WriteBytes(dir.File("area.JDX"), {});
  return faulttest::ReadFiles(dir.path());
}

std::string Numbers(const std::vector<uint32_t>& numbers) {
  std::string out;
  for (const uint32_t n : numbers) out += " " + std::to_string(n);
  return out;
}

// Judges the files a stopped call left: "" when the next call of its kind
// finishes the work (a pending journal refusing every session until then),
// and the area is then sound, packed or rebuilt, every message whole under
// its number; a call reported done must have left its work done.
std::string JudgeFiles(const std::string& op, const Files& files, bool reported) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), files);
  const std::string base = dir.File("area");
  MbInit(nullptr);
  const bool journal = faultsweep::FileOf(files, "area.JPK") != nullptr;
  if (reported && journal) return "a pack reported done left its journal";
  JamArea* held = MbJamOpenArea(base.c_str(), JAM_OPEN, JAM_HOLD_LOCK | JAM_READONLY);
  const int32_t code = held == nullptr ? MbGetError() : ERR_NONE;
  if (held != nullptr) MbJamCloseArea(held);
  if (code != ERR_NONE && code != ERR_PACK_PENDING) {
    return "the area does not open: " + std::to_string(code);
  }
  if (code == ERR_NONE) {
    // No pack pending: the old area or the new one, sound as it is.
    const std::string damage = jamtest::JamDamage(base);
    if (!damage.empty() && op == "Pack") return "damaged: " + damage;
  }
  if (reported) {
    JamPackStats packed;
    JamReindexStats rebuilt;
    const bool again = op == "Pack" ? MbJamPackArea(base.c_str(), 0, &packed) == 1
                                    : MbJamReindexArea(base.c_str(), 0, &rebuilt) == 1;
    if (!again) return "the next call fails: " + std::to_string(MbGetError());
    if ((op == "Pack" ? packed.unchanged : rebuilt.unchanged) != 1) {
      return "a call reported done did not leave its work done";
    }
  } else {
    const int32_t finished = op == "Pack" ? MbJamPackArea(base.c_str(), 0, nullptr)
                                          : MbJamReindexArea(base.c_str(), 0, nullptr);
    if (finished != 1) return "the next call fails: " + std::to_string(MbGetError());
  }
  const std::string traces = jamtest::CheckJam(base);
  if (!traces.empty()) return "after the next call: " + traces;
  JamArea* area = MbJamOpenArea(base.c_str(), JAM_OPEN, JAM_READONLY);
  if (area == nullptr) return "the area does not open: " + std::to_string(MbGetError());
  std::string problem;
  const std::vector<uint32_t> numbers = jamtest::Numbers(area);
  if (numbers != LIVE) problem = "messages" + Numbers(numbers) + " where" + Numbers(LIVE);
  for (const uint32_t n : LIVE) {
    Msg m;
    const Msg expected = Message(n);
    if (problem.empty() && (!jamtest::Read(area, n, &m) || m.subfields != expected.subfields ||
                            m.text != expected.text)) {
      problem = "message " + std::to_string(n) + " is not as written";
    }
  }
  MbJamCloseArea(area);
  return problem;
}

std::string Judge(const std::string& op, const Run& faulted, const Mode& mode) {
  const bool reported = !mode.kills() && faulted.child.exited && faulted.child.exitCode == 0;
  return JudgeFiles(op, faulted.files, reported);
}

class JamMaintenanceSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(JamMaintenanceSweep, AStoppedCallLeavesWhatTheNextFinishes) {
  const SweepParam& p = GetParam();
  const Files start = StartArea(p.sweep);
  faultsweep::Sweep sweep{p.sweep,
                          start,
                          {"jam-maintenance", {p.sweep}},
                          [op = p.sweep](const faultsweep::Run&, const faultsweep::Run& faulted,
                                         const Mode& mode) { return Judge(op, faulted, mode); }};
  faultsweep::ExpectSweepPasses(faultsweep::RunSweep(sweep, faultsweep::ModeNamed(p.mode)));
}

std::vector<SweepParam> MaintenanceParams() {
  std::vector<std::string> modes = faultsweep::ErrorModeNames();
  modes.push_back("Kill");
  modes.push_back("TornKill");
  return faultsweep::Params({"Pack", "Reindex"}, modes);
}

INSTANTIATE_TEST_SUITE_P(Operations, JamMaintenanceSweep, ::testing::ValuesIn(MaintenanceParams()),
                         faultsweep::ParamName);

// What a power loss can leave of each call: every state of the disk that
// the writes not yet synced allow, judged as a faulted run is (a call is
// reported done once it returned).
class JamMaintenancePowerLossSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(JamMaintenancePowerLossSweep, EveryStateTheDiskCanBeLeftInIsFinishedByTheNextCall) {
  if (!powerloss::TracingAvailable()) GTEST_SKIP() << "the file calls are traced on Linux only";
  const std::string op = GetParam();
  const Files start = StartArea(op);
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), start);
  const powerloss::TracedRun run = powerloss::RunTraced({"jam-maintenance", {op}}, dir.path());
  ASSERT_TRUE(run.traceRead);
  ASSERT_EQ(run.child.exitCode, 0) << run.child.Describe();
  std::vector<std::string> problems;
  const powerloss::StateCounts counts =
      powerloss::CrashStates(run.trace, [&](const powerloss::CrashState& s, uint64_t) {
        const std::string problem = JudgeFiles(op, powerloss::Replay(start, run.trace, s), false);
        if (!problem.empty()) problems.push_back(s.Describe(run.trace) + ": " + problem);
      });
  std::printf("[ power    ] %s: %zu operations traced, %llu states judged\n", op.c_str(),
              run.trace.size(), static_cast<unsigned long long>(counts.total()));
  EXPECT_TRUE(problems.empty()) << problems.size() << " states broke an invariant; the first:\n"
                                << faultsweep::Lines(problems);
}

INSTANTIATE_TEST_SUITE_P(Operations, JamMaintenancePowerLossSweep,
                         ::testing::Values("Pack", "Reindex"));

}  // namespace
