// The trace and the crash states that the power-loss sweeps stand on: the
// trace must hold every change of the folder in the order made, and the
// states must drop only writes that no sync covers and tear only the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "msgbase/power_loss_test_util.h"
#include "msgbase/test_util.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "msgbase/file_posix_calls.h"
#endif

namespace {

using powerloss::Bytes;
using powerloss::CrashState;
using powerloss::Trace;
using powerloss::TraceKind;
using powerloss::TraceOp;

#ifndef _WIN32
// Through the call table: makes area.SQD, writes, sizes and syncs it,
// takes and releases the area lock, syncs the folder, opens other (there
// before) with O_CREAT and removes it.
int FolderChanges() {
  msgbase::PosixFileCalls& calls = msgbase::FileCalls();
  const int fd = calls.open("area.SQD", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  struct flock range = {};
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  range.l_type = F_WRLCK;
  const bool ok = calls.pwrite(fd, "0123456789", 10, 0) == 10 && calls.ftruncate(fd, 20) == 0 &&
                  calls.fsync(fd) == 0 && calls.fcntl(fd, F_OFD_SETLK, &range) == 0 &&
                  (range.l_type = F_UNLCK, calls.fcntl(fd, F_OFD_SETLK, &range) == 0);
  calls.close(fd);
  const int dir = calls.open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  const bool synced = dir >= 0 && calls.fsync(dir) == 0;
  if (dir >= 0) calls.close(dir);
  const int other = calls.open("other", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (other >= 0) calls.close(other);
  return ok && synced && other >= 0 && calls.unlink("other") == 0 ? 0 : 4;
}
const testutil::ChildRole FOLDER_ROLE("power-loss-folder-changes",
                                      [](const std::vector<std::string>&) {
                                        return FolderChanges();
                                      });
#endif

TEST(PowerLoss, TheTraceHoldsEveryChangeOfTheFolderInOrder) {
  if (!powerloss::TracingAvailable()) GTEST_SKIP() << "the file calls are traced on Linux only";
  testutil::TempDir dir;
  testutil::WriteText(dir.File("other"), "there before");
  const powerloss::TracedRun run =
      powerloss::RunTraced({"power-loss-folder-changes", {}}, dir.path());
  EXPECT_EQ(run.child.exitCode, 0) << run.child.Describe();
  ASSERT_TRUE(run.traceRead);
  std::vector<std::string> ops;
  for (const TraceOp& op : run.trace) ops.push_back(op.Describe());
  EXPECT_EQ(ops, (std::vector<std::string>{"create area.SQD", "write area.SQD 0+10",
                                           "set-size area.SQD to 20", "sync area.SQD",
                                           "unlock area.SQD", "sync-dir .", "remove other"}));
  ASSERT_GE(run.trace.size(), 2u);
  EXPECT_EQ(run.trace[1].bytes, Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
}

TraceOp Write(const std::string& file, uint64_t offset, size_t count, uint8_t fill) {
  TraceOp op;
  op.file = file;
  op.offset = offset;
  op.bytes.assign(count, fill);
  return op;
}

TraceOp Marker(TraceKind kind, const std::string& file) {
  TraceOp op;
  op.kind = kind;
  op.file = file;
  return op;
}

TEST(PowerLoss, TheStatesDropOnlyWritesNoSyncCoversAndTearOnlyTheLast) {
  // 0 spans the sector boundary at 512 and is synced by 1; 2, 3 and 4 are
  // never synced; 5 releases the lock.
  const Trace trace = {Write("A", 0, 600, 1),  Marker(TraceKind::SYNC, "A"),
                       Write("A", 600, 10, 2), Write("B", 0, 12, 3),
                       Write("A", 0, 4, 4),    Marker(TraceKind::UNLOCK, "A")};
  std::vector<CrashState> states;
  const powerloss::StateCounts counts =
      powerloss::CrashStates(trace, [&](const CrashState& s, uint64_t ordinal) {
        EXPECT_EQ(ordinal, states.size());
        states.push_back(s);
      });
  EXPECT_EQ(counts.exact, 7u);
  EXPECT_EQ(counts.torn, 2u);     // write 0 at 512, its front or its back
  EXPECT_EQ(counts.dropOne, 6u);  // 2 after 4 ops; 2, 3 after 5; 2, 3, 4 after 6
  EXPECT_EQ(counts.dropTwo, 4u);  // {2, 3} after 5 ops; three pairs after 6
  ASSERT_EQ(states.size(), counts.total());
  for (const CrashState& s : states) {
    SCOPED_TRACE(s.Describe(trace));
    EXPECT_EQ(std::count(s.dropped.begin(), s.dropped.end(), 0u), 0) << "a synced write dropped";
    for (uint32_t d : s.dropped) EXPECT_LT(d + 1, s.prefix) << "the last operation dropped";
    EXPECT_TRUE(!s.torn || s.prefix == 1);
  }

  const powerloss::Files start = {{"B", Bytes(20, 9)}};
  CrashState torn;
  torn.prefix = 1;
  torn.torn = true;
  torn.tornAt = 512;
  EXPECT_EQ(powerloss::Replay(start, trace, torn).at("A"), Bytes(512, 1));
  torn.tornKeepsFront = false;
  Bytes back(600, 0);
  std::fill(back.begin() + 512, back.end(), 1);
  EXPECT_EQ(powerloss::Replay(start, trace, torn).at("A"), back);
  CrashState dropped;
  dropped.prefix = 6;
  dropped.dropped = {3};
  const powerloss::Files files = powerloss::Replay(start, trace, dropped);
  EXPECT_EQ(files.at("B"), Bytes(20, 9));
  Bytes a(610, 1);
  std::fill(a.begin(), a.begin() + 4, 4);
  std::fill(a.begin() + 600, a.end(), 2);
  EXPECT_EQ(files.at("A"), a);
  EXPECT_EQ(powerloss::LastRelease(trace, 6), 5);
  EXPECT_EQ(powerloss::LastRelease(trace, 5), -1);
}

}  // namespace
