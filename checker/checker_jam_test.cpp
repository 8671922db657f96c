/*
 * Builds a small area in the JAM format in memory, changes chosen bytes of it and checks what the
 * checker reports. The sound area is written out field by field, so a fault in code that writes
 * areas can't hide the same fault in the checker. A typical test makes a fresh area, applies one
 * change, runs the check on files and on the same bytes in memory, and then looks for an expected
 * piece of text among the errors or warnings. Later tests cover missing files, file names, the
 * area lock and the command line tool. Expected offsets come from a second, unchanged area, which
 * works because the layout is the same each time it is built.
 */
#include "checker/checker_jam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "msgbase/base/test_util.h"
#include "tools/areatool/area_access.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace areatool {
namespace {

// Offsets in a message header's fixed part.
constexpr size_t SUBFIELD_LEN = 8, MSGID_CRC = 16, REPLY_CRC = 20, REPLY_TO = 24, REPLY_1ST = 28,
                 REPLY_NEXT = 32, NUMBER = 48, ATTRIBUTE = 52, TXT_OFFSET = 60, TXT_LEN = 64;
// Bit of the attribute field that marks a header deleted; on an index record's header it takes the
// message out of the count.
constexpr uint32_t DELETED = 0x80000000u;
// Serves in several roles: both halves of an empty index record, and a CRC field whose text is
// absent, since the CRC of no bytes is its start value.
constexpr uint32_t NONE = 0xFFFFFFFFu;
// Subfield ids.
constexpr uint16_t OADDRESS = 0, SENDERNAME = 2, RECEIVERNAME = 3, MSGID = 4, REPLYID = 5,
                   SUBJECT = 6;

// Overwrites two bytes in place, low byte first; the vector must already reach at + 2, and bits of
// v above 16 are dropped.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Little-endian like Put16, and likewise never grows the vector, so callers resize first.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Only the top byte needs the cast: a byte is promoted to int, and one of 0x80 or more shifted by
// 24 would not fit a signed 32-bit int.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Borrows the vector's storage: the view is good only until the vector is resized or destroyed.
std::string_view View(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One subfield before encoding; Header writes its datLen from the size of value.
struct Subfield {
  uint16_t id;
  std::string value;
};

// A sound little area built byte by byte, numbered from 5 (as after a pack
// of four messages):
//   5  live, with the usual subfields; its first reply is 6
//   6  live, answering 5; its header grew, so its old copy (deleted, txtLen
//      0, naming the same text) stays in place and the new one is the last
//      header of the file
//   7  deleted, its index record still naming its header, its text kept
//   8  an empty index slot
//   9  live, without subfields
// Headers in the file: 5, 6 (old), 7, 9, 6 (new); texts: 5, 6, 7, 9.
struct JamBytes {
  std::vector<uint8_t> jhr, jdt, jdx, jlr;
  // When false, Write removes the .JLR file and InMemory passes null, whatever jlr holds.
  bool hasLastread = true;
  // Set once by the constructor. A test that inserts bytes into jhr must correct for the shift
  // itself, as these don't follow. In the sound area they are 1024, 1187, 1301, 1401 and 1477, in
  // the order declared.
  uint32_t h5, h6old, h7, h9, h6;  // header offsets
  // Header reads all four to find where a text ends, so they must be set before its first call.
  // Their values are 0, 23, 29 and 34, in a text file of 36 bytes.
  uint32_t t5, t6, t7, t9;         // text offsets

  // The order of steps matters: texts first, because Header measures them; then headers in file
  // order; then the index records, which need the header offsets and must run in message number
  // order from 5.
  JamBytes() {
    jhr.assign(1024, 0);
    // Four bytes are copied from a three-letter literal, so its closing zero becomes the last byte
    // of the signature.
    std::memcpy(jhr.data(), "JAM", 4);
    Put32(jhr, 4, 1767225600);
    // activeMsgs counts the live messages 5, 6 and 9, not the index records, of which there are
    // five.
    Put32(jhr, 12, 3);
    Put32(jhr, 16, NONE);
    Put32(jhr, 20, 5);
    t5 = Text("Who still runs a 2400?\r");
    t6 = Text("I do.\r");
    t7 = Text("gone\r");
    t9 = Text("3\r");
    h5 = Header(5, 0,
                {{OADDRESS, "2:5020/1"},
                 {SENDERNAME, "Anna Berg"},
                 {RECEIVERNAME, "All"},
                 {SUBJECT, "Old modems"},
                 {MSGID, "2:5020/1 00000001"}},
                t5);
    // The links are patched in after Header, which leaves them 0. They hold message numbers, not
    // offsets.
    Put32(jhr, h5 + REPLY_1ST, 6);
    h6old = Header(6, DELETED, {{SENDERNAME, "Boris"}, {MSGID, "2:5020/7 00000002"}}, t6);
    // Header gave the old copy the full length of text 6. With that length kept, the text would be
    // claimed by two headers, which one of the damage cases below relies on.
    Put32(jhr, h6old + TXT_LEN, 0);
    h7 = Header(7, DELETED, {{SENDERNAME, "Carla"}, {RECEIVERNAME, "All"}}, t7);
    h9 = Header(9, 0, {}, t9);
    h6 = Header(6, 0,
                {{SENDERNAME, "Boris Ivanov"},
                 {RECEIVERNAME, "Anna Berg"},
                 {SUBJECT, "Re: Old modems"},
                 {MSGID, "2:5020/7 00000002"},
                 {REPLYID, "2:5020/1 00000001"}},
                t6);
    Put32(jhr, h6 + REPLY_TO, 5);
    Record(JamCrc("All"), h5);
    // Message 6 is reached through its new header; no record names h6old, so only a walk through
    // the header file finds it.
    Record(JamCrc("Anna Berg"), h6);
    Record(JamCrc("All"), h7);
    Record(NONE, NONE);
    // Message 9 has no RECEIVERNAME, so its toCrc is the CRC of nothing, though the record does
    // name a header.
    Record(NONE, h9);
    jlr.assign(16, 0);
  }
  // Appends a text and returns the offset at which it starts, taken before the file grows.
  uint32_t Text(const std::string& text) {
    const auto at = static_cast<uint32_t>(jdt.size());
    jdt.insert(jdt.end(), text.begin(), text.end());
    return at;
  }
  // A header whose stored CRCs fit its subfields, naming the text at
  // offset txt (up to the end of the text file or the next text).
  uint32_t Header(uint32_t number, uint32_t attribute, const std::vector<Subfield>& subfields,
                  uint32_t txt) {
    // The new header starts at the old end of the file, so headers follow one another without
    // gaps, as the checker's walk requires.
    const auto at = static_cast<uint32_t>(jhr.size());
    jhr.resize(at + 76, 0);
    std::memcpy(&jhr[at], "JAM", 4);
    Put16(jhr, at + 4, 1);
    Put32(jhr, at + MSGID_CRC, NONE);
    Put32(jhr, at + REPLY_CRC, NONE);
    Put32(jhr, at + NUMBER, number);
    Put32(jhr, at + ATTRIBUTE, attribute);
    Put32(jhr, at + 68, NONE);
    // Each subfield is appended behind the fixed part; the resize zeroes its 8-byte head, which
    // leaves hiId 0. MSGID and REPLYID also set their CRC in the fixed part, so a test can make a
    // CRC stale by changing one side only.
    for (const Subfield& s : subfields) {
      const size_t sf = jhr.size();
      jhr.resize(sf + 8, 0);
      Put16(jhr, sf, s.id);
      Put32(jhr, sf + 4, static_cast<uint32_t>(s.value.size()));
      jhr.insert(jhr.end(), s.value.begin(), s.value.end());
      if (s.id == MSGID) Put32(jhr, at + MSGID_CRC, JamCrc(s.value));
      if (s.id == REPLYID) Put32(jhr, at + REPLY_CRC, JamCrc(s.value));
    }
    // Can be computed only after the loop, when the header's end is known: message 5 gets 87
    // bytes, which puts the next header at 1024 + 76 + 87 = 1187.
    Put32(jhr, at + SUBFIELD_LEN, static_cast<uint32_t>(jhr.size() - at - 76));
    // The text ends at the nearest text start behind it, or at the end of the file. For txt 23 the
    // end goes from 36 to 29, which gives 6 bytes; for txt 34 no start lies behind, so 36 stays
    // and gives 2.
    uint32_t end = static_cast<uint32_t>(jdt.size());
    for (uint32_t t : {t5, t6, t7, t9})
      if (t > txt && t < end) end = t;
    Put32(jhr, at + TXT_OFFSET, txt);
    Put32(jhr, at + TXT_LEN, end - txt);
    return at;
  }
  // Appends one record. Its place in the file decides the message number, so the order of calls is
  // the numbering.
  void Record(uint32_t toCrc, uint32_t header) {
    jdx.resize(jdx.size() + 8);
    Put32(jdx, jdx.size() - 8, toCrc);
    Put32(jdx, jdx.size() - 4, header);
  }
  // Index record of message n.
  size_t RecordOf(uint32_t n) const { return (n - 5) * 8; }
};

class JamCheckerTest : public ::testing::Test {
 protected:
  // Replaces the files of an earlier call. The .JLR is removed when the area has none, since a
  // test that loops over cases uses one directory and would otherwise find the file of the case
  // before.
  void Write(const JamBytes& area, const std::string& base = "area") {
    testutil::WriteBytes(dir_.File(base + ".JHR"), area.jhr);
    testutil::WriteBytes(dir_.File(base + ".JDT"), area.jdt);
    testutil::WriteBytes(dir_.File(base + ".JDX"), area.jdx);
    if (area.hasLastread)
      testutil::WriteBytes(dir_.File(base + ".JLR"), area.jlr);
    else
      std::filesystem::remove(dir_.File(base + ".JLR"));
  }
  static JamCheckReport InMemory(const JamBytes& area) {
    // A named local, because the check takes a pointer to the view and null means that there is no
    // lastread file.
    const std::string_view lastread = View(area.jlr);
    return CheckJamAreaBytes(View(area.jhr), View(area.jdt), View(area.jdx),
                             area.hasLastread ? &lastread : nullptr);
  }
  // Checks the area in files and, to the same verdict, in memory.
  JamCheckReport Check(const JamBytes& area) {
    Write(area);
    JamCheckReport report = CheckJamArea(dir_.File("area"), FoundPath);
    // The messages are compared word for word, so those of the cases run through here can't
    // contain a file's path, which differs between the two ways. Tests whose errors name a path
    // call CheckJamArea directly.
    const JamCheckReport inMemory = InMemory(area);
    EXPECT_EQ(inMemory.errors, report.errors);
    EXPECT_EQ(inMemory.errorCount, report.errorCount);
    EXPECT_EQ(inMemory.warnings, report.warnings);
    EXPECT_EQ(std::tie(inMemory.messages, inMemory.deletedHeaders, inMemory.indexRecords),
              std::tie(report.messages, report.deletedHeaders, report.indexRecords));
    return report;
  }
  static std::string Lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  testutil::TempDir dir_;
};

TEST_F(JamCheckerTest, CrcIsTheFormatsOverLowerCaseText) {
  EXPECT_EQ(JamCrc("123456789"), 0x340BC6D9u);
  EXPECT_EQ(JamCrc(""), 0xFFFFFFFFu);
  EXPECT_EQ(JamCrc("Anna BERG"), JamCrc("anna berg"));
  // These two bytes differ by 0x20 just as A and a do, so folding by that bit alone would wrongly
  // make them equal.
  EXPECT_NE(JamCrc("\xC4"), JamCrc("\xE4")) << "only A-Z are folded";
}

TEST_F(JamCheckerTest, SoundAreaPasses) {
  const JamCheckReport report = Check(JamBytes());
  EXPECT_TRUE(report.ok()) << Lines(report.errors);
  EXPECT_TRUE(report.warnings.empty()) << Lines(report.warnings);
  EXPECT_EQ(report.messages, 3u);
  EXPECT_EQ(report.activeMsgs, 3u);
  EXPECT_EQ(report.baseMsgNum, 5u);
  EXPECT_EQ(report.indexRecords, 5u);
  // The old copy of message 6, which no record names, and message 7, whose record still names its
  // header.
  EXPECT_EQ(report.deletedHeaders, 2u);
  EXPECT_EQ(report.headerPath, dir_.File("area.JHR"));
  const std::string text = FormatJamCheckReport(report);
  EXPECT_NE(text.find("messages:      3 (activeMsgs 3, index 5 records from message 5)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nOK\n"), std::string::npos) << text;
}

TEST_F(JamCheckerTest, EachKindOfDamageIsReported) {
  struct Case {
    const char* name;
    std::function<void(JamBytes&)> damage;
    // A part of the expected message, looked for among all errors, because one change may break
    // more than one rule.
    std::string error;
  };
  const Case cases[] = {
      {"area header without its signature", [](JamBytes& a) { a.jhr[1] = 'B'; },
       "area header: signature 0x004D424A"},
      {"header file shorter than the area header", [](JamBytes& a) { a.jhr.resize(1000); },
       "holds only 1000 of its 1024 bytes"},
      {"baseMsgNum 0", [](JamBytes& a) { Put32(a.jhr, 20, 0); }, "baseMsgNum 0"},
      {"numbers beyond 32 bits", [](JamBytes& a) { Put32(a.jhr, 20, 0xFFFFFFFC); },
       "give numbers beyond 4294967295"},
      {"record naming the area header", [](JamBytes& a) { Put32(a.jdx, a.RecordOf(9) + 4, 100); },
       "the record of message 9 names offset 100, inside the area header"},
      {"record naming a header outside the file",
       [](JamBytes& a) {
         // Leaves 75 bytes from the named offset to the end, one fewer than a header's fixed part
         // needs.
         Put32(a.jdx, a.RecordOf(9) + 4, static_cast<uint32_t>(a.jhr.size()) - 75);
       },
       "outside"},
      {"record naming the inside of a header",
       [](JamBytes& a) { Put32(a.jdx, a.RecordOf(9) + 4, a.h9 + 4); },
       "names offset " + std::to_string(JamBytes().h9 + 4) + ", inside the header at " +
           std::to_string(JamBytes().h9)},
      {"two records naming one header", [](JamBytes& a) { Put32(a.jdx, a.RecordOf(9) + 4, a.h5); },
       "which the record of message 5 names too"},
      {"header without its signature", [](JamBytes& a) { a.jhr[a.h9 + 2] = 'N'; },
       "message 9 (header at " + std::to_string(JamBytes().h9) + "): no header signature there"},
      {"revision other than 1", [](JamBytes& a) { Put16(a.jhr, a.h9 + 4, 2); },
       "revision 2, not 1"},
      {"header of another number", [](JamBytes& a) { Put32(a.jhr, a.h9 + NUMBER, 10); },
       "message 9 (header at " + std::to_string(JamBytes().h9) +
           "): the header says it is message 10"},
      {"subfields running past the file",
       [](JamBytes& a) { Put32(a.jhr, a.h6 + SUBFIELD_LEN, 0x7FFFFFFF); },
       "its subfields (2147483647 bytes) run past the end of"},
      {"subfield overrunning its header",
       [](JamBytes& a) { Put32(a.jhr, a.h5 + 76 + 4, Get32(a.jhr, a.h5 + 76 + 4) + 1000); },
       "subfield 0 at byte 0 of the subfields: datLen 1008 overruns subfieldLen"},
      {"subfield header cut off by the header's length",
       [](JamBytes& a) {
         // One more subfield header, half in the header: the walk still
         // finds the next header, as the length says.
         a.jhr.insert(a.jhr.begin() + a.h9 + 76, 4, 0);
         // Four bytes can't hold the 8-byte head of a subfield, while the length still leads
         // exactly to the next header.
         Put32(a.jhr, a.h9 + SUBFIELD_LEN, 4);
         // The insertion pushed the last header 4 bytes back, but a.h6 keeps the old offset.
         // Without this the record of message 6 would name a wrong place and add damage that isn't
         // under test.
         Put32(a.jdx, a.RecordOf(6) + 4, a.h6 + 4);
       },
       "a subfield header at byte 0 of the subfields is cut off by subfieldLen 4"},
      {"text running past the text file", [](JamBytes& a) { a.jdt.pop_back(); },
       "message 9 (header at " + std::to_string(JamBytes().h9) +
           "): its text (2 bytes at 34) runs past the end of"},
      {"texts of two messages overlapping",
       [](JamBytes& a) { Put32(a.jhr, a.h9 + TXT_OFFSET, a.t5 + 3); },
       "message 9 (header at " + std::to_string(JamBytes().h9) +
           "): its text overlaps that of message 5 (3 to 5)"},
      {"deleted old copy of a grown header keeping its txtLen",
       [](JamBytes& a) { Put32(a.jhr, a.h6old + TXT_LEN, 6); },
       "message 6 (header at " + std::to_string(JamBytes().h6) +
           "): its text is also named by the deleted header at " +
           std::to_string(JamBytes().h6old)},
      {"headers that do not follow one another",
       [](JamBytes& a) {
         // The walk now steps from the header at 1301 to 1405 instead of 1401 and finds no
         // signature there.
         Put32(a.jhr, a.h7 + SUBFIELD_LEN, Get32(a.jhr, a.h7 + SUBFIELD_LEN) + 4);
       },
       "header file: the headers do not follow one another from offset " +
           std::to_string(JamBytes().h9 + 4) + " on (no header signature there)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JamBytes area;
    c.damage(area);
    const JamCheckReport report = Check(area);
    EXPECT_FALSE(report.ok());
    EXPECT_NE(Lines(report.errors).find(c.error), std::string::npos) << Lines(report.errors);
    EXPECT_NE(FormatJamCheckReport(report).find("DAMAGED: "), std::string::npos);
  }
}

// States that a stopped write leaves, and values that only searches and
// threads use, are warnings: every message is there and reads whole.
TEST_F(JamCheckerTest, HarmlessOddStatesAreWarningsNotDamage) {
  struct Case {
    const char* name;
    std::function<void(JamBytes&)> change;
    std::string kind, warning;
  };
  // Appends a header numbered 10, one past the last index record, with only its first bytes bytes
  // written. It is not marked deleted and has txtLen 0, so it claims no text.
  const auto appendHeader = [](JamBytes& a, uint32_t subfieldLen, size_t bytes) {
    std::vector<uint8_t> h(76, 0);
    std::memcpy(h.data(), "JAM", 4);
    Put16(h, 4, 1);
    Put32(h, SUBFIELD_LEN, subfieldLen);
    Put32(h, NUMBER, 10);
    // Must come after the fields are set: cut to 40 bytes, the vector would no longer reach the
    // number at offset 48. With 90 bytes it grows instead and holds 14 of the 50 bytes of
    // subfields announced.
    h.resize(bytes, 0);
    a.jhr.insert(a.jhr.end(), h.begin(), h.end());
  };
  const Case cases[] = {
      {"activeMsgs behind the index", [](JamBytes& a) { Put32(a.jhr, 12, 2); }, "interrupted_write",
       "activeMsgs 2, but the index names 3 messages"},
      {"a header appended, its record not written", [&](JamBytes& a) { appendHeader(a, 0, 76); },
       "interrupted_write", "is not marked deleted, but no index record names it"},
      {"a header appended halfway", [&](JamBytes& a) { appendHeader(a, 0, 40); },
       "interrupted_write",
       "40 bytes from offset " + std::to_string(JamBytes().jhr.size()) +
           " on hold no whole header (only 40 bytes are left"},
      {"a header appended without all its subfields", [&](JamBytes& a) { appendHeader(a, 50, 90); },
       "interrupted_write", "(its subfields (50 bytes) run past the end of the file; an append"},
      {"a grown header's old copy not yet marked deleted",
       [](JamBytes& a) { Put32(a.jhr, a.h6old + ATTRIBUTE, 0); }, "interrupted_write",
       "the header at " + std::to_string(JamBytes().h6old) + " (number 6) is not marked deleted"},
      {"stale msgIdCrc", [](JamBytes& a) { a.jhr[a.h5 + MSGID_CRC] ^= 1; }, "stale_crc",
       "message 5 (header at 1024): msgIdCrc"},
      {"stale replyCrc", [](JamBytes& a) { Put32(a.jhr, a.h6 + REPLY_CRC, NONE); }, "stale_crc",
       ": replyCrc 0xFFFFFFFF, but its REPLYID gives"},
      {"a CRC stored for a MSGID not there", [](JamBytes& a) { Put32(a.jhr, a.h9 + MSGID_CRC, 1); },
       "stale_crc", "msgIdCrc 0x00000001, but its MSGID gives 0xFFFFFFFF"},
      {"stale toCrc", [](JamBytes& a) { Put32(a.jdx, a.RecordOf(6), JamCrc("All")); }, "stale_crc",
       "the record of message 6: toCrc"},
      {"replyTo naming a deleted message", [](JamBytes& a) { Put32(a.jhr, a.h9 + REPLY_TO, 7); },
       "thread_link", "message 9: replyTo names 7, which is no message of the area"},
      {"reply1st naming a number beyond the index",
       [](JamBytes& a) { Put32(a.jhr, a.h9 + REPLY_1ST, 10); }, "thread_link", "reply1st names 10"},
      {"replyNext naming an empty slot", [](JamBytes& a) { Put32(a.jhr, a.h9 + REPLY_NEXT, 8); },
       "thread_link", "replyNext names 8"},
      {"replyTo naming a message packed away",
       [](JamBytes& a) { Put32(a.jhr, a.h6 + REPLY_TO, 2); }, "thread_link", "replyTo names 2"},
      {"a partial index record", [](JamBytes& a) { a.jdx.resize(a.jdx.size() + 3, 0xFF); },
       "notice", "3 bytes of a partial record"},
      {"a partial lastread record", [](JamBytes& a) { a.jlr.resize(20); }, "notice",
       "its 20 bytes are no whole number of 16-byte records"},
      {"no lastread file", [](JamBytes& a) { a.hasLastread = false; }, "notice",
       "the lastread file is missing"},
      {"a reserved byte of the area header set", [](JamBytes& a) { a.jhr[500] = 7; }, "notice",
       "reserved byte 500 is 7"},
      {"a creation stopped before the area header",
       [](JamBytes& a) {
         // The emptied texts and index are part of the case: the cutting test below expects a
         // header file of the same 10 bytes to be damage when the other files are intact.
         a.jhr.resize(10);
         a.jdt.clear();
         a.jdx.clear();
       },
       "interrupted_write", "the area's creation was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JamBytes area;
    c.change(area);
    const JamCheckReport report = Check(area);
    EXPECT_TRUE(report.ok()) << Lines(report.errors);
    EXPECT_NE(Lines(report.warnings).find(c.warning), std::string::npos) << Lines(report.warnings);
    bool kind = false;
    // Both conditions must hold for one and the same problem, so an error of the expected kind
    // does not count as the warning.
    for (const Problem& p : report.problems) kind = kind || (!p.error && p.kind == c.kind);
    EXPECT_TRUE(kind) << c.kind;
  }
}

// Brings about exactly MAX_KEPT + 1 warnings: one from message 9 and one from each of the 1000
// messages added. The first 1000 are kept and the last line counts the one left over.
TEST_F(JamCheckerTest, WarningsBeyondTheKeptAreCounted) {
  JamBytes area;
  // Adds empty slots for messages 10 to 1019. The loop below fills 15 to 1014 by overwriting their
  // records, so the slots have to exist first.
  for (uint32_t i = 0; i < JamCheckReport::MAX_KEPT + 10; ++i) area.Record(NONE, NONE);
  Put32(area.jhr, area.h9 + REPLY_TO, 2);
  // A message whose three links name nothing, many times over.
  for (uint32_t n = 0; n < JamCheckReport::MAX_KEPT; ++n) {
    const uint32_t at = area.Header(15 + n, 0, {}, area.t9);
    // Header gave it the 2 bytes of message 9's text; with length 0 the added messages don't
    // overlap that text or each other.
    Put32(area.jhr, at + TXT_LEN, 0);
    Put32(area.jhr, at + REPLY_TO, 1);
    Put32(area.jdx, area.RecordOf(15 + n), NONE);
    Put32(area.jdx, area.RecordOf(15 + n) + 4, at);
  }
  // Keeps activeMsgs in step with the index; otherwise one more warning would appear and the count
  // in the last line would be off.
  Put32(area.jhr, 12, 3 + JamCheckReport::MAX_KEPT);
  const JamCheckReport report = InMemory(area);
  EXPECT_TRUE(report.ok()) << Lines(report.errors);
  ASSERT_EQ(report.warnings.size(), JamCheckReport::MAX_KEPT + 1);
  EXPECT_EQ(report.warnings.back(), "... and 1 more warning");
}

// Every shorter length of every file, and every byte of the header and
// index files flipped: the check never reads out of bounds (the sanitizer
// build holds it to that) and the damage it must see is seen.
TEST_F(JamCheckerTest, CutAndFlippedFilesAreJudgedWithoutStrayReads) {
  const JamBytes sound;
  // Takes each file through a pointer to member, so that one loop serves all four. The length runs
  // from 0 to one byte less than the whole file.
  for (std::vector<uint8_t> JamBytes::*file :
       {&JamBytes::jhr, &JamBytes::jdt, &JamBytes::jdx, &JamBytes::jlr}) {
    for (size_t length = 0; length < (sound.*file).size(); ++length) {
      JamBytes area;
      (area.*file).resize(length);
      const JamCheckReport report = InMemory(area);
      // The last header and the last text belong to live messages.
      if (file == &JamBytes::jhr || file == &JamBytes::jdt) {
        EXPECT_FALSE(report.ok()) << "cut at " << length;
      }
      // A cut can only lose messages; a larger count would mean that a record was made up from
      // bytes not there.
      EXPECT_LE(report.messages, 3u);
    }
  }
  for (std::vector<uint8_t> JamBytes::*file : {&JamBytes::jhr, &JamBytes::jdx}) {
    for (size_t at = 0; at < (sound.*file).size(); ++at) {
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        JamBytes area;
        (area.*file)[at] ^= mask;
        // The verdict is not looked at, because many flips are harmless or only a warning, such as
        // one in a stored CRC. What counts is that the check returns.
        InMemory(area);
      }
    }
  }
  // Signature, revision, subfieldLen, number and txtOffset of message 9,
  // and the header offset of its record.
  std::vector<std::pair<bool, size_t>> spots;  // in the index?, offset
  // Message 9 suits this because any change of these fields breaks a rule. Its text is the last,
  // so txtOffset 34 turned into 35 already runs past byte 36, and subfieldLen 0 turned into 1
  // leaves a cut-off subfield. CRCs and links are left out, as they only give warnings.
  for (size_t i : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 48, 49, 50, 51, 60, 61, 62, 63})
    spots.emplace_back(false, sound.h9 + i);
  // Skips the first four bytes of the record, the toCrc, which would only be stale. The offset
  // 1401 with its lowest bit flipped is 1400, inside the header before it.
  for (size_t i = 4; i < 8; ++i) spots.emplace_back(true, sound.RecordOf(9) + i);
  for (auto [inIndex, at] : spots) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x40}, uint8_t{0x80}}) {
      JamBytes area;
      (inIndex ? area.jdx : area.jhr)[at] ^= mask;
      EXPECT_FALSE(InMemory(area).ok())
          << (inIndex ? "index" : "header") << " byte " << at << " mask " << int(mask);
    }
  }
}

TEST_F(JamCheckerTest, MissingFilesAreDamage) {
  const JamBytes area;
  Write(area);
  std::filesystem::remove(dir_.File("area.JDT"));
  JamCheckReport report = CheckJamArea(dir_.File("area"), FoundPath);
  // The whole list is compared: a missing file gives this one error and no further ones about
  // messages that can't be judged without it.
  EXPECT_EQ(Lines(report.errors), "text file: can't open " + dir_.File("area.JDT") + "\n");
  Write(area);
  std::filesystem::remove(dir_.File("area.JDX"));
  report = CheckJamArea(dir_.File("area"), FoundPath);
  EXPECT_EQ(Lines(report.errors), "index: can't open " + dir_.File("area.JDX") + "\n");
  // The index file is still missing from the step before, yet only the header file is expected to
  // be reported.
  std::filesystem::remove(dir_.File("area.JHR"));
  report = CheckJamArea(dir_.File("area"), FoundPath);
  EXPECT_EQ(Lines(report.errors), "header file: can't open " + dir_.File("area.JHR") + "\n");
}

TEST_F(JamCheckerTest, AreaFilesAreNamedByAnyExtensionAndFoundInAnyLetterCase) {
  const struct {
    const char* path;
    const char* base;
  } cases[] = {{"echo.JHR", "echo"}, {"echo.jdt", "echo"},     {"echo.JdX", "echo"},
               {"echo.jlr", "echo"}, {"echo.Sqd", "echo"},     {"echo.sqi", "echo"},
               {".jhr", ".jhr"},     {"echo.jhx", "echo.jhx"}, {"echo.txt", "echo.txt"},
               {"echo", "echo"}};
  // The name .jhr stays whole, since it is no longer than an extension, and .jhx stays because it
  // is none of the endings known.
  for (const auto& c : cases) EXPECT_EQ(AreaBasePath(c.path), c.base) << c.path;

  const JamBytes area;
  testutil::WriteBytes(dir_.File("Echo.jhr"), area.jhr);
  testutil::WriteBytes(dir_.File("echo.JDT"), area.jdt);
  testutil::WriteBytes(dir_.File("ECHO.jdx"), area.jdx);
  testutil::WriteBytes(dir_.File("echo.Jlr"), area.jlr);
  EXPECT_TRUE(IsJamArea(dir_.File("echo"), FoundPath));
  EXPECT_TRUE(IsJamArea(dir_.File("echo.JDX"), FoundPath));
  EXPECT_FALSE(IsJamArea(dir_.File("other"), FoundPath));
  const JamCheckReport report = CheckJamArea(dir_.File("echo.jdx"), FoundPath);
  EXPECT_TRUE(report.ok()) << Lines(report.errors);
  EXPECT_TRUE(report.warnings.empty()) << Lines(report.warnings);
#ifndef _WIN32
  // Holds only where names are looked up by their exact letters: the report then gives the name as
  // stored, not the one asked for.
  EXPECT_EQ(report.headerPath, dir_.File("Echo.jhr"));
#endif
  // A Squish data file beside it makes it a Squish area.
  testutil::WriteBytes(dir_.File("ECHO.sqd"), {});
  // The .sqd file written is empty, so its presence alone decides the format, not its contents.
  EXPECT_FALSE(IsJamArea(dir_.File("echo"), FoundPath));
}

#ifndef _WIN32
// Another program's write lock on byte 0 of the header file: the check
// says so and reads on (where locks keep out other locks only).
TEST_F(JamCheckerTest, AreaHeldByAnotherProgramIsCheckedWithAWarning) {
  Write(JamBytes());
  // Opened for writing as well, since a write lock needs a descriptor that is open for writing.
  const int fd = ::open(dir_.File("area.JHR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Zeroed as a whole: l_start 0 puts the lock on byte 0, and F_OFD_SETLK requires l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // A lock of the open file description, not of the process. The check runs in this same process,
  // where an ordinary fcntl lock would not conflict with its own, so no other holder would be
  // noticed.
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  // Runs while fd is still open, as closing it releases the lock.
  const JamCheckReport report = CheckJamArea(dir_.File("area"), FoundPath);
  ::close(fd);
  EXPECT_TRUE(report.ok()) << Lines(report.errors);
  EXPECT_EQ(Lines(report.warnings),
            "another program holds the area lock: the files may change while they are read\n");
}
#endif

// The tool end to end: the format chosen by the files, the verdict printed
// and in the exit code, as for the other format.
TEST_F(JamCheckerTest, AreatoolChecksAJamAreaAndPrintsItsVerdict) {
  const auto tool = [&](const std::vector<std::string>& args) {
    return testutil::RunProcess(AREATOOL_BINARY, args, dir_.path());
  };
  JamBytes area;
  Write(area, "echo");
  testutil::ProcessResult r = tool({"check", dir_.File("echo")});
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("header file:   " + dir_.File("echo.JHR")), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\nOK\n"), std::string::npos) << r.output;

  r = tool({"check", "--json", dir_.File("echo.JDX")});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  nlohmann::json doc = nlohmann::json::parse(r.output);
  EXPECT_EQ(doc["format"], "jam");
  EXPECT_EQ(doc["sound"], true);
  EXPECT_EQ(doc["messages"], 3);
  EXPECT_EQ(doc["deleted_headers"], 2);
  EXPECT_TRUE(doc["problems"].empty());

  // One error and one warning together: the last text loses a byte, and message 9 answers the
  // deleted message 7. The printed verdict counts only the error, while the JSON list holds both.
  area.jdt.pop_back();
  Put32(area.jhr, area.h9 + REPLY_TO, 7);
  Write(area, "echo");
  r = tool({"check", dir_.File("echo")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("warning: message 9: replyTo names 7"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nDAMAGED: 1 problem\n"), std::string::npos) << r.output;
  r = tool({"check", "--json", dir_.File("echo")});
  EXPECT_EQ(r.exitCode, 1);
  doc = nlohmann::json::parse(r.output);
  EXPECT_EQ(doc["sound"], false);
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(doc["problems"].size(), 2u) << r.output;
  EXPECT_EQ(doc["problems"][0]["kind"], "message_text");
  EXPECT_EQ(doc["problems"][0]["message"], 9);
  EXPECT_EQ(doc["problems"][0]["offset"], area.h9);
  EXPECT_EQ(doc["problems"][1]["kind"], "thread_link");

  // Beside a Squish area's files, a header file changes nothing.
  ASSERT_EQ(tool({"create", dir_.File("sq")}).exitCode, 0);
  // Only a header file is put there, without texts or index, and it comes from the damaged area.
  // Checked as JAM it would fail, so exit code 0 shows that the Squish files were the ones judged,
  // even when the .JHR itself is named.
  testutil::WriteBytes(dir_.File("sq.JHR"), area.jhr);
  for (const char* name : {"sq", "sq.JHR"}) {
    r = tool({"check", dir_.File(name)});
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.output;
    EXPECT_NE(r.output.find("data file:     " + dir_.File("sq.SQD")), std::string::npos)
        << name << ": " << r.output;
  }
}

}  // namespace
}  // namespace areatool
