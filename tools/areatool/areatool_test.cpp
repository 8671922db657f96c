// The tool run as a process, as a sysop and the demo run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "msgbase/base/test_util.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/command_test_util.h"

namespace {

using testutil::ProcessResult;
using testutil::RunProcess;

// Runs the built tool, and in two tests the Tressel program, as child processes and judges them by
// what a caller can see: exit code, the two output streams and the bytes or modes of the area
// files. A test typically builds its area with the tool's own commands inside the folder dir_,
// runs the command under test, and compares its text or re-reads the files. Where a command's own
// report is not enough, the test opens the area through the library in this process, or damages or
// locks the files first. ASSERT guards steps that later ones stand on, EXPECT the findings
// themselves.
class AreaToolTest : public areatooltest::CommandTest {
 protected:
  // The tool run by the shell as script, "$0" naming the tool and "$@" args.
  ProcessResult Shell(const std::string& script, const std::vector<std::string>& args) {
    // With sh -c the first argument after the script becomes $0 and the rest $1 onwards. Passing
    // args this way, not pasted into the script, keeps paths with spaces or quotes whole.
    std::vector<std::string> shellArgs = {"-c", script, AREATOOL_BINARY};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return RunProcess("/bin/sh", shellArgs, dir_.path());
  }
};

TEST_F(AreaToolTest, BadCommandLinesPrintTheUsageAndExitWith2) {
  // Each entry trips a different check of the parser. 4294967296 is one more than a 32-bit count
  // holds: ParseCount has 429496729 when it meets the last 6, finds it above (4294967295 - 6) / 10
  // = 429496728 and refuses before it can overflow. The --seed cases give it a word and then
  // nothing as its value. The reindex and pack cases hold options that exist only for another
  // command or for none.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "x"},
      {"create"},
      {"create", "a", "b"},
      {"add", "a"},
      {"generate", "a"},
      {"generate", "a", "12x"},
      {"generate", "a", "4294967296"},
      {"generate", "--seed", "a", "5"},
      {"generate", "a", "5", "--seed"},
      {"list", "--verbose", "a"},
      {"reindex"},
      {"reindex", "--json", "a"},
      {"pack", "--dry-run", "a"},
  };
  for (const std::vector<std::string>& args : cases) {
    const ProcessResult r = Tool(args);
    // The first case is an empty command line, which has no args[0] to name.
    EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE(r.errors.find("usage: areatool COMMAND"), std::string::npos);
  }
  // Help that was asked for goes to standard output with code 0; the same text after a mistake
  // goes to standard error with code 2.
  const ProcessResult help = Tool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: areatool COMMAND"), std::string::npos);
  // COMMAND --help, wherever it stands: that command's usage alone.
  for (const char* command :
       {"create", "add", "generate", "list", "threads", "check", "pack", "reindex"}) {
    // In the second form -h follows an argument. The parser answers help as soon as it meets it,
    // before arguments are counted, so a line that is otherwise incomplete, such as "add x -h",
    // still gets help.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{command, "--help"}, {command, "x", "-h"}}) {
      const ProcessResult r = Tool(args);
      EXPECT_EQ(r.exitCode, 0) << command;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.output.rfind("usage: areatool COMMAND", 0), 0u) << r.output;
      // The newline, the two spaces and the space after the name pin the match to a command's own
      // first line; the bare word could also turn up in the descriptions.
      EXPECT_NE(r.output.find(std::string("\n  ") + command + " "), std::string::npos) << r.output;
      // One foreign command stands for all the rest. It is list, except when list itself is asked
      // for.
      const std::string other = command == std::string("list") ? "pack" : "list";
      EXPECT_EQ(r.output.find("\n  " + other + " "), std::string::npos) << r.output;
    }
  }
  // Help for a command that does not exist is a bad command line, not a request for help.
  EXPECT_EQ(Tool({"frobnicate", "--help"}).exitCode, 2);
}

TEST_F(AreaToolTest, VersionIsTheProjectsAndExitsWith0) {
  const ProcessResult r = Tool({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  // The notice on which the JAM format may be implemented, word for word.
  EXPECT_EQ(r.output, std::string("areatool ") + MSGBASE_VERSION_STRING +
                          "\n\n"
                          "JAM(mbp) - Copyright 1993 Joaquim Homrighausen, Andrew Milner,\n"
                          "                          Mats Birch, Mats Wallin.\n"
                          "                          ALL RIGHTS RESERVED.\n");
  EXPECT_EQ(r.errors, "");
}

TEST_F(AreaToolTest, FailuresExitWith1AndSayWhy) {
  ProcessResult r = Tool({"list", Area("missing")});
  EXPECT_EQ(r.exitCode, 1);
  // Only the tool's own words are matched; the library's reason follows the colon.
  EXPECT_NE(r.errors.find("can't open area " + Area("missing") + ": "), std::string::npos)
      << r.errors;

  ASSERT_EQ(Tool({"create", Area()}).exitCode, 0);
  r = Tool({"create", Area()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("already exists"), std::string::npos) << r.errors;

  // Without --replace the area is opened with AREA_CREATE, which fails here because the area was
  // created above.
  r = Tool({"generate", Area(), "10"});
  EXPECT_EQ(r.exitCode, 1) << "generate must not add to an existing area without --replace";

  testutil::WriteText(dir_.File("bad.txt"), "From: A\nColour: red\n");
  r = Tool({"add", Area(), "bad.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("bad.txt: line 2: unknown field"), std::string::npos) << r.errors;
  // The whole description is parsed before the area is opened, so an error on any line leaves the
  // area as it was, here still empty.
  EXPECT_EQ(Tool({"list", Area()}).output, "") << "a bad description writes nothing";

  // A mistyped area is not made anew.
  testutil::WriteText(dir_.File("one.txt"), "From: A\nTo: B\nSubject: s\n\ntext\n");
  r = Tool({"add", Area("typo"), "one.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors,
            "areatool: area " + Area("typo") + " does not exist (add --create makes it)\n");
  // The refusal must also leave no file behind, or the next add to the mistyped name would
  // succeed.
  EXPECT_FALSE(testutil::PathExists(Area("typo") + ".SQD"));

  r = Tool({"add", Area(), "no-such-file.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("can't read no-such-file.txt"), std::string::npos);
}

#ifndef _WIN32
// Output that cannot be written fails the command, as the work is lost. A
// reader that stops reading ends the tool quietly: killed by SIGPIPE, or,
// where the parent ignores it, on EPIPE.
TEST_F(AreaToolTest, OutputThatCannotBeWrittenFailsAndAClosedPipeEndsQuietly) {
  // The area is large for the sake of the closed pipe below: output short enough to fit in the
  // pipe could be written whole before head leaves, and the tool would then end with 0.
  ASSERT_EQ(Tool({"generate", Area(), "3000"}).exitCode, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"list", Area()},  {"list", "--json", Area()},  {"threads", Area()},
      {"check", Area()}, {"check", "--json", Area()}, {"reindex", "--dry-run", Area()},
  };
  // Long and short outputs fail at different places. A short report sits in the stdio buffer and
  // fails only at the final flush, while a long one already fails in the middle of a write; both
  // must end in the same message.
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // /dev/full opens normally and fails every write with ENOSPC. exec puts the tool in the
    // shell's place, so the exit code is the tool's own.
    const ProcessResult r = Shell("exec \"$0\" \"$@\" >/dev/full", args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, "areatool: can't write the output: No space left on device\n");
  }
  // An ignored signal stays ignored in the programs a shell starts. With the empty trap the tool
  // dies of SIGPIPE, signal 13, which the shell reports as 128 + 13 = 141; with the signal ignored
  // the write fails with EPIPE and the tool itself exits with 1.
  for (const std::string trap : {"", "trap '' PIPE; "}) {
    SCOPED_TRACE(trap);
    // The status of a pipeline is that of head, its last command, so the tool's status is echoed
    // instead, and to standard error because standard output is the pipe.
    const ProcessResult r =
        Shell(trap + "{ \"$0\" \"$@\"; echo \"exit $?\" >&2; } | head -c 10 >/dev/null",
              {"threads", Area()});
    // An exact comparison, so it also proves that the tool wrote no message of its own.
    EXPECT_EQ(r.errors, trap.empty() ? "exit 141\n" : "exit 1\n");
  }
}
#endif

TEST_F(AreaToolTest, LimitShowsAndSetsTheLimitsAndTheNextAddTrims) {
  ASSERT_EQ(Tool({"generate", Area(), "30"}).exitCode, 0);
  ProcessResult r = Tool({"limit", Area()});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, Area() + ": maxMsgs 0, skipMsgs 0, keepDays 0\n");
  // 65535 is the largest value --days takes, as keepDays is stored in 16 bits; 65536 is refused
  // further down.
  r = Tool({"limit", "--max", "20", "--days", "65535", Area()});
  EXPECT_EQ(r.output, Area() + ": maxMsgs 20, skipMsgs 0, keepDays 65535\n");
  // Limits not named on the command line are read from the area and written back unchanged, so
  // --max and --days from the call before must survive.
  r = Tool({"limit", "--skip", "2", Area()});
  EXPECT_EQ(r.output, Area() + ": maxMsgs 20, skipMsgs 2, keepDays 65535\n") << "the rest stays";
  const std::vector<uint8_t> data = testutil::ReadBytes(Area() + ".SQD");
  // Reads maxMsgs from the data file itself, at byte 124, so that the limit is known to be stored
  // and not merely printed.
  EXPECT_EQ(testutil::Get32(data, 124), 20u);

  testutil::WriteText(dir_.File("one.txt"), "From: A\nTo: B\nSubject: s\n\ntext\n");
  ASSERT_EQ(Tool({"add", Area(), "one.txt"}).exitCode, 0);
  r = Tool({"list", Area()});
  // The add makes 31 messages of the 30, and the trim to maxMsgs leaves 20; list prints one line
  // for each.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 20);
  EXPECT_EQ(Tool({"check", Area()}).exitCode, 0);

  // In the first case --max takes the area path as its value, which is not a number. In the last
  // the minus sign is already no digit.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"limit", "--max", Area()},
                                             {"limit", "--days", "65536", Area()},
                                             {"limit", "--skip", "-1", Area()}}) {
    EXPECT_EQ(Tool(bad).exitCode, 2) << bad[1] << " " << bad[2];
  }
  r = Tool({"limit", "--max", "5", Area("missing")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, "areatool: area " + Area("missing") + " does not exist\n");
}

TEST_F(AreaToolTest, AddedMessagesListAndReadBackExactly) {
  // A blank line ends the fields, %% ends a message, and a line starting with @ becomes a kludge.
  // The third message has neither kludges nor text, which must be accepted too.
  testutil::WriteText(dir_.File("msgs.txt"),
                      "From: Anna Berg\n"
                      "To: All\n"
                      "Subject: Old modems\n"
                      "Written: 2026-12-21 18:04:10\n"
                      "@MSGID: 2:5020/1042 6a3f09c1\n"
                      "\n"
                      "Who still runs a 2400?\n"
                      "%%\n"
                      "From: Boris Ivanov\n"
                      "To: Anna Berg\n"
                      "Subject: Re: Old modems\n"
                      "ReplyTo: 1\n"
                      "@MSGID: 2:5020/7 00000002\n"
                      "@REPLY: 2:5020/1042 6a3f09c1\n"
                      "\n"
                      "I do.\n"
                      "%%\n"
                      "From: Carla Dahl\n"
                      "To: All\n"
                      "Subject: No kludges here\n"
                      "Replies: 7 8\n");
  ProcessResult r = Tool({"add", "--create", Area(), "msgs.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, Area() + ": 3 messages added\n");
  // A second file appends after the first.
  testutil::WriteText(dir_.File("more.txt"), "From: Dirk\nTo: All\nSubject: Late\n\nhi\n");
  ASSERT_EQ(Tool({"add", Area(), "more.txt"}).exitCode, 0);

  r = Tool({"list", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // The columns are number, uid, from, to, subject, replyTo and replies, with 0 and - for no link.
  // The replies 7 and 8 name messages that the area does not have: links are stored as given, and
  // check below still passes.
  EXPECT_EQ(r.output,
            "1\t1\tAnna Berg\tAll\tOld modems\t0\t-\n"
            "2\t2\tBoris Ivanov\tAnna Berg\tRe: Old modems\t1\t-\n"
            "3\t3\tCarla Dahl\tAll\tNo kludges here\t0\t7 8\n"
            "4\t4\tDirk\tAll\tLate\t0\t-\n");
  EXPECT_EQ(Tool({"check", Area()}).exitCode, 0);

  // What the library reads back is what the description said.
  ASSERT_TRUE(MbInit(nullptr));
  AreaHandle* area = MbOpenArea(Area().c_str(), AREA_OPEN, 0, nullptr);
  ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
  // Message 2 is the one with two kludges, a text and a replyTo, so one read covers them all.
  MsgHandle* msg = MbOpenMsg(area, MSG_READ, 2, 0);
  ASSERT_NE(msg, nullptr) << MbErrorText(MbGetError());
  MessageHeader h{};
  char* ctrl = nullptr;
  uint32_t ctrl_len = 0;
  char* text = nullptr;
  uint32_t text_len = 0xFFFFFFFFu;
  ASSERT_TRUE(MbReadMsg(msg, &h, &ctrl, &ctrl_len, &text, &text_len, nullptr));
  // Each kludge is stored behind a \x01 byte, with no line end between or after them.
  EXPECT_EQ(std::string(ctrl, ctrl_len),
            "\x01MSGID: 2:5020/7 00000002\x01REPLY: 2:5020/1042 6a3f09c1");
  // The line feed of the description is stored as a carriage return.
  EXPECT_EQ(std::string(text, text_len), "I do.\r");
  // The unary plus hands EXPECT_EQ a plain value instead of a reference to the header's field.
  EXPECT_EQ(+h.replyTo, 1u);
  // The two buffers came from the library and go back to it; then the handles are closed from the
  // inside out, message, area, library.
  MbRelease(ctrl);
  MbRelease(text);
  MbCloseMsg(msg);
  MbCloseArea(area);
  MbDone();
}

TEST_F(AreaToolTest, GeneratedAreaIsRepeatableAndPassesCheck) {
  ProcessResult r = Tool({"generate", "--seed", "11", Area("a"), "1500"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, Area("a") + ": 1500 sample messages written (seed 11)\n");
  // The same run with the option after the arguments: options may stand anywhere. The byte
  // comparison below also means that nothing may depend on the time of the run or on the area's
  // name.
  ASSERT_EQ(Tool({"generate", Area("b"), "1500", "--seed", "11"}).exitCode, 0);
  const std::vector<uint8_t> data = testutil::ReadBytes(Area("a") + ".SQD");
  // A lower bound of 266 bytes a message, 399000 in all, so that two equal but nearly empty files
  // cannot pass.
  EXPECT_GT(data.size(), 1500u * (28 + 238));
  EXPECT_EQ(data, testutil::ReadBytes(Area("b") + ".SQD"));
  EXPECT_EQ(testutil::ReadBytes(Area("a") + ".SQI"), testutil::ReadBytes(Area("b") + ".SQI"));

  r = Tool({"check", Area("a")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("messages:      1500 (message chain 1500 frames, index 1500 entries)"),
            std::string::npos)
      << r.output;

  // --replace starts the area afresh.
  ASSERT_EQ(Tool({"generate", "--replace", "--seed", "12", Area("b"), "20"}).exitCode, 0);
  r = Tool({"list", Area("b")});
  // 20 lines, not 1520: the earlier messages are gone.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 20);
}

TEST_F(AreaToolTest, CheckFindsTheFilesThatTheOtherCommandsUse) {
  // A base path of exactly four characters keeps them, extension or not.
  ASSERT_EQ(Tool({"generate", ".sqd", "3"}).exitCode, 0);
  const ProcessResult r = Tool({"check", ".sqd"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("data file:     .sqd.SQD\n"), std::string::npos) << r.output;
}

TEST_F(AreaToolTest, CheckAndListFindTheAreaInAnyLetterCase) {
  // Relative paths, as a sysop types them, from the test's folder.
  ASSERT_EQ(Tool({"generate", "Mail/echo/lower", "3"}).exitCode, 0);
  // The listing under the exact name is the yardstick for every other spelling below.
  const std::string listed = Tool({"list", "Mail/echo/lower"}).output;
  ASSERT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << listed;
  struct Case {
    std::string asked;
    bool found;
  };
  const Case cases[] = {
      {"Mail/echo/lower", true},  // exact
      {"Mail/echo/LOWER", true},  // the files in another case
      {"mail/ECHO/lower", true},  // the folders in another case
      {"mail/echo/gone", false},  // missing: named as asked, not as found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // check looks for the files itself while list goes through the library's open, so each has its
    // own way of finding the area and its own message when it is missing.
    const ProcessResult check = Tool({"check", c.asked});
    const ProcessResult list = Tool({"list", c.asked});
    if (!c.found) {
      EXPECT_EQ(check.exitCode, 1);
      EXPECT_EQ(check.errors,
                "areatool: area " + c.asked + " does not exist (no " + c.asked + ".SQD)\n");
      EXPECT_EQ(list.exitCode, 1);
      EXPECT_NE(list.errors.find("can't open area " + c.asked + ": "), std::string::npos)
          << list.errors;
      continue;
    }
    EXPECT_EQ(check.exitCode, 0) << check.output;
    // Linux names the files as found on disk; Windows opens them by the
    // name asked, and names them so.
#ifdef _WIN32
    const std::string named = c.asked;
#else
    const std::string named = "Mail/echo/lower";
#endif
    EXPECT_EQ(check.output.rfind(
                  "data file:     " + named + ".SQD\nindex file:    " + named + ".SQI\n", 0),
              0u)
        << check.output;
    EXPECT_EQ(check.output.find("warning"), std::string::npos) << "the lastread file is found";
    EXPECT_EQ(list.exitCode, 0) << list.errors;
    EXPECT_EQ(list.output, listed);
  }
}

TEST_F(AreaToolTest, CheckFailsOnADamagedByte) {
  ASSERT_EQ(Tool({"generate", Area(), "50"}).exitCode, 0);
  std::vector<uint8_t> index = testutil::ReadBytes(Area() + ".SQI");
  ASSERT_EQ(index.size(), 50u * 12);
  // Entries take 12 bytes, so entry 21 starts at byte 240. An exclusive or with a non-zero value
  // changes the byte whatever it held.
  index[20 * 12] ^= 0x10;  // frame offset of message 21
  testutil::WriteBytes(Area() + ".SQI", index);
  const ProcessResult r = Tool({"check", Area()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("error: index: entry 21"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("DAMAGED: "), std::string::npos);
}

// Each report of damage names the command that mends it, or says that
// none does.
TEST_F(AreaToolTest, CheckNamesTheCommandThatMendsTheDamageOrSaysThatNoneDoes) {
  struct Case {
    const char* name;
    uint32_t indexByte, dataField;  // 0: none
    const char* advice;
  };
  // A trim leaves the front frames on the free chain; the first free
  // frame's message length (frame offset + 16) is 0 in a sound area.
  const Case cases[] = {
      {"index entry", 20 * 12 + 1, 0, "areatool reindex rebuilds the index from it"},
      {"free frame", 0, 16,
       "the free chain is damaged: areatool pack rewrites the area without it\n"},
      {"message frame", 0, 0, "no areatool command mends this"},
  };
  // A case with both numbers 0 means the third kind of damage, to a message frame. Every round
  // makes the area anew, so damage does not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Tool({"generate", "--replace", Area(), "40"}).exitCode, 0);
    ASSERT_EQ(Tool({"limit", "--max", "30", Area()}).exitCode, 0);
    testutil::WriteText(dir_.File("one.txt"), "From: A\nTo: B\nSubject: s\n\ntext\n");
    // This 41st message exceeds the limit of 30, and the trim it causes is what fills the free
    // chain.
    ASSERT_EQ(Tool({"add", Area(), "one.txt"}).exitCode, 0);
    std::vector<uint8_t> index = testutil::ReadBytes(Area() + ".SQI");
    std::vector<uint8_t> data = testutil::ReadBytes(Area() + ".SQD");
    if (c.indexByte != 0) index[c.indexByte] ^= 0x10;
    const uint32_t firstFree = testutil::Get32(data, 112);
    // Without a free frame the offset would be 0 and the write below would hit the start of the
    // data file, damaging something other than the case says.
    ASSERT_NE(firstFree, 0u);
    if (c.dataField != 0) testutil::Put32(&data, firstFree + c.dataField, 77);
    // After the trim 30 messages are left, so entry 30 at byte 348 is the last. It begins with the
    // offset of its frame, which can be relied on because this case leaves the index whole.
    if (c.indexByte == 0 && c.dataField == 0)
      data[testutil::Get32(index, 29 * 12)] ^= 0xFF;  // the last message's magic
    testutil::WriteBytes(Area() + ".SQI", index);
    testutil::WriteBytes(Area() + ".SQD", data);
    const ProcessResult r = Tool({"check", Area()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find(c.advice), std::string::npos) << r.output;
  }
}

#ifndef _WIN32
// The files of a new area are as the umask makes them, so that another
// user's program (a BBS, a tosser) can open them when the umask says so; a
// file made later beside an area (an index that reindex makes, a lastread
// file that Tressel's open makes) is never more open than its data file.
TEST_F(AreaToolTest, NewFilesFollowTheUmaskAndNeverPassTheAreasMode) {
  // New files start from 0666 less the bits of the mask: 0666 without 022 is 0644. The values are
  // octal.
  for (const auto& [mask, mode] : {std::pair{002, 0664}, {022, 0644}, {077, 0600}}) {
    const testutil::ScopedUmask scoped(static_cast<mode_t>(mask));
    // to_string writes the mask in decimal, so 022 gives the area umask18; the names only have to
    // differ.
    const std::string area = Area("umask" + std::to_string(mask));
    ASSERT_EQ(Tool({"create", area}).exitCode, 0);
    for (const char* suffix : {".SQD", ".SQI", ".SQL"}) {
      EXPECT_EQ(testutil::FileMode(area + suffix), mode) << "umask " << mask << ": " << suffix;
    }
  }

  ASSERT_EQ(Tool({"generate", Area(), "20"}).exitCode, 0);
  ASSERT_EQ(chmod((Area() + ".SQD").c_str(), 0640), 0);
  // With index and lastread file gone, reindex and Tressel have to make them anew.
  ASSERT_EQ(std::remove((Area() + ".SQI").c_str()), 0);
  ASSERT_EQ(std::remove((Area() + ".SQL").c_str()), 0);
  // A mask of 0 takes no bits away, so only the data file's own mode can hold the new files to
  // 0640.
  const testutil::ScopedUmask noMask(0);
  ProcessResult r = Tool({"reindex", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  EXPECT_EQ(testutil::FileMode(Area() + ".SQI"), 0640);
  r = RunProcess(TRESSEL_BINARY, {"/A", Area()}, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(testutil::FileMode(Area() + ".SQL"), 0640);
}
#endif

TEST_F(AreaToolTest, LinkedAreaShowsItsThreadsAndStillPassesCheck) {
  ASSERT_EQ(Tool({"generate", "--seed", "5", Area(), "400"}).exitCode, 0);
  ProcessResult r = Tool({"threads", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // Generated messages carry no stored links, so each is a thread of its own until Tressel has
  // linked them.
  EXPECT_NE(r.output.find("400 messages, 400 threads"), std::string::npos) << "nothing linked yet";

  r = RunProcess(TRESSEL_BINARY, {"/A", Area()}, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Tool({"threads", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(r.output.find("\n  "), std::string::npos) << "replies hang under their parents";
  EXPECT_EQ(r.output.find("400 messages, 400 threads"), std::string::npos);
  EXPECT_EQ(r.output.find("[reply slot"), std::string::npos) << r.output;
  r = Tool({"check", Area()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// While another program holds the area lock, pack and reindex wait for
// it as long as the library waits for its lock and then give up, changing
// nothing. Linux checks the area meanwhile with a warning; Windows, where
// the held byte cannot be read, has the check wait the same way and then
// say that it cannot lock the area.
TEST_F(AreaToolTest, CommandsOnAnAreaThatAnotherProgramHoldsGiveUpAsTheLibraryDoes) {
  ASSERT_EQ(Tool({"generate", "--seed", "3", Area(), "20"}).exitCode, 0);
  const std::vector<uint8_t> data = testutil::ReadBytes(Area() + ".SQD");
  const std::vector<uint8_t> index = testutil::ReadBytes(Area() + ".SQI");
  ASSERT_EQ(MbInit(nullptr), 1);
  // AF_CACHE makes the library hold the area lock from this open until the close, not just during
  // single operations.
  AreaHandle* holder = MbOpenArea(Area().c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(holder, nullptr) << MbErrorText(MbGetError());
  // Each waits its five seconds: at once.
  ProcessResult check, pack, reindex;
  // Each thread writes only its own result, and the results are read after the joins.
  std::thread checking([&] { check = Tool({"check", Area()}); });
  std::thread packing([&] { pack = Tool({"pack", Area()}); });
  std::thread reindexing([&] { reindex = Tool({"reindex", Area()}); });
  // All three must have ended before the holder closes; a command still waiting would otherwise
  // get the lock and succeed.
  checking.join();
  packing.join();
  reindexing.join();
  EXPECT_EQ(MbCloseArea(holder), 1);
  MbDone();
  EXPECT_EQ(pack.exitCode, 1);
  const std::string held =
      ": another program holds the area (nothing was started; run it again later)\n";
  EXPECT_EQ(pack.errors, "areatool: can't pack area " + Area() + held);
  EXPECT_EQ(reindex.exitCode, 1);
  EXPECT_EQ(reindex.errors, "areatool: can't reindex area " + Area() + held);
#ifdef _WIN32
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.output.find("data file: can't lock "), std::string::npos) << check.output;
#else
  EXPECT_EQ(check.exitCode, 0);
  EXPECT_NE(check.output.find("another program holds the area lock"), std::string::npos)
      << check.output;
#endif
  // Compared after the close, so the holder's own open and close must not have changed the files
  // either.
  EXPECT_EQ(testutil::ReadBytes(Area() + ".SQD"), data);
  EXPECT_EQ(testutil::ReadBytes(Area() + ".SQI"), index);
}

}  // namespace
