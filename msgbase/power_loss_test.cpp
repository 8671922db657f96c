// The trace and the crash states that the power-loss sweeps stand on: the
// trace must hold every change of the folder in the order made, and the
// states must lose only the sectors of writes that no sync covers and no
// later write shares, and tear only the last write.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/power_loss_test_util.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "msgbase/base/file_posix_calls.h"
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

TEST(PowerLoss, TheStatesLoseOnlyWhatNoSyncCoversAndTearOnlyTheLastWrite) {
  // 0 spans the sector boundary at 512 and is synced by 1; the others are
  // never synced. 5 shares the sector at 512 with 2 and the one at 1024
  // with 6; 7 releases the lock.
  const Trace trace = {Write("A", 0, 600, 1),  Marker(TraceKind::SYNC, "A"),
                       Write("A", 600, 10, 2), Write("B", 0, 12, 3),
                       Write("A", 0, 4, 4),    Write("A", 1000, 30, 5),
                       Write("A", 1026, 2, 6), Marker(TraceKind::UNLOCK, "A")};
  std::vector<CrashState> states;
  const powerloss::StateCounts counts =
      powerloss::CrashStates(trace, [&](const CrashState& s, uint64_t ordinal) {
        EXPECT_EQ(ordinal, states.size());
        states.push_back(s);
      });
  EXPECT_EQ(counts.exact, 9u);
  EXPECT_EQ(counts.torn, 4u);  // 0 at 512 and 5 at 1024, each its front or its back
  // 2 once 5 shares its sector no more alone, nor with 3 or 4 beside it.
  EXPECT_EQ(counts.dropOne, 12u);
  EXPECT_EQ(counts.dropTwo, 13u);
  ASSERT_EQ(states.size(), counts.total());
  for (const CrashState& s : states) {
    SCOPED_TRACE(s.Describe(trace));
    const auto lost = [&s](uint32_t n) {
      return std::count(s.dropped.begin(), s.dropped.end(), n) != 0;
    };
    EXPECT_FALSE(lost(0)) << "a synced write lost";
    for (uint32_t d : s.dropped) EXPECT_LT(d + 1, s.prefix) << "the last operation lost";
    EXPECT_TRUE(!lost(2) || s.prefix <= 5 || lost(5)) << "2 lost while 5 in its sector landed";
    EXPECT_TRUE(!s.torn || s.prefix == 1 || s.prefix == 6);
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

  // 5 lost: its sector at 512 is gone, the one at 1024 landed with 6.
  CrashState dropped;
  dropped.prefix = 8;
  dropped.dropped = {5};
  powerloss::Files files = powerloss::Replay(start, trace, dropped);
  Bytes b(20, 9);
  std::fill(b.begin(), b.begin() + 12, 3);
  EXPECT_EQ(files.at("B"), b);
  Bytes a(1030, 0);
  std::fill(a.begin(), a.begin() + 4, 4);
  std::fill(a.begin() + 4, a.begin() + 600, 1);
  std::fill(a.begin() + 600, a.begin() + 610, 2);
  std::fill(a.begin() + 1024, a.end(), 5);
  std::fill(a.begin() + 1026, a.begin() + 1028, 6);
  EXPECT_EQ(files.at("A"), a);
  // 5 and 6 lost: all of both.
  dropped.dropped = {5, 6};
  files = powerloss::Replay(start, trace, dropped);
  a.resize(610);
  EXPECT_EQ(files.at("A"), a);
  EXPECT_EQ(powerloss::LastRelease(trace, 8), 7);
  EXPECT_EQ(powerloss::LastRelease(trace, 7), -1);
}

}  // namespace
