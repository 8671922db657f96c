/*
 * Replaces the file layer's call table with wrappers that number each file operation, ask one
 * decision function what the plan wants, and then forward to the saved table, fail, halve the
 * transfer or end the process. Installing saves the table before overwriting it, and uninstalling
 * puts it back. The plan, the saved table and the log pointer are process globals, so one plan is
 * active at a time. Child runs fork first and install inside the child; the parent drains the
 * pipes, reaps the child and then reads the shared log. The rest snapshots, restores and compares
 * directories, and counts or refuses allocations.
 */
#include "msgbase/fault_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "msgbase/file_posix_calls.h"

namespace faulttest {

namespace {

// The log lives in shared anonymous memory, so that a child's counts reach
// the parent even when the plan ends the child in the middle of a call.
constexpr uint32_t MAX_TRACE = 1u << 18;
// Plain fixed-size data without pointers, so parent and child can both read it in the mapping.
struct SharedLog {
  uint32_t total;
  uint32_t byKind[OP_KIND_COUNT];
  uint32_t faulted;
  uint8_t fired;
  uint8_t killed;
  uint8_t trace[MAX_TRACE];  // Call | 0x80 for a release
};

// Anonymous pages start zeroed, so a child that ends before its plan is installed reads back as
// zero operations.
SharedLog* NewSharedLog() {
  void* p =
      mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  return static_cast<SharedLog*>(p);
}

OpClass Of(Call call, bool release = false) { return {KindOf(call), call, release}; }
// The kind is not stored but derived again from the call. Releasing a flock, for example, is call
// 9 with the top bit set, 0x89. Call values must therefore stay below 0x80.
OpClass Decode(uint8_t byte) { return Of(static_cast<Call>(byte & 0x7F), (byte & 0x80) != 0); }
uint8_t Encode(OpClass c) {
  return static_cast<uint8_t>(static_cast<uint8_t>(c.call) | (c.release ? 0x80 : 0));
}

bool g_active = false;
FaultPlan g_plan;
SharedLog* g_log = nullptr;
// Mapped on the first InstallPlan and reused by later ones, so each new plan clears the previous
// counts.
SharedLog* g_localLog = nullptr;
// The class that a persistent plan hit at its named operation; later operations are compared with
// it.
OpClass g_sticky;
msgbase::PosixFileCalls g_saved;

enum class Action { PASS, FAIL, SHORT, KILL, TORN };

// Counts and records the operation before judging it, so faulted operations appear in the log too.
// With a persistent plan at 2 and the calls open, pwrite, pwrite, pread, operation 2 sets the
// class, 3 matches it and fails, and 4 passes, leaving faulted at 2.
Action Decide(OpClass c) {
  const uint32_t n = ++g_log->total;
  ++g_log->byKind[static_cast<int>(c.kind)];
  // Operations past the trace's capacity are still counted and can still be faulted; only their
  // class is not recorded.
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
      // The fired test keeps a plan with at = 0, which names no operation, from matching the
      // default class in g_sticky. The comparison includes the release flag, so an unlock passes
      // while lock attempts fail.
      if (here || (n > g_plan.at && g_log->fired && c == g_sticky)) action = Action::FAIL;
      break;
    case FaultMode::SHORT_ONCE:
      // A plan aimed at an operation of the wrong kind injects nothing and leaves fired at 0,
      // which the caller can check. The kill modes do the same for anything but a write.
      if (here && transfer) action = Action::SHORT;
      break;
    case FaultMode::KILL:
      if (here && c.kind == OpKind::WRITE) action = Action::KILL;
      break;
    case FaultMode::TORN_KILL:
      if (here && c.kind == OpKind::WRITE) action = Action::TORN;
      break;
  }
  if (action != Action::PASS) {
    if (here) g_log->fired = 1;
    ++g_log->faulted;
  }
  // A plain kill ends here, before the wrapper reaches the system. A torn kill is returned
  // instead, because the wrapper must first write half the bytes. _exit flushes no stdio buffers,
  // so output still buffered is lost.
  if (action == Action::KILL) {
    g_log->killed = 1;
    _exit(KILLED_EXIT_CODE);
  }
  return action;
}

// The result of a call that the plan fails.
int Fail() {
  errno = g_plan.err;
  return -1;
}

int FaultOpen(const char* path, int flags, mode_t mode) {
  if (Decide(Of(Call::OPEN)) == Action::FAIL) return Fail();
  return g_saved.open(path, flags, mode);
}
int FaultClose(int fd) {
  if (Decide(Of(Call::CLOSE)) == Action::FAIL) return Fail();
  return g_saved.close(fd);
}
ssize_t FaultPread(int fd, void* buffer, size_t count, off_t offset) {
  switch (Decide(Of(Call::PREAD))) {
    case Action::FAIL:
      return Fail();
    case Action::SHORT:
      // Halving rounds down: 20 bytes become 10, and 1 becomes 0, which a reader sees as end of
      // file.
      return g_saved.pread(fd, buffer, count / 2, offset);
    default:
      return g_saved.pread(fd, buffer, count, offset);
  }
}
ssize_t FaultPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  switch (Decide(Of(Call::PWRITE))) {
    case Action::FAIL:
      return Fail();
    case Action::SHORT:
      return g_saved.pwrite(fd, buffer, count / 2, offset);
    case Action::TORN: {
      // A 10-byte write at offset 10 leaves 5 bytes there, so a file that held 10 ends at 15.
      const ssize_t ignored = g_saved.pwrite(fd, buffer, count / 2, offset);
      (void)ignored;
      g_log->killed = 1;
      _exit(KILLED_EXIT_CODE);
    }
    default:
      return g_saved.pwrite(fd, buffer, count, offset);
  }
}
int FaultFtruncate(int fd, off_t length) {
  if (Decide(Of(Call::FTRUNCATE)) == Action::FAIL) return Fail();
  return g_saved.ftruncate(fd, length);
}
int FaultFstat(int fd, struct stat* st) {
  if (Decide(Of(Call::FSTAT)) == Action::FAIL) return Fail();
  return g_saved.fstat(fd, st);
}
int FaultFsync(int fd) {
  if (Decide(Of(Call::FSYNC)) == Action::FAIL) return Fail();
  return g_saved.fsync(fd);
}
int FaultStat(const char* path, struct stat* st) {
  if (Decide(Of(Call::STAT)) == Action::FAIL) return Fail();
  return g_saved.stat(path, st);
}
int FaultLstat(const char* path, struct stat* st) {
  if (Decide(Of(Call::LSTAT)) == Action::FAIL) return Fail();
  return g_saved.lstat(path, st);
}
int FaultFlock(int fd, int operation) {
  // Tests the bit rather than equality, since LOCK_UN may be combined with LOCK_NB.
  if (Decide(Of(Call::FLOCK, (operation & LOCK_UN) != 0)) == Action::FAIL) return Fail();
  return g_saved.flock(fd, operation);
}
int FaultFcntl(int fd, int command, struct flock* lock) {
  const OpClass c = command == F_OFD_SETLK
                        ? Of(Call::FCNTL_LOCK, lock != nullptr && lock->l_type == F_UNLCK)
                        : Of(Call::FCNTL);
  if (Decide(c) == Action::FAIL) return Fail();
  return g_saved.fcntl(fd, command, lock);
}
int FaultUnlink(const char* path) {
  if (Decide(Of(Call::UNLINK)) == Action::FAIL) return Fail();
  return g_saved.unlink(path);
}
int FaultMkdir(const char* path, mode_t mode) {
  if (Decide(Of(Call::MKDIR)) == Action::FAIL) return Fail();
  return g_saved.mkdir(path, mode);
}
// The area lock is retried a second apart; a plan that fails lock attempts
// would make every faulted run wait out those seconds. The pause is not a
// file operation: it is neither counted nor faulted, and takes no time.
int NoSleep(const struct timespec*, struct timespec*) { return 0; }

int FaultListDirectory(const char* dir, void (*each)(const char* name, void* context),
                       void* context) {
  if (Decide(Of(Call::LIST_DIRECTORY)) == Action::FAIL) return Fail();
  return g_saved.listDirectory(dir, each, context);
}

// An active plan must be removed first: otherwise g_saved would capture the wrappers themselves
// and each would call itself without end. The wrappers are listed by position, so their order must
// follow that of the table's members.
void InstallInto(const FaultPlan& plan, SharedLog* log) {
  if (g_active) UninstallPlan();
  std::memset(log, 0, sizeof *log);
  g_plan = plan;
  g_log = log;
  g_sticky = {};
  msgbase::PosixFileCalls& calls = msgbase::FileCalls();
  g_saved = calls;
  calls = {FaultOpen,  FaultClose,  FaultPread, FaultPwrite,        FaultFtruncate,
           FaultFstat, FaultFsync,  FaultStat,  FaultLstat,         FaultFlock,
           FaultFcntl, FaultUnlink, FaultMkdir, FaultListDirectory, NoSleep};
  g_active = true;
}

// Copies everything out, so the result stays valid after the mapping is gone. The total may exceed
// the trace's length.
OpLog ToLog(const SharedLog& log) {
  OpLog out;
  out.total = log.total;
  std::memcpy(out.byKind, log.byKind, sizeof out.byKind);
  out.fired = log.fired != 0;
  out.faulted = log.faulted;
  const uint32_t kept = log.total < MAX_TRACE ? log.total : MAX_TRACE;
  out.trace.reserve(kept);
  for (uint32_t i = 0; i < kept; ++i) out.trace.push_back(Decode(log.trace[i]));
  return out;
}

}  // namespace

const char* OpKindName(OpKind kind) {
  // Indexed by OpKind, so the order must match the enum.
  static const char* const NAMES[OP_KIND_COUNT] = {"open", "close", "read", "write", "set-size",
                                                   "sync", "lock",  "stat", "other"};
  return NAMES[static_cast<int>(kind)];
}

OpKind KindOf(Call call) {
  switch (call) {
    case Call::OPEN:
      return OpKind::OPEN;
    case Call::CLOSE:
      return OpKind::CLOSE;
    case Call::PREAD:
      return OpKind::READ;
    case Call::PWRITE:
      return OpKind::WRITE;
    case Call::FTRUNCATE:
      return OpKind::SET_SIZE;
    case Call::FSYNC:
      return OpKind::SYNC;
    case Call::FSTAT:
    case Call::STAT:
    case Call::LSTAT:
      return OpKind::STAT;
    case Call::FLOCK:
    case Call::FCNTL_LOCK:
      return OpKind::LOCK;
    // Plain fcntl, unlink, mkdir and listDirectory end here, as would any new Call without a case
    // of its own.
    default:
      return OpKind::OTHER;
  }
}

std::string OpClassName(OpClass op) {
  // Indexed by Call, so a new call needs its name at the same position.
  static const char* const CALLS[] = {"open",       "close", "pread",  "pwrite", "ftruncate",
                                      "fstat",      "fsync", "stat",   "lstat",  "flock",
                                      "fcntl lock", "fcntl", "unlink", "mkdir",  "listDirectory"};
  return std::string(CALLS[static_cast<int>(op.call)]) + (op.release ? " unlock" : "");
}

void InstallPlan(const FaultPlan& plan) {
  if (g_localLog == nullptr) g_localLog = NewSharedLog();
  InstallInto(plan, g_localLog);
}

// Leaves g_log in place, so CurrentLog still reports the counts after the plan ends.
void UninstallPlan() {
  if (!g_active) return;
  msgbase::FileCalls() = g_saved;
  g_active = false;
}

OpLog CurrentLog() { return g_log == nullptr ? OpLog{} : ToLog(*g_log); }

std::string ChildResult::Describe() const {
  // Tested first because a child killed by the plan has also exited normally, with
  // KILLED_EXIT_CODE.
  if (killed) return "killed by plan";
  if (exited) return "exit " + std::to_string(exitCode);
  return "signal " + std::to_string(signal);
}

ChildResult RunInChild(const std::function<int()>& body, const FaultPlan& plan,
                       const std::string& cwd) {
  // Must be mapped before the fork, or parent and child would not share it.
  SharedLog* log = NewSharedLog();
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending text and
  // flush it into its own pipe.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // Comes after the redirection and chdir, so the numbering starts with the body's own
    // operations.
    InstallInto(plan, log);
    const int rc = body();
    // _exit does not flush stdio, so the body's buffered output has to be pushed into the pipes
    // here.
    std::fflush(nullptr);
    UninstallPlan();
    _exit(rc & 0xFF);
  }
  // The parent must drop its write ends, or read would never report end of file and the loop below
  // would not finish.
  close(out[1]);
  close(err[1]);
  ChildResult result;
  // Both pipes are drained together: a child that fills one while the
  // parent waits on the other would never end.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, so a finished pipe stays in the array as -1. Any event
      // leads to a read, including a hangup, where read returns the remaining bytes or 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // The exit code alone is not enough, since a body could return 117 itself; the flag shows that
  // the plan did it.
  result.killed = log->killed != 0 && result.exited && result.exitCode == KILLED_EXIT_CODE;
  result.ops = ToLog(*log);
  munmap(log, sizeof *log);
  return result;
}

Files ReadFiles(const std::string& dir) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Subdirectories are skipped, not descended into.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

void WriteFiles(const std::string& dir, const Files& files) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Removes subdirectories with their contents too, so dir must hold nothing worth keeping.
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
    // Finds the first differing byte, or the shorter length when one is a prefix of the other:
    // sizes 3 and 2 with equal starts give byte 2.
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
  // Refused calls count as well. With failAt 3, calls 1 and 2 succeed and 3 is refused; 4 is
  // refused only when persistent.
  ++calls;
  if (failAt != 0 && (calls == failAt || (persistent && calls > failAt))) {
    ++refused;
    return nullptr;
  }
  // Size 0 is raised to 1, because malloc(0) may return null and would look like a failed
  // allocation.
  void* block = zeroFill ? std::calloc(1, size != 0 ? size : 1) : std::malloc(size != 0 ? size : 1);
  if (block != nullptr) ++live;
  return block;
}

void FailingAllocator::Release(void* block) {
  if (block != nullptr) --live;
  std::free(block);
}

// Call it when no counted blocks are outstanding: releasing an older block afterwards would take
// live below 0.
void FailingAllocator::Reset(uint32_t fail, bool fromThenOn) {
  calls = 0;
  live = 0;
  refused = 0;
  failAt = fail;
  persistent = fromThenOn;
}

}  // namespace faulttest
