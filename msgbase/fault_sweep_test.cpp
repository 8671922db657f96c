// The fault injector that the sweeps of the programs stand on: a plan must
// hit exactly the operation it names, in the way it names, and nothing of
// it may outlive the plan.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"

// The operations go straight through this system's call table, so they are
// written once per system; the cases and their judgement are shared.
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "msgbase/base/file_posix_calls.h"
#endif

namespace {

using faulttest::FaultMode;
using faulttest::OpKind;

std::string Note(long long n, int err) {
  return std::to_string(n) + (n < 0 ? "/" + std::to_string(err) : "") + " ";
}

// Through the call table: open (1), write 10 bytes (2), write 10 more (3),
// read them back (4), set the size (5), take and release a lock (6, 7),
// close (8). Prints what each transfer returned (0 for a success without
// a count) and the error code of failures.
#ifdef _WIN32
int Operations() {
  msgbase::WindowsFileCalls& calls = msgbase::FileCalls();
  const HANDLE h = calls.CreateFileA("file", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  const char bytes[] = "0123456789";
  char back[20];
  std::string out;
  const auto at = [](DWORD offset) {
    OVERLAPPED o = {};
    o.Offset = offset;
    return o;
  };
  // A read at the end of the file fails with ERROR_HANDLE_EOF, which the
  // file layer takes for 0 bytes, as pread returns.
  const auto note = [&out](BOOL ok, DWORD count) {
    const DWORD err = ok ? 0 : GetLastError();
    out += ok || err == ERROR_HANDLE_EOF ? Note(count, 0) : Note(-1, static_cast<int>(err));
  };
  DWORD n = 0;
  OVERLAPPED o = at(0);
  BOOL ok = calls.WriteFile(h, bytes, 10, &n, &o);
  note(ok, n);
  o = at(10);
  ok = calls.WriteFile(h, bytes, 10, &n, &o);
  note(ok, n);
  o = at(0);
  n = 0;
  ok = calls.ReadFile(h, back, 20, &n, &o);
  note(ok, n);
  FILE_END_OF_FILE_INFO size = {};
  size.EndOfFile.QuadPart = 20;
  note(calls.SetFileInformationByHandle(h, FileEndOfFileInfo, &size, sizeof size), 0);
  o = at(0);
  note(calls.LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o), 0);
  o = at(0);
  note(calls.UnlockFileEx(h, 0, 1, 0, &o), 0);
  calls.CloseHandle(h);
  std::fputs(out.c_str(), stdout);
  return 0;
}

// What the system answers to unlocking what was never locked, as the
// unlock after a failed lock does: flock allows it; Windows refuses it
// (ERROR_NOT_LOCKED, or under Wine ERROR_LOCK_VIOLATION), so the answer is
// asked of the system itself.
std::string UnlockOfNothing(const std::string& dir) {
  const HANDLE h = CreateFileA((dir + "/unlocked").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED o = {};
  const BOOL ok = UnlockFileEx(h, 0, 1, 0, &o);
  const std::string answer = ok ? Note(0, 0) : Note(-1, static_cast<int>(GetLastError()));
  CloseHandle(h);
  return answer;
}
#else
int Operations() {
  msgbase::PosixFileCalls& calls = msgbase::FileCalls();
  const int fd = calls.open("file", O_RDWR | O_CREAT, 0600);
  if (fd < 0) return 3;
  const char bytes[] = "0123456789";
  char back[20];
  std::string out;
  const auto note = [&out](ssize_t n) { out += Note(n, errno); };
  note(calls.pwrite(fd, bytes, 10, 0));
  note(calls.pwrite(fd, bytes, 10, 10));
  note(calls.pread(fd, back, 20, 0));
  note(calls.ftruncate(fd, 20));
  note(calls.flock(fd, LOCK_EX | LOCK_NB));
  note(calls.flock(fd, LOCK_UN));
  calls.close(fd);
  std::fputs(out.c_str(), stdout);
  return 0;
}

std::string UnlockOfNothing(const std::string&) { return Note(0, 0); }
#endif

const testutil::ChildRole OPERATIONS_ROLE("injector-operations",
                                          [](const std::vector<std::string>&) {
                                            return Operations();
                                          });

TEST(FaultInjector, HitsTheNamedOperationAsPlanned) {
  struct Case {
    const char* name;
    faulttest::FaultPlan plan;
    std::string output;  // empty: the child was killed
    size_t fileSize;
    uint32_t faulted;  // operations the plan hit
  };
  const std::string eio = Note(-1, faulttest::IO_ERROR);
  const std::string full = Note(-1, faulttest::DISK_FULL);
  const std::string busy = Note(-1, faulttest::LOCK_BUSY);
  const testutil::TempDir scratch;
  const std::vector<Case> cases = {
      {"none", {}, "10 10 20 0 0 0 ", 20, 0},
      {"errno once", {FaultMode::ERRNO_ONCE, 2, faulttest::IO_ERROR}, eio + "10 20 0 0 0 ", 20, 1},
      // Reads and size changes are other classes: they still work.
      {"errno persistent",
       {FaultMode::ERRNO_PERSISTENT, 2, faulttest::DISK_FULL},
       full + full + "0 0 0 0 ",
       20,
       2},
      {"short read", {FaultMode::SHORT_ONCE, 4, 0}, "10 10 10 0 0 0 ", 20, 1},
      {"short write", {FaultMode::SHORT_ONCE, 3, 0}, "10 5 15 0 0 0 ", 20, 1},
      // Releasing is not taking: a persistent lock fault spares the unlock.
      {"lock persistent",
       {FaultMode::ERRNO_PERSISTENT, 6, faulttest::LOCK_BUSY},
       "10 10 20 0 " + busy + UnlockOfNothing(scratch.path()),
       20,
       1},
      {"kill", {FaultMode::KILL, 3, 0}, "", 10, 1},
      {"torn kill", {FaultMode::TORN_KILL, 3, 0}, "", 15, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const faulttest::ChildResult run =
        faulttest::RunInChild({"injector-operations", {}}, c.plan, dir.path());
    EXPECT_EQ(run.killed, c.output.empty()) << run.Describe();
    if (!run.killed) {
      EXPECT_EQ(run.exitCode, 0);
    }
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(testutil::ReadBytes(dir.File("file")).size(), c.fileSize);
    EXPECT_EQ(run.ops.fired, c.plan.mode != FaultMode::NONE);
    EXPECT_EQ(run.ops.faulted, c.faulted);
    if (c.plan.mode == FaultMode::NONE) {
      EXPECT_EQ(run.ops.total, 8u);
      EXPECT_EQ(run.ops.byKind[static_cast<int>(OpKind::WRITE)], 2u);
      EXPECT_EQ(run.ops.byKind[static_cast<int>(OpKind::LOCK)], 2u);
      ASSERT_EQ(run.ops.trace.size(), 8u);
      EXPECT_FALSE(run.ops.trace[5].release);
      EXPECT_TRUE(run.ops.trace[6].release);
    }
  }
}

TEST(FaultInjector, PutsTheSystemTableBackWhenThePlanEnds) {
  faulttest::InstallPlan({FaultMode::ERRNO_PERSISTENT, 1, faulttest::IO_ERROR});
#ifdef _WIN32
  const auto exists = [] {
    return msgbase::FileCalls().GetFileAttributesA(".") != INVALID_FILE_ATTRIBUTES;
  };
#else
  const auto exists = [] {
    struct stat st;
    return msgbase::FileCalls().stat(".", &st) == 0;
  };
#endif
  EXPECT_FALSE(exists());
  EXPECT_FALSE(exists());
  EXPECT_EQ(faulttest::CurrentLog().faulted, 2u);
  faulttest::UninstallPlan();
#ifdef _WIN32
  EXPECT_EQ(msgbase::FileCalls().GetFileAttributesA, msgbase::SYSTEM_FILE_CALLS.GetFileAttributesA);
  EXPECT_EQ(msgbase::FileCalls().WriteFile, msgbase::SYSTEM_FILE_CALLS.WriteFile);
#else
  EXPECT_EQ(msgbase::FileCalls().stat, msgbase::SYSTEM_FILE_CALLS.stat);
  EXPECT_EQ(msgbase::FileCalls().pwrite, msgbase::SYSTEM_FILE_CALLS.pwrite);
#endif
  EXPECT_TRUE(exists());
}

}  // namespace
