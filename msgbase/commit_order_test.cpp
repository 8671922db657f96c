// The order in which a change reaches the three files, and what a failed
// or interrupted step leaves: the area as it was, the change made, or a
// state that the next writable open under the lock makes good.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/check_test_util.h"
#include "msgbase/coding.h"
#include "msgbase/fault_test_util.h"
#include "msgbase/message_test_util.h"

// WriteLog stands in for this system's write call.
#ifdef _WIN32
#include "msgbase/file_windows_calls.h"
#else
#include "msgbase/file_posix_calls.h"
#endif

namespace {

using msgbase::FileCalls;
using msgbase::IndexEntry;
using msgbase::SYSTEM_FILE_CALLS;
using msgtest::NewHeader;

// Every write of the library while it lives (pwrite; WriteFile): the
// descriptor, the offset and the bytes. The write numbered failAt (from 1)
// fails with IO_ERROR instead, and every later one too when persistent.
class WriteLog {
 public:
  struct Write {
    int32_t fd;
    int64_t offset;
    std::vector<uint8_t> bytes;
  };
  explicit WriteLog(int failAt = 0, bool persistent = false) {
    active_ = this;
    failAt_ = failAt;
    persistent_ = persistent;
#ifdef _WIN32
    FileCalls().WriteFile = WriteFile;
#else
    FileCalls().pwrite = Pwrite;
#endif
  }
  ~WriteLog() {
    FileCalls() = SYSTEM_FILE_CALLS;
    active_ = nullptr;
  }
  const std::vector<Write>& writes() const { return writes_; }
  int count() const { return count_; }

 private:
  // Logs the write, or says that it is to fail.
  static bool Logged(int32_t fd, const void* buffer, size_t count, int64_t offset) {
    WriteLog& log = *active_;
    ++log.count_;
    if (log.failAt_ != 0 &&
        (log.count_ == log.failAt_ || (log.persistent_ && log.count_ > log.failAt_)))
      return false;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    log.writes_.push_back({fd, offset, std::vector<uint8_t>(bytes, bytes + count)});
    return true;
  }
#ifdef _WIN32
  // A descriptor of the file layer is the handle's value.
  static BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written,
                               LPOVERLAPPED at) {
    const int64_t offset = int64_t{at->OffsetHigh} << 32 | at->Offset;
    if (!Logged(static_cast<int32_t>(reinterpret_cast<intptr_t>(h)), buffer, count, offset)) {
      SetLastError(static_cast<DWORD>(faulttest::IO_ERROR));
      return FALSE;
    }
    return SYSTEM_FILE_CALLS.WriteFile(h, buffer, count, written, at);
  }
#else
  static ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (!Logged(fd, buffer, count, offset)) {
      errno = faulttest::IO_ERROR;
      return -1;
    }
    return SYSTEM_FILE_CALLS.pwrite(fd, buffer, count, offset);
  }
#endif
  static WriteLog* active_;
  int failAt_ = 0;
  bool persistent_ = false;
  int count_ = 0;
  std::vector<Write> writes_;
};
WriteLog* WriteLog::active_ = nullptr;

class CommitOrderTest : public msgtest::AreaFixture {
 protected:
  // Entry n as the index file holds it.
  IndexEntry FileEntry(uint32_t n) const {
    const std::vector<uint8_t> index = testutil::ReadBytes(base_ + ".SQI");
    IndexEntry e{};
    if (index.size() >= n * 12) msgbase::DecodeIndexEntry(index.data() + (n - 1) * 12, &e);
    return e;
  }
  uint32_t FileMsgCount() const {
    return msgbase::DecodeFixed32(testutil::ReadBytes(base_ + ".SQD").data() + 4);
  }
  // Rewrites message n's header with a new addressee through a write handle.
  int32_t Readdress(uint32_t n, const char* to) {
    MsgHandle* msg = MbOpenMsg(area_, MSG_READ_WRITE, static_cast<int32_t>(n), 0);
    EXPECT_NE(msg, nullptr) << MbGetError();
    if (msg == nullptr) return 0;
    MessageHeader header;
    EXPECT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    std::memset(header.toName, 0, sizeof header.toName);
    std::memcpy(header.toName, to, std::strlen(to));
    const int32_t written = MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0);
    const int32_t closed = MbCloseMsg(msg);
    return written && closed;
  }
  std::string Check() { return checktest::CheckArea(area_); }
};

TEST_F(CommitOrderTest, ANewMessageReachesTheIndexFileBeforeTheBaseHeaderCountsIt) {
  Open(AF_CACHE);
  Add("", "one");
  int indexWrite = -1;
  int headerWrite = -1;
  {
    WriteLog log;
    Add("", "two");
    for (size_t i = 0; i < log.writes().size(); ++i) {
      const WriteLog::Write& w = log.writes()[i];
      if (w.fd == area_->indexFile && w.offset == 12) indexWrite = static_cast<int>(i);
      if (w.fd == area_->dataFile && w.offset == 0) headerWrite = static_cast<int>(i);
    }
  }
  // Both are on disk once the message is closed, while the area still is
  // open and cached: the index entry first.
  ASSERT_GE(indexWrite, 0) << "the entry was not written at the message's close";
  ASSERT_GE(headerWrite, 0);
  EXPECT_LT(indexWrite, headerWrite);
  EXPECT_EQ(FileMsgCount(), 2u);
  EXPECT_EQ(FileEntry(2).frameOffset, Entry(2).frameOffset);
  EXPECT_EQ(FileEntry(2).toHash, Entry(2).toHash);
}

TEST_F(CommitOrderTest, AnAddresseeRewriteMarksItsEntryOnDiskBeforeTheHeader) {
  for (const uint32_t flags : {0u, uint32_t{AF_CACHE}}) {
    SCOPED_TRACE(flags);
    base_ = dir_.File("area" + std::to_string(flags));
    Open(flags);
    Add("", "one");
    const IndexEntry before = FileEntry(1);
    std::vector<WriteLog::Write> writes;
    {
      WriteLog log;
      ASSERT_EQ(Readdress(1, "Bob"), 1);
      writes = log.writes();
    }
    // The marker, then the header, then the entry with its new hash.
    const int32_t frame = static_cast<int32_t>(before.frameOffset);
    std::vector<std::string> order;
    for (const WriteLog::Write& w : writes) {
      if (w.fd == area_->indexFile && w.offset == 0 && w.bytes.size() == 12) {
        order.push_back(msgbase::DecodeFixed32(w.bytes.data() + 8) == 0xFFFFFFFF ? "marker"
                                                                                 : "entry");
      } else if (w.fd == area_->dataFile && w.offset == frame + 28) {
        order.push_back("header");
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"marker", "header", "entry"}));
    EXPECT_EQ(FileEntry(1).toHash, msgbase::NameHash("Bob", 3));

    // A rewrite that keeps the addressee writes no index entry at all.
    {
      WriteLog log;
      ASSERT_EQ(Readdress(1, "Bob"), 1);
      for (const WriteLog::Write& w : log.writes()) EXPECT_NE(w.fd, area_->indexFile);
    }
    Close();
  }
}

TEST_F(CommitOrderTest, AFailedHeaderWriteTakesTheMarkerBack) {
  Open(AF_CACHE);
  Add("", "one");
  const IndexEntry before = FileEntry(1);
  // Write 1 is the marker, write 2 the header.
  {
    WriteLog log(2);
    EXPECT_EQ(Readdress(1, "Bob"), 0);
  }
  EXPECT_EQ(FileEntry(1).toHash, before.toHash);
  EXPECT_EQ(Read(1).header.toName, std::string("All"));
  EXPECT_EQ(Check(), "");
}

// An interrupted rewrite (the marker) and a write-back that never came (a
// stale hash) are mended by reading the header under the cache of a
// writable open; other opens only read.
TEST_F(CommitOrderTest, ReadingUnderTheCacheMendsAHashThatDisagreesWithItsHeader) {
  struct Case {
    const char* name;
    uint32_t stored;
    uint32_t flags;
    bool mended;
  };
  const uint32_t all = msgbase::NameHash("All", 3);
  const Case cases[] = {
      {"marker, cached", 0xFFFFFFFF, AF_CACHE, true},
      {"stale, cached", all + 1, AF_CACHE, true},
      {"stale, not cached", all + 1, 0, false},
      {"stale, cached read-only", all + 1, AF_CACHE | AF_READONLY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    base_ = dir_.File(std::string("area-") + std::to_string(&c - cases));
    Open();
    Add("", "one");
    Add("", "two");
    Close();
    msgtest::Patch32(base_ + ".SQI", 12 + 8, c.stored);
    area_ = MbOpenArea(base_.c_str(), AREA_OPEN, c.flags, nullptr);
    ASSERT_NE(area_, nullptr);
    Read(2);
    Close();
    EXPECT_EQ(FileEntry(2).toHash, c.mended ? all : c.stored);
  }
}

// A create-mode message whose write call failed at any of its file writes
// leaves no trace once closed: not half a message, nor a frame that counts
// nothing. A later message is stored as usual.
TEST_F(CommitOrderTest, ACreationWhoseWriteFailedAnywhereIsUndoneAtClose) {
  const std::string ctrl = "\x01MSGID: 1:2/3 4";
  const std::string text = "text";
  Open(AF_CACHE);
  Add("", "one");
  int writes = 0;
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(msg, nullptr);
  {
    WriteLog log;
    MessageHeader header = NewHeader();
    ASSERT_EQ(MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()), text.data(),
                         4, nullptr, 4),
              1);
    writes = log.count();
  }
  ASSERT_EQ(MbCloseMsg(msg), 1);
  Close();
  ASSERT_GT(writes, 3);
  for (int failAt = 1; failAt <= writes; ++failAt) {
    SCOPED_TRACE(failAt);
    base_ = dir_.File("area" + std::to_string(failAt));
    Open(AF_CACHE);
    Add("", "one");
    msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
    ASSERT_NE(msg, nullptr);
    {
      WriteLog log(failAt);
      MessageHeader header = NewHeader();
      EXPECT_EQ(MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()),
                           text.data(), 4, nullptr, 4),
                0);
    }
    EXPECT_EQ(MbCloseMsg(msg), 1) << MbGetError();
    EXPECT_EQ(MbCountMsgs(area_), 1u);
    EXPECT_EQ(Check(), "");
    Add("", "two");
    EXPECT_EQ(Read(2).text, "two");
    Close();
  }
}

// Without the area lock held by the caller, a create-mode handle takes it
// for its life: the message and its count reach the base header at the
// close, and no other program sees it half made.
TEST_F(CommitOrderTest, ACreationWithoutTheCallersLockHoldsItUntilClose) {
  Open();
  Add("", "one");
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_GT(area_->lockCount, 0);
  MessageHeader header = NewHeader();
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "two", 3, nullptr, 3), 1);
  EXPECT_EQ(FileMsgCount(), 1u);
  EXPECT_GT(area_->lockCount, 0);
  ASSERT_EQ(MbCloseMsg(msg), 1);
  EXPECT_EQ(area_->lockCount, 0);
  EXPECT_EQ(FileMsgCount(), 2u);
  EXPECT_EQ(Read(2).text, "two");
}

// The base header that would count a new message cannot be written: the
// close fails, and the message is not brought in by a later release.
TEST_F(CommitOrderTest, AMessageWhoseCommitFailedIsNotCountedLater) {
  Open(AF_CACHE);
  Add("", "one");
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader();
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "two", 3, nullptr, 3), 1);
  {
    // The close writes the index entry, then the base header.
    WriteLog log(2);
    EXPECT_EQ(MbCloseMsg(msg), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  }
  EXPECT_EQ(MbCountMsgs(area_), 1u);
  Close();
  Open(AF_CACHE);
  EXPECT_EQ(MbCountMsgs(area_), 1u);
  EXPECT_EQ(Check(), "");
}

// A crash after the last frame was linked to the frame being appended, and
// before the base header took it in: the next cached writable open ends the
// chain at the last message again, and the area works on.
TEST_F(CommitOrderTest, AnInterruptedAppendIsEndedByTheNextCachedOpen) {
  Open();
  Add("", "one");
  Add("", "two");
  const int32_t last = area_->header.lastFrame;
  const int32_t endFrame = area_->header.endFrame;
  Close();
  msgtest::Patch32(base_ + ".SQD", static_cast<uint32_t>(last) + 4,
                   static_cast<uint32_t>(endFrame));
  area_ = MbOpenArea(base_.c_str(), AREA_OPEN, AF_CACHE | AF_READONLY, nullptr);
  ASSERT_NE(area_, nullptr);
  Close();
  EXPECT_EQ(StoredFrame(last).nextFrame, endFrame) << "a read-only open changes nothing";
  Open(AF_CACHE);
  EXPECT_EQ(StoredFrame(last).nextFrame, 0);
  EXPECT_EQ(Check(), "");
  // The last message can be replaced, which unlinks its frame.
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 2, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader();
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "2nd", 3, nullptr, 3), 1);
  ASSERT_EQ(MbCloseMsg(msg), 1);
  EXPECT_EQ(Read(2).text, "2nd");
  EXPECT_EQ(Check(), "");
}

}  // namespace
