/*
 * Runs a command once without faults and once more for each operation a fault mode applies to,
 * then judges what each faulted run left on disk. RunSweep is the driver: it gets the operation
 * trace from a clean RunOn, picks targets with Mode::Applies, and hands each comparable result to
 * the sweep's own judge. Judges build their verdict from the helpers here, which check an area,
 * read its messages back and compare them or rerun the command. Each run begins from the same
 * start files in its own temporary folder, so no fault carries over into the next run. The
 * remaining functions turn problems into test output and build or skip test parameters.
 */
#include "testing/fault_sweep_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "checker/checker.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/msg_header.h"

namespace faultsweep {

// The release test comes first, so a lock mode such as EagainOnce hits an operation that takes a
// lock but not the one that drops it. An empty kinds list then accepts whatever is left.
bool Mode::Applies(OpClass op) const {
  if (takesOnly && op.release) return false;
  if (kinds.empty()) return true;
  for (OpKind k : kinds)
    if (k == op.kind) return true;
  return false;
}

bool StoredMsg::SameContent(const StoredMsg& o) const {
  // Comparing the header sizes here is what makes indexing o.header in the loop below valid.
  if (ctrl != o.ctrl || text != o.text || header.size() != o.header.size()) return false;
  // Header bytes from MH_MSG_UID up to but not including MH_FTS_DATE hold the unique id and may
  // differ; a difference in any other header byte makes the messages unequal.
  for (size_t i = 0; i < header.size(); ++i)
    if ((i < msgbase::MH_MSG_UID || i >= msgbase::MH_FTS_DATE) && header[i] != o.header[i])
      return false;
  return true;
}

// The modes are named after the POSIX errors; on Windows each injects the
// equivalent GetLastError code (see fault_test_util.h), and EintrOnce is
// left out: no Windows file call is ever interrupted.
const std::vector<Mode>& Modes() {
  // Built once and never changed, so the references that ModeNamed returns stay valid for later
  // callers.
  static const std::vector<Mode> modes = [] {
    std::vector<Mode> all = {
        {"EioOnce", FaultMode::ERRNO_ONCE, faulttest::IO_ERROR, {}, false},
        {"EioPersistent", FaultMode::ERRNO_PERSISTENT, faulttest::IO_ERROR, {}, false},
        {"EnospcPersistent",
         FaultMode::ERRNO_PERSISTENT,
         faulttest::DISK_FULL,
         {OpKind::WRITE, OpKind::SET_SIZE, OpKind::SYNC},
         false},
        {"EintrOnce",
         FaultMode::ERRNO_ONCE,
         faulttest::INTERRUPTED,
         {OpKind::OPEN, OpKind::CLOSE, OpKind::READ, OpKind::WRITE, OpKind::SET_SIZE, OpKind::SYNC,
          OpKind::LOCK},
         false},
        {"ShortOnce", FaultMode::SHORT_ONCE, 0, {OpKind::READ, OpKind::WRITE}, false},
        {"EagainOnce", FaultMode::ERRNO_ONCE, faulttest::LOCK_BUSY, {OpKind::LOCK}, true},
        {"EagainPersistent",
         FaultMode::ERRNO_PERSISTENT,
         faulttest::LOCK_BUSY,
         {OpKind::LOCK},
         true},
        {"EaccesOnce", FaultMode::ERRNO_ONCE, faulttest::ACCESS_DENIED, {OpKind::LOCK}, true},
        {"Kill", FaultMode::KILL, 0, {OpKind::WRITE}, false},
        {"TornKill", FaultMode::TORN_KILL, 0, {OpKind::WRITE}, false},
    };
    std::vector<Mode> kept;
    // An ERRNO_ONCE mode with error 0 has nothing to inject and is dropped. ShortOnce and the kill
    // modes also carry 0, but they stay because their fault does not depend on an error code.
    for (Mode& m : all)
      if (m.mode != FaultMode::ERRNO_ONCE || m.err != 0) kept.push_back(std::move(m));
    return kept;
  }();
  return modes;
}

const Mode& ModeNamed(const std::string& name) {
  for (const Mode& m : Modes())
    if (name == m.name) return m;
  // ADD_FAILURE does not leave the function, so a valid mode must still be returned; the test is
  // already marked as failed by then.
  ADD_FAILURE() << "no mode " << name;
  return Modes().front();
}

std::vector<std::string> ErrorModeNames() {
  std::vector<std::string> names;
  for (const Mode& m : Modes())
    if (!m.kills()) names.push_back(m.name);
  return names;
}

// The files are read back however the child ended, so a killed or failing run still yields the
// state it left. They are copied into the result while the folder is still in scope.
Run RunOn(const Files& start, const ChildBody& body, const FaultPlan& plan) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), start);
  Run run;
  run.child = faulttest::RunInChild(body, plan, dir.path());
  run.files = faulttest::ReadFiles(dir.path());
  return run;
}

std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The pointer refers into files, so it is usable only as long as that map and its entry live.
const Bytes* FileOf(const Files& files, const std::string& name) {
  const auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

std::vector<std::string> CheckErrors(const Files& files, const std::string& base) {
  const Bytes* data = FileOf(files, base + ".SQD");
  const Bytes* index = FileOf(files, base + ".SQI");
  std::vector<std::string> errors;
  if (data == nullptr) errors.push_back(base + ".SQD missing");
  if (index == nullptr) errors.push_back(base + ".SQI missing");
  // Both absences are collected before returning, so a run that lost the two files reports both.
  if (!errors.empty()) return errors;
  const Bytes* journal = FileOf(files, base + ".SQJ");
  const std::string journalText = journal != nullptr ? ToText(*journal) : "";
  const std::string_view journalView = journalText;
  // A null journal means that no journal file exists, which is kept apart from one that exists but
  // is empty. The view points into journalText, which therefore has to outlive this call.
  const areatool::CheckReport report = areatool::CheckAreaBytes(
      ToText(*data), ToText(*index), journal != nullptr ? &journalView : nullptr);
  return report.errors;
}

bool IsToHashError(const std::string& e) { return e.find(": toHash ") != std::string::npos; }

// With six parts and max 4 the result is the first four, then "(2 more)".
std::string Join(const std::vector<std::string>& parts, size_t max) {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < max; ++i) out += (i ? " | " : "") + parts[i];
  if (parts.size() > max) out += " | (" + std::to_string(parts.size() - max) + " more)";
  return out;
}

std::vector<std::string> NewErrors(const std::vector<std::string>& after,
                                   const std::vector<std::string>& baseline, bool allowToHash) {
  // Errors are matched by their whole text, so an old error whose wording or numbers changed
  // during the run counts as new.
  const std::set<std::string> known(baseline.begin(), baseline.end());
  std::vector<std::string> out;
  for (const std::string& e : after)
    if (known.count(e) == 0 && !(allowToHash && IsToHashError(e))) out.push_back(e);
  return out;
}

bool ReadMessages(const Files& files, const std::string& base, std::vector<StoredMsg>* out) {
  out->clear();
  const Bytes* data = FileOf(files, base + ".SQD");
  const Bytes* index = FileOf(files, base + ".SQI");
  if (data == nullptr || index == nullptr || data->size() < msgbase::BASE_HEADER_SIZE) return false;
  // Read by the checker's own parser: the judges need no second reader of
  // the layout.
  uint32_t unreadable = 0;
  const std::vector<areatool::StoredMessage> msgs =
      areatool::ReadStoredMessages(ToText(*data), ToText(*index), nullptr, &unreadable);
  // Tested before anything is copied, so out is empty whenever the result is false.
  if (unreadable != 0) return false;
  for (const areatool::StoredMessage& m : msgs) {
    StoredMsg stored;
    stored.header.assign(m.header.begin(), m.header.end());
    stored.ctrl = m.ctrl;
    stored.text = m.text;
    out->push_back(std::move(stored));
  }
  return true;
}

bool OldThenAdded(const std::vector<StoredMsg>& msgs, const std::vector<StoredMsg>& old,
                  const std::vector<StoredMsg>& added, bool keepAllOld, bool thenAllAdded) {
  const size_t tail = thenAllAdded ? added.size() : 0;
  if (msgs.size() < tail) return false;
  for (size_t i = 0; i < tail; ++i)
    if (!msgs[msgs.size() - tail + i].SameContent(added[i])) return false;
  const size_t head = msgs.size() - tail;
  // Tries each number k of old messages that msgs could begin with. For old A B C, added X Y and
  // msgs B C X with both flags off, head is 3: k=0 leaves three messages for two added ones, k=1
  // compares B with C, and k=2 matches B C and then X. With keepAllOld only k = old.size() is
  // tried, and a shorter head fails at once.
  for (size_t k = keepAllOld ? old.size() : 0; k <= old.size() && k <= head; ++k) {
    bool ok = head - k <= added.size();
    // Old messages must be identical including their unique id, while added ones are compared by
    // SameContent because the id they get may differ between runs.
    for (size_t i = 0; ok && i < k; ++i) ok = msgs[i] == old[old.size() - k + i];
    for (size_t i = k; ok && i < head; ++i) ok = msgs[i].SameContent(added[i - k]);
    if (ok) return true;
  }
  return false;
}

SweepResult RunSweep(const Sweep& sweep, const Mode& mode) {
  SweepResult result;
  const auto started = std::chrono::steady_clock::now();
  const Run clean = RunOn(sweep.start, sweep.body);
  result.cleanOps = clean.child.ops.total;
  // Without a successful clean run there is no trace to aim faults at and nothing to compare with,
  // so the sweep ends with this single problem.
  if (!clean.child.exited || clean.child.exitCode != 0) {
    result.problems.push_back("clean run: " + clean.child.Describe() + ": " + clean.child.output +
                              clean.child.errors);
    return result;
  }
  const std::vector<OpClass>& trace = clean.child.ops.trace;
  // Operation numbers in a fault plan start at 1, hence trace[at - 1] for operation at.
  for (uint32_t at = 1; at <= trace.size(); ++at) {
    if (!mode.Applies(trace[at - 1])) continue;
    ++result.runs;
    const Run faulted = RunOn(sweep.start, sweep.body, {mode.mode, at, mode.err});
    const std::string where = "op " + std::to_string(at) + " (" +
                              faulttest::OpClassName(trace[at - 1]) + ") " + mode.name + ": ";
    // The checks run from the most basic to the most specific. The judge sees only a run that
    // exited, whose fault fired, and whose operation number at is the same as in the clean run;
    // otherwise the fault hit something other than what the report names.
    std::string problem;
    if (!faulted.child.exited) {
      problem = "crashed: " + faulted.child.Describe() + "; stderr: " + faulted.child.errors;
    } else if (!faulted.child.ops.fired || faulted.child.ops.trace.size() < at ||
               !(faulted.child.ops.trace[at - 1] == trace[at - 1])) {
      problem = "the run's operations differ from the clean run's";
    } else if (faulted.child.exited && !faulted.child.killed &&
               faulted.child.exitCode == faulttest::KILLED_EXIT_CODE) {
      problem = "exit code of a kill without one";
    } else {
      problem = sweep.judge(clean, faulted, mode);
    }
    if (!problem.empty()) result.problems.push_back(where + problem);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ sweep    ] %s %s: %u ops in the clean run, %u faulted runs, %zu failing, %.2f s\n",
              sweep.name.c_str(), mode.name, result.cleanOps, result.runs, result.problems.size(),
              seconds);
  return result;
}

std::string Lines(const std::vector<std::string>& problems, size_t max) {
  if (std::getenv("FAULT_SWEEP_ALL") != nullptr) max = problems.size();
  std::string out;
  for (size_t i = 0; i < problems.size() && i < max; ++i) out += "  " + problems[i] + "\n";
  return out;
}

void ExpectSweepPasses(const SweepResult& result) {
  EXPECT_TRUE(result.problems.empty())
      << result.problems.size() << " faulted runs broke an invariant; the first:\n"
      << Lines(result.problems);
}

// Runs without a fault plan, on a fresh copy of the faulted files. The files are compared only
// after a successful rerun, so one call adds at most one problem.
void RerunEndsAsTheCleanRun(const Run& faulted, const ChildBody& command, const Run& clean,
                            std::vector<std::string>* problems) {
  const Run rerun = RunOn(faulted.files, command);
  if (rerun.child.exitCode != 0) {
    problems->push_back("the rerun fails (" + rerun.child.Describe() + "): " + rerun.child.errors);
  } else {
    const std::string diff = faulttest::DiffFiles(clean.files, rerun.files);
    if (!diff.empty()) problems->push_back("the rerun differs from the clean run: " + diff);
  }
}

void PrintTo(const SweepParam& p, std::ostream* out) { *out << p.sweep << " " << p.mode; }

// GoogleTest accepts only letters, digits and underscores in a parameter name, so sweep names must
// keep to these.
std::string ParamName(const ::testing::TestParamInfo<SweepParam>& info) {
  return info.param.sweep + "_" + info.param.mode;
}

// Pairs each sweep with each mode, one sweep at a time: two sweeps and three modes give six
// parameters.
std::vector<SweepParam> Params(const std::vector<const char*>& sweeps,
                               const std::vector<std::string>& modes) {
  std::vector<SweepParam> params;
  for (const char* s : sweeps)
    for (const std::string& m : modes) params.push_back({s, m});
  return params;
}

bool SkipAsKnown(const KnownFailures& known, const SweepParam& p) {
  return known.count({p.sweep, p.mode}) != 0 && std::getenv("FAULT_SWEEP_KNOWN") == nullptr;
}

}  // namespace faultsweep
