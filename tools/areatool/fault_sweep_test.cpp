// Fault sweeps of areatool's writing commands, and the out-of-memory sweep
// of the library operations that they and the linker use.
//
// Each sweep runs a command once without faults to learn its file
// operations, then once per operation with that operation faulted (see
// fault_sweep_util.h for the modes), and judges what the command reported
// and left behind:
//   - exit 0 means the files equal those of the clean run;
//   - a failure exits 1 with a message, and leaves no area (when there was
//     none before) or one that passes the check (persistent faults may leave
//     stale toHash values in the index) holding the old messages followed
//     by complete new ones;
//   - running the command again without faults then works and leaves a
//     sound area: the old messages and only complete new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/index.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/area_text.h"
#include "tools/areatool/checker.h"
#include "tools/areatool/cli.h"
#include "tools/areatool/fault_sweep_util.h"

namespace {

using namespace faultsweep;
using faulttest::FailingAllocator;
using testutil::Get16;
using testutil::Get32;
using testutil::Put32;

// (sweep, mode) pairs whose faulted runs still break an invariant because
// of faults in the library; their tests are skipped. Add a pair only with
// the reason, and remove it once the library keeps the invariants there.
const KnownFailures KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED = {};

constexpr uint32_t OLD_MESSAGES = 24;
constexpr uint32_t TRIM_LIMIT = 18;

int AreatoolRole(const std::vector<std::string>& args) {
  return testutil::CallMain(AreatoolMain, "areatool", args);
}
const testutil::ChildRole AREATOOL_ROLE("areatool", AreatoolRole);

// The tool's command line, run in a child.
ChildBody Areatool(const std::vector<std::string>& args) { return {"areatool", args}; }

// Four messages for `areatool add`, the last with a text long enough to
// need a write of some size; with large, every one is larger than any
// message of a generated area, so that none fits a frame a trim freed.
std::string Description(bool large = false) {
  std::string d;
  for (int i = 1; i <= 4; ++i) {
    d += "From: Writer " + std::to_string(i) + "\nTo: All\nSubject: Added " + std::to_string(i) +
         "\nOrigAddr: 2:5020/" + std::to_string(100 + i) + "\nWritten: 2026-12-21 18:0" +
         std::to_string(i) + ":10\n@MSGID: 2:5020/" + std::to_string(100 + i) + " 0000beef\n\n";
    for (int line = 0; line < (large ? 400 : i == 4 ? 40 : 3); ++line)
      d += "Line " + std::to_string(line) + " of the added message " + std::to_string(i) + "\n";
    d += "%%\n";
  }
  return d;
}

// A generated area of count messages, with the maximum message count set
// when maxMsgs is not 0, and the messages a trim keeps at the front.
Files GeneratedArea(uint32_t count, uint32_t maxMsgs = 0, uint32_t skipMsgs = 0) {
  testutil::TempDir dir;
  const ChildResult made = faulttest::RunInChild(
      Areatool({"generate", "--seed", "5", "area", std::to_string(count)}), {}, dir.path());
  EXPECT_EQ(made.exitCode, 0) << made.errors;
  Files files = faulttest::ReadFiles(dir.path());
  if (maxMsgs != 0) {
    Bytes& data = files["area.SQD"];
    Put32(&data, msgbase::BH_MAX_MSGS, maxMsgs);
    Put32(&data, msgbase::BH_SKIP_MSGS, skipMsgs);
  }
  return files;
}

bool AreaPresent(const Files& files) {
  for (const char* ext : {".SQD", ".SQI", ".SQL"})
    if (files.count(std::string("area") + ext) != 0) return true;
  return false;
}

std::vector<StoredMsg> Messages(const Files& files) {
  std::vector<StoredMsg> msgs;
  ReadMessages(files, "area", &msgs);
  return msgs;
}

// What a writing command is expected to leave, for the judge.
struct Command {
  std::vector<StoredMsg> old;  // the messages before the run
  size_t added = 0;            // messages the command adds
  bool trims = false;          // oldest messages may go (area limit)
  size_t kept = 0;             // ... except these first ones (skipMsgs)
  bool replaces = false;       // the old messages may go all at once
  // The command to run again after a failed run, given what it left.
  std::function<ChildBody(const Files& left)> rerun;
  // Whether that rerun must give the clean run's files byte for byte.
  std::function<bool(const Files& left)> rerunExact;
};

// OldThenAdded behind the first cmd.kept old messages, which must stay.
bool KeptOldThenAdded(const Command& cmd, const std::vector<StoredMsg>& msgs,
                      const std::vector<StoredMsg>& old, const std::vector<StoredMsg>& added,
                      bool keepAllOld, bool thenAllAdded) {
  const size_t kept = std::min(cmd.kept, old.size());
  if (msgs.size() < kept) return false;
  for (size_t i = 0; i < kept; ++i)
    if (!(msgs[i] == old[i])) return false;
  const std::vector<StoredMsg> rest(msgs.begin() + static_cast<long>(kept), msgs.end());
  const std::vector<StoredMsg> oldRest(old.begin() + static_cast<long>(kept), old.end());
  return OldThenAdded(rest, oldRest, added, keepAllOld, thenAllAdded);
}

// Every broken invariant of the run is named, so that a run shows all the
// kinds of damage it did.
std::string JudgeCommand(const Command& cmd, const Run& clean, const Run& faulted,
                         const Mode& mode) {
  const ChildResult& child = faulted.child;
  if (!child.killed && child.exitCode == 0) {
    const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
    return diff.empty() ? "" : "exit 0, but the files differ from the clean run's: " + diff;
  }
  std::vector<std::string> problems;
  if (!child.killed && child.exitCode != 1)
    problems.push_back("exit " + std::to_string(child.exitCode));
  if (!child.killed && child.errors.empty()) problems.push_back("failed without saying why");

  const std::vector<StoredMsg> cleanMsgs = Messages(clean.files);
  if (cleanMsgs.size() < cmd.added) return "the clean run's area lacks the new messages";
  const std::vector<StoredMsg> added(cleanMsgs.end() - static_cast<long>(cmd.added),
                                     cleanMsgs.end());
  if (!AreaPresent(faulted.files)) {
    if (!cmd.old.empty()) problems.push_back("the area is gone");
  } else {
    const std::vector<std::string> bad =
        NewErrors(CheckErrors(faulted.files, "area"), {}, mode.persistent());
    if (!bad.empty()) {
      problems.push_back("left an area that fails the check: " + Join(bad));
    } else {
      const std::vector<StoredMsg> msgs = Messages(faulted.files);
      if (!KeptOldThenAdded(cmd, msgs, cmd.old, added, !cmd.trims && !cmd.replaces, false) &&
          !(cmd.replaces && msgs == cmd.old))
        problems.push_back("left " + std::to_string(msgs.size()) +
                           " messages that are not old ones followed by complete new ones");
    }
  }

  const Run rerun = RunOn(faulted.files, cmd.rerun(faulted.files));
  if (rerun.child.exitCode != 0) {
    problems.push_back("the rerun fails (" + rerun.child.Describe() + "): " + rerun.child.errors);
    return Join(problems, 3);
  }
  const std::vector<std::string> errors = CheckErrors(rerun.files, "area");
  if (!errors.empty()) {
    problems.push_back("the rerun leaves an area that fails the check: " + Join(errors));
  } else if (cmd.rerunExact(faulted.files)) {
    const std::string diff = faulttest::DiffFiles(clean.files, rerun.files);
    if (!diff.empty()) problems.push_back("the rerun differs from one clean run: " + diff);
  } else {
    const std::vector<StoredMsg> msgs = Messages(rerun.files);
    if (!KeptOldThenAdded(cmd, msgs, cmd.replaces ? std::vector<StoredMsg>{} : cmd.old, added,
                          !cmd.trims && !cmd.replaces, true))
      problems.push_back("the rerun leaves " + std::to_string(msgs.size()) +
                         " messages that are not old ones, then complete new ones, then all "
                         "new ones");
    if (cmd.trims && msgs.size() > TRIM_LIMIT)
      problems.push_back("the rerun leaves more than the limit");
  }
  return Join(problems, 3);
}

Sweep ToolSweep(const std::string& name) {
  Files start;
  std::vector<std::string> args;
  Command cmd;
  // AddLargeAndTrim: the trims alone, as no new message reuses a frame;
  // AddAndTrimBehindSkip: trims that keep the first messages.
  const bool trims =
      name == "AddAndTrim" || name == "AddLargeAndTrim" || name == "AddAndTrimBehindSkip";
  const std::string description = Description(name == "AddLargeAndTrim");
  const Bytes descriptionBytes(description.begin(), description.end());
  if (name == "AddToExisting" || name == "AddToMissing" || trims) {
    if (name == "AddToExisting") start = GeneratedArea(OLD_MESSAGES);
    if (trims)
      start = GeneratedArea(OLD_MESSAGES, TRIM_LIMIT, name == "AddAndTrimBehindSkip" ? 2 : 0);
    if (name == "AddAndTrimBehindSkip") cmd.kept = 2;
    start["new.txt"] = descriptionBytes;
    args = {"add", "area", "new.txt"};
    cmd.added = 4;
    cmd.trims = trims;
    cmd.rerunExact = [](const Files&) { return false; };
  } else if (name == "Generate") {
    args = {"generate", "--seed", "3", "area", "30"};
    cmd.added = 30;
    // A generate that left an area behind is redone with --replace, which
    // gives the same messages (though not necessarily the same bytes).
    cmd.rerunExact = [](const Files& left) { return !AreaPresent(left); };
  } else if (name == "GenerateReplace") {
    start = GeneratedArea(OLD_MESSAGES);
    args = {"generate", "--seed", "3", "--replace", "area", "30"};
    cmd.added = 30;
    cmd.replaces = true;
    cmd.rerunExact = [](const Files&) { return true; };
  } else {
    ADD_FAILURE() << "no sweep " << name;
  }
  if (AreaPresent(start)) cmd.old = Messages(start);
  const std::vector<std::string> replaceArgs = {"generate",  "--seed", "3",
                                                "--replace", "area",   "30"};
  cmd.rerun = [args, replaceArgs, name](const Files& left) {
    return Areatool(name == "Generate" && AreaPresent(left) ? replaceArgs : args);
  };
  Sweep sweep;
  sweep.name = name;
  sweep.start = start;
  sweep.body = Areatool(args);
  sweep.judge = [cmd](const Run& clean, const Run& faulted, const Mode& mode) {
    return JudgeCommand(cmd, clean, faulted, mode);
  };
  return sweep;
}

class AreatoolFaultSweep : public ::testing::TestWithParam<SweepParam> {
 protected:
  // The tool starts the library itself in the child.
  void SetUp() override { MbDone(); }
};

TEST_P(AreatoolFaultSweep, FailuresAreReportedAndLeaveASoundArea) {
  const SweepParam& p = GetParam();
  if (SkipAsKnown(KNOWN_TO_FAIL_UNTIL_LIBRARY_FIXED, p))
    GTEST_SKIP() << "known to fail until the library is fixed";
  ExpectSweepPasses(RunSweep(ToolSweep(p.sweep), ModeNamed(p.mode)));
}

std::vector<SweepParam> ToolParams() {
  std::vector<SweepParam> params =
      Params({"AddToExisting", "AddToMissing", "AddAndTrim", "AddLargeAndTrim",
              "AddAndTrimBehindSkip", "Generate", "GenerateReplace"},
             ErrorModeNames());
  for (const SweepParam& p :
       Params({"AddToExisting", "AddToMissing", "AddAndTrim", "AddLargeAndTrim",
               "AddAndTrimBehindSkip", "Generate", "GenerateReplace"},
              {"Kill", "TornKill"}))
    params.push_back(p);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Commands, AreatoolFaultSweep, ::testing::ValuesIn(ToolParams()),
                         ParamName);

// The files with the headers of messages numbers (from 1, found by the
// index) written as by a program that gives no unique ids: ATTR_UID clear
// and msgUid 0, or, with bitKept, ATTR_UID set and msgUid 0.
Files WithoutIds(Files files, const std::vector<uint32_t>& numbers, bool bitKept) {
  Bytes& data = files.at("area.SQD");
  const std::vector<areatool::StoredMessage> msgs =
      areatool::ReadStoredMessages(ToText(data), ToText(files.at("area.SQI")));
  const uint32_t frameHeaderSize = Get16(data, msgbase::BH_FRAME_HEADER_SIZE);
  for (uint32_t n : numbers) {
    const size_t header = msgs.at(n - 1).frame + frameHeaderSize;
    const uint32_t attr = Get32(data, header + msgbase::MH_ATTR);
    Put32(&data, header + msgbase::MH_ATTR, bitKept ? attr | ATTR_UID : attr & ~uint32_t{ATTR_UID});
    Put32(&data, header + msgbase::MH_MSG_UID, 0);
  }
  return files;
}

// ---------------------------------------------------------------------------
// Out of memory: the library operations of a link pass, of creating and
// adding, of replacing a message, of trimming and of rebuilding an index
// (which gives headers their ids), run in this process with
// allocation k refused (once, or from k on) for every k that a clean run
// reaches. A call that fails must say ERR_NO_MEMORY, every block must be
// given back once the area is closed (and the library must stop at the
// end), the area must pass the check,
// and a run in which every call succeeded must leave the clean run's files.

// Each scenario makes library calls on area "area" in the working
// directory and returns false at the first call that fails, having put the
// call's name in *failed.
using Scenario = bool (*)(std::string* failed);

bool Called(int32_t ok, const char* what, std::string* failed) {
  if (!ok) *failed = what;
  return ok != 0;
}

std::vector<areatool::MessageData> NewMessages() {
  std::vector<areatool::MessageData> msgs;
  std::string error;
  areatool::ParseMessages(Description(), &msgs, &error);
  return msgs;
}

bool AddAll(AreaHandle* area, std::string* failed) {
  std::string error;
  for (const areatool::MessageData& m : NewMessages())
    if (!areatool::AddMessage(area, m, &error)) return *failed = "add: " + error, false;
  return true;
}

// Rewrites every header with a changed reply link, as the linker does;
// readdressing every other message too, so that their headers wait under
// the cache for its release (or, when that table cannot grow, are written
// at once).
bool RewriteAll(std::string* failed, bool readdress) {
  AreaHandle* area = MbOpenArea("area", AREA_OPEN, AF_CACHE, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  bool ok = true;
  const uint32_t count = MbCountMsgs(area);
  for (uint32_t n = 1; ok && n <= count; ++n) {
    MsgHandle* msg = MbOpenMsg(area, MSG_READ_WRITE, static_cast<int32_t>(n), 0);
    ok = Called(msg != nullptr, "MbOpenMsg", failed);
    if (!ok) break;
    MessageHeader header;
    ok = Called(MbReadMsg(msg, &header, nullptr, nullptr, nullptr, nullptr, nullptr), "MbReadMsg",
                failed);
    if (ok) {
      header.replyTo = n > 1 ? n - 1 : 0;
      if (readdress && n % 2 == 1) {
        std::memset(header.toName, 0, sizeof header.toName);
        std::memcpy(header.toName, "Readdressed", 11);
      }
      ok = Called(MbWriteMsg(msg, &header, nullptr, 0, nullptr, 0, nullptr, 0), "MbWriteMsg",
                  failed);
    }
    const bool closed = Called(MbCloseMsg(msg), "MbCloseMsg", failed);
    ok = ok && closed;
  }
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

bool LinkRewrite(std::string* failed) { return RewriteAll(failed, false); }
bool LinkReaddress(std::string* failed) { return RewriteAll(failed, true); }

bool CreateAndAdd(std::string* failed) {
  AreaHandle* area = MbOpenArea("area", AREA_CREATE, AF_CACHE, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  const bool ok = AddAll(area, failed);
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

// Replaces message msgNo by the last new message (only a few bytes of its
// text when short), through an area opened with flags (0: the area lock is
// held only while the replacement handle is open).
bool ReplaceWith(uint32_t flags, int32_t msgNo, bool shortText, std::string* failed) {
  AreaHandle* area = MbOpenArea("area", AREA_OPEN, flags, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  areatool::MessageData m = NewMessages().back();
  if (shortText) m.text = "short";
  MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, msgNo, 0);
  bool ok = Called(msg != nullptr, "MbOpenMsg", failed);
  if (ok) {
    MessageHeader header = m.header;
    const uint32_t textLen = static_cast<uint32_t>(m.text.size());
    ok = Called(MbWriteMsg(msg, &header, m.ctrl.data(), static_cast<uint32_t>(m.ctrl.size()),
                           m.text.data(), textLen, nullptr, textLen),
                "MbWriteMsg", failed);
    const bool closed = Called(MbCloseMsg(msg), "MbCloseMsg", failed);
    ok = ok && closed;
  }
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

bool Replace(std::string* failed) { return ReplaceWith(0, 5, false, failed); }

// Adds to an area at its message limit, so that each new message trims one.
bool AddAndTrim(std::string* failed) {
  AreaHandle* area = MbOpenArea("area", AREA_OPEN, AF_CACHE, nullptr);
  if (!Called(area != nullptr, "MbOpenArea", failed)) return false;
  const bool ok = AddAll(area, failed);
  const bool closed = Called(MbCloseArea(area), "MbCloseArea", failed);
  return ok && closed;
}

// Rebuilds the index, which gives ids to the headers without one.
bool Reindex(std::string* failed) {
  return Called(MbReindexArea("area", 0, nullptr), "MbReindexArea", failed);
}

struct MemoryCase {
  const char* name;
  Scenario scenario;
  Files start;
};

struct MemoryRun {
  bool done = false;   // every call succeeded
  std::string failed;  // the call that failed
  ErrorCode code = ERR_NONE;
  int64_t live = 0;  // blocks not given back
  uint32_t calls = 0;
  Files files;
};

// The library runs on FailingAllocator's hooks for the whole sweep: it is
// started once, since every start waits for a fresh serial number.
MemoryRun RunOutOfMemory(const MemoryCase& c, uint32_t failAt, bool persistent) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), c.start);
  MemoryRun run;
  // The scenario names the area relative to the working directory, so that
  // every run writes the same bytes wherever its directory is.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  FailingAllocator::Reset(failAt, persistent);
  run.done = c.scenario(&run.failed);
  if (!run.done) run.code = MbGetError();
  run.live = FailingAllocator::live;
  run.calls = FailingAllocator::calls;
  FailingAllocator::Reset();
  std::filesystem::current_path(cwd);
  run.files = faulttest::ReadFiles(dir.path());
  return run;
}

class OutOfMemorySweep : public ::testing::TestWithParam<const char*> {
 protected:
  // The library is started on the failing hooks once the areas are made
  // (by the tool, which starts it itself in a child).
  void SetUp() override { MbDone(); }
  // Every area is closed by then: stopping must work and give back all.
  void TearDown() override {
    EXPECT_EQ(MbDone(), 1) << "an area is still open";
    EXPECT_EQ(FailingAllocator::live, 0);
    const AllocatorHooks defaults = {nullptr, nullptr, nullptr};
    MbInit(&defaults);
    MbDone();
  }
};

TEST_P(OutOfMemorySweep, FailuresSayNoMemoryLeakNothingAndLeaveASoundArea) {
  const std::string name = GetParam();
  const Files existing = GeneratedArea(OLD_MESSAGES);
  const std::vector<MemoryCase> cases = {
      {"LinkRewrite", LinkRewrite, existing},
      {"LinkReaddress", LinkReaddress, existing},
      {"CreateAndAdd", CreateAndAdd, {}},
      {"Replace", Replace, existing},
      {"AddAndTrim", AddAndTrim, GeneratedArea(OLD_MESSAGES, OLD_MESSAGES)},
      {"Reindex", Reindex, WithoutIds(existing, {OLD_MESSAGES - 1, OLD_MESSAGES}, false)},
  };
  const MemoryCase* c = nullptr;
  for (const MemoryCase& k : cases)
    if (name == k.name) c = &k;
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(MbInit(&FailingAllocator::HOOKS), 1);
  const MemoryRun clean = RunOutOfMemory(*c, 0, false);
  ASSERT_TRUE(clean.done) << clean.failed << ": " << MbErrorText(clean.code);
  ASSERT_EQ(clean.live, 0);
  std::vector<std::string> problems;
  uint32_t runs = 0;
  for (bool persistent : {false, true}) {
    for (uint32_t k = 1; k <= clean.calls; ++k) {
      ++runs;
      const MemoryRun run = RunOutOfMemory(*c, k, persistent);
      const std::string where =
          "allocation " + std::to_string(k) + (persistent ? " on" : " once") + ": ";
      if (!run.done && run.code != ERR_NO_MEMORY)
        problems.push_back(where + run.failed + " failed with " + MbErrorText(run.code));
      if (run.live != 0)
        problems.push_back(where + std::to_string(run.live) + " blocks not given back after close");
      if (AreaPresent(run.files)) {
        const std::vector<std::string> errors = CheckErrors(run.files, "area");
        if (!errors.empty())
          problems.push_back(where + "the area fails the check: " + Join(errors));
      } else if (AreaPresent(c->start)) {
        problems.push_back(where + "the area is gone");
      }
      if (run.done) {
        const std::string diff = faulttest::DiffFiles(clean.files, run.files);
        if (!diff.empty())
          problems.push_back(where + "every call succeeded, but the files differ: " + diff);
      }
    }
  }
  std::printf(
      "[ sweep    ] OutOfMemory %s: %u allocations in the clean run, %u runs, %zu failing\n",
      name.c_str(), clean.calls, runs, problems.size());
  EXPECT_TRUE(problems.empty()) << problems.size() << " runs broke an invariant; the first:\n"
                                << Lines(problems);
}

INSTANTIATE_TEST_SUITE_P(LibraryOperations, OutOfMemorySweep,
                         ::testing::Values("LinkRewrite", "LinkReaddress", "CreateAndAdd",
                                           "Replace", "AddAndTrim", "Reindex"));

// ---------------------------------------------------------------------------
// File faults while a message is replaced through the library (no program
// of the project does that; library users do): afterwards the area passes
// the check, and after the next writable open it holds the old messages,
// the one replaced old or new, whole.

// The files as body leaves them, run in this process in their directory.
Files RunOn(const Files& files, const std::function<void()>& body) {
  testutil::TempDir dir;
  faulttest::WriteFiles(dir.path(), files);
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  MbInit(nullptr);
  body();
  MbDone();
  std::filesystem::current_path(cwd);
  return faulttest::ReadFiles(dir.path());
}

// The files as a writable cached open and close leave them.
Files Reopened(const Files& files) {
  return RunOn(files, [] {
    AreaHandle* area = MbOpenArea("area", AREA_OPEN, AF_CACHE, nullptr);
    if (area != nullptr) MbCloseArea(area);
  });
}

struct ReplaceCase {
  const char* name;
  uint32_t flags;
  int32_t msgNo;
  bool intoFreeFrame;  // a short message, into the free frame of message 12
};

const ReplaceCase REPLACE_CASES[] = {
    {"ReplaceMessage", 0, 5, false},
    {"ReplaceCached", AF_CACHE, 5, false},
    {"ReplaceFirst", AF_CACHE, 1, false},
    {"ReplaceLast", 0, static_cast<int32_t>(OLD_MESSAGES), false},
    {"ReplaceIntoFree", AF_CACHE, 5, true},
};

const ReplaceCase* ReplaceCaseNamed(const std::string& name) {
  for (const ReplaceCase& k : REPLACE_CASES)
    if (name == k.name) return &k;
  return nullptr;
}

// The replacement of the case named by the one argument, with the library
// started and stopped around it.
int ReplaceRole(const std::vector<std::string>& args) {
  const ReplaceCase* c = args.size() == 1 ? ReplaceCaseNamed(args[0]) : nullptr;
  if (c == nullptr) return 2;
  MbInit(nullptr);
  std::string failed;
  const bool ok = ReplaceWith(c->flags, c->msgNo, c->intoFreeFrame, &failed);
  MbDone();
  return ok ? 0 : 1;
}
const testutil::ChildRole REPLACE_ROLE("replace", ReplaceRole);

class ReplaceFaultSweep : public ::testing::TestWithParam<SweepParam> {
 protected:
  void SetUp() override { MbDone(); }
};

TEST_P(ReplaceFaultSweep, FailuresLeaveTheOldMessageOrTheNewOne) {
  const SweepParam& p = GetParam();
  const ReplaceCase* c = ReplaceCaseNamed(p.sweep);
  ASSERT_NE(c, nullptr);
  Sweep sweep;
  sweep.name = p.sweep;
  sweep.start = GeneratedArea(OLD_MESSAGES);
  if (c->intoFreeFrame) {
    sweep.start = RunOn(sweep.start, [] {
      std::string failed;
      EXPECT_TRUE(ReplaceWith(AF_CACHE, 12, false, &failed)) << failed;
    });
  }
  sweep.body = {"replace", {c->name}};
  const std::vector<StoredMsg> old = Messages(sweep.start);
  const size_t at = static_cast<size_t>(c->msgNo - 1);
  const size_t startSize = sweep.start.at("area.SQD").size();
  const bool intoFree = c->intoFreeFrame;
  sweep.judge = [old, at, startSize, intoFree](const faultsweep::Run& clean,
                                               const faultsweep::Run& faulted,
                                               const Mode& mode) -> std::string {
    if (intoFree && clean.files.at("area.SQD").size() != startSize)
      return "the clean run did not take the free frame: the data file grew";
    if (!faulted.child.killed && faulted.child.exitCode == 0) {
      const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
      return diff.empty() ? "" : "succeeded, but the files differ from the clean run's: " + diff;
    }
    const std::vector<std::string> bad =
        NewErrors(CheckErrors(faulted.files, "area"), {}, mode.persistent());
    if (!bad.empty()) return "left an area that fails the check: " + Join(bad);
    // A stopped replacement is put right by the next writable open.
    const Files repaired = Reopened(faulted.files);
    const std::vector<std::string> left = CheckErrors(repaired, "area");
    if (!left.empty())
      return "the next writable open leaves an area that fails the check: " + Join(left);
    const std::vector<StoredMsg> now = Messages(repaired);
    const std::vector<StoredMsg> replaced = Messages(clean.files);
    bool same = now.size() == old.size() && replaced.size() == old.size();
    for (size_t i = 0; same && i < now.size(); ++i) {
      same = now[i] == old[i] || (i == at && now[i] == replaced[i]);
    }
    return same ? "" : "the messages are not the old ones with the replaced one old or new";
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

std::vector<SweepParam> ReplaceParams() {
  std::vector<const char*> names;
  for (const ReplaceCase& c : REPLACE_CASES) names.push_back(c.name);
  std::vector<SweepParam> params = Params(names, ErrorModeNames());
  for (const SweepParam& p : Params(names, {"Kill", "TornKill"})) params.push_back(p);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Library, ReplaceFaultSweep, ::testing::ValuesIn(ReplaceParams()),
                         ParamName);

// ---------------------------------------------------------------------------
// Readers of what a stopped write left: `areatool list`, which opens the
// area read-only, lists every message as it lists it once the next
// writable open has put the area right, and changes no file. The writes
// are those of `areatool add` to an area over its limit (the first new
// message trims seven, each later one one), in front and behind skipMsgs.

// The first line in which a and b differ, for the report.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t from = 0;
  while (from < a.size() && from < b.size()) {
    const size_t end = std::min(a.find('\n', from), b.find('\n', from));
    if (a.compare(from, end - from, b, from, end - from) != 0 || end == std::string::npos) break;
    from = end + 1;
  }
  const auto line = [from](const std::string& s) {
    return from >= s.size() ? std::string("(end)") : s.substr(from, s.find('\n', from) - from);
  };
  return "\"" + line(a) + "\" against \"" + line(b) + "\"";
}

std::string JudgeReadOnlyList(const Run& faulted) {
  std::vector<std::string> problems;
  const Run listed = faultsweep::RunOn(faulted.files, Areatool({"list", "area"}));
  const std::string changed = faulttest::DiffFiles(faulted.files, listed.files);
  if (!changed.empty()) problems.push_back("list changed the files: " + changed);
  const Run relisted = faultsweep::RunOn(Reopened(faulted.files), Areatool({"list", "area"}));
  if (listed.child.exitCode != relisted.child.exitCode ||
      listed.child.errors != relisted.child.errors)
    problems.push_back("list says " + listed.child.Describe() + " " + listed.child.errors +
                       ", after the writable open " + relisted.child.Describe() + " " +
                       relisted.child.errors);
  if (listed.child.output != relisted.child.output)
    problems.push_back("list differs from the list after the writable open: " +
                       FirstDifference(listed.child.output, relisted.child.output));
  return Join(problems, 3);
}

class ReadOnlyListSweep : public ::testing::TestWithParam<SweepParam> {
 protected:
  void SetUp() override { MbDone(); }
};

TEST_P(ReadOnlyListSweep, ListsWhatTheNextWritableOpenLeaves) {
  const SweepParam& p = GetParam();
  Sweep sweep;
  sweep.name = p.sweep;
  sweep.start = GeneratedArea(OLD_MESSAGES, TRIM_LIMIT, p.sweep == "AddAndTrimBehindSkip" ? 2 : 0);
  const std::string description = Description();
  sweep.start["new.txt"] = Bytes(description.begin(), description.end());
  sweep.body = Areatool({"add", "area", "new.txt"});
  sweep.judge = [](const faultsweep::Run&, const faultsweep::Run& faulted, const Mode&) {
    return JudgeReadOnlyList(faulted);
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

INSTANTIATE_TEST_SUITE_P(Commands, ReadOnlyListSweep,
                         ::testing::ValuesIn(Params({"AddAndTrim", "AddAndTrimBehindSkip"},
                                                    {"Kill", "TornKill"})),
                         ParamName);

// ---------------------------------------------------------------------------
// areatool pack: a failed or stopped pack leaves the old area, the packed
// one, or the area beside a committed journal whose image (which the
// checker judges) holds the same messages; a rerun gives the clean run's
// files. Pack starts from an area with free frames between its messages,
// PackFinish from one that a pack left beside its committed journal (the
// rerun of a stopped pack, itself failed in every way).

// An area with free frames between its messages.
Files AreaWithGaps() {
  return RunOn(GeneratedArea(OLD_MESSAGES), [] {
    std::string failed;
    EXPECT_TRUE(ReplaceWith(AF_CACHE, 5, true, &failed)) << failed;
    EXPECT_TRUE(ReplaceWith(AF_CACHE, 12, true, &failed)) << failed;
  });
}

// The area as a pack left it, stopped at the first write after its journal
// was committed (three flushes: the image, the header, the directory).
Files StoppedAfterCommit(const Files& start) {
  const faultsweep::Run clean = faultsweep::RunOn(start, Areatool({"pack", "area"}));
  uint32_t syncs = 0;
  uint32_t at = 0;
  for (uint32_t n = 1; n <= clean.child.ops.trace.size() && at == 0; ++n) {
    const OpClass op = clean.child.ops.trace[n - 1];
    if (op.kind == OpKind::SYNC) ++syncs;
    if (syncs == 3 && op.kind == OpKind::WRITE) at = n;
  }
  EXPECT_NE(at, 0u);
  const faultsweep::Run stopped =
      faultsweep::RunOn(start, Areatool({"pack", "area"}), {FaultMode::KILL, at, 0});
  EXPECT_TRUE(stopped.child.killed);
  EXPECT_NE(FileOf(stopped.files, "area.SQJ"), nullptr);
  return stopped.files;
}

// Files without a pack journal that was never committed (nothing heeds
// one; the next pack removes it).
Files WithoutUncommittedJournal(Files files) {
  const Bytes* journal = FileOf(files, "area.SQJ");
  if (journal == nullptr) return files;
  std::string_view data, index;
  const std::string text = ToText(*journal);
  if (areatool::ReadJournal(text, &data, &index) == areatool::JournalState::NOT_COMMITTED)
    files.erase("area.SQJ");
  return files;
}

// A rerun of the command on what the faulted run left must succeed and end
// with exactly the files of the clean run: the commands that finish what
// an interrupted run of theirs began.
void RerunEndsAsTheCleanRun(const faultsweep::Run& faulted, const ChildBody& command,
                            const faultsweep::Run& clean, std::vector<std::string>* problems) {
  const faultsweep::Run rerun = faultsweep::RunOn(faulted.files, command);
  if (rerun.child.exitCode != 0) {
    problems->push_back("the rerun fails (" + rerun.child.Describe() + "): " + rerun.child.errors);
  } else {
    const std::string diff = faulttest::DiffFiles(clean.files, rerun.files);
    if (!diff.empty()) problems->push_back("the rerun differs from the clean run: " + diff);
  }
}

std::string JudgePack(const Files& start, const std::vector<StoredMsg>& old, const Run& clean,
                      const Run& faulted, const Mode& mode) {
  const ChildResult& child = faulted.child;
  if (!child.killed && child.exitCode == 0) {
    const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
    return diff.empty() ? "" : "exit 0, but the files differ from the clean run's: " + diff;
  }
  std::vector<std::string> problems;
  if (!child.killed && child.exitCode != 1)
    problems.push_back("exit " + std::to_string(child.exitCode));
  if (!child.killed && child.errors.empty()) problems.push_back("failed without saying why");
  const Files left = WithoutUncommittedJournal(faulted.files);
  const bool asBefore = faulttest::DiffFiles(start, left).empty();
  const bool packed = faulttest::DiffFiles(clean.files, left).empty();
  if (!asBefore && !packed) {
    // Only a committed journal may stand for the area; the checker judges
    // its image, which must hold the old messages.
    const Bytes* journal = FileOf(left, "area.SQJ");
    std::string_view data, index;
    const std::string text = journal != nullptr ? ToText(*journal) : "";
    if (journal == nullptr ||
        areatool::ReadJournal(text, &data, &index) != areatool::JournalState::COMMITTED) {
      problems.push_back("left neither the old area, nor the packed one, nor a committed journal");
    } else {
      const std::vector<std::string> bad = NewErrors(CheckErrors(left, "area"), {}, false);
      if (!bad.empty()) problems.push_back("the journal's image fails the check: " + Join(bad));
      Files image;
      image["area.SQD"] = Bytes(data.begin(), data.end());
      image["area.SQI"] = Bytes(index.begin(), index.end());
      if (Messages(image) != old) problems.push_back("the journal's image lost messages");
    }
  }
  (void)mode;
  RerunEndsAsTheCleanRun(faulted, Areatool({"pack", "area"}), clean, &problems);
  return Join(problems, 3);
}

class PackFaultSweep : public ::testing::TestWithParam<SweepParam> {
 protected:
  void SetUp() override { MbDone(); }
};

TEST_P(PackFaultSweep, FailuresLeaveTheOldAreaThePackedOneOrAJournal) {
  const SweepParam& p = GetParam();
  Sweep sweep;
  sweep.name = p.sweep;
  const Files gaps = AreaWithGaps();
  sweep.start = p.sweep == "PackFinish" ? StoppedAfterCommit(gaps) : gaps;
  sweep.body = Areatool({"pack", "area"});
  const std::vector<StoredMsg> old = Messages(gaps);
  ASSERT_EQ(old.size(), OLD_MESSAGES);
  const Files start = sweep.start;
  sweep.judge = [start, old](const faultsweep::Run& clean, const faultsweep::Run& faulted,
                             const Mode& mode) {
    return JudgePack(start, old, clean, faulted, mode);
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

std::vector<SweepParam> PackParams() {
  std::vector<SweepParam> params = Params({"Pack", "PackFinish"}, ErrorModeNames());
  for (const SweepParam& q : Params({"Pack", "PackFinish"}, {"Kill", "TornKill"}))
    params.push_back(q);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Commands, PackFaultSweep, ::testing::ValuesIn(PackParams()), ParamName);

// ---------------------------------------------------------------------------
// areatool reindex: a failed or stopped rebuild leaves the old area, the
// rebuilt one, or one whose only damage is to its index (and count), with
// every message of the chain still there, byte for byte but for the ids
// given; a writable open of it (whose repairs read the index) loses none of
// them either; and a rerun gives the clean run's files. ReindexLost starts
// without an index; ReindexStale from an index that is stale and short, a
// count below the chain's (the rebuild raises it) and skipMsgs 2, so that
// entries beyond the count would make a writable open relink frames;
// ReindexShrink from a count above the chain's with an index to match.
// Three headers carry no id, one of them with ATTR_UID and a msgUid of 0,
// and nextUid has no zero byte, so that a torn write of a new id into a
// header is seen.

// A message as the chain holds it, without the fields of its unique id.
struct ChainMsg {
  Bytes header;
  std::string rest;  // control information and text
  bool operator==(const ChainMsg&) const = default;
};

// The messages on the chain as the checker reads them, without their ids
// (ATTR_UID and msgUid, which a rebuild may give them); false when the walk
// breaks.
bool ChainMessages(const Files& files, std::vector<ChainMsg>* out) {
  out->clear();
  const Bytes* data = FileOf(files, "area.SQD");
  std::vector<areatool::StoredMessage> msgs;
  if (data == nullptr || !areatool::ReadChainMessages(ToText(*data), &msgs)) return false;
  for (const areatool::StoredMessage& s : msgs) {
    ChainMsg m;
    m.header.assign(s.header.begin(), s.header.end());
    m.header[msgbase::MH_ATTR + 2] &= ~static_cast<uint8_t>(ATTR_UID >> 16);
    std::fill(m.header.begin() + msgbase::MH_MSG_UID, m.header.begin() + msgbase::MH_FTS_DATE, 0);
    m.rest = s.ctrl + s.text;
    out->push_back(std::move(m));
  }
  return true;
}

Files ReindexStart(const std::string& name) {
  Files files = WithoutIds(
      WithoutIds(GeneratedArea(OLD_MESSAGES), {OLD_MESSAGES - 2, OLD_MESSAGES - 1}, false),
      {OLD_MESSAGES}, true);
  Bytes& data = files.at("area.SQD");
  Bytes& index = files.at("area.SQI");
  if (name == "ReindexStale") Put32(&data, msgbase::BH_SKIP_MSGS, 2);
  // New ids with no zero byte, so that a torn write of one is seen.
  Put32(&data, msgbase::BH_NEXT_UID, 0x5A5A5A5A);
  const auto setCount = [&data](uint32_t count) {
    Put32(&data, msgbase::BH_MSG_COUNT, count);
    Put32(&data, msgbase::BH_HIGH_MSG, count);
  };
  if (name == "ReindexLost") {
    files.erase("area.SQI");
  } else if (name == "ReindexStale") {
    setCount(OLD_MESSAGES - 4);
    index.resize(12 * (OLD_MESSAGES - 4));
    std::swap_ranges(index.begin() + 12 * 5, index.begin() + 12 * 6, index.begin() + 12 * 6);
    Put32(&index, 12 * 9 + msgbase::IE_UID, 0);
    Put32(&index, 12 * 14 + msgbase::IE_TO_HASH, 0x1234);
  } else {
    // Two more messages counted than the chain holds; entries for them, and
    // a spare slot behind.
    setCount(OLD_MESSAGES + 2);
    for (int i = 0; i < 3; ++i) {
      const size_t at = index.size();
      index.resize(at + 12);
      Put32(&index, at + msgbase::IE_FRAME_OFFSET, i < 2 ? 300u + 12 * i : 0);
      Put32(&index, at + msgbase::IE_UID, i < 2 ? OLD_MESSAGES + 1 + i : 0xFFFFFFFF);
      Put32(&index, at + msgbase::IE_TO_HASH, i < 2 ? 0 : 0xFFFFFFFF);
    }
  }
  return files;
}

// The files as a cached writable open and its close leave them (its
// repairs read the index); the files as they were when the area cannot be
// opened.
Files OpenedForWriting(const Files& files) {
  return RunOn(files, [] {
    AreaHandle* area = MbOpenArea("area", AREA_OPEN, AF_CACHE, nullptr);
    if (area != nullptr) MbCloseArea(area);
  });
}

std::string JudgeReindex(const std::vector<ChainMsg>& old, const Run& clean, const Run& faulted) {
  const ChildResult& child = faulted.child;
  if (!child.killed && child.exitCode == 0) {
    const std::string diff = faulttest::DiffFiles(clean.files, faulted.files);
    return diff.empty() ? "" : "exit 0, but the files differ from the clean run's: " + diff;
  }
  std::vector<std::string> problems;
  if (!child.killed && child.exitCode != 1)
    problems.push_back("exit " + std::to_string(child.exitCode));
  if (!child.killed && child.errors.empty()) problems.push_back("failed without saying why");
  std::vector<ChainMsg> msgs;
  if (!ChainMessages(faulted.files, &msgs) || msgs != old)
    problems.push_back("the chain's messages are not the old ones");
  if (FileOf(faulted.files, "area.SQI") != nullptr) {
    // No damage but to the index and the count: the check's verdict on
    // the start.
    const Bytes& data = faulted.files.at("area.SQD");
    const Bytes& index = faulted.files.at("area.SQI");
    const areatool::CheckReport report = areatool::CheckAreaBytes(ToText(data), ToText(index));
    if (!report.MessageChainSound())
      problems.push_back("left damage beyond the index: " + Join(report.errors));
    const Files opened = OpenedForWriting(faulted.files);
    if (!ChainMessages(opened, &msgs) || msgs != old)
      problems.push_back("a writable open of what it left loses messages");
    const Run again = faultsweep::RunOn(opened, Areatool({"reindex", "area"}));
    if (again.child.exitCode != 0 || !CheckErrors(again.files, "area").empty())
      problems.push_back("after a writable open, a rerun fails or leaves damage: " +
                         again.child.errors + Join(CheckErrors(again.files, "area")));
  }
  RerunEndsAsTheCleanRun(faulted, Areatool({"reindex", "area"}), clean, &problems);
  return Join(problems, 3);
}

class ReindexFaultSweep : public ::testing::TestWithParam<SweepParam> {
 protected:
  void SetUp() override { MbDone(); }
};

TEST_P(ReindexFaultSweep, FailuresLeaveTheOldAreaTheRebuiltOneOrADamagedIndex) {
  const SweepParam& p = GetParam();
  Sweep sweep;
  sweep.name = p.sweep;
  sweep.start = ReindexStart(p.sweep);
  sweep.body = Areatool({"reindex", "area"});
  std::vector<ChainMsg> old;
  ASSERT_TRUE(ChainMessages(sweep.start, &old));
  ASSERT_EQ(old.size(), OLD_MESSAGES);
  sweep.judge = [old](const faultsweep::Run& clean, const faultsweep::Run& faulted, const Mode&) {
    return JudgeReindex(old, clean, faulted);
  };
  ExpectSweepPasses(RunSweep(sweep, ModeNamed(p.mode)));
}

std::vector<SweepParam> ReindexParams() {
  const std::vector<const char*> names = {"ReindexLost", "ReindexStale", "ReindexShrink"};
  std::vector<SweepParam> params = Params(names, ErrorModeNames());
  for (const SweepParam& q : Params(names, {"Kill", "TornKill"})) params.push_back(q);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Commands, ReindexFaultSweep, ::testing::ValuesIn(ReindexParams()),
                         ParamName);

}  // namespace
