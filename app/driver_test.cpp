#include "app/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "app/area_list.h"
#include "app/command_line.h"
#include "app/expand_args.h"
#include "app/link_pass.h"
#include "app/options.h"
#include "msgbase/base/test_util.h"
#include "msgbase/msgbase.h"

namespace {

// The driver's own text is local to its source file, so it is written out a second time here. A
// change of the usage text has to be made in both places.
const char USAGE[] =
    "Usage: Tressel [options] [areapath...]\n\n"
    "       /S<file> - specifies Squish configuration file\n"
    "       /F<file> - specifies Squish echo toss log file\n"
    "       /X       - reset existing links before linking\n"
    "       /V       - verbose mode, display activity\n"
    "       /A       - fix To 'All' in reply messages\n"
    "       /?       - display this help screen\n\n"
    "Examples:\n\n"
    "       Tressel /A net_dev zx*.sqd\n"
    "       Tressel /A /sSQUISH.CFG\n\n";

// Date and time differ from build to build, so only their form is checked. The day may not begin
// with a blank or a zero, which catches a padded "Jan  5". The version is literal: a new version
// number needs a new pattern.
const char BANNER_PATTERN[] =
    "\nTressel v1\\.21 built on [A-Z][a-z]{2} [1-9][0-9]? [0-9]{4} at "
    "[0-9]{2}:[0-9]{2}:[0-9]{2}\n\n";

// Base of the in-process tests. The code under test reports through globals and standard output,
// so the helpers turn one call into a pair of its result and its captured text.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // Some tests leave the library started. Without MbDone here the next run's MbInit would fail,
  // and that run would end with exit code 1 before it parsed anything.
  void TearDown() override {
    Reset();
    MbDone();
  }

  // ParseArgs sets flags and adds areas but does not clear them, so tests that loop over cases
  // call this between cases too. A leftover outputError would make CheckedOutput turn a later good
  // run into exit code 1.
  static void Reset() {
    areaList = AreaList();
    optFixAll = optResetLinks = optVerbose = optTossLog = false;
    totalAreas = totalMsgs = totalUpdated = 0;
    outputError = 0;
  }

  // ParseArgs over "tressel" followed by args; returns its result and output.
  static std::pair<bool, std::string> Parse(const std::vector<std::string>& args) {
    // ParseArgs starts at index 1, so slot 0 needs a program name. With no args argc is 1, the
    // case that prints the usage text. The pointers borrow from args, which outlives the call.
    std::vector<const char*> argv = {"tressel"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    ::testing::internal::CaptureStdout();
    bool ok = ParseArgs(static_cast<int>(argv.size()), argv.data());
    return {ok, ::testing::internal::GetCapturedStdout()};
  }

  // TresselMain with pass in this process; the output has its banner
  // checked and cut.
  static std::pair<int, std::string> Main(const std::vector<std::string>& args,
                                          const AreaList::LinkPass& pass,
                                          const char* rawCommandLine = nullptr) {
    std::vector<const char*> argv = {"tressel"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    ::testing::internal::CaptureStdout();
    int code = TresselMain(static_cast<int>(argv.size()), argv.data(), pass, rawCommandLine);
    std::string output = ::testing::internal::GetCapturedStdout();
    std::smatch banner;
    // match_continuous ties the match to the first character, so text printed ahead of the banner
    // fails the check. After a failed match the length is 0 and the caller gets the whole output.
    EXPECT_TRUE(std::regex_search(output, banner, std::regex(BANNER_PATTERN),
                                  std::regex_constants::match_continuous))
        << output;
    return {code, output.substr(banner.length())};
  }

  // Copies the paths in list order, so that comparisons check the order of the areas as well as
  // their names.
  static std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const AreaEntry& e : areaList.entries()) paths.push_back(e.path);
    return paths;
  }

  // Files that a test needs go below this directory. A test fixture is built anew for each test,
  // so names cannot clash between tests.
  testutil::TempDir dir_;
};

// The blank that pads a day below 10 stands at index 4: "Jan  5 2000" loses it, while "Dec 22
// 2026" has a '2' there and stays whole.
TEST_F(DriverTest, BannerDateDropsThePaddingOfOneDigitDays) {
  EXPECT_EQ(BannerDate("Jan  5 2000"), "Jan 5 2000");
  EXPECT_EQ(BannerDate("Dec 22 2026"), "Dec 22 2026");
  ::testing::internal::CaptureStdout();
  PrintBanner();
  EXPECT_TRUE(
      std::regex_match(::testing::internal::GetCapturedStdout(), std::regex(BANNER_PATTERN)));
}

TEST_F(DriverTest, FlagOptionsTakeAnyCaseAndIgnoreTheRestOfTheArgument) {
  struct Case {
    const char* arg;
    bool* option;
  };
  // Only the character after the '/' or '-' is folded and looked at, so "/All" and "-Verbose" act
  // as "/a" and "-v".
  const Case cases[] = {
      {"/a", &optFixAll},     {"/A", &optFixAll},     {"-A", &optFixAll},
      {"/All", &optFixAll},   {"/v", &optVerbose},    {"-Verbose", &optVerbose},
      {"/X", &optResetLinks}, {"-x", &optResetLinks},
  };
  for (const Case& c : cases) {
    Reset();
    auto [ok, output] = Parse({c.arg});
    EXPECT_TRUE(ok) << c.arg;
    EXPECT_EQ(output, "") << c.arg;
    EXPECT_TRUE(*c.option) << c.arg;
    // The flags add up as 0 or 1. A sum of 1, with the wanted flag known to be set, shows that no
    // other flag was touched.
    EXPECT_EQ(optFixAll + optVerbose + optResetLinks + optTossLog, 1) << c.arg;
    EXPECT_TRUE(areaList.entries().empty()) << c.arg;
  }
}

TEST_F(DriverTest, BadOptionsEndParsingWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // Parsing ends at the first argument that fails: after "/Sno-such.cfg" the bad "/Q" is not
  // reported. A lone "/" or "-" has the terminator as its option letter and falls to the default
  // case. "--helper" does so too, since "--help" is compared whole and '-' is no option letter.
  const Case cases[] = {
      {{}, USAGE},
      {{"area", "/A", "-?"}, USAGE},
      {{"/?x"}, USAGE},
      {{"/"}, "Invalid option '/'\n"},
      {{"-"}, "Invalid option '-'\n"},
      {{"area", "/Q"}, "Invalid option '/Q'\n"},
      {{"-zap"}, "Invalid option '-zap'\n"},
      {{"area", "--help"}, USAGE},
      {{"--helper"}, "Invalid option '--helper'\n"},
      {{"/s"}, "Can't open file \"\"\n"},
      {{"-F"}, "Can't open file \"\"\n"},
      {{"/Sno-such.cfg", "/Q"}, "Can't open file \"no-such.cfg\"\n"},
  };
  for (const Case& c : cases) {
    Reset();
    auto [ok, output] = Parse(c.args);
    EXPECT_FALSE(ok) << c.output;
    EXPECT_EQ(output, c.output);
  }
}

TEST_F(DriverTest, ArgumentsTakeEffectInTheirOrder) {
  const std::string config = dir_.File("squish.cfg");
  const std::string log = dir_.File("toss.log");
  // Both areas stand in the configuration, B before A, and the log names only A. This tells the
  // order of the configuration from that of the tags.
  testutil::WriteText(config, "EchoArea B b -$\nEchoArea A a.sqd -$\n");
  testutil::WriteText(log, "A\n");
  // The prefix NOPE makes the log's name one that does not exist. The areas read before it stay in
  // the list, "x" after it is not reached, and optTossLog stays false because it is set only after
  // a successful read.
  auto [ok, output] = Parse({"first.SQD", "/s" + config, "-fNOPE" + log, "x"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(output, "Can't open file \"NOPE" + log + "\"\n");
  EXPECT_FALSE(optTossLog);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"first", "b", "a"}));

  Reset();
  // Here "a" is added as a plain path before the configuration brings the same path with tag A.
  // The first entry wins: it keeps its place and has no tag, so FindAreaByTag("A") finds nothing.
  // Reading the configuration a second time adds no entry.
  std::tie(ok, output) = Parse({"a", "/S" + config, "/F" + log, "c", "/s" + config});
  EXPECT_TRUE(ok);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(optTossLog);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(areaList.FindAreaByTag("A"), nullptr);
  EXPECT_EQ(areaList.tags(), (std::vector<std::string>{"A"}));
}

// A Linux rule: only there do absolute paths begin with '/'.
TEST_F(DriverTest, SlashArgumentsThatNameExistingThingsArePaths) {
  if (!SYSTEM_RULES.slashPaths) GTEST_SKIP() << "'/' always begins an option here";
  // Only the data file is created, with an extension in mixed case. The extension is found in any
  // letter case but the base name must match exactly: area is a path, "net_dev" is not.
  const std::string area = dir_.File("Net_Dev");
  testutil::WriteText(area + ".SqD", "");
  testutil::WriteText(dir_.File("plain.txt"), "");
  // A lookup through a loop of links fails with ELOOP: whether the entry
  // exists cannot be told, which is no reason to take it for an option.
  std::filesystem::create_symlink("loop", dir_.File("loop"));
  struct Case {
    std::string arg;
    bool path;
  };
  const Case cases[] = {
      {area, true},                       // base path of an area
      {area + ".sqi", true},              // its index file need not exist
      {area + ".SqD", true},              // the data file itself
      {dir_.File("plain.txt"), true},     // any existing file
      {dir_.path(), true},                // an existing directory
      {dir_.File("nothing*.sqd"), true},  // unmatched pattern, real directory
      {dir_.File("loop/area"), true},     // the lookup fails with ELOOP
      {dir_.File("loop/e*.sqd"), true},
      {dir_.File("net_dev"), false},  // letter case of the base matters here
      {dir_.File("gone"), false},
      {dir_.File("gone/x*.sqd"), false},
      {"/", false},
      {"//", false},
      {"/?", false},
      {"/V*", false},
      {"/Verbose", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSlashPath(c.arg), c.path) << c.arg;
  }

  // The last argument is the absolute path of plain.txt put together again behind a literal '/'.
  // Going through ParseArgs shows that it decides as IsSlashPath does. The index file's name is
  // cut to the area's base path, while "plain.txt" keeps its extension.
  auto [ok, output] = Parse({"/v", area + ".sqi", "/" + dir_.path().substr(1) + "/plain.txt"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(optVerbose);
  EXPECT_EQ(Paths(), (std::vector<std::string>{area, dir_.File("plain.txt")}));
}

// When the lookups of a '/' argument cannot tell whether it names
// something, the option grammar decides: a failed lookup must neither hide
// a configuration file nor make an option of /var/... or /srv/....
TEST_F(DriverTest, SlashArgumentsWhoseLookupCannotTellFollowTheOptionGrammar) {
  struct Case {
    std::string arg;
    Lookup other;  // what the lookup of any other name tells (an option's file)
    bool path;
  };
  // An argument stays an option when the rest of it may name an option's file, or when it is a
  // flag letter alone. "/srv/fido/area" would be /s with the file "rv/fido/area", which is
  // missing, so it is a path. "/All" is a path here because its own lookup cannot tell; where that
  // lookup finds nothing it is the option /A.
  const Case cases[] = {
      {"/S/etc/fido/squish.cfg", Lookup::THERE, false},
      {"/Fsquish.log", Lookup::THERE, false},
      {"/sSQUISH.CFG", Lookup::CANNOT_TELL, false},  // the reader will tell
      {"/S", Lookup::MISSING, false},
      {"/f", Lookup::MISSING, false},
      {"/A", Lookup::MISSING, false},
      {"/v", Lookup::MISSING, false},
      {"/X", Lookup::MISSING, false},
      {"/?", Lookup::MISSING, false},
      {"/V*", Lookup::MISSING, false},  // a pattern in the root directory
      {"/srv/fido/area", Lookup::MISSING, true},
      {"/Fido/area.sqd", Lookup::MISSING, true},
      {"/var/spool/fido/area", Lookup::MISSING, true},
      {"/All", Lookup::MISSING, true},  // the flags count alone here
      {"/xfer/*.sqd", Lookup::MISSING, true},
      {"/Q", Lookup::MISSING, true},
  };
  for (const Case& c : cases) {
    // Lookups may try the area's files under other extensions, so the comparison below uses the
    // name without its extension.
    const std::string base = StripAreaExtension(c.arg);
    // Answers CANNOT_TELL for names that extend the argument's base or are a leading part of the
    // argument, such as its directory. For "/S/etc/fido/squish.cfg" the option's file
    // "/etc/fido/squish.cfg" is neither, so it gets the case's own answer.
    const auto lookUp = [&](const std::string& path, LookupKind) {
      const bool ofTheArgument =
          path.compare(0, base.size(), base) == 0 || c.arg.compare(0, path.size(), path) == 0;
      return ofTheArgument ? Lookup::CANNOT_TELL : c.other;
    };
    EXPECT_EQ(IsSlashPath(c.arg, lookUp), c.path) << c.arg;
  }
}

// Each lookup made for the arguments of a run fails in turn, once: none of
// them changes what any argument is.
TEST_F(DriverTest, OneFailedLookupChangesNoArgument) {
  if (!SYSTEM_RULES.slashPaths) GTEST_SKIP() << "'/' always begins an option here";
  const std::string area = dir_.File("Net_Dev");
  testutil::WriteText(area + ".SqD", "");
  testutil::WriteText(dir_.File("squish.cfg"), "");
  testutil::WriteText(dir_.File("toss.log"), "");
  const std::string args[] = {
      "/S" + dir_.File("squish.cfg"),
      "/Ssquish.cfg",
      "/sSQUISH.CFG",  // found in another letter case, as the reader finds it
      "/f" + dir_.File("toss.log"),
      "/Ftoss.log",
      "/V",
      "/a",
      "/X",
      area,
      area + ".sqi",
      area + ".SqD",
      dir_.path(),
      dir_.File("nothing*.sqd"),
  };
  // The option files named without a directory are looked up from the current directory, which
  // belongs to the whole process. The expectations in the loop do not leave the test when they
  // fail, so the line that restores it is still reached; an ASSERT there would skip it.
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  for (const std::string& arg : args) {
    int calls = 0;
    // The first round answers truthfully and counts the lookups, which sets how many faulted
    // rounds follow. With three lookups the argument is judged three more times, with the first,
    // the second and then the third failing.
    const bool clean = IsSlashPath(arg, [&](const std::string& path, LookupKind kind) {
      ++calls;
      return LookUpPath(path, kind);
    });
    // rfind from position 0 is a test for a prefix: the arguments that begin with the temporary
    // directory are the paths of the table, the others its options.
    EXPECT_EQ(clean, arg.rfind(dir_.path(), 0) == 0) << arg;
    for (int failing = 1; failing <= calls; ++failing) {
      int call = 0;
      const bool faulted = IsSlashPath(arg, [&](const std::string& path, LookupKind kind) {
        // The counter goes up on each call and equals failing just once, so the lookups before and
        // after the faulted one still give the real answer.
        return ++call == failing ? Lookup::CANNOT_TELL : LookUpPath(path, kind);
      });
      EXPECT_EQ(faulted, clean) << arg << ", lookup " << failing << " of " << calls << " failing";
    }
  }
  std::filesystem::current_path(old);
}

// A Windows rule: '/' begins an option even when what follows names a file.
TEST_F(DriverTest, SlashArgumentsAreAlwaysOptionsOnWindows) {
  if (SYSTEM_RULES.slashPaths) GTEST_SKIP() << "'/' may begin an absolute path here";
  testutil::WriteText(dir_.File("Area.SQD"), "");
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // "/Area.SQD" is taken as /A although a file of that name exists, which is why optFixAll is set.
  // The second argument's option letter is the first character of the directory's path; it must
  // not be one of the known letters, as the test expects it to end the parse.
  auto [ok, output] = Parse({"/Area.SQD", "/" + dir_.path()});
  std::filesystem::current_path(old);
  EXPECT_FALSE(ok);
  EXPECT_EQ(output, "Invalid option '/" + dir_.path() + "'\n");
  EXPECT_TRUE(optFixAll);
  EXPECT_TRUE(areaList.entries().empty());
  EXPECT_EQ(ExpandArg("/A*"), (std::vector<std::string>{"/A*"}));
}

// Pure text, so both systems' rules are checked wherever the tests run.
TEST_F(DriverTest, DirectoryPartEndsAtTheSystemsSeparators) {
  // The first member is slashPaths, the second driveLetters.
  const CommandLineRules LINUX = {true, false}, WINDOWS = {false, true};
  // The answer for a pattern whose ':' does not follow a single drive letter and so makes no
  // directory part.
  const size_t NONE = std::string::npos;
  struct Case {
    CommandLineRules rules;
    std::string arg;
    size_t length;
  };
  // The length counts up to and including the last separator before the first wildcard:
  // "mail/echo/zx*" gives 10, and "a/b?c/d*" gives 2 because the '/' after the '?' does not count.
  // A stray ':' matters only in the component that holds the wildcard: "C:\x:y*" has no directory
  // part, while "C:\x:y\..\*" has one of 10 characters.
  const Case cases[] = {
      {LINUX, "*.sqd", 0},
      {LINUX, "mail/echo/zx*", 10},
      {LINUX, "a/b?c/d*", 2},
      {LINUX, "/var/*.sqd", 5},
      {LINUX, "run\\e*.sqd", 0},
      {LINUX, "c:*", 0},
      {WINDOWS, "*.sqd", 0},
      {WINDOWS, "run\\e*.sqd", 4},
      {WINDOWS, "C:\\Fido\\Echo\\E*.SQD", 13},
      {WINDOWS, "mail/echo\\zx*", 10},
      {WINDOWS, "mail\\echo/zx*", 10},
      {WINDOWS, "C:*.sqd", 2},
      {WINDOWS, "C:net?", 2},
      {WINDOWS, "\\\\server\\share\\*", 15},
      {WINDOWS, "ab:*.sqd", NONE},
      {WINDOWS, "C:\\x:y\\..\\*", 10},
      {WINDOWS, "C:\\x:y*", NONE},
      {WINDOWS, ":*", NONE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPartLength(c.arg, c.arg.find_first_of("*?"), c.rules), c.length)
        << c.arg << (c.rules.driveLetters ? " (Windows)" : " (Linux)");
  }
}

TEST_F(DriverTest, PatternsMatchWholeNamesIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // '*' may stand for nothing, so "zx*" takes "ZX" and "**" an empty name, while '?' needs exactly
  // one character. "*.*" demands a dot, so "noext" fails. "*a*b" fails on "ab-a" because the name
  // must end in b.
  const Case cases[] = {
      {"*.sqd", "AREA.SQD", true},
      {"*.sqd", "area.sqdx", false},
      {"zx*", "ZX", true},
      {"?", "a", true},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"*a*b*", "xxaYYbzz", true},
      {"*a*b", "ab-a", false},
      {"**", "", true},
      {"a*", "", false},
      {"*.*", "noext", false},
      {"A*B?", "aXXbY", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST_F(DriverTest, PatternsExpandToSortedNamesInTheirDirectory) {
  for (const char* name : {"b.sqd", "A.SQD", "c.SQI", ".hidden.sqd", "zz.txt"}) {
    testutil::WriteText(dir_.File(name), "");
  }
  // A directory whose name fits is listed like a file; names are matched without regard to what
  // they belong to.
  std::filesystem::create_directory(dir_.File("dir.sqd"));
  const std::string d = dir_.path() + "/";
  // Names beginning with a dot are matched too. The order ignores letter case; sorting by bytes
  // would give the same list only while the capital letter comes first, as it does here.
  EXPECT_EQ(ExpandArg(d + "*.sq?"),
            (std::vector<std::string>{d + ".hidden.sqd", d + "A.SQD", d + "b.sqd", d + "c.SQI",
                                      d + "dir.sqd"}));
  EXPECT_EQ(ExpandArg(d + "B*"), (std::vector<std::string>{d + "b.sqd"}));
  // A pattern that matches nothing, or whose directory does not exist, comes back as it was given.
  EXPECT_EQ(ExpandArg(d + "none*"), (std::vector<std::string>{d + "none*"}));
  EXPECT_EQ(ExpandArg(d + "no/such/*"), (std::vector<std::string>{d + "no/such/*"}));
  // These two have the form of options and are left alone, whatever names the root directory
  // holds.
  EXPECT_EQ(ExpandArg("/*"), (std::vector<std::string>{"/*"}));
  EXPECT_EQ(ExpandArg("/?"), (std::vector<std::string>{"/?"}));
  EXPECT_EQ(ExpandArg(d + "zz.txt"), (std::vector<std::string>{d + "zz.txt"}));

  const std::string pattern = d + "?.s*";
  const char* argv[] = {"tressel", "/A", "x", pattern.c_str(), "y"};
  // The matches take the place of their pattern, between "x" and "y", so arguments still act in
  // the order given. "?.s*" allows one character before the dot, which leaves out "dir.sqd".
  EXPECT_EQ(ExpandArgs(5, argv), (std::vector<std::string>{"tressel", "/A", "x", d + "A.SQD",
                                                           d + "b.sqd", d + "c.SQI", "y"}));
}

TEST_F(DriverTest, RelativePatternsKeepTheirDirectoryAsWritten) {
  testutil::WriteText(dir_.File("Zed.sqd"), "");
  testutil::WriteText(dir_.File("alpha.sqd"), "");
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::vector<std::string> bare = ExpandArg("*.SQD");
  // The detour leads back to the same directory. The result must begin with "./../" as typed,
  // which shows that the path is not normalized.
  std::vector<std::string> dotted =
      ExpandArg("./../" + std::filesystem::path(dir_.path()).filename().string() + "/z*");
  std::filesystem::current_path(old);
  // "alpha" comes before "Zed" only when letter case is ignored; by bytes the capital would be
  // first.
  EXPECT_EQ(bare, (std::vector<std::string>{"alpha.sqd", "Zed.sqd"}));
  EXPECT_EQ(dotted.size(), 1u);
  EXPECT_EQ(dotted[0].substr(0, 5), "./../");
  EXPECT_EQ(dotted[0].substr(dotted[0].size() - 8), "/Zed.sqd");
}

struct LinkCall {
  std::string name;
  int width;
  bool operator==(const LinkCall&) const = default;
  friend void PrintTo(const LinkCall& c, std::ostream* os) { *os << c.name << "@" << c.width; }
};

// Global because FakeLink is a plain function with no object to write to. Reset does not touch it,
// so the tests that read it clear it first.
std::vector<LinkCall> linkCalls;

// A linking pass stand-in that opens every area whose name is not "bad",
// counting 10 messages and 3 updates for each.
bool FakeLink(AreaEntry& entry, int width) {
  // Recorded before the name is tested, so that areas that fail to open show up in the list too.
  linkCalls.push_back({entry.DisplayName(), width});
  if (entry.DisplayName() == "bad") return false;
  totalAreas += 1;
  totalMsgs += 10;
  totalUpdated += 3;
  return true;
}

// A Windows rule: paths there take '\\' and drive letters.
TEST_F(DriverTest, WindowsPatternsTakeBackslashesAndDriveLetters) {
  if (!SYSTEM_RULES.driveLetters) GTEST_SKIP() << "'\\' and ':' are plain characters here";
  std::filesystem::create_directory(dir_.File("Run"));
  for (const char* name : {"Run/E2.SQD", "Run/e1.sqd", "Run/x.sqd", "top.sqd"}) {
    testutil::WriteText(dir_.File(name), "");
  }
  std::string d = dir_.path();
  std::replace(d.begin(), d.end(), '/', '\\');
  // The directory stays as typed, "run" although it was created as "Run", while the file names
  // come as they are on disk.
  EXPECT_EQ(ExpandArg(d + "\\run\\E*.SQD"),
            (std::vector<std::string>{d + "\\run\\e1.sqd", d + "\\run\\E2.SQD"}));
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // The first two characters are the drive, such as "C:". A pattern right after them means the
  // current directory of that drive, which was just set to the temporary one.
  const std::string drive = std::filesystem::current_path().string().substr(0, 2);
  const std::vector<std::string> relative = ExpandArg("run\\e*.sqd");
  const std::vector<std::string> onDrive = ExpandArg(drive + "t*");
  const std::vector<std::string> notADrive = ExpandArg("ru:\\*");
  std::filesystem::current_path(old);
  EXPECT_EQ(relative, (std::vector<std::string>{"run\\e1.sqd", "run\\E2.SQD"}));
  EXPECT_EQ(onDrive, (std::vector<std::string>{drive + "top.sqd"})) << drive;
  EXPECT_EQ(notADrive, (std::vector<std::string>{"ru:\\*"}));
}

TEST_F(DriverTest, CommandLineSplitsAsTheCRuntimeSplitsIt) {
  struct Case {
    std::string line;
    std::vector<SplitArg> args;
  };
  // Backslashes count only before a quote. Two and a quote give one backslash and begin or end the
  // quoting, so c\\"d e" becomes c\d e; three and a quote give a backslash and a plain quote. A
  // doubled quote inside quotes stands for one. The flag is true where the argument opens with a
  // quote, false where quoting starts later, as in x"y z"*, and a quote left open runs to the end.
  const Case cases[] = {
      {"tressel", {{"tressel", false}}},
      {"\"C:\\Program Files\\tressel.exe\" /A",
       {{"C:\\Program Files\\tressel.exe", true}, {"/A", false}}},
      {"t  \t a\tb  ", {{"t", false}, {"a", false}, {"b", false}}},
      {"t \"my dir\\*.sqd\" x\"y z\"*", {{"t", false}, {"my dir\\*.sqd", true}, {"xy z*", false}}},
      {"t \"\" a", {{"t", false}, {"", true}, {"a", false}}},
      {"t a\\\\b\\ c\\\\\"d e\"", {{"t", false}, {"a\\\\b\\", false}, {"c\\d e", false}}},
      {"t a\\\"b \\\\\\\"c", {{"t", false}, {"a\"b", false}, {"\\\"c", false}}},
      {"t \"a\"\"b c\" d", {{"t", false}, {"a\"b c", true}, {"d", false}}},
      {"t \"open *", {{"t", false}, {"open *", true}}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST_F(DriverTest, ArgumentsQuotedOnTheCommandLineAreNotExpanded) {
  testutil::WriteText(dir_.File("a.sqd"), "");
  const std::string pattern = dir_.File("*.sqd");
  // The same pattern stands here twice; only the raw command line tells the quoted one from the
  // bare one.
  const char* argv[] = {"tressel", pattern.c_str(), pattern.c_str(), "/A"};
  const std::string raw = "tressel \"" + pattern + "\" " + pattern + " \"/A\"";
  EXPECT_EQ(ExpandArgs(4, argv, raw.c_str()),
            (std::vector<std::string>{"tressel", pattern, dir_.File("a.sqd"), "/A"}));
  // A command line that does not split into argv tells nothing of quoting.
  const std::string other = "tressel \"" + pattern + "\" /A";
  // This line splits into three arguments against four in argv. It is then ignored as a whole, so
  // both patterns are expanded, just as when no raw line is given.
  EXPECT_EQ(ExpandArgs(4, argv, other.c_str()),
            (std::vector<std::string>{"tressel", dir_.File("a.sqd"), dir_.File("a.sqd"), "/A"}));
  EXPECT_EQ(ExpandArgs(4, argv), ExpandArgs(4, argv, other.c_str()));

  linkCalls.clear();
  // The raw line begins with "t" where argv has "tressel": the program name need not agree for the
  // quoting to count. The temporary string lives until the call has returned.
  auto [code, output] = Main({pattern}, FakeLink, ("t \"" + pattern + "\"").c_str());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "\n");
  EXPECT_TRUE(linkCalls.empty()) << "a quoted pattern names no area";
}

#ifdef _WIN32
// A Windows check: the splitting above is the C runtime's, seen on this
// very process (argv as the runtime made it, from the raw command line).
TEST_F(DriverTest, RawCommandLineSplitsIntoTheRuntimesArgv) {
  ASSERT_NE(RawCommandLine(), nullptr);
  const std::vector<SplitArg> split = SplitCommandLine(RawCommandLine());
  // Must end the test when the counts differ, since the loop indexes both arrays by the same
  // number. The loop starts at 1 and so leaves the program name out of the comparison.
  ASSERT_EQ(split.size(), static_cast<size_t>(__argc)) << RawCommandLine();
  for (int i = 1; i < __argc; ++i) EXPECT_EQ(split[i].text, __argv[i]) << RawCommandLine();
}
#endif

TEST_F(DriverTest, RunPrintsDotsAndTheSummary) {
  linkCalls.clear();
  auto [code, output] = Main({"one", "bad", "three.sqd"}, FakeLink);
  EXPECT_EQ(code, 0);
  // One dot for each area opened and none for "bad"; the first line break ends the dots, the
  // second opens the summary. Two opened areas give 2 * 10 messages and 2 * 3 updates.
  EXPECT_EQ(output, "..\n\n20 msg(s) in 2 area(s) processed, 6 msg(s) updated\n");
  // The width is that of the longest display name: "three.sqd" is shown as "three", which makes 5
  // for all areas.
  EXPECT_EQ(linkCalls, (std::vector<LinkCall>{{"one", 5}, {"bad", 5}, {"three", 5}}));
  EXPECT_EQ(MbDone(), 1);
  EXPECT_EQ(MbInit(nullptr), 1) << "the run stopped the library";
}

TEST_F(DriverTest, RunWithoutOpenedAreasPrintsNoSummary) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::string log = dir_.File("empty.log");
  testutil::WriteText(log, "\n  \n");
  // A toss log of blank lines names no tag but still counts as given, so "one" is not linked.
  // Without /v the line of dots is ended even when it is empty; with /v there is no such line and
  // nothing is printed.
  const Case cases[] = {
      {{"bad"}, "\n"},
      {{"nothing*matches"}, "\n"},
      {{"/F" + log, "one"}, "\n"},
      {{"/v", "bad"}, ""},
  };
  for (const Case& c : cases) {
    Reset();
    linkCalls.clear();
    auto [code, output] = Main(c.args, FakeLink);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output, c.output);
  }
}

TEST_F(DriverTest, VerboseRunEndsWithTheSummaryAfterTheAreaLines) {
  const auto pass = [](AreaEntry& entry, int width) {
    std::printf("%-*s done\n", width, entry.DisplayName().c_str());
    totalAreas = 1;
    // The largest value of a signed 32-bit number, which a long holds on every system here. It
    // must come out of the summary unchanged.
    totalMsgs = 2147483647;
    return true;
  };
  auto [code, output] = Main({"-V", "area"}, pass);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "area done\n\n2147483647 msg(s) in 1 area(s) processed, 0 msg(s) updated\n");
}

TEST_F(DriverTest, FailedParseProcessesNoArea) {
  linkCalls.clear();
  // Both areas are already in the list when "/?" is met, so the empty call list shows that a
  // failed parse ends the run before the linking.
  auto [code, output] = Main({"one", "two", "/?"}, FakeLink);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, USAGE);
  EXPECT_TRUE(linkCalls.empty());
  // MbInit refuses a library that is already started, so its success here means that the run
  // stopped it on this early way out. TearDown then stops it again.
  EXPECT_EQ(MbInit(nullptr), 1) << "the run stopped the library";
}

TEST_F(DriverTest, RunStopsWhenTheLibraryCannotStart) {
  // Taking the library beforehand is what makes the run's own start fail. The banner is printed
  // even so, as Main checks, and only then the error.
  ASSERT_EQ(MbInit(nullptr), 1);
  linkCalls.clear();
  auto [code, output] = Main({"one"}, FakeLink);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "Can't start the message base library, error: already exists\n");
  EXPECT_TRUE(linkCalls.empty());
}

TEST_F(DriverTest, LastErrorTextNamesTheCurrentCode) {
  ASSERT_EQ(MbInit(nullptr), 1);
  EXPECT_STREQ(LastErrorText(), "none");
  MbSetError(ERR_CANT_LOCK);
  EXPECT_STREQ(LastErrorText(), "can't lock");
  // A number without a text of its own, to reach the fallback.
  MbSetError(1000);
  EXPECT_STREQ(LastErrorText(), "unknown error");
}

// The built program, run as a child process.
class DriverProcessTest : public DriverTest {
 protected:
  // Adds to a child's result the checks that ordinary runs share: nothing on standard error, and
  // the banner first. Failures of areas and arguments are printed on standard output, so they
  // remain in the returned text. The child works in the temporary directory, which is where
  // relative names lead.
  testutil::ProcessResult Run(const std::vector<std::string>& args) {
    testutil::ProcessResult result = testutil::RunProcess(TRESSEL_BINARY, args, dir_.path());
    EXPECT_EQ(result.errors, "");
    std::smatch banner;
    EXPECT_TRUE(std::regex_search(result.output, banner, std::regex(BANNER_PATTERN),
                                  std::regex_constants::match_continuous))
        << result.output;
    result.output = result.output.substr(banner.length());
    return result;
  }
};

TEST_F(DriverProcessTest, CommandLineFailuresExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{}, USAGE},
      {{"area", "/?"}, USAGE},
      {{"--help"}, USAGE},
      {{"/Q"}, "Invalid option '/Q'\n"},
      {{"/S"}, "Can't open file \"\"\n"},
      {{"/Fmissing.log"}, "Can't open file \"missing.log\"\n"},
  };
  for (const Case& c : cases) {
    testutil::ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, c.output);
  }
}

// --version, wherever it stands, prints the name and the version alone,
// for a script to read, and does nothing else.
TEST_F(DriverProcessTest, VersionPrintsTheBuildsVersionAloneAndExitsWithZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"},
        std::vector<std::string>{"/V", "gone", "--version"}}) {
    // Calls RunProcess directly because the helper demands a banner, and --version is answered
    // before the banner is printed or the library started. In the second case the area "gone" is
    // therefore not tried.
    const testutil::ProcessResult r = testutil::RunProcess(TRESSEL_BINARY, args, dir_.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, std::string("tressel ") + MSGBASE_VERSION_STRING + "\n");
    EXPECT_EQ(r.errors, "");
  }
}

#ifndef _WIN32
// The report of a run that cannot be written fails the run, whatever the
// linking did: a log on a full disk says nothing for an exit code of 0.
TEST_F(DriverProcessTest, OutputThatCannotBeWrittenFailsTheRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/V", "missing"}, std::vector<std::string>{"/?"}}) {
    // The shell takes the binary as $0 and the rest as "$@". With exec the program replaces the
    // shell, so exit code and error text are its own. Writes to /dev/full fail as on a full disk.
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" >/dev/full", TRESSEL_BINARY};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    const testutil::ProcessResult r = testutil::RunProcess("/bin/sh", shellArgs, dir_.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, "tressel: can't write the output: No space left on device\n");
  }
}
#endif

TEST_F(DriverProcessTest, RunsWithNothingToProcessExitWithZero) {
  testutil::WriteText(dir_.File("toss.log"), "NET_DEV\r\n");
  testutil::WriteText(dir_.File("squish.cfg"), "EchoArea OTHER other -$\r\n");
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // The log names NET_DEV while the configuration has only OTHER, so no area is left to link. The
  // single quotes of the last case are ordinary characters: the program sees one pattern that
  // matches nothing.
  const Case cases[] = {
      {{"/A", "zx*.sqd"}, "\n"},
      {{"/A", dir_.File("zx*.sqd")}, "\n"},
      {{"/Ssquish.cfg", "/Ftoss.log"}, "\n"},
      {{"/V", "/x", "'quoted *'"}, ""},
  };
  for (const Case& c : cases) {
    testutil::ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, c.output);
  }
}

// A Windows rule, end to end: the program splits its own command line
// there. An argument with a blank is passed in double quotes, and so its
// pattern is not expanded; one without is expanded by the program (the C
// runtime's expansion is off).
TEST_F(DriverProcessTest, QuotedPatternsAreNotExpanded) {
  if (RawCommandLine() == nullptr) GTEST_SKIP() << "the shell splits the command line here";
  testutil::WriteText(dir_.File("b1.sqd"), "");
  testutil::WriteText(dir_.File("c 1.sqd"), "");
  // Both files are empty and cannot be opened as areas, and the failure message names the path. So
  // "b1" in the output shows that its pattern was expanded, and the absence of "c 1" that the
  // quoted one was not.
  const testutil::ProcessResult result = Run({"/V", "b*.sqd", "c *.sqd"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("\"b1\""), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("c 1"), std::string::npos) << result.output;
}

TEST_F(DriverProcessTest, ConfigurationAndTossLogAreFoundInAnyLetterCase) {
  // Two configured areas, neither of them there, so that the output names
  // each area the run took up; the toss log names one of them.
  const std::string config = "EchoArea NET_DEV net_dev -$\nEchoArea OTHER other -$\n";
  std::filesystem::create_directory(dir_.File("Fido"));
  testutil::WriteText(dir_.File("Fido/squish.cfg"), config);
  testutil::WriteText(dir_.File("squish.cfg"), config);
  testutil::WriteText(dir_.File("Fido/toss.log"), "OTHER\n");
  struct Case {
    char option;
    std::string file;
    bool found;
  };
  const Case cases[] = {
      {'S', "Fido/squish.cfg", true}, {'S', "Fido/SQUISH.CFG", true},
      {'S', "SQUISH.CFG", true},  // as the usage text spells it
      {'S', "fido/squish.cfg", true}, {'S', "Fido/missing.cfg", false},
      {'F', "Fido/toss.log", true},   {'F', "Fido/TOSS.LOG", true},
      {'F', "fido/toss.log", true},   {'F', "fido/missing.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("/") + c.option + c.file);
    std::vector<std::string> args = {std::string("/") + c.option + c.file};
    // A toss log only selects among configured areas, so the configuration has to be read as well,
    // and it is put ahead of the log.
    if (c.option == 'F') args.insert(args.begin(), "/SFido/squish.cfg");
    const testutil::ProcessResult result = Run(args);
    if (!c.found) {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.output, "Can't open file \"" + c.file + "\"\n");
      continue;
    }
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("\"other\""), std::string::npos) << result.output;
    // With the configuration alone both areas are tried; with the log, which names only OTHER,
    // "net_dev" must be absent. The comparison checks both directions in one line.
    EXPECT_EQ(result.output.find("\"net_dev\"") != std::string::npos, c.option == 'S')
        << result.output;
  }
}

TEST_F(DriverProcessTest, AreasThatFailToOpenAreReportedAndTheRunSucceeds) {
  for (bool verbose : {false, true}) {
    // "gone" and "GONE.SQD" are one area once the extension is cut and letter case ignored. It is
    // kept under its first spelling, so "GONE" must not appear in the output.
    std::vector<std::string> args = {"gone", "GONE.SQD", "missing"};
    if (verbose) args.insert(args.begin(), "/V");
    testutil::ProcessResult result = Run(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("\"gone\""), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\"missing\""), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("GONE"), std::string::npos) << "one area per path";
    EXPECT_EQ(result.output.find("processed"), std::string::npos) << result.output;
    // A dot would mean an area counted as opened. The check covers the whole output, so the
    // messages themselves may not contain a full stop either.
    EXPECT_EQ(result.output.find('.'), std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(0, 1), "\n") << "failures break the progress line";
  }
}

// A path that no file can have, a name longer than the system takes or a
// file where a directory should be, names an area that is not there.
TEST_F(DriverProcessTest, PathsThatNoFileCanHaveAreNotFound) {
  testutil::WriteText(dir_.File("plain"), "");
  // 255 characters are the usual limit of one file name, so the extension added to the first base
  // goes beyond it. In the second, "plain" is a file and can have nothing below it. The system
  // reports different errors for the two, yet both must read "not found".
  for (const std::string& base : {std::string(255, 'n'), std::string("plain/area")}) {
    SCOPED_TRACE(base.substr(0, 10));
    const testutil::ProcessResult result = Run({base});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("Can't open area in \"" + base + "\", error: not found\n"),
              std::string::npos)
        << result.output;
  }
}

}  // namespace
