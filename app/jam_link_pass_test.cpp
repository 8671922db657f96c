/*
 * Runs the whole program over areas built in a temporary directory and checks its output, its exit
 * code and the thread fields left on the disk. The usual path is MakeArea, which writes messages
 * through the library, then Run, which calls TresselMain with its output captured, then Threads,
 * which reopens the area and reads the fields back. Options, totals and the area list are globals,
 * so Run resets them before each call. MakeArea and Threads start and stop the library themselves.
 * The last test links the same messages in both formats and compares the threads.
 */
#include "app/jam_link_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/area_list.h"
#include "app/driver.h"
#include "app/options.h"
#include "msgbase/base/test_util.h"
#include "msgbase/jam/jam_test_util.h"
#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"

namespace {

// The stream is a temporary, closed at the end of the statement, so the text is on the disk before
// the next call. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class JamLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // MbDone also covers a test that left early between its MbInit and MbDone, as a failed ASSERT
  // does.
  void TearDown() override {
    Reset();
    MbDone();
  }
  static void Reset() {
    areaList = AreaList();
    optFixAll = optResetLinks = optVerbose = optTossLog = false;
    totalAreas = totalMsgs = totalUpdated = 0;
  }

  // TresselMain over args with the program's pass; the output after the
  // banner's three lines.
  static std::pair<int, std::string> Run(const std::vector<std::string>& args) {
    Reset();
    std::vector<const char*> argv = {"tressel"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    ::testing::internal::CaptureStdout();
    const int code = TresselMain(static_cast<int>(argv.size()), argv.data(), LinkArea);
    std::string output = ::testing::internal::GetCapturedStdout();
    size_t cut = 0;
    for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = output.find('\n', cut) + 1;
    return {code, output.substr(cut)};
  }

  // A message with an MSGID (empty: none), a REPLYID (empty: none), a
  // sender and an addressee.
  static jamtest::Msg Message(const std::string& msgid, const std::string& reply,
                              const std::string& from, const std::string& to) {
    jamtest::Msg m;
    m.subfields.push_back({JAM_SF_SENDERNAME, from});
    m.subfields.push_back({JAM_SF_RECEIVERNAME, to});
    // An empty msgid leaves the subfield out, while " " writes one that trims to nothing; both
    // reach identity 0, by IdentityOf's null case and by JamIdentity's.
    if (!msgid.empty()) m.subfields.push_back({JAM_SF_MSGID, msgid});
    if (!reply.empty()) m.subfields.push_back({JAM_SF_REPLYID, reply});
    m.subfields.push_back({JAM_SF_SUBJECT, "subject"});
    m.text = "text\r";
    return m;
  }

  // Makes the JAM area at base from msgs.
  static void MakeArea(const std::string& base, const std::vector<jamtest::Msg>& msgs) {
    ASSERT_TRUE(MbInit(nullptr));
    JamArea* area = MbJamOpenArea(base.c_str(), JAM_CREATE, 0);
    ASSERT_NE(area, nullptr);
    // The messages get the numbers 1, 2, 3 and so on in the order of msgs; the expected thread
    // fields rely on it.
    for (const jamtest::Msg& m : msgs) ASSERT_NE(jamtest::Write(area, m), 0u);
    ASSERT_TRUE(MbJamCloseArea(area));
    MbDone();
  }

  // {1, 5, 3, "Annabel"} reads: answers message 1, has 5 as its first reply, is followed by 3
  // among the replies to 1, and is addressed to Annabel.
  struct Thread {
    uint32_t replyTo, reply1st, replyNext;
    std::string to;
    bool operator==(const Thread&) const = default;
  };
  // Every message's thread fields and RECEIVERNAME; the area's modCounter.
  static std::vector<Thread> Threads(const std::string& base, uint32_t* modCounter = nullptr) {
    std::vector<Thread> threads;
    // EXPECT rather than ASSERT, since ASSERT's plain return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(MbInit(nullptr));
    JamArea* area = MbJamOpenArea(base.c_str(), JAM_OPEN, JAM_READONLY);
    EXPECT_NE(area, nullptr);
    if (area == nullptr) return threads;
    for (uint32_t n : jamtest::Numbers(area)) {
      jamtest::Msg m;
      JamMsgHeader h;
      EXPECT_TRUE(jamtest::Read(area, n, &m, &h));
      std::string to;
      for (const auto& [id, value] : m.subfields) {
        if (id == JAM_SF_RECEIVERNAME) to = value;
      }
      threads.push_back({h.replyTo, h.reply1st, h.replyNext, to});
    }
    JamAreaInfo info;
    EXPECT_TRUE(MbJamAreaInfo(area, &info));
    if (modCounter != nullptr) *modCounter = info.modCounter;
    MbJamCloseArea(area);
    MbDone();
    return threads;
  }

  testutil::TempDir dir_;
};

TEST(JamNamingTest, JamExtensionsAreDroppedLikeSquishOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo.jhr", "echo"},     {"ECHO.JDX", "ECHO"},     {"echo.Jdt", "echo"},
      {"echo.jlr", "echo"},     {"echo.sqd", "echo"},     {"echo.jhx", "echo.jhx"},
      {"echo.jdr", "echo.jdr"}, {"echo.jlt", "echo.jlt"}, {".jhr", ".jhr"}};
  for (const auto& [path, base] : cases) {
    EXPECT_EQ(StripAreaExtension(path), base) << path;
  }
}

TEST(JamNamingTest, IdentitiesAreTrimmedAndFolded) {
  EXPECT_EQ(JamIdentity("1:2/3 abcd"), MbJamCrc("1:2/3 abcd", 10));
  EXPECT_EQ(JamIdentity(" \t1:2/3 ABCD\t "), MbJamCrc("1:2/3 abcd", 10));
  // 0 marks a message as having no identity, so CollectJamMsg drops it; KludgeIdentity gives
  // 0xFFFFFFFF for an empty value instead.
  EXPECT_EQ(JamIdentity(""), 0u);
  EXPECT_EQ(JamIdentity(" \t "), 0u);
}

// The configuration reader's rules, line by line: what each file gives.
TEST(JamConfigTest, TypesDefaultsAndPassthrough) {
  struct Case {
    const char* text;
    std::vector<std::tuple<std::string, std::string, AreaFormat>> areas;
  };
  const AreaFormat SQ = AreaFormat::SQUISH, JAM = AreaFormat::JAM;
  // -$ makes an area Squish unless -0 is there too, but an explicit -b Squish wins over -0. An
  // area's own -b beats the default type: under "-b jam" B is Squish by its own -b, while C with
  // -$m stays JAM. A later EchoAreaDefaults replaces the earlier one: after "-b Jam" and then
  // "-$", A has no type and is left out, and B is Squish by its own -$. A default of Msg keeps A
  // out in spite of -$, while -b Jam lets B in. Passthrough areas are left out whatever their
  // type.
  const std::vector<Case> cases = {
      {"EchoArea A a -$\nEchoArea B b -$ -0\nEchoArea C c\n", {{"A", "a", SQ}}},
      {"EchoArea A a -b Jam\nechoarea B b -b SQUISH -0\nEchoArea C c -b Msg -$\n",
       {{"A", "a", JAM}, {"B", "b", SQ}}},
      {"EchoArea A a -bJam\nEchoArea B b -$b Jam\n", {{"B", "b", SQ}}},
      {"EchoAreaDefaults -b jam -$m 500\nEchoArea A a\nEchoArea B b -b Squish\n"
       "EchoArea C c -$m 500\nEchoAreaDefaults OFF\nEchoArea D d\nEchoArea E e -$\n",
       {{"A", "a", JAM}, {"B", "b", SQ}, {"C", "c", JAM}, {"E", "e", SQ}}},
      {"EchoAreaDefaults -b Jam\nEchoAreaDefaults -$\nEchoArea A a\nEchoArea B b -$\n",
       {{"B", "b", SQ}}},
      {"EchoAreaDefaults -b Msg\nEchoArea A a -$\nEchoArea B b -b Jam\n", {{"B", "b", JAM}}},
      {"EchoAreaDefaults -b Jam\nEchoArea A Passthrough\nEchoArea B PASSTHROUGH -b Squish\n"
       "EchoArea C passthrough -$\n",
       {}},
      {"# EchoArea A a -$\n  #EchoArea B b -$\n; EchoArea C c -$\nEchoArea D d.jhr -b Jam\n",
       {{"D", "d", JAM}}},
  };
  for (const Case& c : cases) {
    areaList = AreaList();
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs(c.text, in);
    std::rewind(in);
    EXPECT_TRUE(ReadSquishConfigStream(in, "cfg")) << c.text;
    std::fclose(in);
    std::vector<std::tuple<std::string, std::string, AreaFormat>> got;
    for (const AreaEntry& e : areaList.entries()) got.emplace_back(e.tag, e.path, e.format);
    EXPECT_EQ(got, c.areas) << c.text;
  }
  // No fixture clears the global list for this test, so it is emptied here for the next one.
  areaList = AreaList();
}

TEST_F(JamLinkTest, IncludeReadsFilesOnceAndCarriesTheDefault) {
  const std::string main = dir_.File("main.cfg");
  const std::string inner = dir_.File("inner.cfg");
  // The two files include each other and inner.cfg includes itself; since a file is read once, A,
  // B and C come out once each. The default crosses the border both ways: main's Jam reaches A,
  // and inner's Squish reaches B and, back in main, C.
  WriteFile(main, "EchoAreaDefaults -b Jam\nINCLUDE " + inner + "\nEchoArea C c\n");
  WriteFile(inner, "EchoArea A a\ninclude " + main + "\ninclude " + inner +
                       "\nEchoAreaDefaults -b Squish\nEchoArea B b\n");
  auto [code, output] = Run({"/S" + main});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output,
            "\nCan't open area in \"a\", error: not found\n"
            "\nCan't open area in \"b\", error: not found\n"
            "\nCan't open area in \"c\", error: not found\n\n");
  Reset();
  ASSERT_TRUE(ReadSquishConfig(main.c_str()));
  std::vector<std::tuple<std::string, AreaFormat>> got;
  for (const AreaEntry& e : areaList.entries()) got.emplace_back(e.tag, e.format);
  EXPECT_EQ(got,
            (std::vector<std::tuple<std::string, AreaFormat>>{
                {"A", AreaFormat::JAM}, {"B", AreaFormat::SQUISH}, {"C", AreaFormat::SQUISH}}));

  // A failing include stops the reading, naming the file as written.
  WriteFile(inner, "EchoArea A a -$\ninclude missing.cfg\nEchoArea B b -$\n");
  std::tie(code, output) = Run({"/S" + main});
  // Area A, listed before the failing line, is not tried: the error is the only output.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "Can't open file \"missing.cfg\"\n");
  WriteFile(inner, "EchoArea A a -$\n" + std::string(1100, 'x') + "\n");
  std::tie(code, output) = Run({"/S" + main});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "Line 2 is too long in file \"" + inner + "\"\n");
}

TEST_F(JamLinkTest, LinksChainsFixesAllAndRelinksWithoutWriting) {
  const std::string base = dir_.File("echo");
  // Message 2's REPLYID matches 1 only after trimming and folding. Message 4 has no MSGID and 6 a
  // blank one, so neither is collected, and 4 stays unlinked though its REPLYID fits. Message 7
  // answers itself.
  MakeArea(
      base,
      {Message("1:1/1 abc1", "", "Annabel", "All"),
       Message("1:1/2 0002", " 1:1/1 ABC1\t", "Bob", "ALL"),
       Message("1:1/3 0003", "1:1/1 abc1", "Cid", "all"), Message("", "1:1/1 abc1", "Eve", "All"),
       Message("1:1/5 0005", "1:1/2 0002", "Dan", "Someone"), Message(" ", "", "Fay", "All"),
       Message("1:1/7 0007", "1:1/7 0007", "Gus", "All")});
  uint32_t before = 0;
  Threads(base, &before);
  auto [code, output] = Run({"/V", "/A", base + ".JHR"});
  EXPECT_EQ(code, 0);
  // All 7 messages are counted, but 1, 2, 3, 5 and 7 are the ones whose fields change, hence +5.
  EXPECT_EQ(output, "7\t" + base + "  +5\n\n7 msg(s) in 1 area(s) processed, 5 msg(s) updated\n");
  uint32_t after = 0;
  // 1 gets reply1st 2, and 3 goes into 2's replyNext as the second reply to 1. 7 is its own parent
  // and first reply, so it takes its own sender, Gus, as addressee.
  const std::vector<Thread> linked = {{0, 2, 0, "All"}, {1, 5, 3, "Annabel"}, {1, 0, 0, "Annabel"},
                                      {0, 0, 0, "All"}, {2, 0, 0, "Someone"}, {0, 0, 0, "All"},
                                      {7, 7, 0, "Gus"}};
  EXPECT_EQ(Threads(base, &after), linked);
  // The counter rises by 1 for the run, not by 1 for each of the 5 headers written.
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(jamtest::CheckJam(base), "");

  // A relink changes nothing and writes nothing.
  std::tie(code, output) = Run({"/V", "/A", base});
  // Messages 2, 3 and 7 no longer name All, so JR_TO_ALL is not set for them and /A finds nothing
  // to replace.
  EXPECT_EQ(output, "7\t" + base + "  \n\n7 msg(s) in 1 area(s) processed, 0 msg(s) updated\n");
  uint32_t again = 0;
  EXPECT_EQ(Threads(base, &again), linked);
  EXPECT_EQ(again, after);

  // Under /X the stored fields count as 0: every linked message is written.
  std::tie(code, output) = Run({"/X", base});
  EXPECT_EQ(output, ".\n\n7 msg(s) in 1 area(s) processed, 5 msg(s) updated\n");
  EXPECT_EQ(Threads(base, &again), linked);
  EXPECT_EQ(again, after + 1);
}

TEST_F(JamLinkTest, DuplicateParentsTakeTheLaterAndWithoutFixAllNamesStay) {
  const std::string base = dir_.File("dup");
  MakeArea(base, {Message("1:1/1 1", "", "Ann", "All"), Message("1:1/1 1", "", "Bea", "All"),
                  Message("1:1/2 2", "1:1/1 1", "Cid", "All")});
  auto [code, output] = Run({base});
  EXPECT_EQ(output, ".\n\n3 msg(s) in 1 area(s) processed, 2 msg(s) updated\n");
  // LastParent steps back from the end of the words with this identity, so of messages 1 and 2 it
  // finds position 1, message 2. Message 1 keeps zeros, and without /A the addressees stay All.
  EXPECT_EQ(Threads(base),
            (std::vector<Thread>{{0, 0, 0, "All"}, {0, 3, 0, "All"}, {2, 0, 0, "All"}}));
}

TEST_F(JamLinkTest, DamagedMessagesAreReportedAndTheRestLinked) {
  const std::string base = dir_.File("bad");
  MakeArea(base,
           {Message("1:1/1 1", "", "Ann", "All"), Message("1:1/2 2", "1:1/1 1", "Bob", "x"),
            Message("1:1/3 3", "1:1/1 1", "Cid", "x"), Message("1:1/4 4", "1:1/1 1", "Dan", "x")});
  ASSERT_TRUE(MbInit(nullptr));
  JamArea* area = MbJamOpenArea(base.c_str(), JAM_OPEN, JAM_READONLY);
  ASSERT_NE(area, nullptr);
  JamMsgInfo second{}, third{};
  // The offsets are taken while the headers are still whole; after the damage message 2 could not
  // be looked up.
  ASSERT_TRUE(MbJamFindMsg(area, 2, &second));
  ASSERT_TRUE(MbJamFindMsg(area, 3, &third));
  MbJamCloseArea(area);
  MbDone();
  {
    std::fstream f(base + ".JHR", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(second.hdrOffset);
    f.write("XAM", 3);
    // Message 3 keeps its first bytes, so MbJamFindMsg still succeeds and the failure comes from
    // MbJamReadMsg: "Can't read" in place of the "Can't open" of message 2.
    f.seekp(third.hdrOffset + 8);
    f.write("\xff\xff\xff\x00", 4);
  }
  {
    // Message 4's record names a header far beyond the header file.
    std::fstream f(base + ".JDX", std::ios::in | std::ios::out | std::ios::binary);
    // Index records take 8 bytes with the header offset in the second half, so message 4's offset
    // is at 3 * 8 + 4 = 28.
    f.seekp(3 * 8 + 4);
    f.write("\x00\x00\x00\x7f", 4);
  }
  // The damaged messages still count: they are there, only unreadable.
  // None of the replies can be read, so no header changes.
  auto [code, output] = Run({"/V", base});
  EXPECT_EQ(code, 0);
  // The failures come in number order during the collecting. Message 1 alone is collected, and
  // with no replies its fields stay 0, as stored.
  EXPECT_EQ(output, "4\t" + base +
                        "  \nCan't open msg 2, error: invalid data\n"
                        "\nCan't read msg 3, error: invalid data\n"
                        "\nCan't open msg 4, error: invalid index\n\n"
                        "\n4 msg(s) in 1 area(s) processed, 0 msg(s) updated\n");
  // The check counts them the same way: the mended count is no warning.
  const std::string check = jamtest::CheckJam(base);
  // Makes sure the check reports something, so that the missing activeMsgs below means more than
  // an empty report.
  EXPECT_NE(check, "");
  EXPECT_EQ(check.find("activeMsgs"), std::string::npos) << check;
}

TEST_F(JamLinkTest, AreaErrorsAndTheChoiceOfFormat) {
  const std::string jam = dir_.File("jam");
  MakeArea(jam, {Message("1:1/1 1", "", "Ann", "All"), Message("1:1/2 2", "1:1/1 1", "Bob", "x")});
  // The .JHR file still makes it a JAM area, so the open runs and tells of the missing index.
  std::filesystem::remove(jam + ".JDX");
  const std::string shortHeader = dir_.File("short");
  WriteFile(shortHeader + ".JHR", "JAM");
  WriteFile(shortHeader + ".JDT", "");
  WriteFile(shortHeader + ".JDX", "");
  auto [code, output] = Run({jam, shortHeader + ".jdx"});
  EXPECT_EQ(output, "\nCan't open area in \"" + jam + "\", error: missing files\n" +
                        "\nCan't open area in \"" + shortHeader + "\", error: invalid data\n\n");

  // With both formats' files there the area is a Squish one.
  const std::string both = dir_.File("both");
  MakeArea(both, {Message("1:1/1 1", "", "Ann", "All"), Message("1:1/2 2", "1:1/1 1", "Bob", "x")});
  ASSERT_TRUE(MbInit(nullptr));
  AreaHandle* squish = MbOpenArea(both.c_str(), AREA_CREATE, 0, nullptr);
  ASSERT_NE(squish, nullptr);
  ASSERT_TRUE(MbCloseArea(squish));
  MbDone();
  std::tie(code, output) = Run({"/V", both});
  // 0 messages, though the JAM area at this path has 2: FormatOfArea asks for .SQD first, and the
  // new Squish area is empty.
  EXPECT_EQ(output, "0\t" + both + "  \n\n0 msg(s) in 1 area(s) processed, 0 msg(s) updated\n");
  AreaEntry entry;
  entry.path = both;
  EXPECT_EQ(FormatOfArea(entry), AreaFormat::SQUISH);
  entry.path = jam;
  EXPECT_EQ(FormatOfArea(entry), AreaFormat::JAM);
}

TEST_F(JamLinkTest, PatternsConfigurationAndTossLogNameJamAreas) {
  const std::string base = dir_.File("zx_jam");
  MakeArea(base, {Message("1:1/1 1", "", "Ann", "All"), Message("1:1/2 2", "1:1/1 1", "Bob", "x")});
  // The pattern matches several files of the area, yet it is linked once and counted as 1 area.
  auto [code, output] = Run({dir_.File("zx*")});
  EXPECT_EQ(output, ".\n\n2 msg(s) in 1 area(s) processed, 2 msg(s) updated\n");
  const std::string cfg = dir_.File("squish.cfg");
  WriteFile(cfg, "EchoArea ZX.JAM " + base + " -b Jam\nEchoArea OTHER " + dir_.File("none") +
                     " -b jam\n");
  const std::string log = dir_.File("echotoss.log");
  // The log names ZX.JAM alone, so OTHER is not opened; its files do not exist and would bring an
  // error line.
  WriteFile(log, "ZX.JAM\n");
  // /X is needed for the +2: the run before has already linked the area, and stored fields equal
  // to the computed ones would give no update.
  std::tie(code, output) = Run({"/V", "/X", "/S" + cfg, "/F" + log});
  EXPECT_EQ(output, "2\tZX.JAM  +2\n\n2 msg(s) in 1 area(s) processed, 2 msg(s) updated\n");
}

// The same messages as a Squish area and as a JAM area, linked in one run
// under /A: every message has the same parent, every parent the same
// replies in the same order (the Squish area lists its first nine), and
// the same replies are readdressed. Identities are in lower case and never
// empty, where the formats' identities agree; a duplicated MSGID keeps its
// author, so that /A has one name to give.
// (A duplicated MSGID's earlier messages get no replies in JAM.)
TEST_F(JamLinkTest, SquishAndJamAreasOfTheSameMessagesGetTheSameThreads) {
  const std::string squishBase = dir_.File("diff_sq");
  const std::string jamBase = dir_.File("diff_jam");
  const std::vector<std::string> names = {"Ann", "Bob", "Cid", "Dora Longname", "Ed"};
  const std::vector<std::string> toAll = {"All", "ALL", "all"};
  constexpr uint32_t N = 400;
  uint64_t state = 20270104;
  auto next = [&](uint32_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  std::vector<std::string> msgids(N), from(N);
  std::vector<jamtest::Msg> jamMsgs;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> plain;
  for (uint32_t i = 0; i < N; ++i) {
    // The i > 0 test comes first, as next(0) would divide by zero. About one message in 20 repeats
    // an earlier MSGID.
    if (i > 0 && next(20) == 0) {
      const uint32_t j = next(i);
      msgids[i] = msgids[j];
      from[i] = from[j];
    } else {
      char id[32];
      std::snprintf(id, sizeof id, "1:2/%u %08x", i, next(0x7FFFFFFF));
      msgids[i] = id;
      from[i] = names[next(static_cast<uint32_t>(names.size()))];
    }
  }
  // A second loop, since a reply may name any of the 400 MSGIDs, also a later message's or its
  // own.
  for (uint32_t i = 0; i < N; ++i) {
    const std::string reply = next(3) != 0 ? msgids[next(N)] : "";
    const std::string to = next(3) == 0 ? toAll[next(3)] : names[next(5)];
    jamMsgs.push_back(Message(msgids[i], reply, from[i], to));
    plain.emplace_back(msgids[i], reply, from[i], to);
  }
  MakeArea(jamBase, jamMsgs);
  ASSERT_TRUE(MbInit(nullptr));
  AreaHandle* sq = MbOpenArea(squishBase.c_str(), AREA_CREATE, 0, nullptr);
  ASSERT_NE(sq, nullptr);
  for (const auto& [msgid, reply, author, to] : plain) {
    MessageHeader header{};
    std::snprintf(header.fromName, sizeof header.fromName, "%s", author.c_str());
    std::snprintf(header.toName, sizeof header.toName, "%s", to.c_str());
    std::string ctrl = "\x01MSGID: " + msgid;
    if (!reply.empty()) ctrl += "\x01REPLY: " + reply;
    MsgHandle* msg = MbOpenMsg(sq, MSG_CREATE, 0, 0);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()), "t\r", 2,
                           nullptr, 2));
    ASSERT_TRUE(MbCloseMsg(msg));
  }
  ASSERT_TRUE(MbCloseArea(sq));
  MbDone();

  auto [code, output] = Run({"/A", squishBase, jamBase});
  EXPECT_EQ(code, 0);
  const std::vector<Thread> jam = Threads(jamBase);
  // ASSERT, since jam[n - 1] below relies on number n being at position n - 1 for all N messages.
  ASSERT_EQ(jam.size(), N);
  ASSERT_TRUE(MbInit(nullptr));
  sq = MbOpenArea(squishBase.c_str(), AREA_OPEN, 0, nullptr);
  ASSERT_NE(sq, nullptr);
  size_t linked = 0, readdressed = 0;
  for (uint32_t n = 1; n <= N; ++n) {
    MsgHandle* msg = MbOpenMsg(sq, MSG_READ, static_cast<int32_t>(n), 0);
    ASSERT_NE(msg, nullptr);
    MessageHeader h{};
    ASSERT_TRUE(MbReadMsg(msg, &h, nullptr, nullptr, nullptr, nullptr, nullptr));
    MbCloseMsg(msg);
    const Thread& t = jam[n - 1];
    // Copies: the header is a packed record, which a reference would
    // reach at a misaligned address.
    const uint32_t replyTo = h.replyTo;
    EXPECT_EQ(replyTo, t.replyTo) << n;
    std::vector<uint32_t> chain;
    // Follows reply1st and then replyNext, stopping after REPLY_SLOTS, the most a Squish header
    // can list.
    for (uint32_t r = t.reply1st; r != 0 && chain.size() < REPLY_SLOTS; r = jam[r - 1].replyNext) {
      chain.push_back(r);
    }
    chain.resize(REPLY_SLOTS);
    // Squish lists the replies under every message of a duplicated MSGID;
    // JAM chains them under the one their replyTo names, the last.
    std::vector<uint32_t> listed(REPLY_SLOTS);
    for (uint32_t i = 0; i < REPLY_SLOTS; ++i) listed[i] = h.replies[i];
    // The search starts behind message n: a hit means a later message has the same MSGID and JAM
    // hangs the replies there. For n = N the range is empty.
    if (std::find(msgids.begin() + n, msgids.end(), msgids[n - 1]) != msgids.end()) {
      listed.assign(REPLY_SLOTS, 0);
    }
    EXPECT_EQ(listed, chain) << n;
    EXPECT_EQ(std::string(h.toName), t.to) << n;
    linked += t.replyTo != 0;
    readdressed += t.to != std::get<3>(plain[n - 1]);
  }
  MbCloseArea(sq);
  MbDone();
  // The messages are varied enough to show a difference.
  EXPECT_GT(linked, N / 2);
  // About 400 * 2/3 = 267 messages should be linked and a third of those, 89, readdressed, so the
  // limits of 200 and 40 leave room for chance.
  EXPECT_GT(readdressed, N / 10);
}

}  // namespace
