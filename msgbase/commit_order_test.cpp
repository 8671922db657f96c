// The order in which a change reaches the three files, and what a failed
// or interrupted step leaves: the area as it was, the change made, or a
// state that the next writable open under the lock makes good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/base/coding.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/check_test_util.h"
#include "msgbase/message_test_util.h"
#include "msgbase/name_hash.h"
#include "msgbase/trim.h"

// WriteLog stands in for this system's write call.
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include "msgbase/base/file_posix_calls.h"
#endif

namespace {

using msgbase::FileCalls;
using msgbase::IndexEntry;
using msgbase::SYSTEM_FILE_CALLS;
using msgtest::NewHeader;

// Every write and every sync of the library while it lives (pwrite, fsync;
// WriteFile, FlushFileBuffers): the descriptor, and for a write the offset
// and the bytes. The write numbered failAt (from 1) fails with IO_ERROR
// instead, and every later one too when persistent; so does every write
// for which failIf says so.
class WriteLog {
 public:
  struct Write {
    int32_t fd;
    int64_t offset;
    std::vector<uint8_t> bytes;
    bool sync = false;  // a sync of fd, not a write
  };
  using FailIf = std::function<bool(int32_t fd, int64_t offset)>;
  explicit WriteLog(int failAt = 0, bool persistent = false, FailIf failIf = nullptr) {
    active_ = this;
    failAt_ = failAt;
    persistent_ = persistent;
    failIf_ = std::move(failIf);
#ifdef _WIN32
    FileCalls().WriteFile = WriteFile;
    FileCalls().FlushFileBuffers = Flush;
#else
    FileCalls().pwrite = Pwrite;
    FileCalls().fsync = Fsync;
#endif
  }
  ~WriteLog() {
    FileCalls() = SYSTEM_FILE_CALLS;
    active_ = nullptr;
  }
  // Writes and syncs in the order made.
  const std::vector<Write>& writes() const { return writes_; }
  int count() const { return count_; }
  int syncs() const {
    int n = 0;
    for (const Write& w : writes_) n += w.sync ? 1 : 0;
    return n;
  }

 private:
  // Logs the write, or says that it is to fail.
  static bool Logged(int32_t fd, const void* buffer, size_t count, int64_t offset) {
    WriteLog& log = *active_;
    ++log.count_;
    if ((log.failAt_ != 0 &&
         (log.count_ == log.failAt_ || (log.persistent_ && log.count_ > log.failAt_))) ||
        (log.failIf_ && log.failIf_(fd, offset)))
      return false;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    log.writes_.push_back({fd, offset, std::vector<uint8_t>(bytes, bytes + count)});
    return true;
  }
  static void LoggedSync(int32_t fd) { active_->writes_.push_back({fd, 0, {}, true}); }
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
  static BOOL WINAPI Flush(HANDLE h) {
    LoggedSync(static_cast<int32_t>(reinterpret_cast<intptr_t>(h)));
    return SYSTEM_FILE_CALLS.FlushFileBuffers(h);
  }
#else
  static ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (!Logged(fd, buffer, count, offset)) {
      errno = faulttest::IO_ERROR;
      return -1;
    }
    return SYSTEM_FILE_CALLS.pwrite(fd, buffer, count, offset);
  }
  static int Fsync(int fd) {
    LoggedSync(fd);
    return SYSTEM_FILE_CALLS.fsync(fd);
  }
#endif
  static WriteLog* active_;
  int failAt_ = 0;
  bool persistent_ = false;
  FailIf failIf_;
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
  // Commits what a cache level holds: its release, and a new level.
  void Commit() {
    ASSERT_EQ(MbCacheArea(area_, 0), 1);
    ASSERT_EQ(MbCacheArea(area_, 1), 1);
  }
};

// A new message is counted by a base header written once everything it
// counts is on the disk: its frame, its links and its entry are synced
// before the header, and the header after it. Under a cache level that
// commit comes once, at the release, for all the messages added meanwhile;
// without one, at each message's close.
TEST_F(CommitOrderTest, ANewMessageIsCountedOnlyOnceWhatItCountsIsSynced) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t added;
    std::vector<std::string> order;
  };
  // Without a cache the entries go to the file as they change; the cache
  // writes them back after the frames are synced, so that a trim's index
  // shift never lands before the links that it relies on.
  const Case cases[] = {
      {"uncached", 0, 1, {"index", "sync data", "sync index", "base header", "sync data"}},
      {"cached", AF_CACHE, 3, {"sync data", "index", "sync index", "base header", "sync data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = dir_.File(c.name);
    Open(c.flags);
    Add("", "one");
    if (c.flags != 0) Commit();
    std::vector<WriteLog::Write> events;
    size_t addsEnd = 0;
    {
      WriteLog log;
      for (uint32_t i = 0; i < c.added; ++i) Add("", "more");
      addsEnd = log.writes().size();
      if (c.flags != 0) {
        ASSERT_EQ(MbCacheArea(area_, 0), 1);
      }
      events = log.writes();
    }
    std::vector<std::string> order;
    for (size_t i = 0; i < events.size(); ++i) {
      const WriteLog::Write& w = events[i];
      const bool index = w.fd == area_->indexFile;
      if (c.flags != 0 && i < addsEnd) {
        EXPECT_FALSE(w.sync || index || w.offset == 0) << "event " << i << " before the release";
      }
      if (w.sync) {
        order.push_back(index ? "sync index" : "sync data");
      } else if (w.fd == area_->dataFile && w.offset == 0) {
        order.push_back("base header");
      } else if (index && (order.empty() || order.back() != "index")) {
        order.push_back("index");
      }
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(FileMsgCount(), 1 + c.added);
    EXPECT_EQ(FileEntry(2).frameOffset, Entry(2).frameOffset);
    EXPECT_EQ(FileEntry(2).toHash, Entry(2).toHash);
    Close();
  }
}

TEST_F(CommitOrderTest, AnAddresseeRewriteMarksItsEntryOnDiskBeforeTheHeader) {
  for (const uint32_t flags : {0u, uint32_t{AF_CACHE}}) {
    SCOPED_TRACE(flags);
    base_ = dir_.File("area" + std::to_string(flags));
    Open(flags);
    Add("", "one");
    if (flags != 0) Commit();
    const IndexEntry before = FileEntry(1);
    std::vector<WriteLog::Write> writes;
    {
      WriteLog log;
      ASSERT_EQ(Readdress(1, "Bob"), 1);
      if (flags != 0) Commit();
      writes = log.writes();
    }
    // The marker, on the disk before the header (so that a header torn by a
    // power loss is seen as interrupted), then the entry with its new hash,
    // synced once the handle is closed or the cache released.
    const int32_t frame = static_cast<int32_t>(before.frameOffset);
    std::vector<std::string> order;
    for (const WriteLog::Write& w : writes) {
      if (w.sync && w.fd == area_->indexFile) {
        order.push_back("sync index");
      } else if (w.sync) {
      } else if (w.fd == area_->indexFile && w.offset == 0 && w.bytes.size() == 12) {
        order.push_back(msgbase::DecodeFixed32(w.bytes.data() + 8) == 0xFFFFFFFF ? "marker"
                                                                                 : "entry");
      } else if (w.fd == area_->dataFile && w.offset == frame + 28) {
        order.push_back("header");
      }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"marker", "sync index", "header", "entry", "sync index"}));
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

// Without a cache level the header is written at once (under one it waits
// for the release: see the tests of kept headers below).
TEST_F(CommitOrderTest, AFailedHeaderWriteTakesTheMarkerBack) {
  Open(0);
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

// The header in the data file at message n's frame, as the file holds it.
std::string FileToName(const std::vector<uint8_t>& data, uint32_t frame) {
  const char* to = reinterpret_cast<const char*>(data.data()) + frame + 28 + msgbase::MH_TO_NAME;
  return std::string(to, strnlen(to, 36));
}

// Under a cache level the readdressed headers wait for the release: each
// marker goes through to the index file at once, unsynced, and the release
// syncs the markers once, writes the headers in file order, syncs the data
// and writes the new hashes, then syncs the index. Three syncs for the
// session, whatever the number of messages.
TEST_F(CommitOrderTest, ACachedSessionOfRewritesSyncsThreeTimes) {
  Open(AF_CACHE);
  constexpr uint32_t COUNT = 150;  // past the table's first growth
  for (uint32_t i = 0; i < COUNT; ++i) Add("", "text");
  Commit();
  std::vector<uint32_t> frames;
  for (uint32_t n = 1; n <= COUNT; ++n) frames.push_back(FileEntry(n).frameOffset);
  std::vector<WriteLog::Write> writes;
  size_t rewritesEnd = 0;
  {
    WriteLog log;
    // Backwards, so that the file order is not the order of the rewrites.
    for (uint32_t n = COUNT; n >= 1; --n) ASSERT_EQ(Readdress(n, "Bob"), 1);
    rewritesEnd = log.writes().size();
    ASSERT_EQ(MbCacheArea(area_, 0), 1);
    writes = log.writes();
    EXPECT_EQ(log.syncs(), 3);
  }
  std::vector<std::string> order;
  std::vector<int64_t> headerOffsets;
  for (size_t i = 0; i < writes.size(); ++i) {
    const WriteLog::Write& w = writes[i];
    const bool index = w.fd == area_->indexFile;
    std::string what;
    if (w.sync) {
      what = index ? "sync index" : "sync data";
    } else if (index) {
      what = msgbase::DecodeFixed32(w.bytes.data() + 8) == 0xFFFFFFFF ? "markers" : "hashes";
    } else if (w.offset != 0) {
      what = "headers";
      headerOffsets.push_back(w.offset - 28);
    }
    if (i < rewritesEnd) {
      EXPECT_EQ(what, "markers") << "write " << i << " before the release";
    }
    if (!what.empty() && (order.empty() || order.back() != what)) order.push_back(what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"markers", "sync index", "headers", "sync data",
                                             "hashes", "sync index"}));
  EXPECT_TRUE(std::is_sorted(headerOffsets.begin(), headerOffsets.end()));
  EXPECT_EQ(headerOffsets.size(), size_t{COUNT});
  const std::vector<uint8_t> data = Data();
  for (uint32_t n = 1; n <= COUNT; ++n) {
    EXPECT_EQ(FileToName(data, frames[n - 1]), "Bob") << n;
    EXPECT_EQ(FileEntry(n).toHash, msgbase::NameHash("Bob", 3)) << n;
  }
  EXPECT_EQ(area_->keptHeaders.records, nullptr);
  Close();
}

// Until the release the handle shows what was written: a read of the
// header alone or with the rest of the message, and a further rewrite,
// with or without a new addressee, which changes the kept bytes (the file
// never gets the older ones after the newer).
TEST_F(CommitOrderTest, AKeptHeaderIsWhatTheSessionReadsAndRewrites) {
  Open(AF_CACHE);
  Add("\x01MSGID: 1", "one");
  Add("\x01MSGID: 2", "two");
  Commit();
  const uint32_t frame = FileEntry(1).frameOffset;
  ASSERT_EQ(Readdress(1, "Bob"), 1);
  EXPECT_EQ(FileToName(Data(), frame), "All");  // kept
  const Content whole = Read(1);
  EXPECT_EQ(std::string(whole.header.toName), "Bob");
  EXPECT_EQ(whole.ctrl, "\x01MSGID: 1");
  EXPECT_EQ(whole.text, "one");
  {
    MsgHandle* msg = MbOpenMsg(area_, MSG_READ, 1, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header;
    ASSERT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(std::string(header.toName), "Bob");
    ASSERT_EQ(MbCloseMsg(msg), 1);
  }
  // The same addressee, another subject: no marker, the kept bytes change.
  {
    MsgHandle* msg = MbOpenMsg(area_, MSG_READ_WRITE, 1, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header;
    ASSERT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    std::memcpy(header.subject, "Later", 6);
    WriteLog log;
    ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), 1);
    ASSERT_EQ(MbCloseMsg(msg), 1);
    EXPECT_EQ(log.count(), 0);
  }
  EXPECT_EQ(std::string(Read(1).header.subject), "Later");
  // A cache release under a handle that holds a base-header level writes
  // the index back, so the kept header goes first.
  {
    MsgHandle* msg = MbOpenMsg(area_, MSG_READ_WRITE, 2, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader header;
    ASSERT_EQ(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    std::memcpy(header.toName, "Erin", 5);
    ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), 1);
    ASSERT_EQ(MbCacheArea(area_, 0), 1);
    EXPECT_EQ(FileEntry(2).toHash, msgbase::NameHash("Erin", 4));
    EXPECT_EQ(FileToName(Data(), FileEntry(2).frameOffset), "Erin");
    ASSERT_EQ(MbCloseMsg(msg), 1);
    ASSERT_EQ(MbCacheArea(area_, 1), 1);
  }
  ASSERT_EQ(Readdress(1, "Carol"), 1);
  EXPECT_EQ(Check(), "");
  ASSERT_EQ(MbCacheArea(area_, 0), 1);
  EXPECT_EQ(FileToName(Data(), frame), "Carol");
  EXPECT_EQ(FileEntry(1).toHash, msgbase::NameHash("Carol", 5));
  const Content after = Read(1);
  EXPECT_EQ(std::string(after.header.subject), "Later");
  EXPECT_EQ(after.text, "one");
  Close();
}

// A change of frames or chains in the session writes the kept headers out
// first, so that none lands on a frame that is no longer its message's: a
// new message (which may take a trimmed message's frame), a replacement, a
// trim. The area is then what it would be had the headers been written at
// once.
TEST_F(CommitOrderTest, KeptHeadersAreWrittenBeforeTheSessionChangesFrames) {
  const MessageHeader fresh = NewHeader("Dave");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a new message", [&] { Add("", "four"); }},
      {"a replacement",
       [&] {
         MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 2, 0);
         ASSERT_NE(msg, nullptr) << MbGetError();
         MessageHeader h = fresh;
         ASSERT_EQ(MbWriteMsg(msg, &h, nullptr, 0, "new", 3, nullptr, 3), 1);
         ASSERT_EQ(MbCloseMsg(msg), 1);
       }},
      {"a trim",
       [&] {
         ASSERT_EQ(msgbase::LockBaseHeader(area_), 1);
         area_->header.maxMsgs = 2;
         EXPECT_EQ(msgbase::TrimArea(area_, 0), 1);
         ASSERT_EQ(msgbase::UnlockBaseHeader(area_), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = dir_.File(std::string("frames-") + std::to_string(&c - cases));
    Open(AF_CACHE);
    for (const char* text : {"one", "two", "three"}) Add("", text);
    Commit();
    const uint32_t frame3 = FileEntry(3).frameOffset;
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(Readdress(n, "Bob"), 1);
    c.change();
    EXPECT_EQ(area_->keptHeaders.count, 0u);
    EXPECT_EQ(FileToName(Data(), frame3), "Bob");
    EXPECT_EQ(Check(), "");
    ASSERT_EQ(MbCacheArea(area_, 0), 1);
    EXPECT_EQ(Check(), "");
    const uint32_t count = MbCountMsgs(area_);
    for (uint32_t n = 1; n <= count; ++n) {
      const Content m = Read(n);
      const bool replaced = std::string(c.name) == "a replacement" && n == 2;
      const bool added = std::string(c.name) == "a new message" && n == 4;
      EXPECT_EQ(std::string(m.header.toName), replaced ? "Dave" : added ? "All" : "Bob") << n;
    }
    Close();
  }
}

// A header write of the release that fails fails the release with its
// code: what was not written stays kept, the markers on the file say so
// meanwhile, and the next release writes it.
TEST_F(CommitOrderTest, AFailedWriteOfTheKeptHeadersFailsTheRelease) {
  Open(AF_CACHE);
  Add("", "one");
  Add("", "two");
  Commit();
  const uint32_t frame1 = FileEntry(1).frameOffset;
  const uint32_t frame2 = FileEntry(2).frameOffset;
  ASSERT_EQ(Readdress(1, "Bob"), 1);
  ASSERT_EQ(Readdress(2, "Bob"), 1);
  const int32_t data = area_->dataFile;
  {
    WriteLog log(0, false, [&](int32_t fd, int64_t offset) {
      return fd == data && offset == int64_t{frame2} + 28;
    });
    EXPECT_EQ(MbCacheArea(area_, 0), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  }
  EXPECT_EQ(FileToName(Data(), frame1), "Bob");
  EXPECT_EQ(FileToName(Data(), frame2), "All");
  EXPECT_EQ(FileEntry(2).toHash, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(Read(2).header.toName), "Bob");
  ASSERT_EQ(MbCacheArea(area_, 0), 1);
  EXPECT_EQ(FileToName(Data(), frame2), "Bob");
  EXPECT_EQ(FileEntry(2).toHash, msgbase::NameHash("Bob", 3));
  EXPECT_EQ(Check(), "");
  // The close reports it the same way.
  ASSERT_EQ(MbCacheArea(area_, 1), 1);
  ASSERT_EQ(Readdress(1, "Carol"), 1);
  {
    WriteLog log(0, false, [&](int32_t fd, int64_t offset) {
      return fd == data && offset == int64_t{frame1} + 28;
    });
    EXPECT_EQ(MbCloseArea(area_), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  }
  area_ = nullptr;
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
  EXPECT_GT(area_->locks.areaLevels, 0);
  MessageHeader header = NewHeader();
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "two", 3, nullptr, 3), 1);
  EXPECT_EQ(FileMsgCount(), 1u);
  EXPECT_GT(area_->locks.areaLevels, 0);
  ASSERT_EQ(MbCloseMsg(msg), 1);
  EXPECT_EQ(area_->locks.areaLevels, 0);
  EXPECT_EQ(FileMsgCount(), 2u);
  EXPECT_EQ(Read(2).text, "two");
}

// The base header that would count a new message cannot be written: the
// close fails, and the message is not brought in by a later release. Under
// a cache level the commit is the release's: it fails, and the image keeps
// what it holds for the next attempt.
TEST_F(CommitOrderTest, AMessageWhoseCommitFailedIsNotCountedLater) {
  const auto baseHeader = [this](int32_t fd, int64_t offset) {
    return fd == area_->dataFile && offset == 0;
  };
  Open();
  Add("", "one");
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 0, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader();
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "two", 3, nullptr, 3), 1);
  {
    WriteLog log(0, false, baseHeader);
    EXPECT_EQ(MbCloseMsg(msg), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  }
  EXPECT_EQ(MbCountMsgs(area_), 1u);
  Close();
  Open(AF_CACHE);
  EXPECT_EQ(MbCountMsgs(area_), 1u);
  EXPECT_EQ(Check(), "");

  Add("", "two");
  {
    WriteLog log(0, false, baseHeader);
    EXPECT_EQ(MbCacheArea(area_, 0), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_WRITE);
  }
  EXPECT_EQ(FileMsgCount(), 1u);
  EXPECT_EQ(MbCountMsgs(area_), 2u);
  ASSERT_EQ(MbCacheArea(area_, 0), 1);
  EXPECT_EQ(FileMsgCount(), 2u);
  EXPECT_EQ(Read(2).text, "two");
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

// Under a cache level a power loss can keep the link from the committed
// last frame to a free frame that a new message took, and lose the frame's
// new header: the frame behind the last counted one is still the free
// frame as it was (synced off the free chain before it was rewritten). The
// next cached writable open cuts the chain there; the frame's space is
// lost, no message.
TEST_F(CommitOrderTest, AFrameThatAnAppendTookButNeverWroteIsCutOffByTheNextCachedOpen) {
  Open();
  Add("", "one");
  Add("", "two");
  Add("", "three");
  // Replacing the first message frees its old frame.
  const int32_t old = static_cast<int32_t>(Entry(1).frameOffset);
  MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 1, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader header = NewHeader();
  ASSERT_EQ(MbWriteMsg(msg, &header, nullptr, 0, "1st", 3, nullptr, 3), 1);
  ASSERT_EQ(MbCloseMsg(msg), 1);
  ASSERT_EQ(area_->header.firstFreeFrame, old);
  const int32_t last = area_->header.lastFrame;
  Close();
  // Taken off the free chain, on the disk; linked behind the last frame.
  msgtest::Patch32(base_ + ".SQD", 112, 0);
  msgtest::Patch32(base_ + ".SQD", 116, 0);
  msgtest::Patch32(base_ + ".SQD", static_cast<uint32_t>(last) + 4, static_cast<uint32_t>(old));
  Open(AF_CACHE);
  EXPECT_EQ(StoredFrame(last).nextFrame, 0);
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(MbCountMsgs(area_), 3u);
  Add("", "four");
  EXPECT_EQ(Read(4).text, "four");
  EXPECT_EQ(Read(1).text, "1st");
}

// No sync orders the sectors of one write: an index shift that a power loss
// tore inside an entry (its frame new, its uid old), or of which one write
// of several landed out of order, leaves entries that cannot be the chain's.
// The next cached writable open rebuilds them from the chain, the uids from
// the headers; holes beyond the count become spare slots.
TEST_F(CommitOrderTest, AnIndexThatCannotBeTheChainsIsRebuiltFromIt) {
  Open();
  for (const char* text : {"one", "two", "three", "four"}) Add("", text);
  const std::vector<IndexEntry> entries = {Entry(1), Entry(2), Entry(3), Entry(4)};
  Close();
  // Entry 2 torn: the frame of message 3, the uid of message 2, message 3's
  // hash; entry 3 still the old one of message 2 (out of order). Two holes.
  msgtest::Patch32(base_ + ".SQI", 12, entries[2].frameOffset);
  msgtest::Patch32(base_ + ".SQI", 20, entries[2].toHash);
  msgtest::Patch32(base_ + ".SQI", 24, entries[1].frameOffset);
  msgtest::Patch32(base_ + ".SQI", 28, entries[1].uid);
  std::vector<uint8_t> index = testutil::ReadBytes(base_ + ".SQI");
  index.resize(index.size() + 24, 0);
  testutil::WriteBytes(base_ + ".SQI", index);
  Open(AF_CACHE);
  Close();
  for (uint32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(FileEntry(n).frameOffset, entries[n - 1].frameOffset);
    EXPECT_EQ(FileEntry(n).uid, entries[n - 1].uid);
    EXPECT_EQ(FileEntry(n).toHash, entries[n - 1].toHash);
  }
  EXPECT_EQ(FileEntry(5).uid, 0xFFFFFFFFu) << "a hole beyond the count becomes a spare slot";
  Open(AF_CACHE);
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(Read(3).text, "three");
}

// Under a cache level a trim's index shift waits for the release; an entry
// written straight to the file meanwhile (a rewrite's marker) first brings
// the file's slots to the cache's numbering, so that it lands on its own
// message's slot and not on the one the shift has yet to move there.
TEST_F(CommitOrderTest, AnEntryWrittenThroughAfterATrimLandsInItsOwnSlot) {
  Open(AF_CACHE);
  for (const char* text : {"one", "two", "three", "four"}) Add("", text);
  ChangeBaseHeader([](msgbase::BaseHeader& h) { h.maxMsgs = 4; });
  Commit();
  Add("", "five");  // trims "one"
  ASSERT_EQ(Read(1).text, "two");
  ASSERT_EQ(Readdress(2, "Bob"), 1);
  // The file's slots are the cache's: a kill now leaves the marker on
  // message 2's slot of an index in order.
  for (const uint32_t n : {1u, 2u, 3u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(FileEntry(n).frameOffset, Entry(n).frameOffset);
    EXPECT_EQ(FileEntry(n).uid, Entry(n).uid);
  }
  Close();
  Open(AF_CACHE);
  EXPECT_EQ(Read(2).text, "three");
  EXPECT_EQ(std::string(Read(2).header.toName), "Bob");
  EXPECT_EQ(Check(), "");
}

// What the barriers cost, in syncs: a cached session pays for its commit
// once, at the release, however many messages it added; nothing is synced
// where nothing was written.
TEST_F(CommitOrderTest, SyncsPerOperation) {
  const MessageHeader header = NewHeader();
  struct Case {
    const char* name;
    uint32_t flags;
    std::function<void()> before;  // outside the count
    std::function<void()> steps;
    int syncs;
  };
  const auto replaceFirst = [&] {
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, 1, 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader h = header;
    ASSERT_EQ(MbWriteMsg(msg, &h, nullptr, 0, "new", 3, nullptr, 3), 1);
    ASSERT_EQ(MbCloseMsg(msg), 1);
  };
  const auto release = [&] { ASSERT_EQ(MbCacheArea(area_, 0), 1); };
  const auto limit = [&] { ChangeBaseHeader([](msgbase::BaseHeader& h) { h.maxMsgs = 2; }); };
  const Case cases[] = {
      {"an uncached append", 0, nullptr, [&] { Add("", "more"); }, 3},
      {"a cached session of 20 appends", AF_CACHE, nullptr,
       [&] {
         for (int i = 0; i < 20; ++i) Add("", "more");
         release();
       },
       3},
      {"a cached release with nothing written", AF_CACHE, nullptr, release, 0},
      {"a cached session of appends that opted out", AF_CACHE | AF_NO_SYNC, nullptr,
       [&] {
         for (int i = 0; i < 5; ++i) Add("", "more");
         release();
       },
       0},
      {"an uncached trimming add that opted out", AF_NO_SYNC, limit, [&] { Add("", "more"); }, 0},
      {"a cached session of one header rewrite", AF_CACHE, nullptr,
       [&] {
         ASSERT_EQ(Readdress(1, "Bob"), 1);
         release();
       },
       3},
      {"a cached session of header rewrites", AF_CACHE, nullptr,
       [&] {
         ASSERT_EQ(Readdress(1, "Bob"), 1);
         ASSERT_EQ(Readdress(2, "Carol"), 1);
         release();
       },
       3},
      {"an uncached header rewrite", 0, nullptr, [&] { ASSERT_EQ(Readdress(1, "Bob"), 1); }, 3},
      {"an uncached append into a free frame", 0, replaceFirst, [&] { Add("", "one"); }, 4},
      {"an uncached trimming add", 0, limit, [&] { Add("", "more"); }, 5},
      {"a cached session of 5 trimming adds", AF_CACHE, limit,
       [&] {
         for (int i = 0; i < 5; ++i) Add("", "more");
         release();
       },
       23},
      // Each trim takes old messages off the file's chain in a base header
      // of its own, synced before the next message takes the frame freed:
      // two syncs a trim, then the release's.
      {"a cached session of 5 trimming adds of old messages", AF_CACHE,
       [&] {
         for (int i = 0; i < 8; ++i) Add("", "old");
         ChangeBaseHeader([](msgbase::BaseHeader& h) { h.maxMsgs = 10; });
       },
       [&] {
         for (int i = 0; i < 5; ++i) Add("", "more");
         release();
       },
       12},
      {"an uncached replacement", 0, nullptr, replaceFirst, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = dir_.File(std::string("area-") + std::to_string(&c - cases));
    Open(c.flags);
    Add("", "one");
    Add("", "two");
    if ((c.flags & AF_CACHE) != 0) Commit();
    if (c.before) c.before();
    if ((c.flags & AF_CACHE) != 0) Commit();
    int syncs = 0;
    {
      WriteLog log;
      c.steps();
      syncs = log.syncs();
    }
    EXPECT_EQ(syncs, c.syncs);
    EXPECT_EQ(Check(), "");
    Close();
  }
  // A new area: its files and its directory; nothing when it opts out.
  for (const uint32_t flags : {0u, uint32_t{AF_NO_SYNC}}) {
    int syncs = 0;
    {
      WriteLog log;
      base_ = dir_.File("created" + std::to_string(flags));
      Open(flags);
      syncs = log.syncs();
    }
    EXPECT_EQ(syncs, flags == 0 ? 4 : 0);
    Close();
  }
}

}  // namespace
