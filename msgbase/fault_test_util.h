// Fault injection for tests, on the file layer's call table (see
// file_posix_calls.h) and on the library's allocator hooks.
//
// Every call that the file layer makes through FileCalls() is an operation,
// numbered from 1 in the order made, and has a kind. A FaultPlan names one
// operation by that overall number and says what happens to it: it fails
// with an errno (once, or together with every later operation of the same
// class: a disk that stays broken or full), it moves half its bytes (reads
// and writes), or the process ends at it (writes: before anything is
// written, or after the first half of the bytes, as a torn write). A run
// without a fault gives the trace of operation classes from which a sweep
// picks the operations to fail.
//
// RunInChild runs a function in a forked child with the plan installed
// there, so that neither the plan, the process ending nor the global state
// of the programs under test reaches the test process.
#ifndef MSGBASE_FAULT_TEST_UTIL_H_
#define MSGBASE_FAULT_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

namespace faulttest {

enum class OpKind : uint8_t {
  OPEN,
  CLOSE,
  READ,      // pread
  WRITE,     // pwrite
  SET_SIZE,  // ftruncate
  SYNC,      // fsync
  LOCK,      // flock, fcntl(F_OFD_SETLK): taking and releasing
  STAT,      // stat, lstat, fstat
  OTHER,     // unlink, mkdir, listDirectory, fcntl(F_GETFL)
};
inline constexpr int OP_KIND_COUNT = 9;
const char* OpKindName(OpKind kind);

// The system call that an operation makes through the table.
enum class Call : uint8_t {
  OPEN,
  CLOSE,
  PREAD,
  PWRITE,
  FTRUNCATE,
  FSTAT,
  FSYNC,
  STAT,
  LSTAT,
  FLOCK,
  FCNTL_LOCK,  // F_OFD_SETLK
  FCNTL,       // any other command
  UNLINK,
  MKDIR,
  LIST_DIRECTORY,
};
OpKind KindOf(Call call);

// One entry of the trace: the kind, the system call, and whether a lock
// operation releases (LOCK_UN, F_UNLCK) rather than takes. A persistent
// fault hits the later operations of the same class: the same call, taking
// or releasing alike, so that "every lock attempt fails" never turns into
// "every unlock fails", nor a broken directory listing into a broken unlink.
struct OpClass {
  OpKind kind = OpKind::OTHER;
  Call call = Call::FCNTL;
  bool release = false;
  bool operator==(const OpClass&) const = default;
};
std::string OpClassName(OpClass op);

enum class FaultMode : uint8_t {
  NONE,
  ERRNO_ONCE,        // operation `at` fails with err, not performed
  ERRNO_PERSISTENT,  // so do all later operations of its class
  SHORT_ONCE,        // operation `at` (read or write) moves half its bytes
  KILL,              // the process _exits at write `at`, before writing
  TORN_KILL,         // write `at` writes the first half of its bytes, then _exits
};

struct FaultPlan {
  FaultMode mode = FaultMode::NONE;
  uint32_t at = 0;  // overall operation number, from 1
  int err = 0;
};

// The exit status of a child that a kill plan ended.
inline constexpr int KILLED_EXIT_CODE = 117;

struct OpLog {
  uint32_t total = 0;
  uint32_t byKind[OP_KIND_COUNT] = {};
  std::vector<OpClass> trace;  // class of operation n at trace[n - 1]
  bool fired = false;          // the planned fault was injected
  uint32_t faulted = 0;        // operations that a fault hit
};

// Installs plan on FileCalls() in this process, counting into a fresh log,
// until UninstallPlan() puts the saved table back. Lock retries sleep no
// time while a plan is installed (the lock attempts still count).
void InstallPlan(const FaultPlan& plan);
void UninstallPlan();
OpLog CurrentLog();

struct ChildResult {
  bool exited = false;  // ended by exit or _exit
  int exitCode = -1;
  int signal = 0;       // the signal that ended it, or 0
  bool killed = false;  // a kill plan ended it
  std::string output;   // standard output
  std::string errors;   // standard error
  OpLog ops;
  // "exit N", "killed by plan" or "signal N".
  std::string Describe() const;
};

// Forks; the child changes to directory cwd (when not empty), installs plan,
// runs body with standard input from /dev/null and standard output and
// error into pipes, and _exits with body's result.
ChildResult RunInChild(const std::function<int()>& body, const FaultPlan& plan = {},
                       const std::string& cwd = "");

// Every regular file of a directory by name, for comparing runs.
using Files = std::map<std::string, std::vector<uint8_t>>;
Files ReadFiles(const std::string& dir);
// Makes dir hold exactly files.
void WriteFiles(const std::string& dir, const Files& files);
// "" when equal, else which files differ and where.
std::string DiffFiles(const Files& expected, const Files& actual);

// Allocator hooks that count the library's allocations and live blocks and
// refuse allocation failAt (from 1; 0 = never), or every one from failAt on
// when persistent.
struct FailingAllocator {
  static inline uint32_t calls = 0;
  static inline int64_t live = 0;
  static inline uint32_t failAt = 0;
  static inline bool persistent = false;
  static inline uint32_t refused = 0;

  static void* Allocate(uint32_t size, int32_t zeroFill);
  static void Release(void* block);
  static void Reset(uint32_t fail = 0, bool fromThenOn = false);
  static constexpr AllocatorHooks HOOKS = {Allocate, nullptr, Release};
};

}  // namespace faulttest

#endif  // MSGBASE_FAULT_TEST_UTIL_H_
