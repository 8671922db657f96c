#include "msgbase/base_header.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/file.h"
#include "msgbase/cursor.h"
#ifdef _WIN32
#include "msgbase/base/file_windows_calls.h"
#else
#include "msgbase/base/file_posix_calls.h"
#endif
#include "msgbase/base/test_util.h"
#include "msgbase/msg_handle.h"
#include "msgbase/msgbase.h"

namespace {

using namespace msgbase;
#ifndef _WIN32
using testutil::ChildHolder;
#endif
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

// Most comparisons of file and image go through this encoder, so they rest on the two tests that
// hold the codec to literal bytes and offsets.
std::vector<uint8_t> Encoded(const BaseHeader& header) {
  std::vector<uint8_t> bytes(BASE_HEADER_SIZE);
  EncodeBaseHeader(header, bytes.data());
  return bytes;
}

class BaseHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MbInit(nullptr), 1);
    base_ = dir_.File("area");
    area_ = MbOpenArea(base_.c_str(), AREA_OPEN_OR_CREATE, 0, nullptr);
    ASSERT_NE(area_, nullptr) << MbGetError();
  }
  // gtest runs this even after a fatal failure in SetUp, when area_ may still be null.
  void TearDown() override {
    if (area_ != nullptr) MbCloseArea(area_);
    MbDone();
  }

  std::string DataFile() const { return base_ + ".SQD"; }

  // Taking the area lock, which another holds, fails with "can't lock"
  // after its five tries a second apart, and leaves the handle unlocked.
  void ExpectLockGivesUp() {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LockArea(area_, LOCK_TAKE), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
    EXPECT_EQ(area_->locks.areaLevels, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(LOCK_TRIES * LOCK_RETRY_MS - 100));
  }

  // Whether another descriptor could take the area lock right now.
  bool ByteZeroIsFree() {
    // The probe opens a descriptor of its own, which works inside one process because the area
    // lock belongs to an open file and not to the process. A file that cannot be opened counts as
    // not free.
    int32_t fd = NO_FILE;
    if (FileOpen(DataFile().c_str(), FO_READWRITE | FO_SHARED, &fd) != 1) return false;
    // A lock gained here goes away with the descriptor, so the probe leaves byte 0 as it found it.
    bool free = FileLockRange(fd, 0, 1, 1) == 1;
    FileClose(&fd);
    return free;
  }

  // Stores header as the data file's first 256 bytes. Windows' byte-range
  // locks are mandatory: while the handle holds byte 0 no other handle may
  // read or write it, so there the bytes go through the handle's own
  // descriptor, as they would from a program that held the lock.
  void StoreHeader(const BaseHeader& header) {
#ifdef _WIN32
    ASSERT_EQ(FileWriteAt(area_->dataFile, 0, Encoded(header).data(), BASE_HEADER_SIZE, nullptr),
              1);
#else
    // The file is read whole and stored again with its first 256 bytes replaced, which keeps
    // whatever follows the header. The copy does not grow the vector: the file must already hold
    // 256 bytes.
    std::vector<uint8_t> bytes = ReadBytes(DataFile());
    std::vector<uint8_t> head = Encoded(header);
    std::copy(head.begin(), head.end(), bytes.begin());
    WriteBytes(DataFile(), bytes);
#endif
  }

  // The data file's bytes (on Windows through the handle, as above).
  std::vector<uint8_t> Stored() {
#ifdef _WIN32
    std::vector<uint8_t> bytes(static_cast<size_t>(FileLength(area_->dataFile)));
    uint32_t got = 0;
    if (FileReadAt(area_->dataFile, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), &got) !=
        1) {
      // An empty result equals no encoded header, so a failed read shows up as a failed comparison
      // in the test.
      return {};
    }
    bytes.resize(got);
    return bytes;
#else
    return ReadBytes(DataFile());
#endif
  }

  TempDir dir_;
  std::string base_;
  AreaHandle* area_ = nullptr;
};

TEST_F(BaseHeaderTest, NewHeaderHasItsExactBytes) {
  BaseHeader header;
  // The filler makes a field that InitBaseHeader leaves unset show up as 0xEE in the comparison
  // with zeros.
  std::memset(&header, 0xEE, sizeof header);
  InitBaseHeader(&header);
  std::vector<uint8_t> expected(BASE_HEADER_SIZE, 0);
  // Written as single bytes, low byte first (256 is 0x0100, stored as 00 01), so that the
  // expectation does not lean on the encoder under test.
  expected[0] = 0x00, expected[1] = 0x01;      // length 256
  expected[20] = 1;                            // nextUid
  expected[120] = 0x00, expected[121] = 0x01;  // endFrame 256
  expected[130] = 28;                          // frameHeaderSize
  EXPECT_EQ(Encoded(header), expected);
}

TEST_F(BaseHeaderTest, EveryByteSurvivesDecodeAndEncode) {
  std::vector<uint8_t> bytes(BASE_HEADER_SIZE);
  // Because 7 is odd, i * 7 + 3 gives 256 different values modulo 256: 3, 10, 17 and so on, 255 at
  // i = 36, then 6 at i = 37. Two bytes that trade places therefore change the result.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  BaseHeader header;
  DecodeBaseHeader(bytes.data(), &header);
  // Every field at its stored offset: a swap of two fields of the same width
  // would survive the round trip below.
  struct Field {
    const char* name;
    size_t offset;
    uint32_t value;
    // Picks the width to decode at offset: four bytes when true, two when false. For length the
    // bytes are 3 and 10, which make 0x0A03 = 2563.
    bool wide;
  };
  const Field fields[] = {
      {"length", 0, header.length, false},
      {"reserved", 2, header.reserved1, false},
      {"msgCount", 4, header.msgCount, true},
      {"highMsg", 8, header.highMsg, true},
      {"skipMsgs", 12, header.skipMsgs, true},
      {"highWater", 16, header.highWater, true},
      {"nextUid", 20, header.nextUid, true},
      {"firstFrame", 104, static_cast<uint32_t>(header.firstFrame), true},
      {"lastFrame", 108, static_cast<uint32_t>(header.lastFrame), true},
      {"firstFreeFrame", 112, static_cast<uint32_t>(header.firstFreeFrame), true},
      {"lastFreeFrame", 116, static_cast<uint32_t>(header.lastFreeFrame), true},
      {"endFrame", 120, static_cast<uint32_t>(header.endFrame), true},
      {"maxMsgs", 124, header.maxMsgs, true},
      {"keepDays", 128, header.keepDays, false},
      {"frameHeaderSize", 130, header.frameHeaderSize, false},
  };
  for (const Field& f : fields) {
    uint32_t stored = f.wide ? DecodeFixed32(&bytes[f.offset]) : DecodeFixed16(&bytes[f.offset]);
    EXPECT_EQ(f.value, stored) << f.name;
  }
  EXPECT_EQ(0, std::memcmp(header.baseName, &bytes[24], sizeof header.baseName));
  EXPECT_EQ(0, std::memcmp(header.reserved2, &bytes[132], sizeof header.reserved2));
  // The round trip compares the whole 256 bytes, the reserved ones included, so a header with
  // unknown data in them is stored again unchanged.
  EXPECT_EQ(Encoded(header), bytes);
}

TEST_F(BaseHeaderTest, CheckAcceptsOnlyConsistentHeaders) {
  struct Case {
    const char* what;
    std::function<void(BaseHeader&)> change;
    bool passes;
  };
  // Cases sit on both sides of a limit. With msgCount 5, nextUid 4 passes (5 <= 4 + 1) and 3
  // fails. At nextUid 0xFFFFFFFF the expectations fit a 32-bit sum that wraps to 0: a count of 0
  // passes and 1 fails. Frame offsets may equal endFrame, so with a fresh end of 256 the value 256
  // passes and 257 fails; endFrame itself may equal length but not lie below it.
  const Case cases[] = {
      {"fresh", [](BaseHeader&) {}, true},
      {"count at nextUid + 1", [](BaseHeader& h) { h.msgCount = h.highMsg = 5, h.nextUid = 4; },
       true},
      {"count beyond nextUid + 1", [](BaseHeader& h) { h.msgCount = h.highMsg = 5, h.nextUid = 3; },
       false},
      {"count differs from highMsg", [](BaseHeader& h) { h.msgCount = 1; }, false},
      {"nextUid at the top, empty", [](BaseHeader& h) { h.nextUid = 0xFFFFFFFF; }, true},
      {"nextUid at the top, one message",
       [](BaseHeader& h) { h.nextUid = 0xFFFFFFFF, h.msgCount = h.highMsg = 1; }, false},
      {"longer header", [](BaseHeader& h) { h.length = 300, h.endFrame = 300; }, true},
      {"end before the longer header", [](BaseHeader& h) { h.length = 300, h.endFrame = 299; },
       false},
      {"short header", [](BaseHeader& h) { h.length = 255; }, false},
      {"negative end", [](BaseHeader& h) { h.endFrame = -1; }, false},
      {"first frame past the end", [](BaseHeader& h) { h.firstFrame = 257; }, false},
      {"last frame past the end", [](BaseHeader& h) { h.lastFrame = 257; }, false},
      {"first free past the end", [](BaseHeader& h) { h.firstFreeFrame = 257; }, false},
      {"last free past the end", [](BaseHeader& h) { h.lastFreeFrame = 257; }, false},
      {"frames at the end", [](BaseHeader& h) { h.firstFrame = h.lastFreeFrame = 256; }, true},
      {"frame header below 28", [](BaseHeader& h) { h.frameHeaderSize = 27; }, false},
      {"frame header above 28", [](BaseHeader& h) { h.frameHeaderSize = 40; }, true},
      {"fields not checked",
       [](BaseHeader& h) { h.skipMsgs = h.highWater = h.maxMsgs = 77, h.keepDays = 9; }, true},
  };
  for (const Case& c : cases) {
    // Starting over from a fresh header keeps one case's change out of the next. The check works
    // on the handle's image, so the file is not touched.
    InitBaseHeader(&area_->header);
    c.change(area_->header);
    // Cleared so that an error left by the case before cannot satisfy the expectation, and so that
    // a passing check is seen to set none.
    MbSetError(ERR_NONE);
    EXPECT_EQ(CheckBaseHeader(area_), c.passes ? 1 : 0) << c.what;
    EXPECT_EQ(MbGetError(), c.passes ? ERR_NONE : ERR_INVALID_DATA) << c.what;
  }
}

TEST_F(BaseHeaderTest, ShortHeaderIsInvalidAtEveryLength) {
  std::vector<uint8_t> good = ReadBytes(DataFile());
  ASSERT_EQ(good.size(), BASE_HEADER_SIZE);
  for (size_t n = 0; n < BASE_HEADER_SIZE; ++n) {
    // Cuts the file to its first n bytes, from an empty file up to 255. The bytes that remain are
    // valid, so the length alone must cause the failure.
    WriteBytes(DataFile(), std::vector<uint8_t>(good.begin(), good.begin() + n));
    MbSetError(ERR_NONE);
    EXPECT_EQ(ReadBaseHeader(area_), 0) << n;
    EXPECT_EQ(MbGetError(), ERR_INVALID_DATA) << n;
  }
}

TEST_F(BaseHeaderTest, ReadReplacesTheImageAndWriteRefusesABadOne) {
  BaseHeader stored;
  InitBaseHeader(&stored);
  stored.msgCount = 3;  // highMsg stays 0: fails the check
  stored.baseName[0] = 'x';
  StoreHeader(stored);
  EXPECT_EQ(ReadBaseHeader(area_), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(area_->header.msgCount, 3u) << "the image is what was read";
  // No lock is held here, so a plain read of the file works on Windows as well.
  std::vector<uint8_t> before = ReadBytes(DataFile());

  // Makes the image differ from the file, so that a write made in spite of the failed check would
  // be noticed. msgCount 3 against highMsg 0 still fails it.
  area_->header.nextUid = 99;
  EXPECT_EQ(WriteBaseHeader(area_), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(Stored(), before) << "nothing written";

  // Now both counts are 3 and 3 <= 99 + 1, so the image passes and is written, with the nextUid
  // set above.
  area_->header.highMsg = 3;
  ASSERT_EQ(WriteBaseHeader(area_), 1);
  EXPECT_EQ(Stored(), Encoded(area_->header));
}

TEST_F(BaseHeaderTest, AreaLockIsCounted) {
  ASSERT_EQ(LockArea(area_, LOCK_TAKE), 1);
  ASSERT_EQ(LockArea(area_, LOCK_TAKE), 1);
  EXPECT_EQ(area_->locks.areaLevels, 2);
  EXPECT_FALSE(ByteZeroIsFree());
  ASSERT_EQ(LockArea(area_, LOCK_RELEASE), 1);
  EXPECT_FALSE(ByteZeroIsFree()) << "one level is still held";
  ASSERT_EQ(LockArea(area_, LOCK_RELEASE), 1);
  EXPECT_TRUE(ByteZeroIsFree());
  EXPECT_EQ(LockArea(area_, LOCK_RELEASE), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_LOCKED);
  EXPECT_EQ(area_->locks.areaLevels, 0);
}

TEST_F(BaseHeaderTest, FailedUnlockKeepsTheLastLevel) {
  ASSERT_EQ(LockArea(area_, LOCK_TAKE), 1);
  const int32_t saved = area_->dataFile;
  area_->dataFile = NO_FILE;  // the unlock request cannot succeed
  EXPECT_EQ(LockArea(area_, LOCK_RELEASE), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_UNLOCK);
  EXPECT_EQ(area_->locks.areaLevels, 1);
  area_->dataFile = saved;
  EXPECT_FALSE(ByteZeroIsFree());
  ASSERT_EQ(LockArea(area_, LOCK_RELEASE), 1) << "the release may be retried";
  EXPECT_EQ(area_->locks.areaLevels, 0);
  EXPECT_TRUE(ByteZeroIsFree());
}

// Two handles of one process exclude each other through the lock, as two
// processes do.
TEST_F(BaseHeaderTest, AreaLockExcludesAnotherHandleOfThisProcess) {
  AreaHandle* other = MbOpenArea(base_.c_str(), AREA_OPEN, 0, nullptr);
  ASSERT_NE(other, nullptr) << MbGetError();
  ASSERT_EQ(LockArea(area_, LOCK_TAKE), 1);
  // A single request on the raw descriptor is enough to show the exclusion. LockArea would repeat
  // it for about five seconds before giving up.
  EXPECT_EQ(FileLockRange(other->dataFile, 0, 1, 1), 0) << "the other handle got byte 0";
  ASSERT_EQ(LockArea(area_, LOCK_RELEASE), 1);
  ASSERT_EQ(LockArea(other, LOCK_TAKE), 1);
  EXPECT_EQ(FileLockRange(area_->dataFile, 0, 1, 1), 0) << "ours got byte 0";
  ASSERT_EQ(LockArea(other, LOCK_RELEASE), 1);
  MbCloseArea(other);
  EXPECT_TRUE(ByteZeroIsFree());
}

#ifdef _WIN32
// A second handle of this process stands for another process's: Windows
// locks belong to a handle.
// The one slow test: five attempts a second apart.
TEST_F(BaseHeaderTest, LockGivesUpAfterFiveTriesAgainstAHolder) {
  // A bare descriptor takes byte 0 without the library's count, so area_ meets a lock it knows
  // nothing of.
  int32_t holder = NO_FILE;
  ASSERT_EQ(FileOpen(DataFile().c_str(), FO_READWRITE | FO_SHARED, &holder), 1);
  ASSERT_EQ(FileLockRange(holder, 0, 1, 1), 1);
  ExpectLockGivesUp();
  FileClose(&holder);
}
#else
TEST_F(BaseHeaderTest, AreaLockExcludesAnotherProcess) {
  ASSERT_EQ(LockArea(area_, LOCK_TAKE), 1);
  std::string data = DataFile();
  {
    // The child opens the file itself instead of using the area's descriptor, so its request comes
    // from an open file of its own. It reports success when the lock is refused. The inner block
    // ends this child before the parent releases its level.
    ChildHolder child([&] {
      int32_t fd = NO_FILE;
      return FileOpen(data.c_str(), FO_READWRITE | FO_SHARED, &fd) == 1 &&
             FileLockRange(fd, 0, 1, 1) == 0;
    });
    EXPECT_TRUE(child.ok()) << "the child got byte 0";
  }
  ASSERT_EQ(LockArea(area_, LOCK_RELEASE), 1);

  // And a handle of another process keeps ours out.
  ChildHolder child([&] {
    // The handle is left open on purpose: closing it would give up byte 0 before the parent's
    // probe.
    AreaHandle* other = MbOpenArea(base_.c_str(), AREA_OPEN, 0, nullptr);
    return other != nullptr && LockArea(other, LOCK_TAKE) == 1;
  });
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(ByteZeroIsFree());
}

// The one slow test: five attempts a second apart.
TEST_F(BaseHeaderTest, LockGivesUpAfterFiveTriesAgainstAClassicLock) {
  std::string data = DataFile();
  ChildHolder child([&] {
    // This lock is a process-wide POSIX record lock, which the area lock has to respect too. The
    // descriptor stays open, because closing any descriptor of the file drops such locks of the
    // process.
    int fd = open(data.c_str(), O_RDWR);
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return fd >= 0 && fcntl(fd, F_SETLK, &range) == 0;
  });
  ASSERT_TRUE(child.ok());
  ExpectLockGivesUp();
}
#endif

TEST_F(BaseHeaderTest, OutermostHeaderLockRereadsAndWritesBack) {
  BaseHeader stored;
  InitBaseHeader(&stored);
  stored.maxMsgs = 11;  // changed by "another process" while unlocked
  StoreHeader(stored);

  ASSERT_EQ(LockBaseHeader(area_), 1);
  EXPECT_EQ(area_->header.maxMsgs, 11u);
  EXPECT_EQ(area_->locks.areaLevels, 1);
  EXPECT_FALSE(ByteZeroIsFree());

  stored.maxMsgs = 22;
  StoreHeader(stored);
  ASSERT_EQ(LockBaseHeader(area_), 1);
  EXPECT_EQ(area_->header.maxMsgs, 11u) << "an inner level does not re-read";
  EXPECT_EQ(area_->locks.areaLevels, 1);

  area_->header.keepDays = 5;
  ASSERT_EQ(UnlockBaseHeader(area_), 1);
  EXPECT_EQ(Stored(), Encoded(stored)) << "an inner release writes nothing";
  ASSERT_EQ(UnlockBaseHeader(area_), 1);
  EXPECT_EQ(Stored(), Encoded(area_->header));
  EXPECT_EQ(area_->locks.headerLevels, 0);
  EXPECT_EQ(area_->locks.areaLevels, 0);
  EXPECT_TRUE(ByteZeroIsFree());

  EXPECT_EQ(UnlockBaseHeader(area_), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_EXCLUSIVE);
}

TEST_F(BaseHeaderTest, HeaderLockFailuresHoldNothing) {
  BaseHeader stored;
  InitBaseHeader(&stored);
  stored.length = 100;
  StoreHeader(stored);
  EXPECT_EQ(LockBaseHeader(area_), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(area_->locks.headerLevels, 0);
  EXPECT_EQ(area_->locks.areaLevels, 0);
  EXPECT_TRUE(ByteZeroIsFree());

  // A release whose write-back fails keeps its level; a retry may finish.
  InitBaseHeader(&stored);
  StoreHeader(stored);
  ASSERT_EQ(LockBaseHeader(area_), 1);
  area_->header.highMsg = 9;
  EXPECT_EQ(UnlockBaseHeader(area_), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(area_->locks.headerLevels, 1);
  EXPECT_FALSE(ByteZeroIsFree());
  area_->header.highMsg = 0;
  EXPECT_EQ(UnlockBaseHeader(area_), 1);
  EXPECT_TRUE(ByteZeroIsFree());
}

TEST_F(BaseHeaderTest, HeaderLockUnderACacheLevelTrustsTheLockItHolds) {
  ASSERT_EQ(MbCacheArea(area_, 1), 1);
  EXPECT_EQ(area_->locks.areaLevels, 1);
  EXPECT_EQ(area_->indexCache.levels, 1);
  // Nobody who honours the lock changes the file while the cache level
  // holds it: what the level read is current, so the header lock neither
  // reads it again nor writes back an image that did not change. A change
  // made behind the lock's back is therefore not seen, and not overwritten.
  BaseHeader behind;
  InitBaseHeader(&behind);
  behind.skipMsgs = 4;
  StoreHeader(behind);
  ASSERT_EQ(LockBaseHeader(area_), 1);
  EXPECT_EQ(area_->header.skipMsgs, 0u);
  EXPECT_EQ(area_->locks.areaLevels, 2);
  ASSERT_EQ(UnlockBaseHeader(area_), 1);
  EXPECT_EQ(Stored(), Encoded(behind)) << "an unchanged image is not written back";
  EXPECT_EQ(area_->locks.areaLevels, 1);
  EXPECT_FALSE(ByteZeroIsFree()) << "the cache level keeps the area locked";

  // A changed image is kept through the next header lock, and written back
  // whole once, by the cache level's release.
  ASSERT_EQ(LockBaseHeader(area_), 1);
  area_->header.keepDays = 5;
  ASSERT_EQ(UnlockBaseHeader(area_), 1);
  EXPECT_EQ(Stored(), Encoded(behind)) << "written back by the cache release, not before";
  ASSERT_EQ(LockBaseHeader(area_), 1);
  EXPECT_EQ(area_->header.keepDays, 5u) << "the deferred change is the area's";
  area_->header.maxMsgs = 9;
  ASSERT_EQ(UnlockBaseHeader(area_), 1);
  const std::vector<uint8_t> image = Encoded(area_->header);
  ASSERT_EQ(MbCacheArea(area_, 0), 1);
  EXPECT_EQ(Stored(), image);
}

// A base header write that fails may leave any part of it in the file: the
// release then writes the image even where it equals what was stored last.
TEST_F(BaseHeaderTest, ReleaseRewritesAHeaderWhoseWriteFailed) {
  ASSERT_EQ(MbCacheArea(area_, 1), 1);
  ASSERT_EQ(LockBaseHeader(area_), 1);
  const std::vector<uint8_t> image = Encoded(area_->header);
  BaseHeader changed = area_->header;
  changed.maxMsgs = 77;
  faulttest::TearEveryWrite();
  EXPECT_EQ(WriteStoredBaseHeader(area_, changed), 0);
  FileCalls() = SYSTEM_FILE_CALLS;
  EXPECT_NE(Stored(), image) << "the failed write changed the file";
  ASSERT_EQ(UnlockBaseHeader(area_), 1);
  ASSERT_EQ(MbCacheArea(area_, 0), 1);
  EXPECT_EQ(Stored(), image);
}

TEST_F(BaseHeaderTest, CacheLevelsAreCounted) {
  EXPECT_EQ(MbCacheArea(area_, 0), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_LOCKED);
  ASSERT_EQ(MbCacheArea(area_, 1), 1);
  ASSERT_EQ(MbCacheArea(area_, 1), 1);
  EXPECT_EQ(area_->locks.cacheLevels, 2);
  EXPECT_EQ(area_->locks.areaLevels, 1);
  ASSERT_EQ(MbCacheArea(area_, 0), 1);
  EXPECT_FALSE(ByteZeroIsFree());
  ASSERT_EQ(MbCacheArea(area_, 0), 1);
  EXPECT_EQ(area_->indexCache.levels, 0);
  EXPECT_TRUE(ByteZeroIsFree());

  EXPECT_EQ(MbCacheArea(nullptr, 1), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  AreaHandle fake;
  std::memset(&fake, 0, sizeof fake);
  fake.magic = FREED_MAGIC;
  EXPECT_EQ(MbCacheArea(&fake, 1), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
}

TEST_F(BaseHeaderTest, CacheLevelReleasesTheLockWhenTheIndexCannotBeLoaded) {
  int32_t saved = area_->indexFile;
  area_->indexFile = NO_FILE;
  EXPECT_EQ(MbCacheArea(area_, 1), 0);
  EXPECT_NE(MbGetError(), ERR_NONE);
  EXPECT_EQ(area_->locks.cacheLevels, 0);
  EXPECT_EQ(area_->locks.areaLevels, 0);
  EXPECT_TRUE(ByteZeroIsFree());
  area_->indexFile = saved;
}

// A new frame goes at endFrame. One beyond the data file's end (a damaged
// header: every write grows the file before a header names the grown
// endFrame) is refused by every writable handle under the lock before
// anything is written, so that nothing blows the file up to it; read-only
// handles read the area as the file holds it, and a pack mends endFrame.
// A file that runs past endFrame (a frame appended but never taken in) is
// sound.
TEST_F(BaseHeaderTest, WritableHandlesUnderTheLockRefuseAnEndFrameBeyondTheFile) {
  MbCloseArea(area_);
  area_ = nullptr;
  BaseHeader header;
  InitBaseHeader(&header);
  header.endFrame = 256 + (1 << 20);
  WriteBytes(DataFile(), Encoded(header));
  const std::vector<uint8_t> before = ReadBytes(DataFile());

  EXPECT_EQ(MbOpenArea(base_.c_str(), AREA_OPEN, AF_CACHE, nullptr), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  AreaHandle* area = MbOpenArea(base_.c_str(), AREA_OPEN, 0, nullptr);
  ASSERT_NE(area, nullptr) << "without the lock the file's length is no proof";
  EXPECT_EQ(MbOpenMsg(area, MSG_CREATE, 0, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
  EXPECT_EQ(MbCloseArea(area), 1);
  area = MbOpenArea(base_.c_str(), AREA_OPEN, AF_CACHE | AF_READONLY, nullptr);
  ASSERT_NE(area, nullptr) << MbGetError();
  EXPECT_EQ(MbCountMsgs(area), 0u);
  EXPECT_EQ(MbCloseArea(area), 1);
  EXPECT_EQ(ReadBytes(DataFile()), before);

  ASSERT_EQ(MbPackArea(base_.c_str(), 0, nullptr, nullptr, nullptr), 1) << MbGetError();
  EXPECT_EQ(ReadBytes(DataFile()), Encoded([] {
              BaseHeader fresh;
              InitBaseHeader(&fresh);
              return fresh;
            }()));

  std::vector<uint8_t> longer = ReadBytes(DataFile());
  longer.resize(300, 0);
  WriteBytes(DataFile(), longer);
  area = MbOpenArea(base_.c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr) << MbGetError();
  EXPECT_EQ(MbCloseArea(area), 1);
}

TEST_F(BaseHeaderTest, CursorFollowsResetAndOpenMessages) {
  area_->cursor.msgNo = 7;
  ResetCursor(area_->cursor, area_->header.firstFrame);
  EXPECT_EQ(area_->cursor.msgNo, 0u);
  EXPECT_EQ(area_->cursor.frame, 0);
  EXPECT_EQ(area_->cursor.prev, 0);
  EXPECT_EQ(area_->cursor.next, 0) << "an empty area has no first frame";
  area_->header.firstFrame = 256;
  ResetCursor(area_->cursor, area_->header.firstFrame);
  EXPECT_EQ(area_->cursor.next, 256);

  MsgHandle msg;
  std::memset(&msg, 0, sizeof msg);
  msg.area = area_;
  msg.msgNo = 3;
  msg.frameOfs = 1000;
  msg.frame.prevFrame = 700;
  msg.frame.nextFrame = 1300;
  SetCursor(area_->cursor, msg.msgNo, msg.frameOfs, msg.frame);
  EXPECT_EQ(area_->cursor.msgNo, 3u);
  EXPECT_EQ(area_->cursor.frame, 1000);
  EXPECT_EQ(area_->cursor.prev, 700);
  EXPECT_EQ(area_->cursor.next, 1300);
}

}  // namespace
