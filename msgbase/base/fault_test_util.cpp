/*
 * Counts the file layer's calls as they are made and, at the one a plan names, tells the caller to
 * fail it, cut it short or end the process. Installing a plan clears a log and hooks the call
 * table; from then on Decide numbers the calls, records them in that log and picks an action from
 * the plan. For a child run the log is a shared block that the parent turns into an OpLog once the
 * child has ended, then frees. Separate helpers snapshot, restore and compare directories, and an
 * allocator refuses chosen allocations.
 */
#include "msgbase/base/fault_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "msgbase/base/fault_calls_test_util.h"
#include "msgbase/base/process_test_util.h"

namespace faulttest {

namespace {

// The log lives in memory shared with the child (see NewSharedBlock), so
// that a child's counts reach the parent even when the plan ends the child
// in the middle of a call.
constexpr uint32_t MAX_TRACE = 1u << 18;
struct SharedLog {
  uint32_t total;
  uint32_t byKind[OP_KIND_COUNT];
  uint32_t faulted;
  uint8_t fired;
  uint8_t killed;
  uint8_t trace[MAX_TRACE];  // the call's number | 0x80 for a release
};

SharedLog* NewSharedLog(std::string* name) {
  return static_cast<SharedLog*>(
      testutil::os::NewSharedBlock(sizeof(SharedLog), testutil::ChildrenStartAfresh(), name));
}

// The kind is not stored but looked up again from the call number, so one byte per operation is
// enough. Byte 0x85 gives call 5 with release true. Call numbers must stay below 0x80, or they
// would run into the release bit.
OpClass Decode(uint8_t byte) {
  const uint8_t call = byte & 0x7F;
  return {calls::KindOfCall(call), call, (byte & 0x80) != 0};
}
uint8_t Encode(OpClass c) { return static_cast<uint8_t>(c.call | (c.release ? 0x80 : 0)); }

bool g_active = false;
FaultPlan g_plan;
SharedLog* g_log = nullptr;
SharedLog* g_localLog = nullptr;
OpClass g_sticky;

// A plan still active is taken down first, so that hooks are not installed on top of hooks. The
// log and plan are set before calls::Install(), because Decide uses both from the first hooked
// call on.
void InstallInto(const FaultPlan& plan, SharedLog* log) {
  if (g_active) UninstallPlan();
  std::memset(log, 0, sizeof *log);
  g_plan = plan;
  g_log = log;
  g_sticky = {};
  calls::Install();
  g_active = true;
}

OpLog ToLog(const SharedLog& log) {
  OpLog out;
  out.total = log.total;
  std::memcpy(out.byKind, log.byKind, sizeof out.byKind);
  out.fired = log.fired != 0;
  out.faulted = log.faulted;
  // total goes on counting past the trace's capacity: after 300000 operations the trace holds the
  // first 262144, while total still says 300000.
  const uint32_t kept = log.total < MAX_TRACE ? log.total : MAX_TRACE;
  out.trace.reserve(kept);
  for (uint32_t i = 0; i < kept; ++i) out.trace.push_back(Decode(log.trace[i]));
  return out;
}

}  // namespace

namespace calls {

Action Decide(OpClass c) {
  // Counting comes before the comparison, so the first operation is number 1 and a plan with at =
  // 0 hits nothing.
  const uint32_t n = ++g_log->total;
  ++g_log->byKind[static_cast<int>(c.kind)];
  if (n <= MAX_TRACE) g_log->trace[n - 1] = Encode(c);
  const bool transfer = c.kind == OpKind::READ || c.kind == OpKind::WRITE;
  const bool here = n == g_plan.at;
  Action action = Action::PASS;
  switch (g_plan.mode) {
    case FaultMode::NONE:
      break;
    case FaultMode::ERRNO_ONCE:
      if (here) action = Action::FAIL;
      break;
    case FaultMode::ERRNO_PERSISTENT:
      if (here) g_sticky = c;
      // With at = 5 and operation 5 a pwrite, a sync at 6 passes and a pwrite at 7 fails, which
      // leaves faulted at 2.
      if (here || (n > g_plan.at && g_log->fired && c == g_sticky)) action = Action::FAIL;
      break;
    case FaultMode::SHORT_ONCE:
      if (here && transfer) action = Action::SHORT;
      break;
    case FaultMode::KILL:
      // If operation at is not a write, the plan does nothing and fired stays 0; the same holds
      // for the torn and short modes with their kinds.
      if (here && c.kind == OpKind::WRITE) action = Action::KILL;
      break;
    case FaultMode::TORN_KILL:
      if (here && c.kind == OpKind::WRITE) action = Action::TORN;
      break;
  }
  // Recorded before EndAsKilled, which does not return. TORN goes back to the caller instead,
  // since half the bytes must be written before the process ends.
  if (action != Action::PASS) {
    if (here) g_log->fired = 1;
    ++g_log->faulted;
  }
  if (action == Action::KILL) EndAsKilled();
  return action;
}

int PlannedError() { return g_plan.err; }

// std::_Exit, as _exit: no buffer is flushed and nothing more runs, as when
// the process is killed; on Windows it ends the process with this status.
void EndAsKilled() {
  g_log->killed = 1;
  std::_Exit(KILLED_EXIT_CODE);
}

}  // namespace calls

const char* OpKindName(OpKind kind) {
  static const char* const NAMES[OP_KIND_COUNT] = {"open", "close", "read", "write", "set-size",
                                                   "sync", "lock",  "stat", "other"};
  return NAMES[static_cast<int>(kind)];
}

std::string OpClassName(OpClass op) {
  return std::string(calls::CallName(op.call)) + (op.release ? " unlock" : "");
}

void InstallPlan(const FaultPlan& plan) {
  std::string unused;
  // The block is made once and reused by later installs, each of which zeroes it.
  if (g_localLog == nullptr) g_localLog = NewSharedLog(&unused);
  InstallInto(plan, g_localLog);
}

// g_log is left set, so CurrentLog still gives the counts after the plan is gone, until the next
// install clears them.
void UninstallPlan() {
  if (!g_active) return;
  calls::Restore();
  g_active = false;
}

OpLog CurrentLog() { return g_log == nullptr ? OpLog{} : ToLog(*g_log); }

std::string ChildResult::Describe() const {
  // Tested first, because a killed child also counts as exited, with KILLED_EXIT_CODE.
  if (killed) return "killed by plan";
  if (exited) return "exit " + std::to_string(exitCode);
  return "signal " + std::to_string(signal);
}

// The plan travels as mode, at and err in decimal: TORN_KILL at write 3 with no error code becomes
// "5,3,0". InstallPlanFromOptions reads the same order.
std::vector<std::string> PlanOptions(const FaultPlan& plan, const std::string& log) {
  return {"--fault-plan",
          std::to_string(static_cast<int>(plan.mode)) + "," + std::to_string(plan.at) + "," +
              std::to_string(plan.err),
          "--fault-log", log};
}

bool InstallPlanFromOptions(const std::string& plan, const std::string& log) {
  int mode = 0;
  unsigned at = 0;
  int err = 0;
  if (std::sscanf(plan.c_str(), "%d,%u,%d", &mode, &at, &err) != 3) return false;
  void* block = testutil::os::OpenSharedBlock(log, sizeof(SharedLog));
  if (block == nullptr) return false;
  InstallInto({static_cast<FaultMode>(mode), at, err}, static_cast<SharedLog*>(block));
  return true;
}

ChildResult RunInChild(const testutil::ChildBody& body, const FaultPlan& plan,
                       const std::string& cwd) {
  std::string logName;
  SharedLog* log = NewSharedLog(&logName);
  testutil::os::ProcessEnd end;
  if (testutil::ChildrenStartAfresh()) {
    end = testutil::os::Run(testutil::ChildCommandLine(body, PlanOptions(plan, logName)), cwd);
  } else {
    end = testutil::os::Fork(
        [&] {
          InstallInto(plan, log);
          const int rc = testutil::RunChildBody(body);
          // Flushed here so that buffered output does not depend on how the child ends after this
          // function returns.
          std::fflush(nullptr);
          UninstallPlan();
          return rc;
        },
        cwd);
  }
  ChildResult result;
  result.exited = end.exited;
  result.exitCode = end.exitCode;
  result.signal = end.signal;
  result.output = std::move(end.output);
  result.errors = std::move(end.errors);
  // Both signs are required: a body that itself returns 117 is not taken for a kill, as the flag
  // is set only in EndAsKilled.
  result.killed = log->killed != 0 && result.exited && result.exitCode == KILLED_EXIT_CODE;
  // Copied out before the block is freed on the next line.
  result.ops = ToLog(*log);
  testutil::os::FreeSharedBlock(log, sizeof *log, logName);
  return result;
}

// Subdirectories are skipped, not descended into.
Files ReadFiles(const std::string& dir) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

void WriteFiles(const std::string& dir, const Files& files) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(entry.path());
  }
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
}

std::string DiffFiles(const Files& expected, const Files& actual) {
  std::string diff;
  for (const auto& [name, bytes] : expected) {
    const auto it = actual.find(name);
    if (it == actual.end()) {
      diff += name + " missing; ";
      continue;
    }
    if (it->second == bytes) continue;
    size_t at = 0;
    while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
    diff += name + " differs from byte " + std::to_string(at) + " (size " +
            std::to_string(it->second.size()) + ", expected " + std::to_string(bytes.size()) +
            "); ";
  }
  for (const auto& [name, bytes] : actual) {
    if (expected.count(name) == 0) {
      diff += name + " left over (" + std::to_string(bytes.size()) + " bytes); ";
    }
  }
  return diff;
}

void* FailingAllocator::Allocate(uint32_t size, int32_t zeroFill) {
  ++calls;
  // Refused calls count too. With failAt = 3, only the third call fails, or the third and all
  // later ones when persistent.
  if (failAt != 0 && (calls == failAt || (persistent && calls > failAt))) {
    ++refused;
    return nullptr;
  }
  // A size of 0 asks for one byte, so that null means failure and not an empty block.
  void* block = zeroFill ? std::calloc(1, size != 0 ? size : 1) : std::malloc(size != 0 ? size : 1);
  if (block != nullptr) ++live;
  return block;
}

void FailingAllocator::Release(void* block) {
  if (block != nullptr) --live;
  std::free(block);
}

// Blocks still held at a reset are forgotten, so releasing them afterwards takes live below zero.
void FailingAllocator::Reset(uint32_t fail, bool fromThenOn) {
  calls = 0;
  live = 0;
  refused = 0;
  failAt = fail;
  persistent = fromThenOn;
}

}  // namespace faulttest
