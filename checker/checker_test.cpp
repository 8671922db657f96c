#include "checker/checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "checker/checker_bytes.h"
#include "checker/checker_file.h"
#include "msgbase/base/test_util.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/generator.h"

namespace areatool {
namespace {

// Frame types, the frame header's u16 at offset 24.
constexpr uint16_t MESSAGE_FRAME = 0;
constexpr uint16_t FREE_FRAME = 1;
constexpr uint16_t IN_USE_FRAME = 3;

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A sound little area built byte by byte: three messages addressed to
// "All" (uids 1..3, ATTR_UID set), then two free frames; every message
// frame is filled exactly (msgLength = frameLength), and frames follow one
// another without gaps.
struct AreaBytes {
  std::vector<uint8_t> data, index;
  std::vector<uint32_t> messages, free;  // frame offsets

  AreaBytes() {
    data.assign(256, 0);
    Put16(data, 0, 256);
    Put16(data, 130, 28);
    const char* texts[] = {"one\r", "second message\r", "3\r"};
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t ctrl = 10, length = 238 + ctrl + static_cast<uint32_t>(strlen(texts[i]));
      messages.push_back(Frame(length, length, ctrl, MESSAGE_FRAME));
      const size_t h = messages.back() + 28;
      Put32(data, h, ATTR_UID);
      std::memcpy(&data[h + 4], "Anna", 4);
      std::memcpy(&data[h + 40], "All", 3);
      Put32(data, h + 214, i + 1);
      std::memcpy(&data[h + 238], "\x01MSGID: x\x01", ctrl);
      std::memcpy(&data[h + 238 + ctrl], texts[i], strlen(texts[i]));
      index.resize(index.size() + 12);
      Put32(index, i * 12, messages.back());
      Put32(index, i * 12 + 4, i + 1);
      Put32(index, i * 12 + 8, 0x682C);  // the hash of "All"
    }
    for (int i = 0; i < 2; ++i) free.push_back(Frame(100, 0, 0, FREE_FRAME));
    Link(messages, 104);
    Link(free, 112);
    Put32(data, 4, 3);
    Put32(data, 8, 3);
    Put32(data, 20, 4);
    Put32(data, 120, static_cast<uint32_t>(data.size()));
  }
  uint32_t Frame(uint32_t frameLength, uint32_t msgLength, uint32_t ctrlLength, uint16_t type) {
    const uint32_t at = static_cast<uint32_t>(data.size());
    data.resize(at + 28 + frameLength, 0);
    Put32(data, at, 0xAFAE4453);
    Put32(data, at + 12, frameLength);
    Put32(data, at + 16, msgLength);
    Put32(data, at + 20, ctrlLength);
    Put16(data, at + 24, type);
    return at;
  }
  // A copy of message n's frame (from 0) behind the others, outside every
  // chain, with the same links: the new frame of a replacement of it. The
  // old frame is marked in use and the message's entry says 0, as while the
  // replacement is open.
  uint32_t Replacement(size_t n) {
    const uint32_t old = messages[n];
    const uint32_t length = 28 + Get32(&data[old + 12]);
    const uint32_t at = static_cast<uint32_t>(data.size());
    data.insert(data.end(), data.begin() + old, data.begin() + old + length);
    Put32(data, 120, static_cast<uint32_t>(data.size()));
    Put16(data, old + 24, 3);
    Put32(index, n * 12, 0);
    Put32(index, n * 12 + 8, 0xFFFFFFFF);
    return at;
  }
  // Links the frames as a chain and sets its ends at base offset ends.
  void Link(const std::vector<uint32_t>& frames, size_t ends) {
    for (size_t i = 0; i < frames.size(); ++i) {
      Put32(data, frames[i] + 4, i + 1 < frames.size() ? frames[i + 1] : 0);
      Put32(data, frames[i] + 8, i > 0 ? frames[i - 1] : 0);
    }
    Put32(data, ends, frames.front());
    Put32(data, ends + 4, frames.back());
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  // Checks the area in files and, to the same verdict, in memory.
  CheckReport Check(const AreaBytes& area) {
    testutil::WriteBytes(dir_.File("area.sqd"), area.data);
    testutil::WriteBytes(dir_.File("area.sqi"), area.index);
    testutil::WriteBytes(dir_.File("area.sql"), {});
    CheckReport report = CheckArea(dir_.File("area"), FoundPath);
    const auto text = [](const std::vector<uint8_t>& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    const CheckReport inMemory = CheckAreaBytes(text(area.data), text(area.index));
    EXPECT_EQ(inMemory.errors, report.errors);
    EXPECT_EQ(inMemory.errorCount, report.errorCount);
    EXPECT_EQ(inMemory.warnings, report.warnings);
    EXPECT_EQ(
        std::tie(inMemory.msgCount, inMemory.messageFrames, inMemory.freeFrames,
                 inMemory.indexEntries),
        std::tie(report.msgCount, report.messageFrames, report.freeFrames, report.indexEntries));
    return report;
  }
  static std::string Errors(const CheckReport& r) {
    std::string all;
    for (const std::string& e : r.errors) all += e + "\n";
    return all;
  }
  testutil::TempDir dir_;
};

TEST_F(CheckerTest, SoundAreaPasses) {
  const CheckReport report = Check(AreaBytes());
  EXPECT_TRUE(report.ok()) << Errors(report);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_EQ(report.messageFrames, 3u);
  EXPECT_EQ(report.freeFrames, 2u);
  EXPECT_EQ(report.indexEntries, 3u);
  EXPECT_NE(FormatCheckReport(report).find("\nOK\n"), std::string::npos);
}

TEST_F(CheckerTest, FileNamesAreFoundInAnyLetterCaseAndExtensionIsDropped) {
  const AreaBytes area;
  testutil::WriteBytes(dir_.File("Echo.SQD"), area.data);
  testutil::WriteBytes(dir_.File("echo.Sqi"), area.index);
  testutil::WriteBytes(dir_.File("ECHO.sql"), {});
  const CheckReport report = CheckArea(dir_.File("echo.sqd"), FoundPath);
  EXPECT_TRUE(report.ok()) << Errors(report);
  // Linux finds the name as stored; on Windows the name asked opens it.
#ifdef _WIN32
  EXPECT_EQ(report.dataPath, dir_.File("echo.SQD"));
#else
  EXPECT_EQ(report.dataPath, dir_.File("Echo.SQD"));
#endif
}

// A data file that opens but cannot be read is not taken for a short one.
// A directory is one on Linux; Windows does not open a directory as a
// file (there a locked base header is one, see Checker::Check).
TEST_F(CheckerTest, UnreadableDataFileIsNotTakenForAShortOne) {
  std::filesystem::create_directory(dir_.File("echo.SQD"));
  const CheckReport report = CheckArea(dir_.File("echo"), FoundPath);
  EXPECT_FALSE(report.ok());
#ifdef _WIN32
  const std::string error = "data file: can't open";
#else
  const std::string error = "base header: can't read the data file";
#endif
  EXPECT_NE(Errors(report).find(error), std::string::npos) << Errors(report);
}

TEST_F(CheckerTest, EachKindOfDamageIsReported) {
  struct Case {
    const char* name;
    std::function<void(AreaBytes&)> damage;
    std::string error;
  };
  const AreaBytes sound;
  const Case cases[] = {
      {"length below 256", [](AreaBytes& a) { Put16(a.data, 0, 255); }, "length 255 is below 256"},
      {"counts disagree", [](AreaBytes& a) { Put32(a.data, 8, 4); }, "differs from highMsg"},
      {"count above nextUid + 1", [](AreaBytes& a) { Put32(a.data, 20, 1); },
       "is above nextUid + 1"},
      {"endFrame past the file",
       [](AreaBytes& a) { Put32(a.data, 120, static_cast<uint32_t>(a.data.size()) + 1); },
       "lies beyond the end of the data file"},
      {"lastFrame not the chain's end", [](AreaBytes& a) { Put32(a.data, 108, a.messages[1]); },
       "the chain ends at frame"},
      {"one chain end missing", [](AreaBytes& a) { Put32(a.data, 116, 0); }, "one of them is 0"},
      {"frame header size below 28", [](AreaBytes& a) { Put16(a.data, 130, 27); },
       "frameHeaderSize 27 is smaller"},
      {"bad magic", [](AreaBytes& a) { a.data[a.messages[1]] ^= 1; }, "bad magic 0xAFAE4452"},
      {"wrong back link", [](AreaBytes& a) { Put32(a.data, a.messages[2] + 8, a.messages[0]); },
       "prevFrame is"},
      {"link outside the frames", [](AreaBytes& a) { Put32(a.data, a.messages[0] + 4, 100); },
       "outside the frames"},
      {"cycle", [](AreaBytes& a) { Put32(a.data, a.messages[2] + 4, a.messages[0]); },
       "cycle: frame"},
      {"cycle backwards", [](AreaBytes& a) { Put32(a.data, a.messages[0] + 8, a.messages[2]); },
       "(backwards): cycle at frame"},
      {"frame runs past endFrame", [](AreaBytes& a) { Put32(a.data, a.free[1] + 12, 101); },
       "runs past endFrame"},
      {"message longer than its frame",
       [](AreaBytes& a) {
         Put32(a.data, a.messages[0] + 16, Get32(&a.data[a.messages[0] + 12]) + 1);
       },
       "msgLength"},
      {"control information that does not fit",
       [](AreaBytes& a) { Put32(a.data, a.messages[0] + 20, 100); }, "ctrlLength 100 does not fit"},
      {"frame left in use", [](AreaBytes& a) { Put16(a.data, a.messages[1] + 24, IN_USE_FRAME); },
       "still marked in use"},
      {"free frame typed as a message",
       [](AreaBytes& a) { Put16(a.data, a.free[0] + 24, MESSAGE_FRAME); },
       "type 0 on the free chain"},
      {"free frame with lengths", [](AreaBytes& a) { Put32(a.data, a.free[1] + 16, 5); },
       "free frame with msgLength 5"},
      {"frame on both chains",
       [](AreaBytes& a) {
         a.free = {a.free[0], a.messages[2]};
         a.Link(a.free, 112);
       },
       "is on both chains"},
      {"overlapping frames",
       [](AreaBytes& a) {
         Put32(a.data, a.messages[0] + 12, Get32(&a.data[a.messages[0] + 12]) + 4);
       },
       "overlaps frame"},
      {"one frame covering the next two",
       [](AreaBytes& a) { Put32(a.data, a.messages[0] + 12, a.messages[2] - a.messages[0]); },
       "frame " + std::to_string(sound.messages[2]) + " overlaps frame " +
           std::to_string(sound.messages[0])},
      {"index out of chain order",
       [](AreaBytes& a) {
         Put32(a.index, 0, a.messages[1]);
         Put32(a.index, 12, a.messages[0]);
       },
       "but message 1 of the message chain is at"},
      {"uid not growing", [](AreaBytes& a) { Put32(a.index, 16, 1); }, "does not grow"},
      {"uid not below nextUid", [](AreaBytes& a) { Put32(a.index, 28, 4); },
       "is not below nextUid"},
      {"entry without frame",
       [](AreaBytes& a) {
         // (With the message's own uid in its header it would be the trace
         // of a replacement, which the next writable open puts right.)
         Put32(a.index, 12, 0);
         Put32(a.data, a.messages[1] + 28 + 214, 9);
       },
       "names no frame"},
      {"stale addressee hash", [](AreaBytes& a) { Put32(a.index, 8, 0x682D); },
       "toHash 0x682D, but the header's addressee gives 0x682C"},
      {"received bit not in the hash", [](AreaBytes& a) { a.data[a.messages[0] + 28] |= 4; },
       "gives 0x8000682C"},
      {"header uid differs from the index",
       [](AreaBytes& a) { Put32(a.data, a.messages[1] + 28 + 214, 7); },
       "but the message header says 7"},
      {"index too short", [](AreaBytes& a) { a.index.resize(24); }, "2 entries for 3 messages"},
      {"entry past the count not spare", [](AreaBytes& a) { a.index.resize(48, 0); },
       "is not a spare slot"},
      {"data file cut short", [](AreaBytes& a) { a.data.resize(255); },
       "holds only 255 of its 256 bytes"},
  };
  for (const Case& c : cases) {
    AreaBytes area;
    c.damage(area);
    const CheckReport report = Check(area);
    EXPECT_FALSE(report.ok()) << c.name;
    EXPECT_NE(Errors(report).find(c.error), std::string::npos) << c.name << ", got:\n"
                                                               << Errors(report);
    EXPECT_NE(FormatCheckReport(report).find("DAMAGED: "), std::string::npos) << c.name;
  }
}

// Damage of the index and of the base header's count of a whole chain is
// what a rebuild of the index mends, and the report says so; anything else
// of the message chain, the base header or the data file is not. Every
// error counts, also those beyond the ones kept.
TEST_F(CheckerTest, MessageChainIsSoundWhenOnlyTheIndexOrTheCountIsDamaged) {
  struct Case {
    const char* name;
    std::function<void(AreaBytes&)> damage;
    bool chainSound;
  };
  const Case cases[] = {
      {"index missing entries", [](AreaBytes& a) { a.index.resize(12); }, true},
      {"uids not growing", [](AreaBytes& a) { Put32(a.index, 16, 1); }, true},
      {"entries naming other frames", [](AreaBytes& a) { Put32(a.index, 0, a.messages[2]); }, true},
      {"an entry naming a free frame", [](AreaBytes& a) { Put32(a.index, 24, a.free[0]); }, true},
      {"an entry naming a message off the chain",
       [](AreaBytes& a) {
         Put32(a.data, a.messages[1] + 4, 0);
         Put32(a.data, 108, a.messages[1]);
       },
       false},
      {"more damaged entries than are kept",
       [](AreaBytes& a) {
         // Entries beyond the count with uids already given out.
         a.index.resize(12 * (CheckReport::MAX_KEPT + 10), 0);
         for (size_t at = 36; at < a.index.size(); at += 12) Put32(a.index, at + 4, 1);
       },
       true},
      {"a count below the chain's",
       [](AreaBytes& a) {
         Put32(a.data, 4, 2);
         Put32(a.data, 8, 2);
       },
       true},
      {"a free frame with lengths", [](AreaBytes& a) { Put32(a.data, a.free[1] + 16, 5); }, true},
      {"bad magic", [](AreaBytes& a) { a.data[a.messages[1]] ^= 1; }, false},
      {"wrong back link", [](AreaBytes& a) { Put32(a.data, a.messages[2] + 8, a.messages[0]); },
       false},
      {"frame left in use", [](AreaBytes& a) { Put16(a.data, a.messages[1] + 24, IN_USE_FRAME); },
       false},
      {"counts disagree", [](AreaBytes& a) { Put32(a.data, 8, 4); }, false},
      {"data file cut short", [](AreaBytes& a) { a.data.resize(255); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AreaBytes area;
    c.damage(area);
    const CheckReport report = Check(area);
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.MessageChainSound(), c.chainSound) << FormatCheckReport(report);
    // The report names the rebuild for damage that it mends.
    const bool named =
        FormatCheckReport(report).find("areatool reindex rebuilds") != std::string::npos;
    const bool freeChainOnly = std::string(c.name) == "a free frame with lengths";
    EXPECT_EQ(named, c.chainSound && !freeChainOnly) << FormatCheckReport(report);
  }
  AreaBytes area;
  Put32(area.data, 4, 2);
  Put32(area.data, 8, 2);
  bool counted = false;
  for (const Problem& p : Check(area).problems) counted = counted || p.kind == "message_count";
  EXPECT_TRUE(counted) << "a count that differs from the whole chain is of its own kind";
}

// What a crash leaves between the steps of a write that keeps the area
// sound: each is a warning that names the interrupted step, not damage.
TEST_F(CheckerTest, InterruptedWritesAreWarningsNotDamage) {
  struct Case {
    const char* name;
    std::function<void(AreaBytes&)> interrupt;
    std::string warning;
  };
  const Case cases[] = {
      {"append linked but not committed",
       [](AreaBytes& a) {
         const uint32_t end = static_cast<uint32_t>(a.data.size());
         Put32(a.data, a.messages[2] + 4, end);
         a.Frame(300, 0, 0, MESSAGE_FRAME);  // the frame being appended, beyond endFrame
       },
       "links to endFrame (an append was interrupted"},
      {"new entry written, base header not",
       [](AreaBytes& a) {
         a.index.resize(48);
         Put32(a.index, 36, static_cast<uint32_t>(a.data.size()));
         Put32(a.index, 40, 4);  // nextUid: not given out yet
         Put32(a.index, 44, 0x682C);
       },
       "a message creation was interrupted"},
      {"area creation stopped before its base header",
       [](AreaBytes& a) {
         a.data.resize(128);
         a.index.clear();
       },
       "the area's creation was stopped before its base header was written"},
      {"header rewrite marked, never finished",
       [](AreaBytes& a) { Put32(a.index, 20, 0xFFFFFFFF); },
       "toHash marks a header write that was interrupted"},
      {"trim committed, first frame and index not yet put right",
       [](AreaBytes& a) {
         Put32(a.data, 104, a.messages[1]);
         Put32(a.data, 4, 2);
         Put32(a.data, 8, 2);
       },
       "the entries of the messages trimmed off are still in it"},
      {"trim behind skipMsgs committed, the run still linked in",
       [](AreaBytes& a) {
         Put32(a.data, 12, 1);
         Put32(a.data, 4, 2);
         Put32(a.data, 8, 2);
       },
       "the entries of the messages trimmed off are still in it"},
      {"trim behind skipMsgs linked past its run, the frame behind not back",
       [](AreaBytes& a) {
         Put32(a.data, 12, 1);
         Put32(a.data, 4, 2);
         Put32(a.data, 8, 2);
         Put32(a.data, a.messages[0] + 4, a.messages[2]);
       },
       "the last one trimmed off (a trim was interrupted)"},
      {"trim's freed frames linked behind the free chain's recorded end",
       [](AreaBytes& a) { Put32(a.data, 116, a.free[0]); },
       "links on to frames freed by a trim that was interrupted"},
      {"a free frame taken off the front, its successor not yet linked back",
       [](AreaBytes& a) { Put32(a.data, 112, a.free[1]); },
       "which a new message took off the free chain"},
      {"a new message in a reused frame linked but not committed",
       [](AreaBytes& a) {
         Put32(a.data, a.messages[2] + 4, a.free[1]);
         Put32(a.data, a.free[1] + 8, a.messages[2]);
         Put16(a.data, a.free[1] + 24, MESSAGE_FRAME);
         Put32(a.data, a.free[0] + 4, 0);
         Put32(a.data, 116, a.free[0]);
       },
       "(an append was interrupted before it was committed)"},
      {"appends under a cache level, the first in a free frame whose header never arrived",
       [](AreaBytes& a) {
         // The free frame was synced off the chain before it was rewritten;
         // the link to it reached the disk, its new header did not.
         Put32(a.data, a.messages[2] + 4, a.free[1]);
         Put32(a.data, a.free[0] + 4, 0);
         Put32(a.data, 116, a.free[0]);
       },
       "(an append was interrupted before it was committed)"},
      {"a replacement opened, its new frame not linked in", [](AreaBytes& a) { a.Replacement(1); },
       "its index entry names no frame (a replacement"},
      {"a replacement's new frame linked from behind only",
       [](AreaBytes& a) { Put32(a.data, a.messages[2] + 8, a.Replacement(1)); },
       "the new frame of a replacement of frame"},
      {"the last message's replacement named by lastFrame only",
       [](AreaBytes& a) { Put32(a.data, 108, a.Replacement(2)); }, "lastFrame names frame"},
      {"a replacement's new frame linked in, its entry not yet written",
       [](AreaBytes& a) {
         const uint32_t fresh = a.Replacement(1);
         Put32(a.data, a.messages[0] + 4, fresh);
         Put32(a.data, a.messages[2] + 8, fresh);
       },
       "(a replacement was stopped; the next writable open names it again)"},
  };
  for (const Case& c : cases) {
    AreaBytes area;
    c.interrupt(area);
    const CheckReport report = Check(area);
    EXPECT_TRUE(report.ok()) << c.name << ":\n" << Errors(report);
    std::string warnings;
    for (const std::string& w : report.warnings) warnings += w + "\n";
    EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.name << ":\n" << warnings;
  }
}

TEST_F(CheckerTest, EveryFlippedByteOfAFrameHeaderOrIndexEntryIsNoticed) {
  // Magic, links, frameLength and type of the middle message's frame; the
  // three fields of its index entry. (Message and control lengths may
  // shrink to other valid values, so they are left out.)
  std::vector<std::pair<bool, size_t>> spots;  // in the index?, offset
  const AreaBytes sound;
  for (size_t i = 0; i < 16; ++i) spots.emplace_back(false, sound.messages[1] + i);
  spots.emplace_back(false, sound.messages[1] + 24);
  for (size_t i = 0; i < 12; ++i) spots.emplace_back(true, 12 + i);
  for (auto [in_index, at] : spots) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x40}, uint8_t{0x80}}) {
      AreaBytes area;
      (in_index ? area.index : area.data)[at] ^= mask;
      EXPECT_FALSE(Check(area).ok())
          << (in_index ? "index" : "data") << " byte " << at << " mask " << int(mask);
    }
  }
}

// An area that another program holds (here: another handle) is checked
// with a warning where locks keep out other locks only. Where they also
// keep readers out of the locked byte (Windows), its base header cannot be
// read: the check waits for the hold as the library waits for its lock,
// checks the area once the holder lets go, and otherwise says that it
// cannot lock it.
TEST_F(CheckerTest, AreaHeldByAnotherProgramIsCheckedWithAWarningOrWaitedFor) {
  ASSERT_TRUE(MbInit(nullptr));
  const std::string base = dir_.File("echo");
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
  CheckReport report = CheckArea(base, FoundPath);
  if (LOCKED_BYTES_KEEP_READERS_OUT) {
    EXPECT_FALSE(report.ok());
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].find("data file: can't lock "), 0u) << report.errors[0];
    EXPECT_NE(report.errors[0].find("another program holds the area lock"), std::string::npos);
    // Let go within the tries: the check waits, then checks.
    std::thread holder([area] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      MbCloseArea(area);
    });
    const auto start = std::chrono::steady_clock::now();
    report = CheckArea(base, FoundPath);
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    EXPECT_TRUE(report.ok()) << FormatCheckReport(report);
    EXPECT_TRUE(report.warnings.empty()) << report.warnings[0];
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
  } else {
    EXPECT_TRUE(report.ok()) << FormatCheckReport(report);
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_NE(report.warnings[0].find("holds the area lock"), std::string::npos);
    EXPECT_TRUE(MbCloseArea(area));
  }
  MbDone();
  report = CheckArea(base, FoundPath);
  EXPECT_TRUE(report.warnings.empty()) << report.warnings[0];
}

TEST_F(CheckerTest, AddresseeHashMatchesKnownValues) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  const Case cases[] = {{"abc", 0x6783},
                        {"ABC", 0x6783},
                        {"All", 0x682C},
                        {"\xE9", 0x7FFFFFF9},
                        {"abcdefghij", 0x1ABEFEFA},
                        {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(IndexNameHash(c.name, 36), c.hash) << c.name;
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(IndexNameHash(full, 3), 0x6783u);
}

TEST_F(CheckerTest, AreaWrittenThroughTheLibraryPasses) {
  ASSERT_TRUE(MbInit(nullptr));
  const std::string base = dir_.File("echo");
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, AF_CACHE, nullptr);
  ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
  std::string error;
  EXPECT_TRUE(GenerateMessages(area, 500, 3, &error)) << error;
  // Every replacement retires the old frame to the free chain: message 2,
  // made longer, frees its frame; message 5, made short, takes that frame
  // and frees its own; message 9, made longer than any free frame, frees a
  // second one.
  SampleGenerator more(4);
  for (int32_t msg_no : {2, 5, 9}) {
    MessageData replacement = more.Next();
    replacement.text.assign(msg_no == 5 ? 10 : 5000, 'x');
    MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, msg_no, 0);
    ASSERT_NE(msg, nullptr) << MbErrorText(MbGetError());
    ASSERT_TRUE(MbWriteMsg(msg, &replacement.header, replacement.ctrl.data(),
                           static_cast<uint32_t>(replacement.ctrl.size()), replacement.text.data(),
                           static_cast<uint32_t>(replacement.text.size()), nullptr,
                           static_cast<uint32_t>(replacement.text.size())))
        << MbErrorText(MbGetError());
    ASSERT_TRUE(MbCloseMsg(msg));
  }
  EXPECT_TRUE(MbCloseArea(area));
  MbDone();
  const CheckReport report = CheckArea(base, FoundPath);
  EXPECT_TRUE(report.ok()) << FormatCheckReport(report);
  EXPECT_EQ(report.msgCount, 500u);
  EXPECT_EQ(report.messageFrames, 500u);
  EXPECT_EQ(report.freeFrames, 2u);
}

}  // namespace
}  // namespace areatool
