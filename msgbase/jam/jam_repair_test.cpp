/*
 * Builds a sound three-message area for each test, alters its bytes by hand as a stopped write or
 * damage would, and checks what the library makes of it. The images saved in good_ are the common
 * start: a test copies them, edits the copy, stores it over the area and opens that. What decides
 * the outcome is the way the area is opened, since a read-only handle must leave the files alone
 * while a writable one mends them in its first locked session. The edits are made while no handle
 * is open, and the checker runs only then too.
 */
#include "msgbase/jam/jam_repair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/jam/jam_header.h"
#include "msgbase/jam/jam_test_util.h"
#include "msgbase/jam/msgbase_jam.h"

namespace {

using namespace msgbase;
using jamtest::Msg;
using testutil::Get32;
using testutil::Put32;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using Alloc = testutil::CountingAllocator;
using Bytes = std::vector<uint8_t>;

// The four files of an area, for a test to change by hand.
struct Files {
  Bytes jhr, jdt, jdx;
};

class JamRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shut down first, so that the library starts afresh with the counting hooks and a zeroed
    // count.
    MbDone();
    Alloc::Reset(0);
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_CREATE, 0);
    ASSERT_NE(area, nullptr);
    for (int i = 0; i < 3; ++i) {
      msgs_.push_back(jamtest::Sample("From" + std::to_string(i), "To" + std::to_string(i), 50));
      ASSERT_EQ(jamtest::Write(area, msgs_.back()), static_cast<uint32_t>(i + 1));
    }
    ASSERT_EQ(MbJamCloseArea(area), 1);
    // Read after the close, when the session's last changes to the area header are on the disk.
    good_ = Load();
  }
  void TearDown() override {
    EXPECT_EQ(MbDone(), 1);
    // Counted after MbDone, so blocks that the library keeps while it runs are not taken for
    // leaks.
    EXPECT_EQ(Alloc::live, 0) << "blocks leaked";
    AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    // Started and stopped once with null hooks, so that later tests do not inherit the counting
    // ones.
    MbInit(&defaults);
    MbDone();
  }
  std::string Base() const { return dir_.File("area"); }
  Files Load() const {
    return {ReadBytes(Base() + ".JHR"), ReadBytes(Base() + ".JDT"), ReadBytes(Base() + ".JDX")};
  }
  void Store(const Files& f) const {
    WriteBytes(Base() + ".JHR", f.jhr);
    WriteBytes(Base() + ".JDT", f.jdt);
    WriteBytes(Base() + ".JDX", f.jdx);
  }
  // The header of message k + 1 (index record k) as stored.
  static uint32_t HeaderAt(const Files& f, uint32_t k) { return Get32(f.jdx, k * 8 + 4); }
  // The length comes from the stored subfieldLen, so the copy is a whole header, fixed part and
  // subfields, that can be appended elsewhere.
  static Bytes HeaderBytes(const Files& f, uint32_t k) {
    const uint32_t at = HeaderAt(f, k);
    const uint32_t length = JAM_MSG_HEADER_SIZE + Get32(f.jhr, at + JMH_SUBFIELD_LEN);
    return Bytes(f.jhr.begin() + at, f.jhr.begin() + at + length);
  }

  TempDir dir_;
  std::vector<Msg> msgs_;
  Files good_;
};

TEST_F(JamRepairTest, TracesOfStoppedWritesAreMendedByTheNextWritableSession) {
  struct Case {
    const char* name;
    std::function<void(Files*)> leave;
  };
  // An index record is 8 bytes, the addressee's CRC and then the header's offset: in .JDX, byte 4
  // is where message 1's offset starts and byte 8 where message 2's CRC does.
  const std::vector<Case> cases = {
      {"a new header whose record was never written",
       [](Files* f) {
         Bytes h = HeaderBytes(*f, 2);
         Put32(&h, JMH_MESSAGE_NUMBER, 4);
         // Taken before the text is appended, so it is where that text will start. The copied
         // header's txtLen is 50, as SetUp wrote it, which the 50 bytes added next match exactly.
         Put32(&h, JMH_TXT_OFFSET, static_cast<uint32_t>(f->jdt.size()));
         f->jdt.insert(f->jdt.end(), 50, 'x');
         f->jhr.insert(f->jhr.end(), h.begin(), h.end());
       }},
      {"the old copy of a grown header not yet marked deleted",
       [](Files* f) {
         const Bytes h = HeaderBytes(*f, 0);
         // The size before the append is the offset the copy will have. Record 0 then names the
         // copy, and the old header, still not marked deleted, is named by none.
         Put32(&f->jdx, 4, static_cast<uint32_t>(f->jhr.size()));
         f->jhr.insert(f->jhr.end(), h.begin(), h.end());
       }},
      {"an append of a header cut short",
       [](Files* f) {
         const Bytes h = HeaderBytes(*f, 1);
         // 40 bytes are less than the fixed part of a header, so the tail cannot be read as one.
         f->jhr.insert(f->jhr.end(), h.begin(), h.begin() + 40);
       }},
      {"a partial index record",
       [](Files* f) {
         // Three records take 24 bytes; with 3 more the file is 27 long, and the mending must cut
         // it back to 24.
         f->jdx.insert(f->jdx.end(), {1, 2, 3});
       }},
      {"a record's stale addressee CRC", [](Files* f) { Put32(&f->jdx, 8, 0x12345678); }},
      {"activeMsgs behind", [](Files* f) { Put32(&f->jhr, JAH_ACTIVE_MSGS, 0xFFFFFFFF); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f = good_;
    c.leave(&f);
    Store(f);
    // A trace has to count as a warning and not as an error: JamDamage stays empty while CheckJam
    // does not.
    EXPECT_EQ(jamtest::JamDamage(Base()), "");
    EXPECT_NE(jamtest::CheckJam(Base()), "") << "the checker sees no trace";
    // Readers see every message and change nothing.
    JamArea* reader = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_READONLY | JAM_HOLD_LOCK);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(jamtest::Numbers(reader), (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(MbJamCloseArea(reader), 1);
    const Files seen = Load();
    EXPECT_EQ(seen.jhr, f.jhr);
    EXPECT_EQ(seen.jdx, f.jdx);
    // The first writable session puts it right, whatever it then does.
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, 0);
    ASSERT_NE(area, nullptr);
    // Number 4 proves that the trace took no number: a new message gets the base number plus the
    // count of whole records, 1 + 3, even where an orphaned header already carries a 4.
    EXPECT_EQ(jamtest::Write(area, jamtest::Sample("New", "Msg")), 4u);
    for (uint32_t i = 0; i < msgs_.size(); ++i) {
      Msg back;
      ASSERT_TRUE(jamtest::Read(area, i + 1, &back));
      EXPECT_EQ(back.subfields, msgs_[i].subfields);
      EXPECT_EQ(back.text, msgs_[i].text);
    }
    ASSERT_EQ(MbJamCloseArea(area), 1);
    // Checked after the close, with the lock free and activeMsgs written back; now warnings must
    // be gone as well.
    EXPECT_EQ(jamtest::CheckJam(Base()), "");
  }
}

TEST_F(JamRepairTest, DamageIsTheErrorOfItsMessageAlone) {
  Files f = good_;
  Put32(&f.jdx, 1 * 8 + 4, static_cast<uint32_t>(f.jhr.size()) + 100);  // 2: past the end
  // Message headers start at 1024, behind the area's own header, so this offset lies 5 bytes into
  // message 1's header.
  Put32(&f.jdx, 2 * 8 + 4, 1024 + 5);  // 3: inside another header, no signature
  Store(f);
  // The read-only pass comes first and sees the files as stored; the writable one then mends, and
  // must give the same answers.
  for (uint32_t flags : {uint32_t{JAM_READONLY}, uint32_t{0}}) {
    SCOPED_TRACE(flags);
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, flags | JAM_HOLD_LOCK);
    ASSERT_NE(area, nullptr) << MbGetError();
    EXPECT_EQ(jamtest::Numbers(area), (std::vector<uint32_t>{1}));
    EXPECT_EQ(MbJamCountMsgs(area), 1u);
    // A record naming a header outside the file is the index's fault; a
    // header without its signature, the header's.
    EXPECT_EQ(MbJamReadMsg(area, 2, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_INDEX);
    EXPECT_EQ(MbJamReadMsg(area, 3, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
    Msg back;
    EXPECT_TRUE(jamtest::Read(area, 1, &back));
    EXPECT_EQ(back.text, msgs_[0].text);
    ASSERT_EQ(MbJamCloseArea(area), 1);
  }
  // The mending touched neither damaged record.
  EXPECT_EQ(Load().jdx, f.jdx);
}

TEST_F(JamRepairTest, LengthsPastTheEndAreRefusedBeforeAnythingIsAllocated) {
  struct Case {
    const char* name;
    uint32_t field;
    uint32_t value;
    // Also picks the call under test: MbJamReadMsg asked for subfields, or MbJamReadText.
    bool subfields;  // the read that fails: subfields, else text
  };
  const Case cases[] = {
      {"subfieldLen past the file", JMH_SUBFIELD_LEN, 0x7FFFFF00, true},
      {"subfieldLen cutting the last subfield", JMH_SUBFIELD_LEN, 0, true},
      {"txtLen past the file", JMH_TXT_LEN, 0x7FFFFF00, false},
      {"txtOffset past the file", JMH_TXT_OFFSET, 0xFFFFFFF0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f = good_;
    const uint32_t at = HeaderAt(f, 2);  // the last header: its lengths end the file
    // A value of 0 in the table stands for the stored subfieldLen less one, which leaves the last
    // subfield running one byte past the declared length.
    const uint32_t value = c.value != 0 ? c.value : Get32(f.jhr, at + JMH_SUBFIELD_LEN) - 1;
    Put32(&f.jhr, at + c.field, value);
    Store(f);
    JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_READONLY);
    ASSERT_NE(area, nullptr);
    // Cleared after the open, so that the bound below is about the read and not about what opening
    // asked for.
    Alloc::lastSize = 0;
    if (c.subfields) {
      JamSubfield* fields = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(MbJamReadMsg(area, 3, nullptr, &fields, &count), 0);
      EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
      JamMsgHeader header;
      EXPECT_EQ(MbJamReadMsg(area, 3, &header, nullptr, nullptr), 1);  // the fixed part reads
    } else {
      char* text = nullptr;
      uint32_t length = JAM_READ_ALL;
      EXPECT_EQ(MbJamReadText(area, 3, &text, &length, nullptr), 0);
      EXPECT_EQ(MbGetError(), ERR_INVALID_DATA);
    }
    // The real subfields fit well within .JHR, while a buffer sized by a false length such as
    // 0x7FFFFF00 would far exceed it.
    EXPECT_LT(Alloc::lastSize, f.jhr.size());
    ASSERT_EQ(MbJamCloseArea(area), 1);
  }
  // activeMsgs is trusted for nothing: a count far beyond the index costs
  // nothing, and a writable session puts it right.
  Files f = good_;
  Put32(&f.jhr, JAH_ACTIVE_MSGS, 0xFFFFFFF0);
  Store(f);
  JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_HOLD_LOCK);
  ASSERT_NE(area, nullptr);
  // A table sized by the false count would need gigabytes; three records need next to nothing.
  EXPECT_LT(Alloc::lastSize, 1u << 16);
  JamAreaInfo info;
  ASSERT_EQ(MbJamAreaInfo(area, &info), 1);
  // JAM_HOLD_LOCK began the locked session at the open, so the mending has already replaced the
  // count when the info is read.
  EXPECT_EQ(info.activeMsgs, 3u);
  ASSERT_EQ(MbJamCloseArea(area), 1);
}

TEST_F(JamRepairTest, TheMendingOfACleanAreaWritesNothing) {
  // Holding the lock is enough to run the mending; with no write after it, a changed byte could
  // only come from the mending or the close.
  JamArea* area = MbJamOpenArea(Base().c_str(), JAM_OPEN, JAM_HOLD_LOCK);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MbJamCloseArea(area), 1);
  const Files after = Load();
  EXPECT_EQ(after.jhr, good_.jhr);  // modCounter not raised either
  EXPECT_EQ(after.jdx, good_.jdx);
  EXPECT_EQ(after.jdt, good_.jdt);
}

}  // namespace
