// The in-memory tree must answer as Linux does wherever the file layer
// depends on the answer: a tree that grants a lock Linux refuses, or
// finds a file Linux does not, would let the fuzz targets pass over a fault
// (or report one that cannot happen).
#include "fuzz/mem_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "msgbase/base/file_posix_calls.h"
#include "msgbase/msgbase.h"

namespace {

// Swaps the process-wide call table for the in-memory tree around each test, so a test body
// reaches the tree both through calls() and through the library's own file layer.
class MemFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied by value before Install() overwrites the entries that FileCalls() refers to; the
    // other way round, TearDown() would put the tree's own calls back.
    saved_ = msgbase::FileCalls();
    memfiles::Install();
  }
  void TearDown() override {
    // The tree is process-wide and outlives the fixture, so files or descriptors left by one test
    // would otherwise show up in the next one's Paths() and OpenDescriptors() checks.
    memfiles::Reset();
    msgbase::FileCalls() = saved_;
  }
  static msgbase::PosixFileCalls& calls() { return msgbase::FileCalls(); }
  static int OpenRw(const char* path) { return calls().open(path, O_RDWR | O_CLOEXEC, 0600); }

  // errno of a call that must fail.
  template <typename Call>
  static int ErrnoOf(Call call) {
    // Cleared first because a successful call need not touch errno; a code left by an earlier call
    // could otherwise pass for this one's.
    errno = 0;
    EXPECT_EQ(call(), -1);
    return errno;
  }

  // SEEK_SET makes start an absolute offset. The zero fill matters too: Linux wants l_pid to be 0
  // for F_OFD_SETLK and answers EINVAL otherwise.
  static int RangeLock(int fd, short type, off_t start, off_t len) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    return calls().fcntl(fd, F_OFD_SETLK, &lock);
  }

 private:
  msgbase::PosixFileCalls saved_;
};

TEST_F(MemFilesTest, PathsAreNormalisedAndMissingPartsFailAsOnLinux) {
  memfiles::PutFile("a/b/c", "xyz");
  struct stat st;
  // An ASSERT, since st stays uninitialised when stat fails and the checks below would read it.
  ASSERT_EQ(calls().stat("a//b/./c", &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(calls().stat("a/b/", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  struct Case {
    const char* path;
    int flags;
    int error;
  } cases[] = {
      {"a/b/missing", O_RDONLY, ENOENT},
      {"a/x/new", O_RDWR | O_CREAT, ENOENT},     // missing parent
      {"a/b/c/new", O_RDWR | O_CREAT, ENOTDIR},  // a file as parent
      {"a/b/c", O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {"a/b", O_RDWR, EISDIR},
      {"", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoOf([&] { return calls().open(c.path, c.flags, 0600); }), c.error) << c.path;
  }
  // A refused open must not leave a descriptor behind, whichever case refused it.
  EXPECT_EQ(memfiles::OpenDescriptors(), 0u);
}

TEST_F(MemFilesTest, ReadsAndWritesFollowTheAccessModeAndTheFileSize) {
  memfiles::PutFile("f", "abc");
  const int ro = calls().open("f", O_RDONLY, 0);
  const int wo = calls().open("f", O_WRONLY, 0);
  char buffer[8] = {};
  EXPECT_EQ(ErrnoOf([&] { return calls().pwrite(ro, "x", 1, 0); }), EBADF);
  EXPECT_EQ(ErrnoOf([&] { return calls().pread(wo, buffer, 1, 0); }), EBADF);
  // Asks for 8 bytes at offset 1 of a 3-byte file: only "bc" is left, so the count is 2. At offset
  // 3, the exact end, it is 0 and not an error.
  EXPECT_EQ(calls().pread(ro, buffer, sizeof buffer, 1), 2);
  EXPECT_EQ(calls().pread(ro, buffer, sizeof buffer, 3), 0);

  // Writing nothing never grows the file; writing beyond the end fills the
  // gap with zeros; nothing grows beyond the tree's limit.
  EXPECT_EQ(calls().pwrite(wo, "x", 0, 100), 0);
  EXPECT_EQ(*memfiles::FindFile("f"), "abc");
  EXPECT_EQ(calls().pwrite(wo, "z", 1, 5), 1);
  // One byte at offset 5 of a 3-byte file zeroes bytes 3 and 4 and makes the size 6. The explicit
  // length is needed, as a plain literal would end at its first NUL.
  EXPECT_EQ(*memfiles::FindFile("f"), std::string("abc\0\0z", 6));
  // The first refused offset: one byte here would make the file MAX_FILE_SIZE + 1 long.
  EXPECT_EQ(ErrnoOf([&] { return calls().pwrite(wo, "z", 1, memfiles::MAX_FILE_SIZE); }), EFBIG);
  EXPECT_EQ(calls().ftruncate(wo, 2), 0);
  EXPECT_EQ(*memfiles::FindFile("f"), "ab");
  // F_GETFL may report other status flags as well, so only the access bits are compared.
  EXPECT_EQ(calls().fcntl(wo, F_GETFL, nullptr) & O_ACCMODE, O_WRONLY);

  // O_TRUNC empties; an unlinked file lives on while open.
  const int rw = calls().open("f", O_RDWR | O_TRUNC, 0);
  EXPECT_EQ(*memfiles::FindFile("f"), "");
  EXPECT_EQ(calls().pwrite(rw, "kept", 4, 0), 4);
  EXPECT_EQ(calls().unlink("f"), 0);
  EXPECT_EQ(memfiles::FindFile("f"), nullptr);
  EXPECT_EQ(calls().pread(rw, buffer, sizeof buffer, 0), 4);
  for (int fd : {ro, wo, rw}) EXPECT_EQ(calls().close(fd), 0);
  EXPECT_EQ(ErrnoOf([&] { return calls().close(rw); }), EBADF);
}

// A disk that breaks for good at the n-th change: from it on every change
// fails with EIO and leaves the tree as it was; reads go on.
TEST_F(MemFilesTest, ChangesFailFromTheNthOnUntilTurnedOff) {
  memfiles::PutFile("f", "abc");
  memfiles::PutFile("g", "g");
  const int fd = calls().open("f", O_RDWR, 0);
  memfiles::FailChangesFrom(2);
  EXPECT_EQ(calls().pwrite(fd, "x", 1, 0), 1);
  EXPECT_EQ(calls().pwrite(fd, "y", 0, 9), 0) << "writing nothing is no change";
  EXPECT_EQ(ErrnoOf([&] { return calls().pwrite(fd, "y", 1, 1); }), EIO);
  EXPECT_EQ(ErrnoOf([&] { return calls().ftruncate(fd, 1); }), EIO);
  EXPECT_EQ(ErrnoOf([&] { return calls().fsync(fd); }), EIO);
  EXPECT_EQ(ErrnoOf([&] { return calls().unlink("g"); }), EIO);
  EXPECT_EQ(*memfiles::FindFile("f"), "xbc");
  EXPECT_NE(memfiles::FindFile("g"), nullptr);
  char buffer[4] = {};
  EXPECT_EQ(calls().pread(fd, buffer, sizeof buffer, 0), 3);
  memfiles::FailChangesFrom(0);
  EXPECT_EQ(calls().ftruncate(fd, 1), 0);
  EXPECT_EQ(calls().close(fd), 0);
}

TEST_F(MemFilesTest, ShareModesConflictBetweenDescriptorsOnly) {
  memfiles::PutFile("f", "");
  const int a = OpenRw("f"), b = OpenRw("f");
  EXPECT_EQ(calls().flock(a, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(calls().flock(b, LOCK_SH | LOCK_NB), 0);
  // What stands in the way is b's share, not a's own; once b is closed the same request succeeds.
  EXPECT_EQ(ErrnoOf([&] { return calls().flock(a, LOCK_EX | LOCK_NB); }), EWOULDBLOCK);
  EXPECT_EQ(calls().close(b), 0);  // closing drops b's share
  EXPECT_EQ(calls().flock(a, LOCK_EX | LOCK_NB), 0);
  const int c = OpenRw("f");
  EXPECT_EQ(ErrnoOf([&] { return calls().flock(c, LOCK_SH | LOCK_NB); }), EWOULDBLOCK);
  EXPECT_EQ(calls().flock(a, LOCK_UN), 0);
  EXPECT_EQ(calls().flock(c, LOCK_SH | LOCK_NB), 0);
  calls().close(a);
  calls().close(c);
}

TEST_F(MemFilesTest, RangeLocksBelongToTheDescriptorAndSplitOnUnlock) {
  memfiles::PutFile("f", "");
  const int a = OpenRw("f"), b = OpenRw("f");
  const int ro = calls().open("f", O_RDONLY, 0);
  EXPECT_EQ(RangeLock(a, F_RDLCK, 0, 1), 0);
  EXPECT_EQ(RangeLock(b, F_RDLCK, 0, 1), 0);  // read locks share
  EXPECT_EQ(ErrnoOf([&] { return RangeLock(b, F_WRLCK, 0, 1); }), EAGAIN);
  // Byte 5 is locked by nobody, so the refusal can only come from the missing write access, not
  // from a conflict.
  EXPECT_EQ(ErrnoOf([&] { return RangeLock(ro, F_WRLCK, 5, 1); }), EBADF);

  // a's own lock is replaced, not a conflict; l_len 0 runs to any end.
  EXPECT_EQ(RangeLock(b, F_UNLCK, 0, 1), 0);
  EXPECT_EQ(RangeLock(a, F_WRLCK, 0, 0), 0);
  // The file is empty, yet a's lock with l_len 0 still covers byte 2^30: ranges do not depend on
  // the file's size.
  EXPECT_EQ(ErrnoOf([&] { return RangeLock(b, F_RDLCK, 1u << 30, 1); }), EAGAIN);
  // Unlocking the middle keeps both ends locked.
  EXPECT_EQ(RangeLock(a, F_UNLCK, 10, 10), 0);
  // Unlocking 10 bytes from 10 frees bytes 10 to 19, so 12 and 13 can be taken, while 9 and 20,
  // the nearest bytes on either side, still belong to a.
  EXPECT_EQ(RangeLock(b, F_WRLCK, 12, 2), 0);
  EXPECT_EQ(ErrnoOf([&] { return RangeLock(b, F_WRLCK, 9, 1); }), EAGAIN);
  EXPECT_EQ(ErrnoOf([&] { return RangeLock(b, F_WRLCK, 20, 1); }), EAGAIN);
  // Closing a descriptor drops its locks.
  calls().close(a);
  // Needs both remaining pieces of a's lock to be gone; b's own lock on bytes 12 and 13 is
  // replaced and does not conflict.
  EXPECT_EQ(RangeLock(b, F_WRLCK, 0, 0), 0);
  calls().close(b);
  calls().close(ro);
}

// Called once per entry; names is the untyped pointer given to listDirectory and must point to a
// vector of strings.
void Collect(const char* name, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(name);
}

TEST_F(MemFilesTest, ListsTheEntriesOfOneDirectory) {
  memfiles::PutFile("d/ECHO.SQD", "");
  memfiles::PutFile("d/sub/deeper", "");
  memfiles::PutFile("other", "");
  std::vector<std::string> names;
  ASSERT_EQ(calls().listDirectory("d", Collect, &names), 0);
  // The comparison fixes the order as well: the dot entries, then byte order, with "E" before "s".
  // "deeper" lies one level down and "other" outside, so neither appears.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "ECHO.SQD", "sub"}));
  EXPECT_EQ(ErrnoOf([&] { return calls().listDirectory("other", Collect, &names); }), ENOTDIR);
  EXPECT_EQ(calls().mkdir("d/new", 0700), 0);
  EXPECT_EQ(ErrnoOf([&] { return calls().mkdir("d/new", 0700); }), EEXIST);
  EXPECT_EQ(ErrnoOf([&] { return calls().unlink("d/new"); }), EISDIR);
}

// Runs a whole create and close through the public interface, which works only if the library's
// file layer goes through the installed table for each step.
TEST_F(MemFilesTest, TheLibraryKeepsAnAreaInTheTree) {
  ASSERT_EQ(MbInit(nullptr), 1);
  memfiles::MakeDirectories("/nowhere-on-disk");
  AreaHandle* area = MbOpenArea("/nowhere-on-disk/echo", AREA_CREATE, 0, nullptr);
  ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_EQ(MbDone(), 1);
  EXPECT_EQ(memfiles::Paths(),
            (std::vector<std::string>{"/nowhere-on-disk", "/nowhere-on-disk/echo.SQD",
                                      "/nowhere-on-disk/echo.SQI", "/nowhere-on-disk/echo.SQL"}));
  EXPECT_EQ(memfiles::OpenDescriptors(), 0u);
  struct stat st;
  // The global stat bypasses the table and asks the real file system, which shows that the
  // directory was made in the tree alone.
  EXPECT_NE(::stat("/nowhere-on-disk", &st), 0);
}

}  // namespace
