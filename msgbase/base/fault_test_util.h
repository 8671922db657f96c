// Fault injection for tests, on the file layer's call table (see
// file_posix_calls.h and file_windows_calls.h) and on the library's
// allocator hooks.
//
// Every call that the file layer makes through FileCalls() is an operation,
// numbered from 1 in the order made, and has a kind. A FaultPlan names one
// operation by that overall number and says what happens to it: it fails
// with an error code (errno, or on Windows the code of GetLastError: once, or together with every
// later operation of the same class: a disk that stays broken or full), it moves half its bytes
// (reads and writes), or the process ends at it (writes: before anything is written, or after the
// first half of the bytes, as a torn write). A run without a fault gives the trace of operation
// classes from which a sweep picks the operations to fail.
//
// RunInChild runs a body (a role of the test program, see ChildBody in
// test_util.h) in a child with the plan installed there, so that neither
// the plan, the process ending nor the global state of the programs under
// test reaches the test process.
#ifndef MSGBASE_BASE_FAULT_TEST_UTIL_H_
#define MSGBASE_BASE_FAULT_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "msgbase/base/base.h"
#include "msgbase/base/test_util.h"

namespace faulttest {

enum class OpKind : uint8_t {
  OPEN,      // open; CreateFileA
  CLOSE,     // close; CloseHandle
  READ,      // pread; ReadFile
  WRITE,     // pwrite; WriteFile
  SET_SIZE,  // ftruncate; SetFileInformationByHandle
  SYNC,      // fsync; FlushFileBuffers
  LOCK,      // flock, fcntl(F_OFD_SETLK); LockFileEx, UnlockFileEx: taking and releasing
  STAT,      // stat, lstat, fstat; the attribute, information and size calls
  OTHER,     // unlink, mkdir, listDirectory, fcntl(F_GETFL); DeleteFileA, CreateDirectoryA
};
inline constexpr int OP_KIND_COUNT = 9;
const char* OpKindName(OpKind kind);

// One entry of the trace: the kind, the system call (a number of this
// system's own, see OpClassName), and whether a lock operation releases
// (LOCK_UN, F_UNLCK, UnlockFileEx) rather than takes. A persistent fault
// hits the later operations of the same class: the same call, taking or
// releasing alike, so that "every lock attempt fails" never turns into
// "every unlock fails", nor a broken directory listing into a broken unlink.
struct OpClass {
  OpKind kind = OpKind::OTHER;
  uint8_t call = 0;
  bool release = false;
  bool operator==(const OpClass&) const = default;
};
// The call's name ("pwrite", "LockFileEx"), with " unlock" for a release.
std::string OpClassName(OpClass op);

// The error codes that the sweeps inject, as this system reports them:
// errno values on Linux, GetLastError codes on Windows. Windows has no
// interrupted call (a synchronous file call is never cut short by a
// signal), so INTERRUPTED is 0 there and no mode injects it.
extern const int IO_ERROR;       // EIO; ERROR_IO_DEVICE
extern const int DISK_FULL;      // ENOSPC; ERROR_DISK_FULL
extern const int INTERRUPTED;    // EINTR; 0
extern const int LOCK_BUSY;      // EAGAIN; ERROR_LOCK_VIOLATION
extern const int ACCESS_DENIED;  // EACCES; ERROR_ACCESS_DENIED

// Makes every write through FileCalls() put the first half of its bytes
// into the file and then fail with IO_ERROR (a disk that breaks in the
// middle of a write), until the test puts the table back with
// FileCalls() = SYSTEM_FILE_CALLS. No plan needs to be installed.
void TearEveryWrite();

// Makes each pause after a refused lock attempt (FileLockPause) take no
// time and call onPause instead, which may let the lock go; until the test
// puts the system's calls back with ResetFileCalls().
void OnLockPause(void (*onPause)());
// FileCalls() = SYSTEM_FILE_CALLS, for tests that do not see the table.
void ResetFileCalls();

#ifdef _WIN32
// Makes the byte-range locks behind FileCalls() mandatory, as Windows has
// them and Wine does not: a ReadFile that overlaps bytes that another
// handle (of this process or of another) has locked exclusively, and a
// WriteFile that overlaps bytes that another handle has locked at all,
// fail with ERROR_LOCK_VIOLATION without moving a byte; the handle's own
// locks never refuse it. Until the test puts the table back with
// FileCalls() = SYSTEM_FILE_CALLS. A fault plan installed afterwards
// works on top of it.
void EnforceMandatoryLocks();
#endif

enum class FaultMode : uint8_t {
  NONE,
  ERRNO_ONCE,        // operation `at` fails with error code err, not performed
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

// Starts a child (forked, or the test program afresh: see ChildBody) that
// changes to directory cwd (when not empty), installs plan, runs body with
// standard input closed and standard output and error into pipes, and
// exits with body's result. Its output is as it wrote it (CR LF line ends
// on Windows).
ChildResult RunInChild(const testutil::ChildBody& body, const FaultPlan& plan = {},
                       const std::string& cwd = "");

// For the main of a child started afresh: the options of ChildCommandLine
// that carry a plan and the shared log, and their reader, which installs
// the plan (false when they cannot be read).
std::vector<std::string> PlanOptions(const FaultPlan& plan, const std::string& log);
bool InstallPlanFromOptions(const std::string& plan, const std::string& log);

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

#endif  // MSGBASE_BASE_FAULT_TEST_UTIL_H_
