// The fault injector that the sweeps of the programs stand on: a plan must
// hit exactly the operation it names, in the way it names, and nothing of
// it may outlive the plan.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "msgbase/fault_test_util.h"
#include "msgbase/file_posix_calls.h"
#include "msgbase/test_util.h"

namespace {

using faulttest::FaultMode;
using faulttest::OpKind;

// Through the call table: open (1), write 10 bytes (2), write 10 more (3),
// read them back (4), set the size (5), take and release a lock (6, 7),
// close (8). Prints what each transfer returned and errno of failures.
int Operations() {
  msgbase::PosixFileCalls& calls = msgbase::FileCalls();
  const int fd = calls.open("file", O_RDWR | O_CREAT, 0600);
  if (fd < 0) return 3;
  const char bytes[] = "0123456789";
  char back[20];
  std::string out;
  const auto note = [&out](ssize_t n) {
    out += std::to_string(n) + (n < 0 ? "/" + std::to_string(errno) : "") + " ";
  };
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
  };
  const std::vector<Case> cases = {
      {"none", {}, "10 10 20 0 0 0 ", 20},
      {"errno once", {FaultMode::ERRNO_ONCE, 2, EIO}, "-1/5 10 20 0 0 0 ", 20},
      // Reads and size changes are other classes: they still work.
      {"errno persistent", {FaultMode::ERRNO_PERSISTENT, 2, ENOSPC}, "-1/28 -1/28 0 0 0 0 ", 20},
      {"short read", {FaultMode::SHORT_ONCE, 4, 0}, "10 10 10 0 0 0 ", 20},
      {"short write", {FaultMode::SHORT_ONCE, 3, 0}, "10 5 15 0 0 0 ", 20},
      // Releasing is not taking: a persistent lock fault spares the unlock.
      {"lock persistent", {FaultMode::ERRNO_PERSISTENT, 6, EAGAIN}, "10 10 20 0 -1/11 0 ", 20},
      {"kill", {FaultMode::KILL, 3, 0}, "", 10},
      {"torn kill", {FaultMode::TORN_KILL, 3, 0}, "", 15},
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
  faulttest::InstallPlan({FaultMode::ERRNO_PERSISTENT, 1, EIO});
  struct stat st;
  EXPECT_EQ(msgbase::FileCalls().stat(".", &st), -1);
  EXPECT_EQ(msgbase::FileCalls().stat(".", &st), -1);
  EXPECT_EQ(faulttest::CurrentLog().faulted, 2u);
  faulttest::UninstallPlan();
  EXPECT_EQ(msgbase::FileCalls().stat, msgbase::SYSTEM_FILE_CALLS.stat);
  EXPECT_EQ(msgbase::FileCalls().pwrite, msgbase::SYSTEM_FILE_CALLS.pwrite);
  EXPECT_EQ(msgbase::FileCalls().stat(".", &st), 0);
}

}  // namespace
