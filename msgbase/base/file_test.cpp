#include "msgbase/base/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "msgbase/base/coding.h"
#include "msgbase/base/fault_test_util.h"
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include "msgbase/base/file_posix_calls.h"
#endif
#include "msgbase/base/base.h"
#include "msgbase/base/test_util.h"

namespace {

using msgbase::FileClose;
using msgbase::FileExists;
using msgbase::FileLength;
using msgbase::FileLockRange;
using msgbase::FileOpen;
using msgbase::FileOpenLike;
using msgbase::FileReadAt;
using msgbase::FileRemove;
using msgbase::FileSetSize;
using msgbase::FileSync;
using msgbase::FileSyncDirectory;
using msgbase::FileSyncWritten;
using msgbase::FileUseReadCache;
using msgbase::FileWriteAt;
using msgbase::IsDirectory;
using msgbase::MakePath;
using msgbase::NO_FILE;
using namespace msgbase;  // FO_* flags
#ifndef _WIN32
using testutil::ChildHolder;
#endif
using testutil::ReadBytes;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteBytes;

const std::vector<uint8_t> ABC = {'a', 'b', 'c'};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MbInit(nullptr), 1); }
  void TearDown() override {
    for (int32_t& fd : fds_) FileClose(&fd);
    MbDone();
  }

  // Opens path; the descriptor is closed at the end of the test.
  int32_t Open(const std::string& path, uint32_t flags) {
    fds_.push_back(NO_FILE);
    int32_t& fd = fds_.back();
    if (FileOpen(path.c_str(), flags, &fd) != 1) return NO_FILE;
    return fd;
  }

  TempDir dir_;
  std::vector<int32_t> fds_;
};

constexpr uint32_t RW_SHARED = FO_READWRITE | FO_SHARED;

#ifdef _WIN32
// A descriptor of the Windows file layer is its HANDLE's value, with bit 0
// marking a handle opened for reading only.
HANDLE HandleOf(int32_t fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd & ~3)); }

// Replaces one entry of the file layer's call table while it lives.
template <typename Entry>
class ScopedCall {
 public:
  ScopedCall(Entry WindowsFileCalls::*entry, Entry replacement) : entry_(entry) {
    FileCalls().*entry_ = replacement;
  }
  ~ScopedCall() { FileCalls().*entry_ = SYSTEM_FILE_CALLS.*entry_; }
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;

 private:
  Entry WindowsFileCalls::*entry_;
};
#endif

TEST_F(FileTest, OpenFlagsFollowTheirPrecedence) {
  enum Access { NONE, READ_ONLY, WRITE_ONLY, READ_WRITE };
  struct Case {
    const char* what;
    uint32_t flags;
    bool exists;
    int32_t result;
    ErrorCode code;      // after a failure
    Access access;       // after a success
    size_t lengthAfter;  // of the file, when it exists afterwards
  };
  const Case cases[] = {
      {"create does not truncate", FO_READWRITE | FO_CREATE | FO_TRUNCATE | FO_SHARED, true, 1,
       ERR_NONE, READ_WRITE, 3},
      {"create makes a missing file", FO_READWRITE | FO_CREATE | FO_SHARED, false, 1, ERR_NONE,
       READ_WRITE, 0},
      {"truncate cuts an existing file", FO_READWRITE | FO_TRUNCATE | FO_SHARED, true, 1, ERR_NONE,
       READ_WRITE, 0},
      {"truncate needs the file", FO_READWRITE | FO_TRUNCATE | FO_SHARED, false, 0, ERR_CANT_OPEN,
       NONE, 0},
      {"open needs the file", FO_READWRITE | FO_SHARED, false, 0, ERR_CANT_OPEN, NONE, 0},
      {"read-only never truncates", FO_READ | FO_TRUNCATE | FO_SHARED, true, 0, ERR_ACCESS_DENIED,
       NONE, 3},
      {"read wins over read-write", FO_READ | FO_READWRITE | FO_SHARED, true, 1, ERR_NONE,
       READ_ONLY, 3},
      {"write wins over read-write", FO_WRITE | FO_READWRITE | FO_SHARED, true, 1, ERR_NONE,
       WRITE_ONLY, 3},
      {"no access flag", FO_CREATE | FO_SHARED, true, 0, ERR_INVALID_PARAM, NONE, 3},
      {"no sharing flag", FO_READWRITE | FO_CREATE, false, 0, ERR_INVALID_PARAM, NONE, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_.File("f" + std::to_string(i++));
    if (c.exists) WriteBytes(path, ABC);
    MbSetError(ERR_NONE);
    int32_t fd = NO_FILE;
    ASSERT_EQ(FileOpen(path.c_str(), c.flags, &fd), c.result);
    if (c.result == 0) {
      EXPECT_EQ(MbGetError(), c.code);
      EXPECT_EQ(fd, NO_FILE);
      EXPECT_EQ(testutil::PathExists(path), c.exists);
      if (c.exists) {
        EXPECT_EQ(ReadBytes(path).size(), c.lengthAfter);
      }
      continue;
    }
    EXPECT_EQ(FileLength(fd), static_cast<int32_t>(c.lengthAfter));
    uint8_t byte = 0;
    EXPECT_EQ(FileReadAt(fd, 0, &byte, 1, nullptr), c.access != WRITE_ONLY ? 1 : 0);
    EXPECT_EQ(FileWriteAt(fd, 5, "x", 1, nullptr), c.access != READ_ONLY ? 1 : 0);
    FileClose(&fd);
  }
}

#ifdef _WIN32
TEST_F(FileTest, CreatedFileIsNotInherited) {
  int32_t fd = Open(dir_.File("new"), FO_READWRITE | FO_CREATE | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(HandleOf(fd), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}
#else
TEST_F(FileTest, CreatedFileTakesTheUmaskOrItsModelsBitsAndIsNotInherited) {
  struct Case {
    mode_t umask;
    int model;  // the mode of the file the new one joins, or -1 for none
    int made;
  };
  const Case cases[] = {
      {022, -1, 0644},   {002, -1, 0664},
      {077, -1, 0600},   {002, 0640, 0640},  // never more open than the file it joins
      {077, 0664, 0600},                     // nor than the umask allows
      {000, 0755, 0644},                     // and never executable
  };
  int i = 0;
  for (const Case& c : cases) {
    const testutil::ScopedUmask mask(c.umask);
    const std::string path = dir_.File("new" + std::to_string(++i));
    int32_t model = NO_FILE;
    if (c.model >= 0) {
      const std::string modelPath = dir_.File("model" + std::to_string(i));
      WriteBytes(modelPath, ABC);
      ASSERT_EQ(chmod(modelPath.c_str(), static_cast<mode_t>(c.model)), 0);
      model = Open(modelPath, RW_SHARED);
      ASSERT_NE(model, NO_FILE);
    }
    int32_t fd = NO_FILE;
    ASSERT_EQ(FileOpenLike(path.c_str(), RW_SHARED | FO_CREATE, model, &fd), 1) << MbGetError();
    EXPECT_EQ(testutil::FileMode(path), c.made) << "umask " << c.umask << ", model " << c.model;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    FileClose(&fd);
    // A file that is there already keeps its mode.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(FileOpenLike(path.c_str(), RW_SHARED | FO_CREATE, model, &fd), 1);
    EXPECT_EQ(testutil::FileMode(path), 0600);
    FileClose(&fd);
  }
}
#endif

TEST_F(FileTest, OpenIntoAnOpenVariableChangesNothing) {
  std::string path = dir_.File("a");
  WriteBytes(path, ABC);
  int32_t fd = Open(path, RW_SHARED);
  ASSERT_NE(fd, NO_FILE);
  int32_t same = fd;
  MbSetError(ERR_NONE);
  EXPECT_EQ(FileOpen(dir_.File("missing").c_str(), FO_READ | FO_SHARED, &same), 1);
  EXPECT_EQ(MbGetError(), ERR_ALREADY_EXISTS);
  EXPECT_EQ(same, fd);

  int32_t closed = NO_FILE;
  EXPECT_EQ(FileClose(&closed), 1);
  EXPECT_EQ(closed, NO_FILE);
}

// Windows refuses a directory opened as a file as "access denied"; Linux
// opens a directory for reading only, and refuses more (EISDIR).
TEST_F(FileTest, DirectoryIsNoFileToOpen) {
  struct Case {
    uint32_t flags;
    ErrorCode code;
  };
#ifdef _WIN32
  const Case cases[] = {{FO_READ | FO_SHARED, ERR_ACCESS_DENIED},
                        {RW_SHARED, ERR_ACCESS_DENIED},
                        {RW_SHARED | FO_CREATE, ERR_ACCESS_DENIED}};
#else
  const Case cases[] = {{FO_READ | FO_SHARED, ERR_CANT_OPEN},
                        {RW_SHARED, ERR_CANT_OPEN},
                        {RW_SHARED | FO_CREATE, ERR_CANT_CREATE}};
#endif
  for (const Case& c : cases) {
    int32_t fd = NO_FILE;
    EXPECT_EQ(FileOpen(dir_.path().c_str(), c.flags, &fd), 0) << c.flags;
    EXPECT_EQ(MbGetError(), c.code) << c.flags;
    EXPECT_EQ(fd, NO_FILE);
  }
}

// An error code names the kind of failure; the system's reason beside it
// (MbSystemError) tells apart the failures that one code stands for. It is
// the thread's own, and stays, as errno does, until another file operation
// fails in the system.
TEST_F(FileTest, TheSystemsReasonTellsApartTheFailuresOfOneCode) {
  WriteBytes(dir_.File("plain"), ABC);
  const std::string underPlain = dir_.File("plain") + "/x";
  const std::string underMissing = dir_.File("none") + "/x";
  struct Case {
    const char* what;
    std::string path;
    uint32_t flags;
    ErrorCode code;
    int32_t reason;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"a missing file", dir_.File("missing"), RW_SHARED, ERR_CANT_OPEN, ERROR_FILE_NOT_FOUND},
      {"a file under a missing directory", underMissing, RW_SHARED, ERR_CANT_OPEN,
       ERROR_PATH_NOT_FOUND},
      {"a new file under a missing directory", underMissing, RW_SHARED | FO_CREATE, ERR_CANT_CREATE,
       ERROR_PATH_NOT_FOUND},
      {"a directory", dir_.path(), RW_SHARED, ERR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
  };
#else
  const Case cases[] = {
      {"a missing file", dir_.File("missing"), RW_SHARED, ERR_CANT_OPEN, ENOENT},
      {"a file under a plain file", underPlain, RW_SHARED, ERR_CANT_OPEN, ENOTDIR},
      {"a directory", dir_.path(), RW_SHARED, ERR_CANT_OPEN, EISDIR},
      {"a directory opened for reading", dir_.path(), FO_READ | FO_SHARED, ERR_CANT_OPEN, EISDIR},
      {"a new file under a missing directory", underMissing, RW_SHARED | FO_CREATE, ERR_CANT_CREATE,
       ENOENT},
      {"a new file under a plain file", underPlain, RW_SHARED | FO_CREATE, ERR_CANT_CREATE,
       ENOTDIR},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t fd = NO_FILE;
    EXPECT_EQ(FileOpen(c.path.c_str(), c.flags, &fd), 0);
    EXPECT_EQ(MbGetError(), c.code);
    EXPECT_EQ(MbSystemError(), c.reason);
  }
#ifndef _WIN32
  // A folder that its owner may not write: the permission bits bind every
  // user but root.
  if (geteuid() != 0) {
    const std::string readOnly = dir_.File("read-only");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
    int32_t fd = NO_FILE;
    EXPECT_EQ(FileOpen((readOnly + "/new").c_str(), RW_SHARED | FO_CREATE, &fd), 0);
    EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
    EXPECT_EQ(MbSystemError(), EACCES);
    ::chmod(readOnly.c_str(), 0755);
  }
#endif

  // Success, and a failure of the layer's own (no system call failed),
  // leave the reason of the last failure; another thread has its own.
  MbSetError(ERR_NONE);
  const int32_t reason = MbSystemError();
  const int32_t fd = Open(dir_.File("plain"), RW_SHARED);
  ASSERT_NE(fd, NO_FILE);
  EXPECT_EQ(FileWriteAt(fd, -1, "x", 1, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_SEEK);
  EXPECT_EQ(MbSystemError(), reason);
  int32_t other = 1;
  std::thread([&] { other = MbSystemError(); }).join();
  EXPECT_EQ(other, 0);
}

TEST_F(FileTest, ReadsAndWritesAtAbsoluteOffsets) {
  std::string path = dir_.File("data");
  WriteBytes(path, {1, 2, 3, 4, 5});
  int32_t fd = Open(path, RW_SHARED);
  ASSERT_NE(fd, NO_FILE);

  uint8_t buffer[8] = {};
  uint32_t got = 99;
  ASSERT_EQ(FileReadAt(fd, 3, buffer, 8, &got), 1);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buffer[0], 4);
  for (int32_t offset : {5, 1000}) {
    got = 99;
    EXPECT_EQ(FileReadAt(fd, offset, buffer, 8, &got), 1);
    EXPECT_EQ(got, 0u) << offset;
  }
  EXPECT_EQ(FileReadAt(fd, 0, buffer, 2, nullptr), 1);

  uint32_t written = 0;
  ASSERT_EQ(FileWriteAt(fd, 7, "\x09\x08", 2, &written), 1);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 9, 8}));
  EXPECT_EQ(FileLength(fd), 9);
}

TEST_F(FileTest, BadOffsetsAndDescriptorsFail) {
  std::string path = dir_.File("data");
  WriteBytes(path, ABC);
  int32_t fd = Open(path, RW_SHARED);
  int32_t ro = Open(path, FO_READ | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);
  ASSERT_NE(ro, NO_FILE);
  uint8_t byte = 0;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    ErrorCode code;
  };
  const Case cases[] = {
      {"read before the start", [&] { return FileReadAt(fd, -1, &byte, 1, nullptr); },
       ERR_CANT_SEEK},
      {"write before the start", [&] { return FileWriteAt(fd, -1, &byte, 1, nullptr); },
       ERR_CANT_SEEK},
      {"write past 31 bits", [&] { return FileWriteAt(fd, INT32_MAX, &byte, 1, nullptr); },
       ERR_CANT_WRITE},
      {"write through read-only", [&] { return FileWriteAt(ro, 0, &byte, 1, nullptr); },
       ERR_CANT_WRITE},
      {"read a closed descriptor", [&] { return FileReadAt(NO_FILE, 0, &byte, 1, nullptr); },
       ERR_CANT_READ},
      {"length of a closed descriptor", [&] { return FileLength(NO_FILE) == -1 ? 0 : 1; },
       ERR_INVALID_PARAM},
      {"negative size", [&] { return FileSetSize(fd, -1); }, ERR_INVALID_PARAM},
      {"size through read-only", [&] { return FileSetSize(ro, 0); }, ERR_INVALID_PARAM},
      {"sync a closed descriptor", [&] { return FileSync(NO_FILE); }, ERR_INVALID_PARAM},
      {"sync a missing directory", [&] { return FileSyncDirectory(dir_.File("none").c_str()); },
       ERR_CANT_OPEN},
  };
  for (const Case& c : cases) {
    MbSetError(ERR_NONE);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(MbGetError(), c.code) << c.what;
  }
  EXPECT_EQ(ReadBytes(path), ABC);
}

TEST_F(FileTest, FullDiskIsReported) {
  if (!testutil::PathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  int32_t fd = Open("/dev/full", FO_WRITE | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);
  EXPECT_EQ(FileWriteAt(fd, 0, "abc", 3, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_NO_DISK_SPACE);
}

#ifdef _WIN32
// The error that the failing entries below report.
DWORD injected = 0;
template <typename... Args>
BOOL WINAPI FailingCall(Args...) {
  SetLastError(injected);
  return FALSE;
}
HANDLE WINAPI FailingCreate(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  SetLastError(injected);
  return INVALID_HANDLE_VALUE;
}
DWORD WINAPI FailingAttributes(LPCSTR) {
  SetLastError(injected);
  return INVALID_FILE_ATTRIBUTES;
}
DWORD WINAPI OfflineAttributes(LPCSTR) { return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_OFFLINE; }
// The pauses of a test counted, and taking no time.
int pauses = 0;
void WINAPI CountedPause(DWORD) { ++pauses; }

// Every failure of a Win32 call becomes the code that the same failure
// gives on Linux. Where Windows says "access denied" of a handle that lacks
// the access, the transfer itself failed (EBADF on Linux); a sharing
// violation is another opener's doing, "access denied". A transfer that
// another handle's lock refuses is waited for as a lock is, and then it is
// "can't lock". A sync that fails means that what was written may not be
// on disk: a failed write.
TEST_F(FileTest, Win32FailuresBecomeTheLibrarysCodes) {
  const std::string path = dir_.File("data");
  const int32_t fd = Open(path, RW_SHARED | FO_CREATE);
  ASSERT_NE(fd, NO_FILE);
  ASSERT_EQ(FileWriteAt(fd, 0, "abc", 3, nullptr), 1);
  EXPECT_EQ(FileSync(fd), 1);
  EXPECT_EQ(FileSyncDirectory(dir_.path().c_str()), 1);
  uint8_t byte = 0;
  WindowsFileCalls& calls = FileCalls();
  struct Case {
    const char* what;
    DWORD err;
    std::function<void()> install;
    std::function<int32_t()> call;  // 1 for success
    ErrorCode code;
  };
  const auto write = [&] { return FileWriteAt(fd, 0, "x", 1, nullptr); };
  const auto read = [&] { return FileReadAt(fd, 0, &byte, 1, nullptr); };
  const auto setSize = [&] { return FileSetSize(fd, 10); };
  const auto sync = [&] { return FileSync(fd); };
  const auto open = [&](uint32_t flags) {
    return [&, flags] {
      int32_t other = NO_FILE;
      const int32_t opened = FileOpen(path.c_str(), flags, &other);
      FileClose(&other);
      return opened;
    };
  };
  const Case cases[] = {
      {"a full disk on write", ERROR_DISK_FULL, [&] { calls.WriteFile = FailingCall; }, write,
       ERR_NO_DISK_SPACE},
      {"a full disk or quota on write", ERROR_HANDLE_DISK_FULL,
       [&] { calls.WriteFile = FailingCall; }, write, ERR_NO_DISK_SPACE},
      {"a locked range on write", ERROR_LOCK_VIOLATION,
       [&] { calls.WriteFile = FailingCall, calls.Sleep = CountedPause; }, write, ERR_CANT_LOCK},
      {"no write access", ERROR_ACCESS_DENIED, [&] { calls.WriteFile = FailingCall; }, write,
       ERR_CANT_WRITE},
      {"an I/O error on write", ERROR_IO_DEVICE, [&] { calls.WriteFile = FailingCall; }, write,
       ERR_CANT_WRITE},
      {"a locked range on read", ERROR_LOCK_VIOLATION,
       [&] { calls.ReadFile = FailingCall, calls.Sleep = CountedPause; }, read, ERR_CANT_LOCK},
      {"an I/O error on read", ERROR_IO_DEVICE, [&] { calls.ReadFile = FailingCall; }, read,
       ERR_CANT_READ},
      {"the end of the file is no failure", ERROR_HANDLE_EOF, [&] { calls.ReadFile = FailingCall; },
       read, ERR_NONE},
      {"a full disk on a new size", ERROR_DISK_FULL,
       [&] { calls.SetFileInformationByHandle = FailingCall; }, setSize, ERR_NO_DISK_SPACE},
      {"an I/O error on a new size", ERROR_IO_DEVICE,
       [&] { calls.SetFileInformationByHandle = FailingCall; }, setSize, ERR_CANT_WRITE},
      {"an I/O error on sync", ERROR_IO_DEVICE, [&] { calls.FlushFileBuffers = FailingCall; }, sync,
       ERR_CANT_WRITE},
      {"a full disk on sync", ERROR_DISK_FULL, [&] { calls.FlushFileBuffers = FailingCall; }, sync,
       ERR_NO_DISK_SPACE},
      {"a directory that fails to sync", ERROR_IO_DEVICE,
       [&] { calls.FlushFileBuffers = FailingCall; },
       [&] { return FileSyncDirectory(dir_.path().c_str()); }, ERR_CANT_WRITE},
      {"a sharing violation on open", ERROR_SHARING_VIOLATION,
       [&] { calls.CreateFileA = FailingCreate; }, open(RW_SHARED), ERR_ACCESS_DENIED},
      {"a missing file", ERROR_FILE_NOT_FOUND, [&] { calls.CreateFileA = FailingCreate; },
       open(RW_SHARED), ERR_CANT_OPEN},
      {"a full disk on create", ERROR_DISK_FULL, [&] { calls.CreateFileA = FailingCreate; },
       open(RW_SHARED | FO_CREATE), ERR_CANT_CREATE},
      {"a refused lock", ERROR_LOCK_VIOLATION, [&] { calls.LockFileEx = FailingCall; },
       [&] { return FileLockRange(fd, 0, 1, 1); }, ERR_CANT_LOCK},
      {"an unlock of nothing locked", ERROR_NOT_LOCKED, [&] { calls.UnlockFileEx = FailingCall; },
       [&] { return FileLockRange(fd, 0, 1, 0); }, ERR_NONE},
      {"a failed unlock", ERROR_IO_DEVICE, [&] { calls.UnlockFileEx = FailingCall; },
       [&] { return FileLockRange(fd, 0, 1, 0); }, ERR_CANT_UNLOCK},
      {"a removal refused by an opener", ERROR_SHARING_VIOLATION,
       [&] { calls.DeleteFileA = FailingCall; }, [&] { return FileRemove(path.c_str()); },
       ERR_ACCESS_DENIED},
      {"a failed removal", ERROR_IO_DEVICE, [&] { calls.DeleteFileA = FailingCall; },
       [&] { return FileRemove(path.c_str()); }, ERR_CANT_DELETE},
      {"a lookup that cannot tell", ERROR_IO_DEVICE,
       [&] { calls.GetFileAttributesA = FailingAttributes; },
       [&] { return FileExists(path.c_str()) == -1 ? 0 : 1; }, ERR_CANT_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MbSetError(ERR_NONE);
    injected = c.err;
    pauses = 0;
    c.install();
    const int32_t result = c.call();
    calls = SYSTEM_FILE_CALLS;
    EXPECT_EQ(result, c.code == ERR_NONE ? 1 : 0);
    EXPECT_EQ(MbGetError(), c.code);
    if (c.code != ERR_NONE) {
      EXPECT_EQ(MbSystemError(), static_cast<int32_t>(c.err));
    }
    const bool waits = std::string_view(c.what).starts_with("a locked range");
    EXPECT_EQ(pauses, waits ? LOCK_TRIES : 0) << "one pause per refusal";
  }
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{'a', 'b', 'c'}));

  // A close that fails may have lost what was written; the handle is gone
  // all the same.
  int32_t other = Open(path, RW_SHARED);
  const HANDLE handle = HandleOf(other);
  injected = ERROR_IO_DEVICE;
  calls.CloseHandle = FailingCall;
  EXPECT_EQ(FileClose(&other), 0);
  calls = SYSTEM_FILE_CALLS;
  EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  EXPECT_EQ(other, NO_FILE);
  CloseHandle(handle);
}
#else
// A sync that fails means that what was written may not be on disk: a
// failed write, never a success.
TEST_F(FileTest, SyncsReportWhatTheSystemReports) {
  const std::string path = dir_.File("data");
  const int32_t fd = Open(path, RW_SHARED | FO_CREATE);
  ASSERT_NE(fd, NO_FILE);
  ASSERT_EQ(FileWriteAt(fd, 0, "abc", 3, nullptr), 1);
  EXPECT_EQ(FileSync(fd), 1);
  EXPECT_EQ(FileSyncDirectory(dir_.path().c_str()), 1);
  struct Case {
    const char* what;
    faulttest::FaultPlan plan;
    std::function<int32_t()> call;
    ErrorCode code;
  };
  const Case cases[] = {
      {"an I/O error",
       {faulttest::FaultMode::ERRNO_ONCE, 1, EIO},
       [&] { return FileSync(fd); },
       ERR_CANT_WRITE},
      {"a full disk",
       {faulttest::FaultMode::ERRNO_ONCE, 1, ENOSPC},
       [&] { return FileSync(fd); },
       ERR_NO_DISK_SPACE},
      {"an interrupted sync is retried",
       {faulttest::FaultMode::ERRNO_ONCE, 1, EINTR},
       [&] { return FileSync(fd); },
       ERR_NONE},
      {"a directory that fails to sync",
       {faulttest::FaultMode::ERRNO_ONCE, 3, EIO},
       [&] { return FileSyncDirectory(dir_.path().c_str()); },
       ERR_CANT_WRITE},
  };
  for (const Case& c : cases) {
    MbSetError(ERR_NONE);
    faulttest::InstallPlan(c.plan);
    const int32_t result = c.call();
    faulttest::UninstallPlan();
    EXPECT_EQ(result, c.code == ERR_NONE ? 1 : 0) << c.what;
    EXPECT_EQ(MbGetError(), c.code) << c.what;
    if (c.code != ERR_NONE) {
      EXPECT_EQ(MbSystemError(), c.plan.err) << c.what;
    }
  }
}
#endif

// The barrier syncs a descriptor only when it wrote or resized since its
// open or its last barrier: a failed write counts, a failed sync keeps the
// mark, and writes through another descriptor are that one's to sync.
TEST_F(FileTest, SyncWrittenSyncsOnlyWhatChanged) {
  const std::string path = dir_.File("data");
  const int32_t fd = Open(path, RW_SHARED | FO_CREATE);
  const int32_t other = Open(path, RW_SHARED);
  ASSERT_NE(fd, NO_FILE);
  ASSERT_NE(other, NO_FILE);
  const auto syncsOf = [&](const std::function<void()>& steps) {
    faulttest::InstallPlan({});
    steps();
    const uint32_t syncs =
        faulttest::CurrentLog().byKind[static_cast<int>(faulttest::OpKind::SYNC)];
    faulttest::UninstallPlan();
    return syncs;
  };
  EXPECT_EQ(syncsOf([&] { EXPECT_EQ(FileSyncWritten(fd), 1); }), 0u) << "just opened";
  EXPECT_EQ(syncsOf([&] {
              ASSERT_EQ(FileWriteAt(fd, 0, "abc", 3, nullptr), 1);
              EXPECT_EQ(FileSyncWritten(fd), 1);
              EXPECT_EQ(FileSyncWritten(fd), 1);
              EXPECT_EQ(FileSyncWritten(other), 1);
            }),
            1u)
      << "one write, synced once";
  EXPECT_EQ(syncsOf([&] {
              ASSERT_EQ(FileSetSize(fd, 10), 1);
              EXPECT_EQ(FileSyncWritten(fd), 1);
            }),
            1u)
      << "a size change";
  {
    faulttest::InstallPlan({faulttest::FaultMode::ERRNO_ONCE, 1, faulttest::IO_ERROR});
    EXPECT_EQ(FileWriteAt(fd, 0, "x", 1, nullptr), 0);
    faulttest::UninstallPlan();
    faulttest::InstallPlan({faulttest::FaultMode::ERRNO_ONCE, 1, faulttest::IO_ERROR});
    EXPECT_EQ(FileSyncWritten(fd), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
    faulttest::UninstallPlan();
  }
  EXPECT_EQ(syncsOf([&] {
              EXPECT_EQ(FileSyncWritten(fd), 1);
              EXPECT_EQ(FileSyncWritten(fd), 1);
            }),
            1u)
      << "a failed write, then a failed sync: still to sync";
}

TEST_F(FileTest, SetSizeCutsAndZeroExtends) {
  std::string path = dir_.File("data");
  WriteBytes(path, {7, 7, 7, 7});
  int32_t fd = Open(path, RW_SHARED);
  ASSERT_EQ(FileSetSize(fd, 2), 1);
  EXPECT_EQ(FileLength(fd), 2);
  ASSERT_EQ(FileSetSize(fd, 5), 1);
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{7, 7, 0, 0, 0}));
}

TEST_F(FileTest, LengthBeyond31BitsIsAFailure) {
  std::string path = dir_.File("huge");
  WriteBytes(path, {});
  std::error_code error;
  std::filesystem::resize_file(path, 0x80000000ull, error);  // sparse
  if (error) GTEST_SKIP() << "cannot make a sparse 2 GiB file here";
  int32_t fd = Open(path, FO_READ | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);
  MbSetError(ERR_NONE);
  EXPECT_EQ(FileLength(fd), -1);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  std::filesystem::resize_file(path, 0x7FFFFFFFull, error);
  EXPECT_EQ(FileLength(fd), INT32_MAX);
}

TEST_F(FileTest, ExclusiveOpenKeepsOtherOpenersOut) {
  std::string path = dir_.File("shared");
  WriteBytes(path, ABC);
  struct Case {
    uint32_t first;
    uint32_t second;
    bool secondOpens;
  };
  const uint32_t ex = FO_READWRITE | FO_EXCLUSIVE;
  const Case cases[] = {
      {RW_SHARED, RW_SHARED, true},
      {RW_SHARED, FO_READ | FO_SHARED | FO_EXCLUSIVE, true},  // shared wins
      {RW_SHARED, ex, false},
      {ex, FO_READ | FO_SHARED, false},
      {ex, ex, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
    int32_t first = NO_FILE;
    ASSERT_EQ(FileOpen(path.c_str(), c.first, &first), 1);
    int32_t second = NO_FILE;
    EXPECT_EQ(FileOpen(path.c_str(), c.second, &second), c.secondOpens ? 1 : 0);
    if (!c.secondOpens) {
      EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
    }
    FileClose(&second);
    FileClose(&first);
  }
}

#ifdef _WIN32
// A second handle of this process shows what another process's would:
// the system checks the share of every open, whoever holds the file.
TEST_F(FileTest, ExclusiveHolderPreventsTruncation) {
  std::string path = dir_.File("held");
  WriteBytes(path, ABC);
  int32_t holder = NO_FILE;
  ASSERT_EQ(FileOpen(path.c_str(), FO_READWRITE | FO_EXCLUSIVE, &holder), 1);
  int32_t fd = NO_FILE;
  EXPECT_EQ(FileOpen(path.c_str(), FO_READWRITE | FO_TRUNCATE | FO_SHARED, &fd), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  FileClose(&holder);
  EXPECT_EQ(ReadBytes(path), ABC);
  EXPECT_EQ(FileOpen(path.c_str(), FO_READWRITE | FO_TRUNCATE | FO_SHARED, &fd), 1);
  FileClose(&fd);
  EXPECT_TRUE(ReadBytes(path).empty());
}
#else
TEST_F(FileTest, ExclusiveHolderInAnotherProcessPreventsTruncation) {
  std::string path = dir_.File("held");
  WriteBytes(path, ABC);
  ChildHolder child([&] {
    int32_t fd = NO_FILE;
    return FileOpen(path.c_str(), FO_READWRITE | FO_EXCLUSIVE, &fd) == 1;
  });
  ASSERT_TRUE(child.ok());
  int32_t fd = NO_FILE;
  EXPECT_EQ(FileOpen(path.c_str(), FO_READWRITE | FO_TRUNCATE | FO_SHARED, &fd), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  EXPECT_EQ(ReadBytes(path), ABC);
  child.Release();
  EXPECT_EQ(FileOpen(path.c_str(), FO_READWRITE | FO_TRUNCATE | FO_SHARED, &fd), 1);
  FileClose(&fd);
  EXPECT_TRUE(ReadBytes(path).empty());
}

TEST_F(FileTest, LockedRangeExcludesOtherDescriptorsOfThisProcess) {
  std::string path = dir_.File("lock");
  WriteBytes(path, ABC);
  int32_t a = Open(path, RW_SHARED);
  int32_t b = Open(path, RW_SHARED);
  ASSERT_EQ(FileLockRange(a, 0, 1, 1), 1);
  MbSetError(ERR_NONE);
  EXPECT_EQ(FileLockRange(b, 0, 1, 1), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  EXPECT_EQ(FileLockRange(b, 1, 2, 1), 1) << "a disjoint range is free";
  ASSERT_EQ(FileLockRange(a, 0, 1, 0), 1);
  EXPECT_EQ(FileLockRange(b, 0, 1, 1), 1);
  EXPECT_EQ(FileLockRange(a, 0, 1, 1), 0);
}

#endif

TEST_F(FileTest, ClosingAnotherDescriptorKeepsTheLock) {
  std::string path = dir_.File("lock");
  WriteBytes(path, ABC);
  int32_t a = Open(path, RW_SHARED);
  ASSERT_EQ(FileLockRange(a, 0, 1, 1), 1);
  int32_t other = NO_FILE;
  ASSERT_EQ(FileOpen(path.c_str(), RW_SHARED, &other), 1);
  FileClose(&other);
#ifdef _WIN32
  // A lock belongs to its handle on Windows, so a third handle of this
  // process stands for another process.
  int32_t third = Open(path, RW_SHARED);
  EXPECT_EQ(FileLockRange(third, 0, 1, 1), 0) << "the third handle got the lock";
#else
  ChildHolder child([&] {
    int32_t fd = NO_FILE;
    return FileOpen(path.c_str(), RW_SHARED, &fd) == 1 && FileLockRange(fd, 0, 1, 1) == 0;
  });
  EXPECT_TRUE(child.ok()) << "the child got the lock";
#endif
}

#ifdef _WIN32
// The holder of the range in LockedRangeRefusesOtherHandlesTransfers, and
// the pause after which it lets go (0: never).
int32_t rangeHolder = NO_FILE;
int releaseAtPause = 0;
void WINAPI PauseThenRelease(DWORD) {
  if (++pauses == releaseAtPause) FileLockRange(rangeHolder, 0, 1, 0);
}

// Windows' byte-range locks are mandatory: while one handle holds a range,
// others may neither write nor read it, and the holder may do both; bytes
// outside the range stay free. A transfer that the range refuses waits for
// it as a lock is waited for: it goes ahead once the range is let go, and
// gives up with "can't lock" after the last try. (Under Wine through the
// entries that make its locks mandatory.)
TEST_F(FileTest, LockedRangeRefusesOtherHandlesTransfers) {
  faulttest::EnforceMandatoryLocks();
  FileCalls().Sleep = PauseThenRelease;
  std::string path = dir_.File("lock");
  WriteBytes(path, ABC);
  rangeHolder = Open(path, RW_SHARED);
  int32_t other = Open(path, RW_SHARED);
  ASSERT_EQ(FileLockRange(rangeHolder, 0, 1, 1), 1);
  uint8_t bytes[3] = {};
  uint32_t got = 0;
  pauses = 0;
  releaseAtPause = 0;
  EXPECT_EQ(FileWriteAt(other, 0, "x", 1, nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  EXPECT_EQ(pauses, LOCK_TRIES);
  pauses = 0;
  EXPECT_EQ(FileReadAt(other, 0, bytes, 3, &got), 0) << "a read that overlaps the range";
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  EXPECT_EQ(pauses, LOCK_TRIES);
  EXPECT_EQ(FileLockRange(other, 0, 1, 1), 0) << "the other handle got the range";
  EXPECT_EQ(FileWriteAt(other, 1, "y", 1, nullptr), 1);
  EXPECT_EQ(FileWriteAt(rangeHolder, 0, "z", 1, nullptr), 1);
  EXPECT_EQ(FileReadAt(rangeHolder, 0, bytes, 3, &got), 1);
  EXPECT_EQ(bytes[0], 'z');
  // Let go at the second pause: the third try goes through.
  pauses = 0;
  releaseAtPause = 2;
  EXPECT_EQ(FileReadAt(other, 0, bytes, 3, &got), 1);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(pauses, 2);
  ASSERT_EQ(FileLockRange(rangeHolder, 0, 1, 1), 1);
  pauses = 0;
  EXPECT_EQ(FileWriteAt(other, 0, "a", 1, nullptr), 1);
  EXPECT_EQ(pauses, 2);
  FileCalls() = SYSTEM_FILE_CALLS;
  FileClose(&other);
  FileClose(&rangeHolder);
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{'a', 'y', 'c'}));
}
#else
TEST_F(FileTest, LocksExcludeOtherProcessesBothWays) {
  std::string path = dir_.File("lock");
  WriteBytes(path, ABC);
  struct flock classic = {};
  classic.l_type = F_WRLCK;
  classic.l_whence = SEEK_SET;
  classic.l_start = 0;
  classic.l_len = 1;
  struct Case {
    const char* what;
    std::function<bool()> childLocks;
  };
  const Case cases[] = {
      {"our lock in the child",
       [&] {
         int32_t fd = NO_FILE;
         return FileOpen(path.c_str(), RW_SHARED, &fd) == 1 && FileLockRange(fd, 0, 1, 1) == 1;
       }},
      {"a classic record lock in the child",
       [&] {
         int fd = open(path.c_str(), O_RDWR);
         return fd >= 0 && fcntl(fd, F_SETLK, &classic) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t fd = NO_FILE;
    ASSERT_EQ(FileOpen(path.c_str(), RW_SHARED, &fd), 1);
    {
      ChildHolder child(c.childLocks);
      ASSERT_TRUE(child.ok());
      EXPECT_EQ(FileLockRange(fd, 0, 1, 1), 0);
      EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
    }
    EXPECT_EQ(FileLockRange(fd, 0, 1, 1), 1) << "free again once the child is gone";
    // And ours keeps a classic locker out.
    ChildHolder child([&] {
      int other = open(path.c_str(), O_RDWR);
      return other >= 0 && fcntl(other, F_SETLK, &classic) != 0;
    });
    EXPECT_TRUE(child.ok());
    FileClose(&fd);
  }
}
#endif

TEST_F(FileTest, ReadOnlyDescriptorTakesASharedLock) {
  std::string path = dir_.File("lock");
  WriteBytes(path, ABC);
  int32_t ro1 = Open(path, FO_READ | FO_SHARED);
  int32_t ro2 = Open(path, FO_READ | FO_SHARED);
  int32_t rw = Open(path, RW_SHARED);
  ASSERT_EQ(FileLockRange(ro1, 0, 1, 1), 1);
  EXPECT_EQ(FileLockRange(ro2, 0, 1, 1), 1) << "readers share the byte";
  EXPECT_EQ(FileLockRange(rw, 0, 1, 1), 0) << "a writer is kept out";
  ASSERT_EQ(FileLockRange(ro1, 0, 1, 0), 1);
  ASSERT_EQ(FileLockRange(ro2, 0, 1, 0), 1);
  ASSERT_EQ(FileLockRange(rw, 0, 1, 1), 1);
  EXPECT_EQ(FileLockRange(ro1, 0, 1, 1), 0) << "a reader is kept out by a writer";
}

TEST_F(FileTest, LockRejectsBadRangesAndDescriptors) {
  std::string path = dir_.File("lock");
  WriteBytes(path, ABC);
  int32_t fd = Open(path, RW_SHARED);
  struct Case {
    int32_t fd, offset, length, lock;
    ErrorCode code;
  };
  const Case cases[] = {
      {fd, -1, 1, 1, ERR_CANT_LOCK},     {fd, 0, 0, 1, ERR_CANT_LOCK},
      {NO_FILE, 0, 1, 1, ERR_CANT_LOCK}, {NO_FILE, 0, 1, 0, ERR_CANT_UNLOCK},
      {fd, -1, 1, 0, ERR_CANT_UNLOCK},
  };
  for (const Case& c : cases) {
    MbSetError(ERR_NONE);
    EXPECT_EQ(FileLockRange(c.fd, c.offset, c.length, c.lock), 0);
    EXPECT_EQ(MbGetError(), c.code) << c.fd << " " << c.offset << " " << c.length << " " << c.lock;
  }
}

TEST_F(FileTest, RemoveReportsWhatHappened) {
  std::string path = dir_.File("gone");
  WriteBytes(path, ABC);
  MbSetError(ERR_CANT_READ);
  EXPECT_EQ(FileRemove(path.c_str()), 1);
  EXPECT_EQ(MbGetError(), ERR_NONE);
  EXPECT_FALSE(testutil::PathExists(path));
  // Nor is there a file where none can be.
  const std::string kept = dir_.File("kept");
  WriteBytes(kept, ABC);
  for (const std::string& missing : {path, kept + "/x", dir_.File(std::string(256, 'n'))}) {
    MbSetError(ERR_NONE);
    EXPECT_EQ(FileRemove(missing.c_str()), 1) << missing;
    EXPECT_EQ(MbGetError(), ERR_NOT_FOUND) << missing;
  }
  EXPECT_EQ(FileRemove(dir_.path().c_str()), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_DELETE);

#ifdef _WIN32
  // A file that another opener holds without sharing its removal, and a
  // read-only file, are refused.
  std::string held = dir_.File("held");
  WriteBytes(held, ABC);
  const HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileRemove(held.c_str()), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  CloseHandle(holder);
  std::string readOnly = dir_.File("read-only");
  WriteBytes(readOnly, ABC);
  ASSERT_TRUE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(FileRemove(readOnly.c_str()), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
  if (geteuid() == 0) return;  // permissions do not bind root
  std::string locked = dir_.File("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  WriteBytes(locked + "/f", ABC);
  chmod(locked.c_str(), 0500);
  EXPECT_EQ(FileRemove((locked + "/f").c_str()), 0);
  EXPECT_EQ(MbGetError(), ERR_ACCESS_DENIED);
  chmod(locked.c_str(), 0700);
#endif
}

TEST_F(FileTest, ExistenceTellsFilesFromDirectories) {
  WriteBytes(dir_.File("plain"), ABC);
  std::filesystem::create_directory(dir_.File("sub"));
  struct Case {
    std::string path;
    int32_t exists, directory;
  };
  const Case cases[] = {
      {dir_.File("plain"), 1, 0},
      {dir_.File("sub"), 0, 1},
      {dir_.File("sub/"), 0, 1},
      {dir_.File("missing"), 0, 0},
      {dir_.File("plain/x"), 0, 0},
      // A name longer than the system takes names nothing.
      {dir_.File(std::string(256, 'n')), 0, 0},
  };
  MbSetError(ERR_CANT_READ);
  for (const Case& c : cases) {
    EXPECT_EQ(FileExists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(IsDirectory(c.path.c_str()), c.directory) << c.path;
  }
  EXPECT_EQ(MbGetError(), ERR_CANT_READ) << "no code is set";
#ifdef _WIN32
  // A file whose data is offline (not at hand) does not count.
  FileCalls().GetFileAttributesA = OfflineAttributes;
  EXPECT_EQ(FileExists(dir_.File("plain").c_str()), 0);
  FileCalls() = SYSTEM_FILE_CALLS;
#else
  // Nor does a symbolic link that leads round to itself.
  const std::string loop = dir_.File("loop");
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  EXPECT_EQ(FileExists(loop.c_str()), 0);
  EXPECT_EQ(IsDirectory(loop.c_str()), 0);
#endif
}

#ifdef _WIN32
// The file systems of Windows ignore letter case: names are used as
// spelled, and any spelling finds the file.
TEST_F(FileTest, NamesAreUsedAsSpelled) {
  WriteBytes(dir_.File("area.dat"), ABC);
  const std::string asked = dir_.File("AREA.DAT");
  char found[300];
  ASSERT_EQ(FileResolvePath(asked.c_str(), found, sizeof found), 1);
  EXPECT_EQ(std::string(found), asked);
  EXPECT_EQ(FileExists(asked.c_str()), 1);
  int32_t fd = Open(asked, FO_READ | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);
  EXPECT_EQ(FileLength(fd), 3);
}
#else
TEST_F(FileTest, NamesMatchRegardlessOfLetterCase) {
  WriteBytes(dir_.File("area.dat"), ABC);
  std::string asked = dir_.File("area.DAT");
  EXPECT_EQ(FileExists(asked.c_str()), 1);

  int32_t fd = Open(asked, FO_READWRITE | FO_CREATE | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);
  uint8_t buffer[3];
  uint32_t got = 0;
  ASSERT_EQ(FileReadAt(fd, 0, buffer, 3, &got), 1);
  EXPECT_EQ(got, 3u) << "the existing variant was opened, not a new file made";
  EXPECT_FALSE(testutil::PathExists(asked));

  EXPECT_EQ(FileRemove(asked.c_str()), 1);
  EXPECT_EQ(MbGetError(), ERR_NONE);
  EXPECT_FALSE(testutil::PathExists(dir_.File("area.dat")));

  std::filesystem::create_directory(dir_.File("Sub"));
  EXPECT_EQ(IsDirectory(dir_.File("SUB").c_str()), 1);
}

TEST_F(FileTest, LetterCaseLookupPrefersExactThenFirstInByteOrder) {
  WriteBytes(dir_.File("b.dat"), {1});
  WriteBytes(dir_.File("B.dat"), {2});
  WriteBytes(dir_.File("B.DAT"), {3});
  WriteBytes(dir_.File("a[1"), {4});
  struct Case {
    const char* asked;
    int expect;  // first byte of the file opened; 0 = none
  };
  const Case cases[] = {
      {"b.dat", 1},  // exact spelling wins
      {"b.Dat", 3},  // "B.DAT" < "B.dat" < "b.dat" in byte order
      {"a{1", 0},    // '{' and '[' differ by 0x20 but are not letters
      {"A[1", 4},
  };
  for (const Case& c : cases) {
    int32_t fd = NO_FILE;
    int32_t opened = FileOpen(dir_.File(c.asked).c_str(), FO_READ | FO_SHARED, &fd);
    ASSERT_EQ(opened, c.expect != 0 ? 1 : 0) << c.asked;
    if (opened == 0) continue;
    uint8_t byte = 0;
    FileReadAt(fd, 0, &byte, 1, nullptr);
    EXPECT_EQ(byte, c.expect) << c.asked;
    FileClose(&fd);
  }
}

// Directories are looked up by the same rule: a path written with other
// letter case finds the files, and what is created under it lands in the
// directories that exist, not in new twins of them.
TEST_F(FileTest, DirectoriesMatchRegardlessOfLetterCase) {
  std::filesystem::create_directories(dir_.File("mail/echo"));
  WriteBytes(dir_.File("mail/echo/area.dat"), ABC);
  const std::string asked = dir_.File("MAIL/Echo/AREA.DAT");
  EXPECT_EQ(FileExists(asked.c_str()), 1);
  EXPECT_EQ(IsDirectory(dir_.File("Mail/ECHO").c_str()), 1);
  int32_t fd = Open(asked, FO_READ | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);

  ASSERT_NE(Open(dir_.File("Mail/Echo/New.IDX"), FO_READWRITE | FO_CREATE | FO_SHARED), NO_FILE);
  EXPECT_TRUE(testutil::PathExists(dir_.File("mail/echo/New.IDX")));
  ASSERT_EQ(MakePath(dir_.File("MAIL/Echo/Sub/Leaf").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("mail/echo/Sub/Leaf")));
  EXPECT_FALSE(testutil::PathExists(dir_.File("MAIL")));

  EXPECT_EQ(FileRemove(asked.c_str()), 1);
  EXPECT_EQ(MbGetError(), ERR_NONE);
  EXPECT_FALSE(testutil::PathExists(dir_.File("mail/echo/area.dat")));
}

#endif

TEST_F(FileTest, CreatedFileGetsTheSpellingAskedFor) {
  int32_t fd = Open(dir_.File("New.DAT"), FO_READWRITE | FO_CREATE | FO_SHARED);
  ASSERT_NE(fd, NO_FILE);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"New.DAT"});
}

TEST_F(FileTest, MakePathCreatesEveryMissingDirectory) {
  std::string base = dir_.path();
  ASSERT_EQ(MakePath((base + "/new/sub/leaf").c_str()), 1);
  EXPECT_EQ(IsDirectory((base + "/new/sub/leaf").c_str()), 1);
  EXPECT_EQ(MakePath((base + "/new/sub/leaf").c_str()), 1) << "existing path";
  EXPECT_EQ(MakePath((base + "/new//other/").c_str()), 1) << "doubled and trailing separators";
  EXPECT_EQ(IsDirectory((base + "/new/other").c_str()), 1);
  EXPECT_EQ(MakePath((base + "/back\\slash").c_str()), 1);
#ifdef _WIN32
  EXPECT_EQ(IsDirectory((base + "/back").c_str()), 1) << "a backslash separates too";
  EXPECT_EQ(IsDirectory((base + "\\back\\slash").c_str()), 1);
#else
  EXPECT_EQ(IsDirectory((base + "/back\\slash").c_str()), 1) << "a backslash is part of a name";
#endif

  // Relative to the working directory.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(base);
  EXPECT_EQ(MakePath("rel/dir"), 1);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(IsDirectory((base + "/rel/dir").c_str()), 1);
}

TEST_F(FileTest, MakePathRejectsBadPaths) {
  WriteBytes(dir_.File("file"), ABC);
  // A path of exactly 260 characters proceeds; one more is refused.
  std::string at260 = dir_.path() + "/";
  at260 += std::string(260 - at260.size() - 2, 'x') + "/y";
  ASSERT_EQ(at260.size(), 260u);
  struct Case {
    const char* what;
    const char* path;
    int32_t result;
    ErrorCode code;
  };
  std::string over = at260 + "z";
  std::string throughFile = dir_.File("file/sub");
  std::string file = dir_.File("file");
  const Case cases[] = {
      {"null", nullptr, 0, ERR_INVALID_PARAM},
      {"empty", "", 0, ERR_INVALID_PARAM},
      {"261 characters", over.c_str(), 0, ERR_INVALID_PARAM},
      {"a file in the way", throughFile.c_str(), 0, ERR_CANT_CREATE},
      {"the file itself", file.c_str(), 0, ERR_CANT_CREATE},
#ifdef _WIN32
      // What is never made: a drive alone, a network path without its
      // share.
      {"a bare drive", "C:", 0, ERR_INVALID_PARAM},
      {"a server without a share", "\\\\server", 0, ERR_INVALID_PARAM},
      {"a share not ended", "\\\\server\\share", 0, ERR_INVALID_PARAM},
#else
      // Windows refuses a directory name this long (MAX_PATH less room for
      // a file name); the rule lets it through to the system.
      {"260 characters", at260.c_str(), 1, ERR_NONE},
#endif
  };
  for (const Case& c : cases) {
    MbSetError(ERR_NONE);
    EXPECT_EQ(MakePath(c.path), c.result) << c.what;
    EXPECT_EQ(MbGetError(), c.code) << c.what;
  }
#ifdef _WIN32
  MbSetError(ERR_NONE);
  MakePath(at260.c_str());
  EXPECT_NE(MbGetError(), ERR_INVALID_PARAM) << "260 characters proceed";
#else
  EXPECT_EQ(IsDirectory(at260.c_str()), 1);
#endif
  EXPECT_EQ(IsDirectory(over.c_str()), 0);
}

#ifdef _WIN32
// A drive prefix (with the root or the drive's working directory after it)
// is never made, nor is the share of a network path; what follows is.
TEST_F(FileTest, MakePathStartsAfterTheDriveOrTheShare) {
  const std::string base = dir_.path();
  ASSERT_GE(base.size(), 3u);
  ASSERT_EQ(base[1], ':') << "the temporary folder is on a drive";
  const std::string drive = base.substr(0, 2);
  EXPECT_EQ(MakePath((drive + "\\").c_str()), 1) << "the root exists";
  ASSERT_EQ(MakePath((base + "\\a\\b").c_str()), 1);
  EXPECT_EQ(IsDirectory((base + "\\a\\b").c_str()), 1);

  // Relative to the drive's working directory.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(base);
  EXPECT_EQ(MakePath((drive + "c\\d").c_str()), 1);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(IsDirectory((base + "\\c\\d").c_str()), 1);
}
#endif

// --- The read cache ------------------------------------------------------------

// Counts the file layer's preads while it lives, and makes the one numbered
// failAt (from 1) fail with EIO.
class PreadLog {
 public:
  explicit PreadLog(int failAt = 0) {
    active_ = this;
    failAt_ = failAt;
#ifdef _WIN32
    FileCalls().ReadFile = Read;
#else
    FileCalls().pread = Pread;
#endif
  }
  ~PreadLog() {
    FileCalls() = SYSTEM_FILE_CALLS;
    active_ = nullptr;
  }
  int count() const { return count_; }

 private:
#ifdef _WIN32
  static BOOL WINAPI Read(HANDLE h, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED at) {
    if (++active_->count_ == active_->failAt_) return SetLastError(ERROR_IO_DEVICE), FALSE;
    return SYSTEM_FILE_CALLS.ReadFile(h, buffer, count, got, at);
  }
#else
  static ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
    if (++active_->count_ == active_->failAt_) return errno = EIO, -1;
    return SYSTEM_FILE_CALLS.pread(fd, buffer, count, offset);
  }
#endif
  static inline PreadLog* active_ = nullptr;
  int failAt_ = 0;
  int count_ = 0;
};

std::vector<uint8_t> Patterned(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// What reading count bytes at offset of a file holding bytes gives.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
  if (offset >= bytes.size()) return {};
  const size_t end = std::min(bytes.size(), offset + count);
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                              bytes.begin() + static_cast<ptrdiff_t>(end));
}

std::vector<uint8_t> ReadThrough(int32_t fd, int32_t offset, uint32_t count) {
  std::vector<uint8_t> buffer(count);
  uint32_t got = 0;
  if (FileReadAt(fd, offset, buffer.data(), count, &got) != 1) return {0xDE, 0xAD};
  buffer.resize(got);
  return buffer;
}

// Reads through the read cache, while the file changes through the cached
// descriptor and through another one of this process, give what the file
// holds, and come back short only at its end: reads that straddle blocks,
// run past the end, lie beyond it or are too long for a block, writes
// inside, across and beyond blocks and past the end, and size changes.
TEST_F(FileTest, CachedReadsGiveWhatTheFileHolds) {
  for (const char* size : {"4K", "1M"}) {
    SCOPED_TRACE(size);
    ScopedEnv cache("MSGBASE_READ_CACHE", size);
    const std::string path = dir_.File(std::string("data") + size);
    std::vector<uint8_t> model = Patterned(40000, 1);
    WriteBytes(path, model);
    const int32_t a = Open(path, RW_SHARED);
    const int32_t b = Open(path, RW_SHARED);
    ASSERT_NE(a, NO_FILE);
    ASSERT_NE(b, NO_FILE);
    FileUseReadCache(a, 1);
    std::mt19937 random(2);
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int step = 0; step < 4000; ++step) {
      SCOPED_TRACE(step);
      const uint32_t op = below(16);
      const uint32_t offset = below(static_cast<uint32_t>(model.size()) + 6000);
      if (op < 10) {
        // Mostly record-sized reads; now and then one longer than a block.
        const uint32_t count = op == 0 ? below(9000) : below(700);
        ASSERT_EQ(ReadThrough(op == 9 ? b : a, static_cast<int32_t>(offset), count),
                  Slice(model, offset, count));
      } else if (op < 15) {
        const std::vector<uint8_t> bytes = Patterned(1 + below(op == 14 ? 6000 : 300), step);
        ASSERT_EQ(FileWriteAt(op < 13 ? a : b, static_cast<int32_t>(offset), bytes.data(),
                              static_cast<uint32_t>(bytes.size()), nullptr),
                  1);
        if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
      } else {
        const uint32_t length = below(48000);
        ASSERT_EQ(FileSetSize(below(2) == 0 ? a : b, static_cast<int32_t>(length)), 1);
        model.resize(length, 0);
      }
    }
    EXPECT_EQ(ReadBytes(path), model);
  }
}

// A 64 KiB file read in message-header pieces from start to end.
TEST_F(FileTest, TheReadCacheServesSmallReadsWithFewSystemCalls) {
  const std::string path = dir_.File("data");
  const std::vector<uint8_t> bytes = Patterned(64 * 1024, 3);
  WriteBytes(path, bytes);
  struct Case {
    const char* value;  // of MSGBASE_READ_CACHE; null: unset
    int atLeast, atMost;
  };
  const int reads = (64 * 1024 + 237) / 238;
  const Case cases[] = {
      {"off", reads, reads + 1},
      {"0", reads, reads + 1},
      // 4 KiB blocks: one call per block, and one that finds the end.
      {"4K", 17, 17},
      {"4096", 17, 17},
      {"6K", 17, 17},  // rounded down to a multiple of 4 KiB
      {"1K", 17, 17},  // raised to the smallest size
      {"8K", 9, 9},
      {"1M", 1, 4},
      {nullptr, 1, 4},  // 64 KiB
      {"lots", 1, 4},   // unreadable: 64 KiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    ScopedEnv cache("MSGBASE_READ_CACHE", c.value);
    int32_t fd = NO_FILE;
    ASSERT_EQ(FileOpen(path.c_str(), RW_SHARED, &fd), 1);
    FileUseReadCache(fd, 1);
    std::vector<uint8_t> read;
    {
      PreadLog log;
      for (int32_t at = 0; at < 64 * 1024; at += 238) {
        const std::vector<uint8_t> piece = ReadThrough(fd, at, 238);
        read.insert(read.end(), piece.begin(), piece.end());
      }
      EXPECT_GE(log.count(), c.atLeast);
      EXPECT_LE(log.count(), c.atMost);
    }
    EXPECT_EQ(read, bytes);
    FileClose(&fd);
  }
}

TEST_F(FileTest, AFailedRefillFailsTheReadAsAFailedReadDoes) {
  const std::string path = dir_.File("data");
  const std::vector<uint8_t> bytes = Patterned(20000, 4);
  WriteBytes(path, bytes);
  for (const char* size : {"off", "4K", "1M"}) {
    SCOPED_TRACE(size);
    ScopedEnv cache("MSGBASE_READ_CACHE", size);
    int32_t fd = NO_FILE;
    ASSERT_EQ(FileOpen(path.c_str(), RW_SHARED, &fd), 1);
    FileUseReadCache(fd, 1);
    uint8_t buffer[100];
    uint32_t got = 77;
    {
      PreadLog log(1);
      MbSetError(ERR_NONE);
      EXPECT_EQ(FileReadAt(fd, 5000, buffer, sizeof buffer, &got), 0);
      EXPECT_EQ(MbGetError(), ERR_CANT_READ);
      EXPECT_EQ(got, 77u) << "nothing is reported read";
    }
    EXPECT_EQ(ReadThrough(fd, 5000, 100), Slice(bytes, 5000, 100)) << "the next read refills";
    FileClose(&fd);
  }
}

TEST_F(FileTest, ABlockNeverOutlivesAFailedWrite) {
  ScopedEnv cache("MSGBASE_READ_CACHE", "4K");
  const std::string path = dir_.File("data");
  WriteBytes(path, Patterned(20000, 5));
  const int32_t fd = Open(path, RW_SHARED);
  FileUseReadCache(fd, 1);
  ASSERT_EQ(ReadThrough(fd, 4000, 300).size(), 300u);  // two blocks hold the range
  // Half the bytes reach the file, then the disk fails.
  const std::vector<uint8_t> update(300, 0xAB);
  faulttest::TearEveryWrite();
  EXPECT_EQ(FileWriteAt(fd, 4000, update.data(), 300, nullptr), 0);
  FileCalls() = SYSTEM_FILE_CALLS;
  EXPECT_EQ(ReadThrough(fd, 3900, 500), Slice(ReadBytes(path), 3900, 500));
}

// Another program's change, which the lock keeps out while the read cache
// is on, shows the cache at work; every way of ending it makes the next read
// go to the file.
TEST_F(FileTest, TheReadCacheEndsWithItsLockAndWhenTurnedOff) {
  ScopedEnv cache("MSGBASE_READ_CACHE", "4K");
  const std::string path = dir_.File("data");
  WriteBytes(path, std::vector<uint8_t>(10000, 1));
  const int32_t fd = Open(path, RW_SHARED);
  // Another program's descriptor: not one of the layer's.
#ifdef _WIN32
  const HANDLE other =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const auto writeOther = [&](uint8_t byte) {
    OVERLAPPED at{};
    at.Offset = 100;
    DWORD written = 0;
    return WriteFile(other, &byte, 1, &written, &at) && written == 1;
  };
#else
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const auto writeOther = [&](uint8_t byte) { return ::pwrite(other, &byte, 1, 100) == 1; };
#endif
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"turned off", [&] { FileUseReadCache(fd, 0); }},
      {"the lock taken", [&] { ASSERT_EQ(FileLockRange(fd, 0, 1, 1), 1); }},
      {"the lock released", [&] { ASSERT_EQ(FileLockRange(fd, 0, 1, 0), 1); }},
  };
  uint8_t mark = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileUseReadCache(fd, 1);
    ASSERT_EQ(ReadThrough(fd, 100, 1), std::vector<uint8_t>{mark});
    ++mark;
    ASSERT_TRUE(writeOther(mark));
    EXPECT_EQ(ReadThrough(fd, 100, 1), std::vector<uint8_t>{uint8_t(mark - 1)});
    c.end();
    EXPECT_EQ(ReadThrough(fd, 100, 1), std::vector<uint8_t>{mark});
  }
#ifdef _WIN32
  CloseHandle(other);
#else
  ::close(other);
#endif
}

// One thread reads through the read cache while another writes the same file
// through a descriptor of its own, as two handles of one area on two threads
// may: each value read is one that was written and never older than one
// read before it, and once the writer is done its last value is read.
TEST_F(FileTest, TheReadCacheStaysTrueWhileAnotherThreadWrites) {
  ScopedEnv cache("MSGBASE_READ_CACHE", "4K");
  const std::string path = dir_.File("data");
  WriteBytes(path, std::vector<uint8_t>(64 * 1024, 0));
  const int32_t reader = Open(path, RW_SHARED);
  const int32_t writer = Open(path, RW_SHARED);
  FileUseReadCache(reader, 1);
  constexpr uint32_t LAST = 3000;
  constexpr int32_t AT = 5000;
  std::atomic<bool> done{false};
  std::thread writing([&] {
    for (uint32_t value = 1; value <= LAST; ++value) {
      uint8_t bytes[4];
      msgbase::EncodeFixed32(bytes, value);
      if (FileWriteAt(writer, AT, bytes, 4, nullptr) != 1) break;
    }
    done = true;
  });
  const auto valueRead = [&] {
    const std::vector<uint8_t> bytes = ReadThrough(reader, AT, 4);
    return bytes.size() == 4 ? msgbase::DecodeFixed32(bytes.data()) : LAST + 1;
  };
  uint32_t last = 0;
  for (int32_t other = 0; !done; other = (other + 4096) % (60 * 1024)) {
    const uint32_t value = valueRead();
    ASSERT_LE(value, LAST);
    ASSERT_GE(value, last);
    last = value;
    ReadThrough(reader, other, 100);  // the other blocks turn over meanwhile
  }
  writing.join();
  EXPECT_EQ(valueRead(), LAST);
}

TEST_F(FileTest, ABlockThatCannotBeAllocatedIsDoneWithout) {
  MbDone();
  ASSERT_EQ(MbInit(&testutil::CountingAllocator::HOOKS), 1);
  ScopedEnv cache("MSGBASE_READ_CACHE", "4K");
  const std::string path = dir_.File("data");
  const std::vector<uint8_t> bytes = Patterned(20000, 6);
  WriteBytes(path, bytes);
  int32_t fd = NO_FILE;
  ASSERT_EQ(FileOpen(path.c_str(), RW_SHARED, &fd), 1);
  FileUseReadCache(fd, 1);
  testutil::CountingAllocator::Reset(1);
  MbSetError(ERR_INVALID_KLUDGE);
  EXPECT_EQ(ReadThrough(fd, 3000, 2000), Slice(bytes, 3000, 2000));
  EXPECT_EQ(MbGetError(), ERR_INVALID_KLUDGE) << "a read that succeeds leaves the code";
  EXPECT_GE(testutil::CountingAllocator::calls, 1);
  EXPECT_EQ(ReadThrough(fd, 9000, 300), Slice(bytes, 9000, 300));
  FileClose(&fd);
  EXPECT_EQ(testutil::CountingAllocator::live, 0);
  MbDone();
  ASSERT_EQ(MbInit(nullptr), 1);
}

}  // namespace
