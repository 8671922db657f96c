#include "msgbase/pack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/check_test_util.h"
#include "msgbase/message_test_util.h"
#include "msgbase/pack_journal.h"

// FailNth stands in for calls of this system's table.
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include <unistd.h>

#include "msgbase/base/file_posix_calls.h"
#endif

namespace {

using msgbase::BASE_HEADER_SIZE;
using msgbase::FileCalls;
using testutil::Get32;
using testutil::Put32;
using testutil::ReadBytes;
using Bytes = std::vector<uint8_t>;

// Fails the n-th call of one entry of the call table (fsync or unlink;
// FlushFileBuffers or DeleteFileA) while it lives, leaving every other
// call alone.
class FailNth {
 public:
  enum Which { FSYNC, UNLINK };
  FailNth(Which which, int n) : saved_(FileCalls()) {
    left_ = n;
#ifdef _WIN32
    if (which == FSYNC) FileCalls().FlushFileBuffers = Flush;
    if (which == UNLINK) FileCalls().DeleteFileA = Delete;
#else
    if (which == FSYNC) FileCalls().fsync = [](int fd) { return Hit() ? -1 : ::fsync(fd); };
    if (which == UNLINK)
      FileCalls().unlink = [](const char* p) { return Hit() ? -1 : ::unlink(p); };
#endif
  }
  ~FailNth() { FileCalls() = saved_; }
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;

 private:
#ifdef _WIN32
  static bool Hit() {
    if (--left_ != 0) return false;
    SetLastError(static_cast<DWORD>(faulttest::IO_ERROR));
    return true;
  }
  static BOOL WINAPI Flush(HANDLE h) {
    return Hit() ? FALSE : msgbase::SYSTEM_FILE_CALLS.FlushFileBuffers(h);
  }
  static BOOL WINAPI Delete(LPCSTR path) {
    return Hit() ? FALSE : msgbase::SYSTEM_FILE_CALLS.DeleteFileA(path);
  }
  msgbase::WindowsFileCalls saved_;
#else
  static bool Hit() {
    if (--left_ != 0) return false;
    errno = faulttest::IO_ERROR;
    return true;
  }
  msgbase::PosixFileCalls saved_;
#endif
  static inline int left_ = 0;
};

class PackTest : public msgtest::AreaFixture {
 protected:
  // Twelve messages of growing size; then 3, 6 and 9 replaced by shorter
  // ones, which leaves free frames and slack between the messages.
  void MakeAreaWithGaps() {
    Open(AF_CACHE);
    for (int i = 1; i <= 12; ++i) {
      Add("\x01MSGID: 2:5020/1 " + std::to_string(i), msgtest::Pattern(100 + 40 * i, 'a'));
    }
    for (int32_t n : {3, 6, 9}) Replace(n, msgtest::Pattern(20, 'r'));
    Close();
  }
  void Replace(int32_t n, const std::string& text) {
    MsgHandle* msg = MbOpenMsg(area_, MSG_CREATE, n, 0);
    ASSERT_NE(msg, nullptr) << MbGetError();
    MessageHeader header = msgtest::NewHeader("Someone");
    const uint32_t len = static_cast<uint32_t>(text.size());
    ASSERT_EQ(MbWriteMsg(msg, &header, "", 0, text.data(), len, nullptr, len), 1);
    ASSERT_EQ(MbCloseMsg(msg), 1);
  }
  int32_t Pack(uint32_t flags = 0, PackStats* stats = nullptr) {
    return MbPackArea(base_.c_str(), flags, nullptr, nullptr, stats);
  }
  struct Snapshot {
    Bytes data, index, lastread;
  };
  Snapshot Files() const {
    return {ReadBytes(base_ + ".SQD"), ReadBytes(base_ + ".SQI"), ReadBytes(base_ + ".SQL")};
  }
  bool JournalThere() const { return testutil::PathExists(base_ + ".SQJ"); }
};

TEST_F(PackTest, MessagesStayByteForByteAndOnlyTheFrameFieldsChange) {
  MakeAreaWithGaps();
  testutil::WriteText(base_ + ".SQL", "lastread bytes");
  const Snapshot before = Files();
  ASSERT_NE(Get32(before.data, msgbase::BH_FIRST_FREE_FRAME), 0u) << "the fixture has free frames";
  PackStats stats{};
  ASSERT_EQ(Pack(0, &stats), 1) << MbErrorText(MbGetError());
  const Snapshot after = Files();
  EXPECT_FALSE(JournalThere());
  EXPECT_EQ(after.lastread, before.lastread);
  EXPECT_EQ(stats.messages, 12u);
  EXPECT_EQ(stats.oldDataSize, static_cast<int32_t>(before.data.size()));
  EXPECT_EQ(stats.newDataSize, static_cast<int32_t>(after.data.size()));

  // The base header: only the frame fields differ.
  for (uint32_t i = 0; i < BASE_HEADER_SIZE; ++i) {
    if (i >= msgbase::BH_FIRST_FRAME && i < msgbase::BH_END_FRAME + 4) continue;
    EXPECT_EQ(after.data[i], before.data[i]) << "base header byte " << i;
  }
  EXPECT_EQ(Get32(after.data, msgbase::BH_FIRST_FRAME), BASE_HEADER_SIZE);
  EXPECT_EQ(Get32(after.data, msgbase::BH_FIRST_FREE_FRAME), 0u);
  EXPECT_EQ(Get32(after.data, msgbase::BH_LAST_FREE_FRAME), 0u);
  EXPECT_EQ(Get32(after.data, msgbase::BH_END_FRAME), after.data.size());

  // Message n's frame follows message n - 1's, holding the same bytes; the
  // index keeps uid and hash.
  ASSERT_EQ(after.index.size(), 12u * 12);
  uint32_t expected = BASE_HEADER_SIZE;
  for (uint32_t n = 0; n < 12; ++n) {
    const uint32_t oldAt = Get32(before.index, 12 * n);
    const uint32_t newAt = Get32(after.index, 12 * n);
    EXPECT_EQ(newAt, expected) << "message " << n + 1;
    EXPECT_EQ(Get32(after.index, 12 * n + 4), Get32(before.index, 12 * n + 4));
    EXPECT_EQ(Get32(after.index, 12 * n + 8), Get32(before.index, 12 * n + 8));
    const msgbase::FrameHeader o = msgtest::FrameAt(before.data, static_cast<int32_t>(oldAt));
    const msgbase::FrameHeader f = msgtest::FrameAt(after.data, static_cast<int32_t>(newAt));
    EXPECT_EQ(f.frameLength, o.msgLength);
    EXPECT_EQ(f.msgLength, o.msgLength);
    EXPECT_EQ(f.ctrlLength, o.ctrlLength);
    EXPECT_TRUE(std::equal(before.data.begin() + oldAt + 28,
                           before.data.begin() + oldAt + 28 + o.msgLength,
                           after.data.begin() + newAt + 28))
        << "message " << n + 1 << " changed";
    expected = newAt + 28 + f.msgLength;
  }
  EXPECT_EQ(expected, after.data.size());
  Open(AF_CACHE);
  EXPECT_EQ(checktest::CheckArea(area_), "");
  Close();

  // Packing a packed area writes nothing.
  ASSERT_EQ(Pack(0, &stats), 1);
  EXPECT_EQ(stats.unchanged, 1);
  const Snapshot again = Files();
  EXPECT_EQ(again.data, after.data);
  EXPECT_EQ(again.index, after.index);
}

// A pack stopped after its journal was committed: every other opener is
// refused, also one that opened before, until a pack finishes the rewrite,
// from either state that a stop leaves.
TEST_F(PackTest, StoppedPackIsRefusedUntilThePackIsFinished) {
  MakeAreaWithGaps();
  const Snapshot start = Files();
  ASSERT_EQ(Pack(), 1);
  const Snapshot packed = Files();
  struct Case {
    const char* name;
    FailNth::Which which;
    int n;
  };
  // fsync 4 follows the frames' overwrite (base header and index still
  // old); the unlink is the journal's removal (the area packed).
  const Case cases[] = {{"frames written", FailNth::FSYNC, 4},
                        {"journal not removed", FailNth::UNLINK, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteBytes(base_ + ".SQD", start.data);
    testutil::WriteBytes(base_ + ".SQI", start.index);
    AreaHandle* before = MbOpenArea(base_.c_str(), AREA_OPEN, 0, nullptr);
    ASSERT_NE(before, nullptr);
    {
      FailNth fail(c.which, c.n);
      EXPECT_EQ(Pack(), 0);
    }
    ASSERT_TRUE(JournalThere());
    EXPECT_EQ(MbOpenArea(base_.c_str(), AREA_OPEN, AF_CACHE, nullptr), nullptr);
    EXPECT_EQ(MbGetError(), ERR_PACK_PENDING);
    EXPECT_EQ(MbCacheArea(before, 1), 0);
    EXPECT_EQ(MbGetError(), ERR_PACK_PENDING);
    PackStats stats{};
    ASSERT_EQ(Pack(PACK_FINISH_ONLY, &stats), 1) << MbErrorText(MbGetError());
    EXPECT_EQ(stats.finished, 1);
    EXPECT_FALSE(JournalThere());
    const Snapshot now = Files();
    EXPECT_EQ(now.data, packed.data);
    EXPECT_EQ(now.index, packed.index);
    ASSERT_EQ(MbCacheArea(before, 1), 1) << "the lock is had once the pack is finished";
    EXPECT_EQ(MbCountMsgs(before), 12u);
    EXPECT_EQ(checktest::CheckArea(before), "");
    MbCloseArea(before);
  }
}

#ifndef _WIN32
// The journal holds copies of the messages: whatever the umask, it is never
// more open than the area's data file.
TEST_F(PackTest, JournalIsNeverMoreOpenThanTheArea) {
  MakeAreaWithGaps();
  ASSERT_EQ(chmod((base_ + ".SQD").c_str(), 0640), 0);
  const testutil::ScopedUmask mask(0);
  {
    FailNth fail(FailNth::UNLINK, 1);  // leaves the journal behind
    EXPECT_EQ(Pack(), 0);
  }
  ASSERT_TRUE(JournalThere());
  EXPECT_EQ(testutil::FileMode(base_ + ".SQJ"), 0640);
  EXPECT_EQ(Pack(PACK_FINISH_ONLY), 1);
}
#endif

TEST_F(PackTest, AreaChangedSinceTheJournalIsNotRewritten) {
  MakeAreaWithGaps();
  {
    FailNth fail(FailNth::FSYNC, 4);
    ASSERT_EQ(Pack(), 0);
  }
  // Another program, which takes no notice of the journal, adds a message:
  // a new count in the base header and a longer data file.
  Bytes data = ReadBytes(base_ + ".SQD");
  Put32(&data, msgbase::BH_NEXT_UID, Get32(data, msgbase::BH_NEXT_UID) + 1);
  data.resize(data.size() + 300, 'x');
  testutil::WriteBytes(base_ + ".SQD", data);
  const Snapshot changed = Files();
  const Bytes journal = ReadBytes(base_ + ".SQJ");
  EXPECT_EQ(Pack(), 0);
  EXPECT_EQ(MbGetError(), ERR_PACK_CONFLICT);
  const Snapshot after = Files();
  EXPECT_EQ(after.data, changed.data);
  EXPECT_EQ(after.index, changed.index);
  EXPECT_EQ(ReadBytes(base_ + ".SQJ"), journal);
}

TEST_F(PackTest, JournalNeverCommittedIsIgnoredAndRemoved) {
  MakeAreaWithGaps();
  // What a stop while the image was written leaves: a header of zeros.
  testutil::WriteBytes(base_ + ".SQJ", Bytes(4000, 0));
  ASSERT_NE(Open(AF_CACHE), nullptr);
  Close();
  ASSERT_EQ(Pack(), 1);
  EXPECT_FALSE(JournalThere());
}

TEST_F(PackTest, DamagedMessageChainChangesNothing) {
  struct Case {
    const char* name;
    uint32_t field;  // a field of message 5's frame header
    uint32_t value;
    ErrorCode code;
  };
  const Case cases[] = {
      {"msgLength beyond the frame", 16, 100000, ERR_INVALID_SIZE},
      {"back link elsewhere", 8, 256, ERR_INVALID_FRAME},
      {"end of the chain too early", 4, 0, ERR_INVALID_FRAME},
      {"bad magic", 0, 0x12345678, ERR_INVALID_FRAME},
  };
  MakeAreaWithGaps();
  const Snapshot start = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = start.data;
    Put32(&data, Get32(start.index, 4 * 12) + c.field, c.value);
    testutil::WriteBytes(base_ + ".SQD", data);
    testutil::WriteBytes(base_ + ".SQI", start.index);
    EXPECT_EQ(Pack(), 0);
    EXPECT_EQ(MbGetError(), c.code);
    EXPECT_EQ(ReadBytes(base_ + ".SQD"), data);
    EXPECT_EQ(ReadBytes(base_ + ".SQI"), start.index);
    EXPECT_FALSE(JournalThere());
  }
}

// The repairs of a writable cached open come first and stay, whatever the
// pack then finds: here the end of an interrupted append is put right,
// and the damage of message 5's back link stops the pack.
TEST_F(PackTest, RepairsMadeBeforeAFailedPackStay) {
  MakeAreaWithGaps();
  const Snapshot start = Files();
  Bytes data = start.data;
  const uint32_t last = Get32(data, msgbase::BH_LAST_FRAME);
  Put32(&data, last + msgbase::FH_NEXT_FRAME, Get32(data, msgbase::BH_END_FRAME));
  Put32(&data, Get32(start.index, 4 * 12) + 8, 256);
  testutil::WriteBytes(base_ + ".SQD", data);
  EXPECT_EQ(Pack(), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_FRAME);
  Put32(&data, last + msgbase::FH_NEXT_FRAME, 0);
  EXPECT_EQ(ReadBytes(base_ + ".SQD"), data);
  EXPECT_FALSE(JournalThere());
}

// A base header's endFrame beyond the end of the data file (which writable
// opens refuse) is mended by the pack: the packed area ends where its
// frames do. A frame of the chain that lies beyond the file's end, or data
// that runs past it, is damage of the chain, reported as such before
// anything is written.
TEST_F(PackTest, AnEndFrameBeyondTheFileIsMendedAndFramesThereAreDamage) {
  MakeAreaWithGaps();
  const Snapshot start = Files();
  const uint32_t size = static_cast<uint32_t>(start.data.size());
  struct Case {
    const char* name;
    void (*damage)(Bytes* data, Bytes* index, uint32_t size);
    ErrorCode code;  // ERR_NONE: the pack succeeds
  };
  const Case cases[] = {
      {"endFrame beyond the file",
       [](Bytes* d, Bytes*, uint32_t at) { Put32(d, msgbase::BH_END_FRAME, at + 4096); }, ERR_NONE},
      {"the first frame at an endFrame beyond the file",
       [](Bytes* d, Bytes* index, uint32_t at) {
         Put32(d, msgbase::BH_END_FRAME, at + 4096);
         Put32(d, msgbase::BH_FIRST_FRAME, at + 4096);
         Put32(index, 0, at + 4096);
       },
       ERR_INVALID_FRAME},
      {"the last message's data running past the file's end",
       [](Bytes* d, Bytes*, uint32_t at) {
         Put32(d, msgbase::BH_END_FRAME, at + 4096);
         const uint32_t last = Get32(*d, msgbase::BH_LAST_FRAME);
         Put32(d, last + msgbase::FH_FRAME_LENGTH, at + 1000 - last);
         Put32(d, last + msgbase::FH_MSG_LENGTH, at + 1000 - last);
       },
       ERR_INVALID_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = start.data;
    Bytes index = start.index;
    c.damage(&data, &index, size);
    testutil::WriteBytes(base_ + ".SQD", data);
    testutil::WriteBytes(base_ + ".SQI", index);
    if (c.code != ERR_NONE) {
      EXPECT_EQ(Pack(), 0);
      EXPECT_EQ(MbGetError(), c.code);
      EXPECT_EQ(ReadBytes(base_ + ".SQD"), data);
      EXPECT_EQ(ReadBytes(base_ + ".SQI"), index);
      EXPECT_FALSE(JournalThere());
      continue;
    }
    ASSERT_EQ(Pack(), 1) << MbGetError();
    const Bytes packed = ReadBytes(base_ + ".SQD");
    EXPECT_EQ(Get32(packed, msgbase::BH_END_FRAME), packed.size());
    Open(AF_CACHE);
    EXPECT_EQ(checktest::CheckArea(area_), "");
    EXPECT_EQ(MbCountMsgs(area_), 12u);
    Close();
  }
}

}  // namespace
