/*
 * Drives the JAM area calls on real files in a temporary directory and judges them by return
 * value, by error code and by the bytes left on disk. The fixture starts the library on a counting
 * allocator before a test and stops it afterwards, so an unclosed handle or a lost block fails the
 * test that caused it. Tests build an area through Create or write raw header bytes, then open it
 * in several modes. Lock contention is made with two handles on one base path. Where the outcome
 * on disk matters, handles are closed before the files are checked, since closing ends a session
 * that may still have a header to write.
 */
#include "msgbase/jam/jam_area.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_test_util.h"
#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"

namespace {

using testutil::Get32;
using testutil::PathExists;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using Alloc = testutil::CountingAllocator;

// SetUp and TearDown bracket a test with a fresh library start. Tests that loop over cases empty
// dir_ themselves, because one directory serves the whole test.
class JamAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops a library that is still started from earlier; the result is ignored because having
    // nothing to stop is fine here.
    MbDone();
    Alloc::Reset(0);
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
  }
  void TearDown() override {
    // MbDone gives 0 while a handle is open, so a forgotten close shows up here. It must come
    // before the count of live blocks, which would otherwise include what the library itself still
    // holds.
    EXPECT_EQ(MbDone(), 1) << "a handle was left open";
    EXPECT_EQ(Alloc::live, 0) << "blocks leaked";
    // A start and stop with null hooks, so that the counting allocator is not the last one
    // installed when the test ends.
    AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    MbInit(&defaults);
    MbDone();
  }
  std::string Base(const std::string& name = "area") const { return dir_.File(name); }
  // JAM_CREATE refuses an area that is already there, so a second call in one test gives null
  // unless the directory was emptied in between.
  JamArea* Create(uint32_t flags = 0) { return MbJamOpenArea(Base().c_str(), JAM_CREATE, flags); }

  TempDir dir_;
};

TEST_F(JamAreaTest, CreationMakesFourFilesThatTheCheckerFindsSound) {
  // Taken before the creation, so dateCreated cannot be smaller; the 5 seconds allowed above it
  // leave room for a slow run.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  JamArea* area = Create();
  ASSERT_NE(area, nullptr) << MbGetError();
  JamAreaInfo info;
  ASSERT_EQ(MbJamAreaInfo(area, &info), 1);
  EXPECT_GE(info.dateCreated, before);
  EXPECT_LE(info.dateCreated, before + 5);
  EXPECT_EQ(info.baseMsgNum, 1u);
  EXPECT_EQ(info.passwordCrc, 0xFFFFFFFFu);
  EXPECT_EQ(info.activeMsgs + info.modCounter + info.indexRecords, 0u);
  EXPECT_EQ(MbJamCountMsgs(area), 0u);
  ASSERT_EQ(MbJamCloseArea(area), 1);

  const std::vector<uint8_t> jhr = ReadBytes(Base() + ".JHR");
  ASSERT_EQ(jhr.size(), 1024u);
  // The fields end at byte 24 (JAH_FIELDS_END); the other 1000 of the 1024 bytes are reserved and
  // must be zero.
  for (size_t i = 24; i < jhr.size(); ++i) ASSERT_EQ(jhr[i], 0) << i;
  for (const char* suffix : {".JDT", ".JDX", ".JLR"}) {
    EXPECT_TRUE(PathExists(Base() + suffix)) << suffix;
    EXPECT_EQ(ReadBytes(Base() + suffix).size(), 0u) << suffix;
  }
  EXPECT_EQ(jamtest::CheckJam(Base()), "");
}

// A row gives a mode, flags and whether an area exists beforehand, with the code the open must
// leave. The read-only row shows that JAM_OPEN_OR_CREATE loses its right to create under
// JAM_READONLY.
TEST_F(JamAreaTest, ModesChooseBetweenOpeningAndCreating) {
  struct Case {
    uint32_t mode;
    uint32_t flags;
    bool present;
    ErrorCode error;  // ERR_NONE: opened
  };
  const Case cases[] = {
      {JAM_OPEN, 0, false, ERR_NOT_FOUND},
      {JAM_OPEN, 0, true, ERR_NONE},
      {JAM_OPEN_OR_CREATE, 0, false, ERR_NONE},
      {JAM_OPEN_OR_CREATE, 0, true, ERR_NONE},
      {JAM_CREATE, 0, true, ERR_ALREADY_EXISTS},
      {JAM_OPEN_OR_CREATE, JAM_READONLY, false, ERR_NOT_FOUND},
      {JAM_OPEN, JAM_READONLY, true, ERR_NONE},
      {3, 0, true, ERR_INVALID_PARAM},
      {7, 0, true, ERR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.mode << " flags " << c.flags << " present " << c.present);
    // Rows must not see each other's files: an area left by one row would turn a "not present" row
    // into a present one and make Create fail.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    if (c.present) {
      ASSERT_EQ(MbJamCloseArea(Create()), 1);
    }
    // Cleared after the setup, so that ERR_NONE below speaks for this open alone and not for an
    // earlier row's failure.
    MbSetError(ERR_NONE);
    JamArea* area = MbJamOpenArea(Base().c_str(), c.mode, c.flags);
    EXPECT_EQ(MbGetError(), c.error);
    EXPECT_EQ(area != nullptr, c.error == ERR_NONE);
    if (area != nullptr) {
      EXPECT_EQ(MbJamCloseArea(area), 1);
    }
    // A refused open must not leave a header file behind, or the next open would find a half-made
    // area instead of none.
    if (!c.present && c.error != ERR_NONE) {
      EXPECT_FALSE(PathExists(Base() + ".JHR"));
    }
  }
  EXPECT_EQ(MbJamOpenArea("", JAM_OPEN, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  // 300 characters exceed JAM_MAX_BASE_PATH (255), so the path is refused even in a mode that may
  // create.
  EXPECT_EQ(MbJamOpenArea(std::string(300, 'x').c_str(), JAM_OPEN_OR_CREATE, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
}

TEST_F(JamAreaTest, NamesAreFoundInAnyLetterCaseAndASuffixIsDropped) {
  ASSERT_EQ(MbJamCloseArea(Create()), 1);
  jamtest::Msg m = jamtest::Sample("Alice", "Bob");
  {
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
    ASSERT_EQ(jamtest::Write(area, m), 1u);
    ASSERT_EQ(MbJamCloseArea(area), 1);
  }
  // The files as another program names them, opened by either spelling.
  for (const char* suffix : {".JHR", ".JDT", ".JDX", ".JLR"}) {
    std::string lower = suffix;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    std::filesystem::rename(Base() + suffix, Base() + lower);
  }
  for (const std::string& path : {Base(), Base() + ".jhr", Base() + ".JDX", Base() + ".jLr"}) {
    SCOPED_TRACE(path);
    JamArea* area = MbJamOpenArea(path.c_str(), JAM_OPEN, 0);
    ASSERT_NE(area, nullptr) << MbGetError();
    jamtest::Msg back;
    ASSERT_TRUE(jamtest::Read(area, 1, &back));
    // Comparing the text shows that the text file was found under its new name too, not just the
    // header and the index.
    EXPECT_EQ(back.text, m.text);
    EXPECT_EQ(MbJamCloseArea(area), 1);
  }
  EXPECT_FALSE(PathExists(Base() + ".JHR.JHR"));
}

TEST_F(JamAreaTest, MissingAndDamagedFilesAreRefused) {
  ASSERT_EQ(MbJamCloseArea(Create()), 1);
  const std::vector<uint8_t> jhr = ReadBytes(Base() + ".JHR");
  struct Case {
    const char* name;
    // Changes the area at base, whose header file holds h.
    void (*damage)(const std::string& base, std::vector<uint8_t>* h);
    ErrorCode error;
  };
  const Case cases[] = {
      {"no text file",
       [](const std::string& b, std::vector<uint8_t>*) { std::filesystem::remove(b + ".JDT"); },
       ERR_MISSING_FILES},
      {"no index",
       [](const std::string& b, std::vector<uint8_t>*) { std::filesystem::remove(b + ".JDX"); },
       ERR_MISSING_FILES},
      {"no signature",
       [](const std::string& b, std::vector<uint8_t>* h) {
         (*h)[2] = 'N';
         // Byte 2 is the M of the signature, so the file now starts with JAN and the comparison in
         // DecodeJamAreaHeader fails.
         WriteBytes(b + ".JHR", *h);
       },
       ERR_INVALID_DATA},
      {"base number 0",
       [](const std::string& b, std::vector<uint8_t>* h) {
         (*h)[20] = 0;
         // Byte 20 is the low byte of the little-endian baseMsgNum. A new area holds 1 there (01
         // 00 00 00), so clearing this one byte makes the whole number 0.
         WriteBytes(b + ".JHR", *h);
       },
       ERR_INVALID_DATA},
      {"short header beside a text",
       [](const std::string& b, std::vector<uint8_t>* h) {
         // 100 bytes is short of the 1024 of an area header, as after a stopped creation, but the
         // text file with 3 bytes in it shows that the area was in use. That is why
         // JAM_OPEN_OR_CREATE must refuse it instead of starting afresh.
         h->resize(100);
         WriteBytes(b + ".JHR", *h);
         WriteBytes(b + ".JDT", {1, 2, 3});
       },
       ERR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, since the damage functions edit the bytes in place.
    std::vector<uint8_t> h = jhr;
    c.damage(Base(), &h);
    // Both modes must give the same code: the right to create is no right to overwrite a damaged
    // area.
    for (uint32_t mode : {JAM_OPEN, JAM_OPEN_OR_CREATE}) {
      EXPECT_EQ(MbJamOpenArea(Base().c_str(), mode, 0), nullptr);
      EXPECT_EQ(MbGetError(), c.error);
    }
    // Rebuilds a sound area for the next row; the one made after the last row serves the lastread
    // check below.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    ASSERT_EQ(MbJamCloseArea(Create()), 1);
  }
  // The lastread file is never needed, and not made again.
  std::filesystem::remove(Base() + ".JLR");
  JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(jamtest::Write(area, jamtest::Sample("A", "B")), 1u);
  EXPECT_EQ(MbJamCloseArea(area), 1);
  EXPECT_FALSE(PathExists(Base() + ".JLR"));
}

TEST_F(JamAreaTest, AStoppedCreationIsFinishedByAnOpenThatMayCreate) {
  // Every length of the area header short of the whole, beside empty or
  // missing other files.
  for (size_t length : {size_t{0}, size_t{10}, size_t{1023}}) {
    SCOPED_TRACE(length);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // Zero bytes carry no signature, so the file cannot pass as an area header by its content
    // either.
    WriteBytes(Base() + ".JHR", std::vector<uint8_t>(length, 0));
    // One length has an empty text file beside the header, the other two have no other file at
    // all.
    if (length == 10) WriteBytes(Base() + ".JDT", {});
    EXPECT_EQ(MbJamOpenArea(Base().c_str(), JAM_OPEN, 0), nullptr);
    EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
    // A read-only open may not finish the creation, and must leave the files so that the writable
    // open below still can.
    EXPECT_EQ(MbJamOpenArea(Base().c_str(), JAM_OPEN_OR_CREATE, JAM_READONLY), nullptr);
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN_OR_CREATE, 0);
    ASSERT_NE(area, nullptr) << MbGetError();
    EXPECT_EQ(jamtest::Write(area, jamtest::Sample("A", "B")), 1u);
    EXPECT_EQ(MbJamCloseArea(area), 1);
    EXPECT_EQ(jamtest::CheckJam(Base()), "");
  }
}

TEST_F(JamAreaTest, TheLockIsCountedAndOnlyTheOutermostLevelTouchesTheFile) {
  JamArea* area = Create();
  ASSERT_NE(area, nullptr);
  JamArea* other = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  ASSERT_NE(other, nullptr);
  // Static, so that the lambda handed to OnLockPause can count without capturing anything.
  static int pauses;
  pauses = 0;
  faulttest::OnLockPause([] { ++pauses; });
  ASSERT_EQ(MbJamLockArea(area), 1);
  ASSERT_EQ(MbJamLockArea(area), 1);
  // The other handle tries five times, pausing between the tries.
  EXPECT_EQ(MbJamLockArea(other), 0);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  EXPECT_EQ(pauses, 4);
  // A write takes a lock level of its own, so it meets the same refusal and returns message number
  // 0.
  EXPECT_EQ(jamtest::Write(other, jamtest::Sample("A", "B")), 0u);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  ASSERT_EQ(MbJamUnlockArea(area), 1);
  EXPECT_EQ(MbJamLockArea(other), 0);  // one level is still held
  ASSERT_EQ(MbJamUnlockArea(area), 1);
  EXPECT_EQ(MbJamUnlockArea(area), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_LOCKED);
  EXPECT_EQ(MbJamLockArea(other), 1);
  EXPECT_EQ(MbJamUnlockArea(other), 1);
  faulttest::ResetFileCalls();
  EXPECT_EQ(MbJamCloseArea(other), 1);
  EXPECT_EQ(MbJamCloseArea(area), 1);

  // A read-only handle's lock is shared with other readers, and keeps
  // writers out.
  JamArea* reader = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_READONLY | JAM_HOLD_LOCK);
  JamArea* reader2 = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_READONLY | JAM_HOLD_LOCK);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(reader2, nullptr);
  faulttest::OnLockPause([] {});
  // With JAM_HOLD_LOCK the open takes the lock itself, so contention shows as a null handle and
  // not at a later call.
  JamArea* writer = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_HOLD_LOCK);
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
  faulttest::ResetFileCalls();
  EXPECT_EQ(MbJamCloseArea(reader), 1);
  EXPECT_EQ(MbJamCloseArea(reader2), 1);
}

TEST_F(JamAreaTest, ModCounterRisesOncePerSessionThatChangedTheArea) {
  JamArea* area = Create();
  ASSERT_NE(area, nullptr);
  // Both lambdas read the file and not MbJamAreaInfo, because the image in the handle may run
  // ahead of the file while a lock is held.
  const auto counter = [this] {
    return Get32(ReadBytes(Base() + ".JHR"), msgbase::JAH_MOD_COUNTER);
  };
  const auto active = [this] {
    return Get32(ReadBytes(Base() + ".JHR"), msgbase::JAH_ACTIVE_MSGS);
  };
  // A session that changes nothing writes nothing.
  ASSERT_EQ(MbJamLockArea(area), 1);
  ASSERT_EQ(MbJamUnlockArea(area), 1);
  EXPECT_EQ(counter(), 0u);
  // Each call without a held lock is a session of its own.
  ASSERT_EQ(jamtest::Write(area, jamtest::Sample("A", "B")), 1u);
  ASSERT_EQ(jamtest::Write(area, jamtest::Sample("A", "C")), 2u);
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(active(), 2u);
  // Many changes under one held lock: one rise, at the release; the file's
  // area header is untouched until then.
  ASSERT_EQ(MbJamLockArea(area), 1);
  for (int i = 0; i < 5; ++i) ASSERT_NE(jamtest::Write(area, jamtest::Sample("A", "D")), 0u);
  ASSERT_EQ(MbJamDeleteMsg(area, 1), 1);
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(active(), 2u);
  ASSERT_EQ(MbJamUnlockArea(area), 1);
  EXPECT_EQ(counter(), 3u);
  // 2 active messages, plus 5 written, less 1 deleted, gives 6.
  EXPECT_EQ(active(), 6u);
  ASSERT_EQ(MbJamCloseArea(area), 1);
  EXPECT_EQ(jamtest::CheckJam(Base()), "");

  // The counter wraps.
  std::vector<uint8_t> jhr = ReadBytes(Base() + ".JHR");
  // The largest 32-bit value, set while no handle is open; the release then stores 0xFFFFFFFF + 1,
  // which is 0.
  testutil::Put32(&jhr, msgbase::JAH_MOD_COUNTER, 0xFFFFFFFF);
  WriteBytes(Base() + ".JHR", jhr);
  area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
  // Message 2, because message 1 was deleted in the session above.
  ASSERT_EQ(MbJamDeleteMsg(area, 2), 1);
  EXPECT_EQ(counter(), 0u);
  ASSERT_EQ(MbJamCloseArea(area), 1);
}

TEST_F(JamAreaTest, HandlesAreCheckedAndKeepTheLibraryStarted) {
  JamArea* area = Create(JAM_HOLD_LOCK);
  ASSERT_NE(area, nullptr);
  // The refused stop must leave the library running, as the calls that follow depend on it.
  EXPECT_EQ(MbDone(), 0);
  EXPECT_EQ(MbGetError(), ERR_STILL_OPEN);
  // A handle of the other format, or a pointer to anything else, is no
  // JAM area.
  AreaHandle* squish = MbOpenArea(Base().c_str(), JAM_CREATE, 0, nullptr);
  ASSERT_NE(squish, nullptr);
  JamAreaInfo info;
  EXPECT_EQ(MbJamAreaInfo(reinterpret_cast<JamArea*>(squish), &info), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbCountMsgs(reinterpret_cast<AreaHandle*>(area)), 0u);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  EXPECT_EQ(MbCloseArea(squish), 1);
  EXPECT_EQ(MbJamCloseArea(area), 1);
  EXPECT_EQ(MbJamCountMsgs(nullptr), 0u);
  EXPECT_EQ(MbJamLockArea(nullptr), 0);
  EXPECT_EQ(MbGetError(), ERR_INVALID_PARAM);
  MbDone();
  EXPECT_EQ(MbJamOpenArea(Base().c_str(), JAM_OPEN, 0), nullptr);
  EXPECT_EQ(MbGetError(), ERR_NOT_SUPPORTED);
  // Started again so that the MbDone in TearDown has a library to stop and returns 1.
  ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
}

TEST_F(JamAreaTest, EveryFailedAllocationFailsCleanly) {
  // Creation, a writable session (its mending), writes, rewrites (grown
  // and in place), a deletion and reads, for N = 1, 2, ... until the whole
  // run succeeds.
  for (int fail = 1;; ++fail) {
    SCOPED_TRACE(fail);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // Makes allocation number fail of this round fail; the count starts again with a round, so the
    // failure moves one allocation further along the same run.
    Alloc::Reset(fail);
    bool done = false;
    JamArea* area = Create();
    if (area != nullptr) {
      // Kept apart from the close below, so that the area is closed even when the write failed.
      const bool written = jamtest::Write(area, jamtest::Sample("A", "B")) == 1;
      const bool wrote = MbJamCloseArea(area) == 1 && written;
      area = nullptr;
      if (wrote) area = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_HOLD_LOCK);
      jamtest::Msg m;
      if (area != nullptr) {
        JamMsgHeader header;
        const JamSubfield longer = {JAM_SF_SUBJECT, 0, 12, "a longer one"};
        // The chain stops at its first failing call, leaving that call's error code to be checked.
        // The final count is 1: two messages written, one deleted.
        done = jamtest::Read(area, 1, &m, &header) &&
               jamtest::Write(area, jamtest::Sample("C", "D")) == 2 &&
               MbJamRewriteHeader(area, 1, &header, &longer, 1, nullptr) == 1 &&
               MbJamRewriteHeader(area, 1, &header, nullptr, 0, nullptr) == 1 &&
               MbJamDeleteMsg(area, 2) == 1 && MbJamCountMsgs(area) == 1;
        if (!done) {
          EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
        }
        EXPECT_EQ(MbJamCloseArea(area), 1);
      }
    }
    EXPECT_EQ(Alloc::live, 0);
    // A creation that failed early may have left no header file, and then there is nothing to
    // check.
    if (PathExists(Base() + ".JHR")) {
      EXPECT_EQ(jamtest::JamDamage(Base()), "");
    }
    if (done) break;
    // Ends the loop with a failure should the run never succeed; it must get through with fewer
    // than 50 allocations refused in turn.
    ASSERT_LT(fail, 50);
  }
  Alloc::Reset(0);
}

}  // namespace
