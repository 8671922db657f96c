/*
 * Exercises the area list, its two file readers and the processing loop with GoogleTest. The list
 * under test is the global areaList, so the fixture empties it and clears the option flags around
 * each test, and some table-driven tests clear it again between cases. Reader tests write text to
 * a file, run the reader with standard output captured, and compare the result, the messages and
 * the entries or tags left behind. Processing tests hand ProcessAreas a pass that records its
 * calls, then compare the record and the printed dots.
 */
#include "app/area_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/options.h"
#include "msgbase/base/test_util.h"

namespace {

class AreaListTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  // Restores the process-wide state that the readers and ProcessAreas use. Without it, a path
  // listed by one test would make AddArea drop the same path in the next, and a leftover
  // optTossLog would switch ProcessAreas to the tag list.
  static void Reset() {
    areaList = AreaList();
    optFixAll = optResetLinks = optVerbose = optTossLog = false;
  }

  static std::vector<std::pair<std::string, std::string>> Entries() {
    std::vector<std::pair<std::string, std::string>> result;
    for (const AreaEntry& e : areaList.entries()) result.emplace_back(e.tag, e.path);
    return result;
  }

  // Runs a reader on a file holding text; returns its result and output.
  std::pair<bool, std::string> Read(bool (*reader)(const char*), const std::string& text) {
    const std::string file = dir_.File("input.txt");
    testutil::WriteText(file, text);
    ::testing::internal::CaptureStdout();
    bool ok = reader(file.c_str());
    // Fetching the text also ends the capture, which has to happen before the next CaptureStdout,
    // as GoogleTest allows one capture of stdout at a time.
    return {ok, ::testing::internal::GetCapturedStdout()};
  }

  testutil::TempDir dir_;
};

using Entry = std::pair<std::string, std::string>;

TEST_F(AreaListTest, AddAreaDropsSquishExtensionsOnly) {
  struct Case {
    const char* path;
    const char* stored;
  };
  // The extension must be the last four characters and leave something before it: ".SQD" is
  // exactly four long and stays whole, and "ab.sqd.bak" ends in another extension. In "a.sx1" the
  // second letter is wrong, while "x2.sQ1" shows that the last character is free.
  const Case cases[] = {
      {"AREA.SQD", "AREA"},     {"net/dev.sqi", "net/dev"},   {"x.Sql", "x"},     {"x2.sQ1", "x2"},
      {".SQD", ".SQD"},         {"ab.sqd.bak", "ab.sqd.bak"}, {"a.sx1", "a.sx1"}, {"a.sq", "a.sq"},
      {"/var/a.SQD", "/var/a"}, {"areas.v1/b", "areas.v1/b"},
  };
  for (const Case& c : cases) {
    areaList = AreaList();
    areaList.AddArea("", c.path);
    ASSERT_EQ(areaList.entries().size(), 1u) << c.path;
    EXPECT_EQ(areaList.entries()[0].path, c.stored) << c.path;
  }
}

TEST_F(AreaListTest, AddAreaKeepsFirstEntryPerPathIgnoringCase) {
  areaList.AddArea(nullptr, "AREA.SQD");
  areaList.AddArea("TAG", "area");
  areaList.AddArea("OTHER", "Area.sqi");
  areaList.AddArea("B", "b");
  areaList.AddArea("B2", "B.SQD");
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"", "AREA"}, {"B", "b"}}));
  // Entries live in a vector, so these addresses are taken after the last AddArea; a further one
  // could move them.
  EXPECT_EQ(areaList.FindAreaByPath("AREA"), &areaList.entries()[0]);
  EXPECT_EQ(areaList.FindAreaByTag("b"), &areaList.entries()[1]);
  EXPECT_EQ(areaList.FindAreaByTag("B2"), nullptr);
  // Lookup compares the text as given and strips no extension, unlike AddArea, so a caller has to
  // pass the stored base path.
  EXPECT_EQ(areaList.FindAreaByPath("AREA.SQD"), nullptr);
}

TEST_F(AreaListTest, AddAreaDropsEmptyAndWildcardPaths) {
  areaList.AddArea("T", nullptr);
  areaList.AddArea("T", "");
  areaList.AddArea("", "zx*.sqd");
  areaList.AddArea("", "dir/are?");
  // One extension is removed, not a run of them: ".SQD.SQD" becomes ".SQD", which is listed
  // because it is neither empty nor a wildcard.
  areaList.AddArea("", ".SQD.SQD");
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"", ".SQD"}}));
}

TEST_F(AreaListTest, TagsAreUniqueIgnoringCase) {
  areaList.AddTag("NET_DEV");
  areaList.AddTag("net_dev");
  // A leading blank is part of the tag, so this one differs from "NET_DEV" and is kept.
  areaList.AddTag(" NET_DEV");
  areaList.AddTag("ZX");
  EXPECT_EQ(areaList.tags(), (std::vector<std::string>{"NET_DEV", " NET_DEV", "ZX"}));
  EXPECT_TRUE(areaList.HasTag("Net_Dev"));
  EXPECT_FALSE(areaList.HasTag("NET"));
}

TEST_F(AreaListTest, ConfigTakesOnlySquishEchoAreasThatAreNotPassThrough) {
  struct Case {
    const char* line;
    bool taken;
  };
  // The flags are searched as plain text up to the line's end. A ';' after the path therefore
  // hides nothing, and "-$" behind it still counts, while the "-0" inside "2:50/0-0" is enough to
  // refuse the area. Lines that yield no area are skipped, not reported, so the reader succeeds
  // for each case.
  const Case cases[] = {
      {"EchoArea TAG area -$", true},
      {"EchoArea TAG area -$m100 2:5020/1", true},
      {"  \t EchoArea TAG area -$", true},
      {"ECHOAREA TAG area -$", true},
      {"EchoArea\tTAG\tarea\t-$", true},
      {"EchoArea TAG area -f -$ ; comment", true},
      {"EchoArea TAG area -p ; -$ in a comment", true},
      {"EchoArea TAG area", false},
      {"EchoArea TAG area ", false},
      {"EchoArea TAG area -$ -0", false},
      {"EchoArea TAG area -$ 2:50/0-0", false},
      {"EchoArea TAG area -f", false},
      {"EchoArea TAG", false},
      {"EchoArea", false},
      {"EchoArea ", false},
      {"EchoAreaX TAG area -$", false},
      {"; EchoArea TAG area -$", false},
      {"NetArea TAG area -$", false},
      {"Echo Area TAG area -$", false},
  };
  for (const Case& c : cases) {
    // The taken cases share one path, so an entry left from an earlier case would be mistaken for
    // this one's result.
    Reset();
    auto [ok, output] = Read(ReadSquishConfig, std::string(c.line) + "\n");
    EXPECT_TRUE(ok) << c.line;
    EXPECT_EQ(output, "") << c.line;
    const std::vector<Entry> expected =
        c.taken ? std::vector<Entry>{{"TAG", "area"}} : std::vector<Entry>{};
    EXPECT_EQ(Entries(), expected) << c.line;
  }
}

TEST_F(AreaListTest, ConfigKeepsFileOrderAndFirstEntryPerPath) {
  // Listed before the file is read, so "CmdLine" counts as a duplicate and its tag THREE is lost,
  // not attached to this entry.
  areaList.AddArea("", "cmdline");
  auto [ok, output] = Read(ReadSquishConfig,
                           "; areas\n"
                           "\n"
                           "EchoArea ONE /fido/one.sqd -$\r\n"
                           "EchoArea TWO /fido/ONE -$\n"
                           "EchoArea THREE CmdLine -$\n"
                           "EchoArea FOUR four -$");
  EXPECT_TRUE(ok);
  EXPECT_EQ(output, "");
  EXPECT_EQ(Entries(),
            (std::vector<Entry>{{"", "cmdline"}, {"ONE", "/fido/one"}, {"FOUR", "four"}}));
  EXPECT_EQ(areaList.FindAreaByTag("THREE"), nullptr);
}

TEST_F(AreaListTest, LinesOfUpTo1022CharactersAreRead) {
  const std::string path(1022 - std::string("EchoArea T  -$").size(), 'p');
  const std::string longest = "EchoArea T " + path + " -$";
  ASSERT_EQ(longest.size(), 1022u);
  struct Case {
    std::string text;
    bool ok;
    std::string output;
  };
  const std::string file = dir_.File("input.txt");
  // The reader takes at most 1023 characters per line, its end included and CR LF counted as one.
  // 1022 and a line end just fit, and 1022 at the end of the file fit too. With the extra "x" the
  // limit is reached before the end of the file is seen, so even a last line without a line end is
  // too long.
  const Case cases[] = {
      {longest + "\n", true, ""},
      {longest, true, ""},
      {longest + "\r\n", true, ""},
      {"\n" + longest + "x\n", false, "Line 2 is too long in file \"" + file + "\"\n"},
      {longest + "x", false, "Line 1 is too long in file \"" + file + "\"\n"},
  };
  for (const Case& c : cases) {
    Reset();
    auto [ok, output] = Read(ReadSquishConfig, c.text);
    EXPECT_EQ(ok, c.ok) << c.text.size();
    EXPECT_EQ(output, c.output) << c.text.size();
    if (c.ok) {
      EXPECT_EQ(Entries(), (std::vector<Entry>{{"T", path}})) << c.text.size();
    }
  }
}

TEST_F(AreaListTest, TooLongLineStopsTheReaderButKeepsEarlierAreas) {
  auto [ok, output] =
      Read(ReadSquishConfig, "EchoArea A a -$\n" + std::string(2000, 'x') + "\nEchoArea B b -$\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(output, "Line 2 is too long in file \"" + dir_.File("input.txt") + "\"\n");
  // Area A was added before the failure and stays; B comes after the line that stopped the reading
  // and is not reached.
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"A", "a"}}));
}

TEST_F(AreaListTest, ReadersReportFilesTheyCannotOpenOrRead) {
  // Both readers must give the same three messages, which one capture collects in call order.
  for (bool (*reader)(const char*) : {ReadSquishConfig, ReadTossLog}) {
    const std::string missing = dir_.File("missing.cfg");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(reader(missing.c_str()));
    EXPECT_FALSE(reader(""));
    // A directory opens for reading on Linux, where every read of it then
    // fails; Windows refuses to open it.
    EXPECT_FALSE(reader(dir_.path().c_str()));
#ifdef _WIN32
    const std::string directoryFails = "Can't open file";
#else
    const std::string directoryFails = "Can't read file";
#endif
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Can't open file \"" + missing + "\"\nCan't open file \"\"\n" + directoryFails +
                  " \"" + dir_.path() + "\"\n");
  }
}

TEST_F(AreaListTest, TossLogLinesAreTagsAsWritten) {
  auto [ok, output] = Read(ReadTossLog,
                           "NET_DEV\n"
                           "\n"
                           " \t \n"
                           "net_dev\r\n"
                           " ZX\n"
                           "ZX \r\n"
                           "a\rb\n"
                           "LAST");
  EXPECT_TRUE(ok);
  EXPECT_EQ(output, "");
  // Blanks around a tag are kept, so " ZX" and "ZX " are two tags. Lines of blanks add none,
  // "net_dev" repeats the first tag, and a CR inside a line is an ordinary character.
  EXPECT_EQ(areaList.tags(), (std::vector<std::string>{"NET_DEV", " ZX", "ZX ", "a\rb", "LAST"}));
}

TEST_F(AreaListTest, NameWidthIsTheLongestDisplayName) {
  EXPECT_EQ(areaList.NameWidth(), 0);
  areaList.AddArea("", "a/long/path");
  areaList.AddArea("TAG", "an/even/longer/path");
  EXPECT_EQ(areaList.entries()[0].DisplayName(), "a/long/path");
  EXPECT_EQ(areaList.entries()[1].DisplayName(), "TAG");
  // 11 is the length of "a/long/path". The longer second path does not count, because its entry is
  // displayed by its tag.
  EXPECT_EQ(areaList.NameWidth(), 11);
}

struct LinkCall {
  std::string name;
  int width;
  bool operator==(const LinkCall&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to show calls in failure
  // messages as name@width.
  friend void PrintTo(const LinkCall& c, std::ostream* os) { *os << c.name << "@" << c.width; }
};

// The areas that ProcessAreas linked, with their widths.
std::vector<LinkCall> processCalls;

// A pass that records into processCalls, emptied now; the areas named in
// opened report success.
AreaList::LinkPass ProcessRecorder(const std::vector<std::string>& opened) {
  // Emptied when the recorder is made, not when it runs, so make it just before the ProcessAreas
  // call whose record is wanted.
  processCalls.clear();
  // The names are captured by copy: callers pass a temporary vector that is gone by the time
  // ProcessAreas runs the pass.
  return [opened](AreaEntry& entry, int width) {
    processCalls.push_back({entry.DisplayName(), width});
    for (const std::string& name : opened) {
      if (name == entry.DisplayName()) return true;
    }
    return false;
  };
}

TEST_F(AreaListTest, ProcessAreasLinksEveryEntryInOrderWithOneWidth) {
  areaList.AddArea("", "first/path");
  areaList.AddArea("LONGEST_TAG", "x");
  areaList.AddArea("", "y");
  const AreaList::LinkPass pass = ProcessRecorder({"first/path", "y"});
  ::testing::internal::CaptureStdout();
  areaList.ProcessAreas(pass);
  // Three areas run but two report success, hence two dots before the closing line break.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "..\n");
  EXPECT_EQ(processCalls,
            (std::vector<LinkCall>{{"first/path", 11}, {"LONGEST_TAG", 11}, {"y", 11}}));
}

TEST_F(AreaListTest, ProcessAreasFollowsTheTossLogWhenGiven) {
  areaList.AddArea("", "a/very/long/command/line/path");
  areaList.AddArea("ONE", "one");
  areaList.AddArea("TWO", "two");
  areaList.AddArea("THREE", "three");
  areaList.AddTag("three");
  areaList.AddTag("UNKNOWN");
  areaList.AddTag("ONE");
  optTossLog = true;
  const AreaList::LinkPass pass = ProcessRecorder({"THREE", "ONE"});
  ::testing::internal::CaptureStdout();
  areaList.ProcessAreas(pass);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "..\n");
  // The order is that of the tags, not of the list, and UNKNOWN is passed over silently. The width
  // is still taken over the whole list: 29 is the length of the command-line path, though that
  // area is not run.
  EXPECT_EQ(processCalls, (std::vector<LinkCall>{{"THREE", 29}, {"ONE", 29}}));
}

TEST_F(AreaListTest, VerboseProcessingPrintsNothingOfItsOwn) {
  areaList.AddArea("", "a");
  optVerbose = true;
  const AreaList::LinkPass pass = ProcessRecorder({"a"});
  ::testing::internal::CaptureStdout();
  areaList.ProcessAreas(pass);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(processCalls.size(), 1u);
}

TEST_F(AreaListTest, TossLogWithoutMatchingAreasProcessesNothing) {
  areaList.AddArea("ONE", "one");
  areaList.AddTag("TWO");
  optTossLog = true;
  const AreaList::LinkPass pass = ProcessRecorder({"ONE"});
  ::testing::internal::CaptureStdout();
  areaList.ProcessAreas(pass);
  // The closing line break is printed even when no area was run.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
  EXPECT_TRUE(processCalls.empty());
}

}  // namespace
