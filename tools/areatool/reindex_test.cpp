// `areatool reindex` run as a sysop runs it: an index lost or damaged is
// rebuilt from the message chain with the messages as they were, headers
// without ids get them, and what it did (or, with --dry-run, would do) is
// printed; a damaged chain and ids out of order are refused, unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "checker/checker.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/command_test_util.h"

namespace {

using testutil::ProcessResult;
using testutil::ReadBytes;
using testutil::RunProcess;
using Bytes = std::vector<uint8_t>;

using testutil::Get16;
using testutil::Get32;
using testutil::Put32;

// Each test damages a freshly made area, runs the tool as a process and compares the files as
// whole byte strings, so a stray write anywhere in the data or index file shows up. Damages are
// lambdas that get the fixture and the bytes of both files; they edit the bytes, and the test
// writes them back.
class ReindexCommandTest : public areatooltest::CommandTest {
 public:  // the cases' damages call these
  // A generated area of 40 messages, linked by tressel.
  void MakeArea() {
    // The fixed seed gives each case the same kind of start, and --replace lets a loop call this
    // again on the same path. The tool's own reply links are then set by tressel, so that a later
    // relink has nothing to change.
    ASSERT_EQ(Tool({"generate", "--replace", "--seed", "3", Area(), "40"}).exitCode, 0);
    ASSERT_EQ(RunProcess(TRESSEL_BINARY, {"/A", Area()}, dir_.path()).exitCode, 0);
  }
  // The header of message n (from 1) in the data file, by the index.
  size_t Header(const Bytes& data, const Bytes& index, uint32_t n) const {
    // Index entries are 12 bytes, so message 12 is looked up at byte 132. The entry names the
    // frame, and the message header follows the frame header, whose size the data file itself
    // gives. The index bytes passed in must still hold entry n.
    return Get32(index, 12 * (n - 1) + msgbase::IE_FRAME_OFFSET) +
           Get16(data, msgbase::BH_FRAME_HEADER_SIZE);
  }
  struct Files {
    Bytes data, index;
    bool operator==(const Files&) const = default;
  };
  // A missing index reads as empty bytes, so a comparison can't tell a lost index from an empty
  // one.
  Files Read() const {
    return {ReadBytes(Area() + ".SQD"),
            testutil::PathExists(Area() + ".SQI") ? ReadBytes(Area() + ".SQI") : Bytes{}};
  }
};

TEST_F(ReindexCommandTest, LostOrDamagedIndexIsRebuiltWithTheSameMessages) {
  struct Case {
    const char* name;
    std::function<void(ReindexCommandTest&, Files&)> damage;
    std::string said;  // the first line printed, behind the area's name
  };
  // The number of changed entries follows from the damage. The cut leaves 12 * 25 + 7 bytes, which
  // is 25 whole entries and a stump, so 15 of the 40 must be made again.
  const Case cases[] = {
      {"index lost",
       [](ReindexCommandTest& t, Files&) { std::remove((t.Area() + ".SQI").c_str()); },
       "wrote 40 index entries, 40 of them changed (the index file was missing and is made)"},
      {"index cut short", [](ReindexCommandTest&, Files& f) { f.index.resize(12 * 25 + 7); },
       "wrote 40 index entries, 15 of them changed"},
      {"index overwritten",
       [](ReindexCommandTest&, Files& f) {
         // Bytes 100 to 299 touch entries 8 to 24 counted from 0, as 100 / 12 is 8 and 299 / 12 is
         // 24: 17 entries.
         for (size_t i = 100; i < 300; ++i) f.index[i] = static_cast<uint8_t>(i * 7);
       },
       "wrote 40 index entries, 17 of them changed"},
      {"count wrong",
       [](ReindexCommandTest&, Files& f) {
         // Only the data file is wrong here and the index still has its 40 right entries, hence 0
         // changed; the count is checked by the comparison with the sound files below.
         Put32(&f.data, msgbase::BH_MSG_COUNT, 38);
         Put32(&f.data, msgbase::BH_HIGH_MSG, 38);
       },
       "wrote 40 index entries, 0 of them changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeArea();
    const std::string list = Tool({"list", Area()}).output;
    const std::string threads = Tool({"threads", Area()}).output;
    const Files sound = Read();
    const std::string lastread = testutil::ReadText(Area() + ".SQL");
    Files damaged = sound;
    c.damage(*this, damaged);
    // The lost index was removed on disk, not in the bytes. Writing the copy back in that case
    // would restore the file and undo the damage.
    if (testutil::PathExists(Area() + ".SQI")) {
      testutil::WriteBytes(Area() + ".SQD", damaged.data);
      testutil::WriteBytes(Area() + ".SQI", damaged.index);
    }
    const ProcessResult r = Tool({"reindex", Area()});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), Area() + ": " + c.said) << r.output;
    EXPECT_EQ(Read(), sound);
    EXPECT_EQ(Tool({"list", Area()}).output, list);
    EXPECT_EQ(Tool({"threads", Area()}).output, threads);
    EXPECT_EQ(testutil::ReadText(Area() + ".SQL"), lastread);
    const areatool::CheckReport report = areatool::CheckArea(Area(), areatool::FoundPath);
    EXPECT_TRUE(report.ok()) << areatool::FormatCheckReport(report);
    EXPECT_EQ(Tool({"reindex", Area()}).output,
              Area() + ": the index matches the message chain (40 entries); nothing to do\n");
    // Tressel finds its links in place.
    const ProcessResult relinked = RunProcess(TRESSEL_BINARY, {"/A", Area()}, dir_.path());
    EXPECT_EQ(relinked.exitCode, 0);
    EXPECT_EQ(Read(), sound) << "a relink of a linked area changes nothing";
  }
}

TEST_F(ReindexCommandTest, DryRunSaysWhatTheRunDoesAndWritesNothing) {
  MakeArea();
  // Three messages written by a program that gives no ids, and a count
  // that lags behind the chain.
  Files f = Read();
  // The old ids of 38 and 39 stay in the index while their headers lose them, and entry 40 is cut
  // off below. That makes the 3 changing entries. Header needs the index, so this loop must run
  // before the resize.
  for (uint32_t n : {38u, 39u, 40u}) {
    const size_t h = Header(f.data, f.index, n);
    Put32(&f.data, h + msgbase::MH_ATTR, Get32(f.data, h + msgbase::MH_ATTR) & ~uint32_t{ATTR_UID});
    Put32(&f.data, h + msgbase::MH_MSG_UID, 0);
  }
  Put32(&f.data, msgbase::BH_MSG_COUNT, 39);
  Put32(&f.data, msgbase::BH_HIGH_MSG, 39);
  f.index.resize(12 * 39);
  testutil::WriteBytes(Area() + ".SQD", f.data);
  testutil::WriteBytes(Area() + ".SQI", f.index);
  // The edits above leave nextUid alone. The three messages take nextUid, nextUid + 1 and nextUid
  // + 2 in chain order, and the field ends at nextUid + 3.
  const uint32_t nextUid = Get32(f.data, msgbase::BH_NEXT_UID);
  const std::string n = std::to_string(nextUid);
  const std::string raised = std::to_string(nextUid + 3);

  const ProcessResult dry = Tool({"reindex", "--dry-run", Area()});
  ASSERT_EQ(dry.exitCode, 0) << dry.errors;
  const std::string a = Area() + ": ";
  EXPECT_EQ(dry.output, a + "would write 40 index entries, 3 of them changing\n" + a +
                            "would set msgCount from 39 to 40, the message chain's\n" + a +
                            "would give ids to 3 messages without a unique id: " + n + " to " +
                            std::to_string(nextUid + 2) + "\n" + a + "would raise nextUid from " +
                            n + " to " + raised + " (a lastread file may now point elsewhere)\n" +
                            a + "nothing written (--dry-run)\n");
  // The dry run must leave both files as they were, or the real run below would not start from the
  // same state and print the same numbers.
  EXPECT_EQ(Read(), f);

  const ProcessResult done = Tool({"reindex", Area()});
  ASSERT_EQ(done.exitCode, 0) << done.errors;
  EXPECT_EQ(done.output, a + "wrote 40 index entries, 3 of them changed\n" + a +
                             "set msgCount from 39 to 40, the message chain's\n" + a +
                             "gave ids to 3 messages without a unique id: " + n + " to " +
                             std::to_string(nextUid + 2) + "\n" + a + "raised nextUid from " + n +
                             " to " + raised + " (a lastread file may now point elsewhere)\n");
  const areatool::CheckReport report = areatool::CheckArea(Area(), areatool::FoundPath);
  EXPECT_TRUE(report.ok()) << areatool::FormatCheckReport(report);
  const std::string list = Tool({"list", Area()}).output;
  // The leading newline ties 40 to the start of a line, so it is matched as the message number.
  // Message 40 is the last on the chain and gets the last new id.
  EXPECT_NE(list.find("\n40\t" + std::to_string(nextUid + 2) + "\t"), std::string::npos) << list;
  EXPECT_EQ(Tool({"reindex", "--dry-run", Area()}).output,
            a + "the index matches the message chain (40 entries); nothing to do\n");
}

TEST_F(ReindexCommandTest, DamagedChainAndIdsOutOfOrderAreRefusedAndSaidWhy) {
  struct Case {
    const char* name;
    std::function<void(ReindexCommandTest&, Files&)> damage;
    std::vector<std::string> said;  // on standard error
  };
  const Case cases[] = {
      {"bad magic",
       [](ReindexCommandTest&, Files& f) { f.data[Get32(f.index, 12 * 6)] ^= 1; },
       {"error: message chain: frame ", ": bad magic", "not reindexing ",
        "the check found damage beyond the index"}},
      {"broken back link",
       [](ReindexCommandTest&, Files& f) {
         Put32(&f.data, Get32(f.index, 12 * 9) + msgbase::FH_PREV_FRAME, 256);
       },
       {"error: message chain: frame ", "prevFrame is 256", "not reindexing "}},
      {"messages the chain no longer reaches",
       [](ReindexCommandTest&, Files& f) {
         // The chain is made to end cleanly at message 3: no next frame, and the base header
         // agrees on the last one. Only the index still names the other 40 - 3 = 37 messages, and
         // a rebuild from the chain would drop them.
         const uint32_t third = Get32(f.index, 12 * 2);
         Put32(&f.data, third + msgbase::FH_NEXT_FRAME, 0);
         Put32(&f.data, msgbase::BH_LAST_FRAME, third);
       },
       {"error: index: entry 4: frame ", " holds a message that the message chain does not reach",
        "the message chain does not reach 37 messages that the index names: a rebuild",
        "not reindexing "}},
      {"ids out of order",
       [](ReindexCommandTest& t, Files& f) {
         // Generated ids equal the message numbers, so 3 falls below the 11 before it and 19
         // repeats that of message 19. The index is cleared last because Header reads it, and the
         // refusal then has to come from the chain alone.
         Put32(&f.data, t.Header(f.data, f.index, 12) + msgbase::MH_MSG_UID, 3);
         Put32(&f.data, t.Header(f.data, f.index, 20) + msgbase::MH_MSG_UID, 19);
         f.index.clear();
       },
       {"message 12 (frame ", "): uid 3 does not grow (the message before it has 11)",
        "message 20 (frame ", "): uid 19 repeats the one before it", "can't reindex area ",
        ": unique ids out of order (the index is searched by unique id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeArea();
    Files f = Read();
    c.damage(*this, f);
    testutil::WriteBytes(Area() + ".SQD", f.data);
    testutil::WriteBytes(Area() + ".SQI", f.index);
    const ProcessResult r = Tool({"reindex", Area()});
    EXPECT_EQ(r.exitCode, 1);
    // Fragments are searched one by one, so the frame offsets between them may vary and their
    // order is not checked.
    for (const std::string& s : c.said) EXPECT_NE(r.errors.find(s), std::string::npos) << s;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(Read(), f);
  }
}

}  // namespace
