#include "app/link_pass.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/identity.h"
#include "app/options.h"
#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/generator.h"

// Allocation failure injection for the whole test binary. Disarmed (the
// default) it is plain malloc/free; armed it lets a given number of
// allocations through and then fails every one after, so that a failure
// path that allocates again is caught too. Every form is replaced, so that a
// block is always freed by the allocator that made it (also under ASan).
namespace {
std::atomic<long> allocationsLeft{-1};  // -1: never fail
std::atomic<bool> trackLargest{false};
std::atomic<size_t> largestAllocation{0};

void* CountedAllocate(size_t size) {
  long left = allocationsLeft.load();
  if (left == 0) return nullptr;
  if (left > 0) allocationsLeft.store(left - 1);
  if (trackLargest.load() && size > largestAllocation.load()) largestAllocation.store(size);
  return std::malloc(size == 0 ? 1 : size);
}

void* ThrowingAllocate(size_t size) {
  void* block = CountedAllocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
}  // namespace

void* operator new(size_t size) { return ThrowingAllocate(size); }
void* operator new[](size_t size) { return ThrowingAllocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using testutil::Get16;
using testutil::Get32;
using testutil::ProcessResult;
using testutil::Put32;
using testutil::ReadBytes;
using testutil::RunProcess;
using testutil::TempDir;
using Bytes = std::vector<uint8_t>;

// One message of a test area. Empty msgid or reply: no such kludge.
struct Msg {
  std::string from;
  std::string to;
  std::string msgid;
  std::string reply;
  uint32_t replyTo = 0;
  std::vector<uint32_t> replies;
};

std::string Control(const Msg& m) {
  std::string ctrl = "\x01PID: test 1";
  if (!m.msgid.empty()) ctrl += "\x01MSGID: " + m.msgid;
  if (!m.reply.empty()) ctrl += "\x01REPLY: " + m.reply;
  return ctrl;
}

void CopyName(char (&field)[36], const std::string& name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

// Creates the area at base with the messages in order (unique ids 1, 2, ...)
// through the public operations, as a tosser would.
void MakeArea(const std::string& base, const std::vector<Msg>& msgs) {
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, 0, nullptr);
  ASSERT_NE(area, nullptr) << MbErrorText(MbGetError());
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Msg& m = msgs[i];
    MessageHeader header{};
    CopyName(header.fromName, m.from);
    CopyName(header.toName, m.to);
    std::snprintf(header.subject, sizeof header.subject, "Subject %zu", i + 1);
    header.dateWritten = 0x5A2C6B41 + static_cast<uint32_t>(i);
    header.dateArrived = 0x5A2C6C00 + static_cast<uint32_t>(i);
    header.replyTo = m.replyTo;
    for (size_t s = 0; s < REPLY_SLOTS; ++s)
      header.replies[s] = s < m.replies.size() ? m.replies[s] : 0;
    std::snprintf(header.ftsDate, sizeof header.ftsDate, "22 Dec 26  05:%02u:00",
                  static_cast<unsigned>(i % 60));
    const std::string ctrl = Control(m);
    const std::string text = "Text of message " + std::to_string(i + 1) + "\r";
    MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
    ASSERT_NE(msg, nullptr) << MbErrorText(MbGetError());
    const uint32_t textLen = static_cast<uint32_t>(text.size());
    ASSERT_EQ(MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()), text.data(),
                         textLen, nullptr, textLen),
              1)
        << MbErrorText(MbGetError());
    ASSERT_EQ(MbCloseMsg(msg), 1);
  }
  ASSERT_EQ(MbCloseArea(area), 1);
  testutil::WriteBytes(base + ".SQL", {0x4C, 0x52, 0x00, 0x07});
}

struct AreaFiles {
  Bytes data, index, lastread;
};

AreaFiles ReadArea(const std::string& base) {
  return {ReadBytes(base + ".SQD"), ReadBytes(base + ".SQI"), ReadBytes(base + ".SQL")};
}

void WriteArea(const std::string& base, const AreaFiles& files) {
  testutil::WriteBytes(base + ".SQD", files.data);
  testutil::WriteBytes(base + ".SQI", files.index);
  testutil::WriteBytes(base + ".SQL", files.lastread);
}

// Frame offset of message n (from 1) from its index entry.
uint32_t FrameOf(const AreaFiles& files, size_t n) {
  return Get32(files.index, 12 * (n - 1) + msgbase::IE_FRAME_OFFSET);
}

// Message n's header lies behind its frame header (its size a base header field).
size_t HeaderOf(const AreaFiles& files, size_t n) {
  const size_t frameHeaderSize = Get16(files.data, msgbase::BH_FRAME_HEADER_SIZE);
  return FrameOf(files, n) + frameHeaderSize;
}

// Compares an area after a run with the area that the expected messages
// make: every byte of data and index file (base header, frames, text, index
// hashes) must match, and the lastread file must be untouched. Every stored
// header must still carry ATTR_UID with its own unique id.
void ExpectArea(const AreaFiles& actual, const std::vector<Msg>& expected, const TempDir& scratch,
                const std::function<void(AreaFiles&)>& damage = nullptr) {
  static int made = 0;
  const std::string base = scratch.File("expected" + std::to_string(++made));
  ASSERT_NO_FATAL_FAILURE(MakeArea(base, expected));
  AreaFiles want = ReadArea(base);
  if (damage) damage(want);
  EXPECT_TRUE(actual.data == want.data) << "data file differs";
  EXPECT_TRUE(actual.index == want.index) << "index file differs";
  EXPECT_EQ(actual.lastread, (Bytes{0x4C, 0x52, 0x00, 0x07}));
  ASSERT_EQ(actual.index.size(), 12 * expected.size());
  for (size_t n = 1; n <= expected.size(); ++n) {
    const size_t at = HeaderOf(actual, n);
    ASSERT_LE(at + MSG_HEADER_SIZE, actual.data.size());
    EXPECT_NE(Get32(actual.data, at + msgbase::MH_ATTR) & ATTR_UID, 0u) << "message " << n;
    EXPECT_EQ(Get32(actual.data, at + msgbase::MH_MSG_UID),
              Get32(actual.index, 12 * (n - 1) + msgbase::IE_UID))
        << "message " << n;
  }
}

// A thread of replies with stale and missing links, as tossed:
//   1 Alice  <- 2 Bob <- 4 Dave
//            <- 3 Carol
//   5 has no kludges and a stale replyTo: outside the set, never written.
//   6 answers a message that is not in the area and has a stale replyTo.
//   7 carries a REPLY to 1 but no MSGID: outside the set, its stale reply
//     slot stays and it is not listed among 1's replies.
std::vector<Msg> Thread() {
  return {
      {"Alice", "All", "1:2/3 0000a001", "", 0, {}},
      {"Bob", "All", "1:2/4 0000a002", "1:2/3 0000a001", 0, {}},
      {"Carol", "Alice", "1:2/5 0000a003", "1:2/3 0000a001", 0, {}},
      {"Dave", "Bob", "1:2/6 0000a004", "1:2/4 0000a002", 0, {}},
      {"Eve", "All", "", "", 1, {}},
      {"Frank", "Carol", "1:2/7 0000a006", "1:2/9 0000dead", 3, {}},
      {"Gina", "Alice", "", "1:2/3 0000a001", 0, {2}},
  };
}

// Thread() as linking leaves it.
std::vector<Msg> LinkedThread() {
  std::vector<Msg> msgs = Thread();
  msgs[0].replies = {2, 3};
  msgs[1].replyTo = 1;
  msgs[1].replies = {4};
  msgs[2].replyTo = 1;
  msgs[3].replyTo = 2;
  msgs[5].replyTo = 0;
  return msgs;
}

std::vector<Msg> NoMsgids() {
  return {
      {"Ann", "All", "", "", 0, {}}, {"Ben", "Ann", "", "", 2, {}}, {"Cid", "All", "", "", 0, {}}};
}

const std::string BANNER_MARK = "\nTressel v1.21 built on DATE at TIME\n\n";

// The run's output with the build date and time of the banner masked.
std::string Masked(const std::string& output) {
  static const std::regex stamp(
      "^\nTressel v1\\.21 built on [A-Z][a-z][a-z] +[0-9]{1,2} [0-9]{4} at "
      "[0-9]{2}:[0-9]{2}:[0-9]{2}\n\n");
  return std::regex_replace(output, stamp, BANNER_MARK, std::regex_constants::format_first_only);
}

ProcessResult RunTressel(const std::vector<std::string>& args, const std::string& cwd) {
  ProcessResult result = RunProcess(TRESSEL_BINARY, args, cwd);
  result.output = Masked(result.output);
  return result;
}

#ifndef _WIN32
// Runs tressel with its files limited to limit bytes and SIGXFSZ ignored: a
// write at or beyond that offset of any file fails with EFBIG. Output goes
// through a pipe so that the limit does not cut it.
ProcessResult RunTresselWithFileLimit(rlim_t limit, const std::vector<std::string>& args,
                                      const std::string& cwd) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed", ""};
  std::vector<char*> argv;
  std::string program = TRESSEL_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0 || chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Masked(output), ""};
}
#endif

std::string Summary(int msgs, int areas, int updated) {
  return "\n" + std::to_string(msgs) + " msg(s) in " + std::to_string(areas) +
         " area(s) processed, " + std::to_string(updated) + " msg(s) updated\n";
}

class LinkPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MbInit(nullptr);
    optFixAll = optResetLinks = optVerbose = optTossLog = false;
    totalAreas = totalMsgs = totalUpdated = 0;
  }
  void TearDown() override {
    allocationsLeft = -1;
    trackLargest = false;
    optFixAll = optResetLinks = optVerbose = optTossLog = false;
    totalAreas = totalMsgs = totalUpdated = 0;
    EXPECT_EQ(MbDone(), 1) << "an area was left open";
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------
// The program run end to end.

TEST_F(LinkPassTest, EachAreaEndsItsLineByWhatHappenedToIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<std::string> areas = {"missing", "empty", "plain", "thread", "linked"};
  const std::vector<Case> cases = {
      {"verbose",
       {"/V"},
       "\nCan't open area in \"missing\", error: not found\n"
       "0\tempty    \n"
       "3\tplain    no msgs to link\n"
       "7\tthread   +5\n"
       "7\tlinked   \n" +
           Summary(17, 4, 5)},
      {"quiet",
       {},
       "\nCan't open area in \"missing\", error: not found\n....\n" + Summary(17, 4, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeArea(dir.File("empty"), {}));
    ASSERT_NO_FATAL_FAILURE(MakeArea(dir.File("plain"), NoMsgids()));
    ASSERT_NO_FATAL_FAILURE(MakeArea(dir.File("thread"), Thread()));
    ASSERT_NO_FATAL_FAILURE(MakeArea(dir.File("linked"), LinkedThread()));
    const AreaFiles empty = ReadArea(dir.File("empty"));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), areas.begin(), areas.end());
    const ProcessResult run = RunTressel(args, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, BANNER_MARK + c.output);
    EXPECT_EQ(run.errors, "");
    EXPECT_FALSE(testutil::PathExists(dir.File("missing.SQD")));
    EXPECT_TRUE(ReadArea(dir.File("empty")).data == empty.data);
    ExpectArea(ReadArea(dir.File("plain")), NoMsgids(), dir);
    ExpectArea(ReadArea(dir.File("thread")), LinkedThread(), dir);
    ExpectArea(ReadArea(dir.File("linked")), LinkedThread(), dir);
  }
}

TEST_F(LinkPassTest, RewritesOnlyTheHeadersWhoseLinksOrAddresseeChange) {
  // /A readdresses Bob's reply to Alice; the index entry of message 2 then
  // carries the hash of the new name, which the expected area has as well.
  std::vector<Msg> fixedAll = LinkedThread();
  fixedAll[1].to = "Alice";
  // An area already linked, where one reply to "ALL" is fixed only under /A.
  std::vector<Msg> upperAll = LinkedThread();
  upperAll[2].to = "ALL";
  std::vector<Msg> upperAllFixed = LinkedThread();
  upperAllFixed[1].to = "Alice";
  // Under /X a record without any computed link is not marked, so Frank's
  // stale replyTo stays.
  std::vector<Msg> resetKeepsStale = LinkedThread();
  resetKeepsStale[5].replyTo = 3;
  struct Case {
    const char* name;
    std::vector<Msg> before;
    std::string option;
    std::string ending;
    std::vector<Msg> after;
  };
  const std::vector<Case> cases = {
      {"links", Thread(), "", "+5\n", LinkedThread()},
      {"links and readdresses", Thread(), "/A", "+5\n", fixedAll},
      {"readdresses in a linked area", upperAll, "/A", "+2\n", upperAllFixed},
      {"resets links: every linked header is written again", LinkedThread(), "/X", "+4\n",
       LinkedThread()},
      {"resets links in an area not yet linked", Thread(), "/X", "+4\n", resetKeepsStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeArea(dir.File("area"), c.before));
    const AreaFiles before = ReadArea(dir.File("area"));
    std::vector<std::string> args = {"/V"};
    if (!c.option.empty()) args.push_back(c.option);
    args.push_back("area.SQD");
    const ProcessResult run = RunTressel(args, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    const int updated = std::stoi(c.ending.substr(1));
    EXPECT_EQ(run.output, BANNER_MARK + "7\tarea  " + c.ending + Summary(7, 1, updated));
    const AreaFiles after = ReadArea(dir.File("area"));
    ExpectArea(after, c.after, dir);
    // Index entries keep frame offset and unique id; the addressee hash
    // changes exactly where the addressee did.
    for (size_t n = 1; n <= c.before.size(); ++n) {
      const size_t at = 12 * (n - 1);
      EXPECT_EQ(Get32(after.index, at + msgbase::IE_FRAME_OFFSET),
                Get32(before.index, at + msgbase::IE_FRAME_OFFSET))
          << "message " << n;
      EXPECT_EQ(Get32(after.index, at + msgbase::IE_UID), Get32(before.index, at + msgbase::IE_UID))
          << "message " << n;
      EXPECT_EQ(Get32(after.index, at + msgbase::IE_TO_HASH) !=
                    Get32(before.index, at + msgbase::IE_TO_HASH),
                c.before[n - 1].to != c.after[n - 1].to)
          << "message " << n;
    }
  }
}

TEST_F(LinkPassTest, SecondRunChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  ASSERT_EQ(RunTressel({"/A", "area"}, dir_.path()).output,
            BANNER_MARK + std::string(".\n") + Summary(7, 1, 5));
  const AreaFiles first = ReadArea(dir_.File("area"));
  const ProcessResult again = RunTressel({"/V", "/A", "area"}, dir_.path());
  EXPECT_EQ(again.output, BANNER_MARK + std::string("7\tarea  \n") + Summary(7, 1, 0));
  const AreaFiles second = ReadArea(dir_.File("area"));
  EXPECT_TRUE(second.data == first.data);
  EXPECT_TRUE(second.index == first.index);
  EXPECT_TRUE(second.lastread == first.lastread);
}

TEST_F(LinkPassTest, DamagedMessageIsSkippedAndTheRestIsLinked) {
  // Bob's message cannot be opened: Carol is Alice's only reply and Dave,
  // who answers Bob, gets no parent (his stored replyTo is 0 already).
  std::vector<Msg> withoutBob = Thread();
  withoutBob[0].replies = {3};
  withoutBob[2].replyTo = 1;
  withoutBob[5].replyTo = 0;
  struct Case {
    const char* name;
    std::function<void(AreaFiles&)> damage;
    std::string output;
    int updated;
    std::vector<Msg> after;
  };
  const std::vector<Case> cases = {
      {"frame magic of message 2", [](AreaFiles& f) { f.data[FrameOf(f, 2)] ^= 0xFF; },
       "7\tarea  \nCan't open msg 2, error: invalid frame\n+3\n", 3, withoutBob},
      // The last frame claims control information beyond the end of the
      // file: message 7 cannot be read, though it has no MSGID anyway.
      {"control information of the last message past the end of the file",
       [](AreaFiles& f) {
         const size_t frame = FrameOf(f, 7);
         Put32(&f.data, frame + msgbase::FH_FRAME_LENGTH, MSG_HEADER_SIZE + 5000);
         Put32(&f.data, frame + msgbase::FH_MSG_LENGTH, MSG_HEADER_SIZE + 5000);
         Put32(&f.data, frame + msgbase::FH_CTRL_LENGTH, 5000);
       },
       "7\tarea  \nCan't read msg 7, error: invalid data\n+5\n", 5, LinkedThread()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeArea(dir.File("area"), Thread()));
    AreaFiles files = ReadArea(dir.File("area"));
    c.damage(files);
    WriteArea(dir.File("area"), files);
    const ProcessResult run = RunTressel({"/V", "area"}, dir.path());
    EXPECT_EQ(run.output, BANNER_MARK + c.output + Summary(7, 1, c.updated));
    ExpectArea(ReadArea(dir.File("area")), c.after, dir, c.damage);
  }
}

// Message 2's index entry names no frame and the chain runs 1 -> 3 around
// its frame: the frame that follows message 1 is message 3's. Reading
// message 2 from it, and later writing its header back there, would put
// one message's header over another's.
TEST_F(LinkPassTest, AMessageWhoseEntryNamesNoFrameIsNotReadFromItsNeighbour) {
  const auto damage = [](AreaFiles& f) {
    const uint32_t first = FrameOf(f, 1);
    const uint32_t third = FrameOf(f, 3);
    Put32(&f.index, 12 + msgbase::IE_FRAME_OFFSET, 0);
    Put32(&f.data, first + msgbase::FH_NEXT_FRAME, third);
    Put32(&f.data, third + msgbase::FH_PREV_FRAME, first);
  };
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  AreaFiles files = ReadArea(dir_.File("area"));
  damage(files);
  WriteArea(dir_.File("area"), files);
  const ProcessResult run = RunTressel({"/V", "area"}, dir_.path());
  EXPECT_EQ(run.output, BANNER_MARK + "7\tarea  \nCan't open msg 2, error: invalid param\n+3\n" +
                            Summary(7, 1, 3));
  std::vector<Msg> withoutBob = Thread();
  withoutBob[0].replies = {3};
  withoutBob[2].replyTo = 1;
  withoutBob[5].replyTo = 0;
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("expected"), withoutBob));
  AreaFiles want = ReadArea(dir_.File("expected"));
  damage(want);
  const AreaFiles after = ReadArea(dir_.File("area"));
  EXPECT_TRUE(after.data == want.data) << "data file differs";
  EXPECT_TRUE(after.index == want.index) << "index file differs";
}

#ifndef _WIN32
// Linux only: it needs a limit of the size of the files a process writes
// (RLIMIT_FSIZE), which Windows does not have. The failed writes of a run
// are tested everywhere by the fault sweep of tressel, through the file
// layer's seam.
TEST_F(LinkPassTest, FailedWriteBackIsReportedAndStillCounted) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  // No file may grow to or be written at the frame of message 3: the header
  // writes of messages 3, 4 and 6 fail, those of 1 and 2 go through.
  const rlim_t limit = FrameOf(ReadArea(dir_.File("area")), 3);
  const ProcessResult run = RunTresselWithFileLimit(limit, {"/V", "area"}, dir_.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, BANNER_MARK + std::string("7\tarea  ") +
                            "\nCan't write msg 3, error: can't write\n"
                            "\nCan't write msg 4, error: can't write\n"
                            "\nCan't write msg 6, error: can't write\n"
                            "+5\n" +
                            Summary(7, 1, 5));
  std::vector<Msg> firstTwo = Thread();
  firstTwo[0].replies = {2, 3};
  firstTwo[1].replyTo = 1;
  firstTwo[1].replies = {4};
  ExpectArea(ReadArea(dir_.File("area")), firstTwo, dir_);
}
#endif

TEST_F(LinkPassTest, TossLogChoosesConfiguredAreasInItsOrder) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("thread"), Thread()));
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("linked"), LinkedThread()));
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("plain"), NoMsgids()));
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("other"), Thread()));
  testutil::WriteText(dir_.File("squish.cfg"),
                      "; areas\n"
                      "EchoArea THREAD.ECHO thread -$ -p1:2/3\n"
                      "EchoArea PLAIN plain -$\n"
                      "EchoArea LINKED linked -$\n");
  testutil::WriteText(dir_.File("toss.log"), "LINKED\nNOWHERE\nTHREAD.ECHO\n");
  // "other" is a command-line path: never processed under /F, though its
  // name widens the column just as the unprocessed PLAIN does.
  const ProcessResult run = RunTressel({"/V", "other", "/Ssquish.cfg", "/Ftoss.log"}, dir_.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, BANNER_MARK +
                            std::string("7\tLINKED       \n"
                                        "7\tTHREAD.ECHO  +5\n") +
                            Summary(14, 2, 5));
  ExpectArea(ReadArea(dir_.File("thread")), LinkedThread(), dir_);
  ExpectArea(ReadArea(dir_.File("other")), Thread(), dir_);
  ExpectArea(ReadArea(dir_.File("plain")), NoMsgids(), dir_);
}

// A directory where the lastread file belongs fails the open as the system
// answers it: "access denied" on Windows, EISDIR ("can't create") on Linux.
TEST_F(LinkPassTest, LastreadThatIsADirectoryIsReportedAsTheSystemSays) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  std::remove(dir_.File("area.SQL").c_str());
  std::filesystem::create_directory(dir_.File("area.SQL"));
#ifdef _WIN32
  const std::string refused = "access denied";
#else
  const std::string refused = "can't create";
#endif
  const ProcessResult run = RunTressel({"/V", "area"}, dir_.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, BANNER_MARK + "\nCan't open area in \"area\", error: " + refused + "\n");
}

TEST_F(LinkPassTest, AreaLockedByAnotherProgramIsReportedAndLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  const AreaFiles before = ReadArea(dir_.File("area"));
  // This process holds the area lock for the whole run of tressel.
  AreaHandle* holder = MbOpenArea(dir_.File("area").c_str(), AREA_OPEN, AF_CACHE, nullptr);
  ASSERT_NE(holder, nullptr) << MbErrorText(MbGetError());
  const ProcessResult run = RunTressel({"/V", "area"}, dir_.path());
  EXPECT_EQ(MbCloseArea(holder), 1);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output,
            BANNER_MARK + std::string("\nCan't open area in \"area\", error: can't lock\n"));
  const AreaFiles after = ReadArea(dir_.File("area"));
  EXPECT_TRUE(after.data == before.data);
  EXPECT_TRUE(after.index == before.index);
  EXPECT_TRUE(after.lastread == before.lastread);
}

// ---------------------------------------------------------------------------
// The pieces of the pass, in this process.

std::string Captured(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  action();
  return ::testing::internal::GetCapturedStdout();
}

// Keeps what the pieces of the pass tell: each failed message as
// "open 909: not found\n" (its step, its uid and the code's text).
class PassLog final : public PassReport {
 public:
  void Counted(uint32_t) override {}
  void MessageFailed(const MessageFailure& failure) override {
    static constexpr const char* STEPS[] = {"open", "read", "write"};
    told += std::string(STEPS[failure.step]) + " " + std::to_string(failure.uid) + ": " +
            MbErrorText(failure.code) + "\n";
  }

  std::string told;
};

// Another program: holds area args[0] open, with its lock, until released.
int HoldArea(const std::vector<std::string>& args) {
  MbInit(nullptr);  // a forked child has the library started already
  AreaHandle* area = MbOpenArea(args[0].c_str(), AREA_OPEN, AF_CACHE, nullptr);
  testutil::TellParent(area != nullptr);
  testutil::AwaitRelease();
  return 0;
}
const testutil::ChildRole HOLD_AREA("hold-area", HoldArea);

// The holder of PassWaitsForAnAreaThatAnotherProgramHolds, let go at the
// pause numbered releaseAtPause (0: never).
testutil::ChildHolder* areaHolder = nullptr;
int releaseAtPause = 0;
int pauses = 0;
void CountPauseAndRelease() {
  if (++pauses == releaseAtPause) areaHolder->Release();
}

// The pass waits for an area that another program holds as long as a lock
// is waited for, links it once the program lets go, and otherwise reports
// that it cannot lock it and leaves it alone; Windows as Linux, where that
// lock keeps the base header from other programs (under Wine through the
// entries that make its locks mandatory).
TEST_F(LinkPassTest, PassWaitsForAnAreaThatAnotherProgramHolds) {
  const std::string base = dir_.File("area");
  ASSERT_NO_FATAL_FAILURE(MakeArea(base, Thread()));
  const AreaFiles before = ReadArea(base);
  faulttest::OnLockPause(CountPauseAndRelease);
#ifdef _WIN32
  faulttest::EnforceMandatoryLocks();
#endif
  for (const int releaseAt : {0, 3}) {
    SCOPED_TRACE(releaseAt);
    testutil::ChildHolder holder({"hold-area", {base}});
    ASSERT_TRUE(holder.ok());
    areaHolder = &holder;
    releaseAtPause = releaseAt;
    pauses = 0;
    AreaEntry entry{"", base};
    const std::string output = Captured([&] { LinkArea(entry, 0); });
    areaHolder = nullptr;
    if (releaseAt == 0) {
      EXPECT_EQ(output, "\nCan't open area in \"" + base + "\", error: can't lock\n");
      EXPECT_EQ(pauses, 5);
      const AreaFiles after = ReadArea(base);
      EXPECT_TRUE(after.data == before.data);
      EXPECT_TRUE(after.index == before.index);
    } else {
      EXPECT_EQ(output, "");
      EXPECT_EQ(pauses, releaseAt);
      EXPECT_EQ(entry.updatedCount, 5);
    }
  }
  faulttest::ResetFileCalls();
  ExpectArea(ReadArea(base), LinkedThread(), dir_);
}

TEST_F(LinkPassTest, HolderClosesOnReopenOnCloseAndAtScopeEnd) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  AreaEntry entry{"", dir_.File("area")};
  {
    AreaHolder holder(entry);
    EXPECT_EQ(holder.Close(), 0);
    ASSERT_TRUE(holder.Open(AREA_OPEN));
    // A second open that did not close the first handle would wait for its
    // own area lock and fail.
    ASSERT_TRUE(holder.Open(AREA_OPEN));
    EXPECT_EQ(holder.Close(), 1);
    EXPECT_EQ(holder.area(), nullptr);
    EXPECT_EQ(holder.Close(), 0);
    ASSERT_TRUE(holder.Open(AREA_OPEN));
  }
  EXPECT_EQ(MbDone(), 1) << "the holder left its area open";
  MbInit(nullptr);
  AreaEntry nowhere{"", dir_.File("nowhere")};
  AreaHolder missing(nowhere);
  EXPECT_FALSE(missing.Open(AREA_OPEN));
  EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
}

TEST_F(LinkPassTest, RecordsTakeTheIdFromTheIndexAndAdmitOnlyLinkableMessages) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  AreaEntry entry{"", dir_.File("area")};
  AreaHolder holder(entry);
  ASSERT_TRUE(holder.Open(AREA_OPEN));

  LinkRecord record;
  MessageHeader read{};
  const MsgEnumInfo second{2, 502, 1, 0, 0, holder.area()};
  PassLog log;
  ASSERT_TRUE(ReadLinkRecord(record, read, second, log));
  EXPECT_EQ(record.uid, 502u);
  EXPECT_EQ(record.msgNo, 2u);
  EXPECT_EQ(record.msgidId, Crc32("1:2/4 0000a002", 14, 0xFFFFFFFF, false));
  EXPECT_EQ(record.replyId, Crc32("1:2/3 0000a001", 14, 0xFFFFFFFF, false));
  EXPECT_STREQ(read.fromName, "Bob");
  EXPECT_EQ(read.attr & ATTR_UID, 0u);
  EXPECT_EQ(record.replyTo, uint32_t{read.replyTo});
  MessageHeader again{};
  ASSERT_TRUE(ReadLinkHeader(record, holder, &again, log));
  EXPECT_EQ(std::memcmp(&again, &read, sizeof read), 0);

  struct Case {
    uint32_t msgNo, uid;
    bool kept;
    std::string told;
  };
  const std::vector<Case> cases = {
      {1, 1, true, ""},   // MSGID, no REPLY
      {2, 0, false, ""},  // no unique id
      {5, 5, false, ""},  // no kludges
      {7, 7, false, ""},  // REPLY without MSGID
      {9, 909, false, "open 909: not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgNo);
    PassLog caseLog;
    RecordSet set(caseLog);
    MsgEnumInfo info{c.msgNo, c.uid, c.msgNo - 1, 0, 0, holder.area()};
    int32_t result = 0;
    EXPECT_EQ(Captured([&] { result = CollectRecord(&info, &set); }), "");
    EXPECT_EQ(caseLog.told, c.told);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(set.records.size(), c.kept ? 1u : 0u);
    EXPECT_FALSE(set.outOfMemory);
  }

  // A set that cannot grow stops the walk and marks the set incomplete.
  RecordSet set(log);
  MsgEnumInfo first{1, 1, 0, 0, 0, holder.area()};
  allocationsLeft = 0;
  const int32_t result = CollectRecord(&first, &set);
  allocationsLeft = -1;
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(set.outOfMemory);
  EXPECT_TRUE(set.records.empty());
}

TEST_F(LinkPassTest, WriteBackReportsAMessageThatCannotBeOpened) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  AreaEntry entry{"", dir_.File("area")};
  AreaHolder holder(entry);
  ASSERT_TRUE(holder.Open(AREA_OPEN));
  LinkRecord record;
  record.msgNo = 8;
  record.uid = 1234;
  bool written = true;
  MessageHeader header{};
  PassLog log;
  EXPECT_EQ(Captured([&] { written = WriteLinkRecord(record, header, holder, log); }), "");
  EXPECT_FALSE(written);
  EXPECT_EQ(Captured([&] { written = ReadLinkHeader(record, holder, &header, log); }), "");
  EXPECT_FALSE(written);
  EXPECT_EQ(log.told, "open 1234: not found\nopen 1234: not found\n");
}

TEST_F(LinkPassTest, OutOfMemoryAbandonsTheAreaWithoutWritingAnything) {
  const std::string base = dir_.File("area");
  ASSERT_NO_FATAL_FAILURE(MakeArea(base, Thread()));
  const AreaFiles before = ReadArea(base);
  optVerbose = true;
  const std::string prefix = "7\t" + base + "  ";
  long failures = 0;
  for (long allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 10000) << "the pass never succeeded";
    SCOPED_TRACE(allowed);
    totalAreas = totalMsgs = totalUpdated = 0;
    AreaEntry entry{"", base};
    bool opened = false;
    const std::string output = Captured([&] {
      allocationsLeft = allowed;
      opened = LinkArea(entry, static_cast<int>(base.size()));
      allocationsLeft = -1;
    });
    EXPECT_TRUE(opened);
    EXPECT_EQ(totalAreas, 1);
    EXPECT_EQ(totalMsgs, 7);
    if (output == prefix + "+5\n") {
      EXPECT_EQ(totalUpdated, 5);
      break;
    }
    ++failures;
    EXPECT_EQ(output, prefix + "\nCan't link area in \"" + base + "\", error: not enough memory\n");
    EXPECT_EQ(entry.updatedCount, 0);
    EXPECT_EQ(totalUpdated, 0);
    const AreaFiles after = ReadArea(base);
    ASSERT_TRUE(after.data == before.data);
    ASSERT_TRUE(after.index == before.index);
  }
  EXPECT_GT(failures, 0);
  ExpectArea(ReadArea(base), LinkedThread(), dir_);
}

// Where the pass may write in a data file: the 238-byte message headers of
// the frames that the index names, placed by the base header's frame header
// size (as the damaged file has them).
std::vector<std::pair<size_t, size_t>> HeaderRanges(const Bytes& data, const Bytes& index) {
  std::vector<std::pair<size_t, size_t>> ranges;
  if (data.size() < 256) return ranges;
  const size_t frameHeaderSize = Get16(data, msgbase::BH_FRAME_HEADER_SIZE);
  for (size_t at = 0; at + 12 <= index.size(); at += 12) {
    const size_t start = size_t{Get32(index, at + msgbase::IE_FRAME_OFFSET)} + frameHeaderSize;
    ranges.emplace_back(start, start + MSG_HEADER_SIZE);
  }
  return ranges;
}

// Every single byte of the data file flipped in turn, and the file cut at
// every length: the pass never crashes, writes nothing outside the message
// headers of frames that the index names, never touches the base header,
// and changes the index only in its addressee hashes.
TEST_F(LinkPassTest, DamagedDataFileIsNeverWrittenOutsideMessageHeaders) {
  const std::string base = dir_.File("area");
  ASSERT_NO_FATAL_FAILURE(MakeArea(base, Thread()));
  const AreaFiles pristine = ReadArea(base);
  optFixAll = true;
  std::vector<Bytes> damaged;
  for (size_t at = 0; at < pristine.data.size(); ++at) {
    Bytes data = pristine.data;
    data[at] ^= static_cast<uint8_t>(at % 7 == 0 ? 0x80 : 0x01 << (at % 8));
    damaged.push_back(std::move(data));
  }
  for (size_t length = 0; length < pristine.data.size(); length += 3) {
    damaged.emplace_back(pristine.data.begin(), pristine.data.begin() + length);
  }
  size_t rewritten = 0;
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const Bytes& before = damaged[i];
    testutil::WriteBytes(base + ".SQD", before);
    testutil::WriteBytes(base + ".SQI", pristine.index);
    AreaEntry entry{"", base};
    Captured([&] { LinkArea(entry, 0); });
    const AreaFiles after = ReadArea(base);
    ASSERT_EQ(after.data.size(), before.size());
    ASSERT_EQ(after.lastread, pristine.lastread);
    if (after.data != before) ++rewritten;
    const auto ranges = HeaderRanges(before, pristine.index);
    for (size_t at = 0; at < before.size(); ++at) {
      if (after.data[at] == before[at]) continue;
      bool inHeader = false;
      for (const auto& [start, end] : ranges) inHeader = inHeader || (at >= start && at < end);
      ASSERT_TRUE(inHeader && at >= 256) << "byte " << at << " written outside a message header";
    }
    ASSERT_EQ(after.index.size(), pristine.index.size());
    for (size_t at = 0; at < pristine.index.size(); ++at) {
      if (at % 12 >= 8) continue;  // toHash
      ASSERT_EQ(after.index[at], pristine.index[at]) << "index byte " << at;
    }
  }
  // Most damage leaves the area linkable: the sweep really wrote headers.
  EXPECT_GT(rewritten, damaged.size() / 2);
}

// A first link and a relink leave the same bytes in every file, and print
// the same, whether the data file is read through the read cache (of the
// smallest size, or of the default size) or not: on a generated area and on copies
// of it with single bytes of either file flipped or either file cut short,
// with and without /A /X.
TEST_F(LinkPassTest, LinkedFilesAreTheSameWithAndWithoutTheReadCache) {
  const std::string base = dir_.File("area");
  {
    AreaHandle* area = MbOpenArea(base.c_str(), AREA_CREATE, AF_CACHE, nullptr);
    ASSERT_NE(area, nullptr);
    std::string error;
    ASSERT_TRUE(areatool::GenerateMessages(area, 300, 3, &error)) << error;
    ASSERT_EQ(MbCloseArea(area), 1);
  }
  const AreaFiles pristine = ReadArea(base);
  std::vector<AreaFiles> starts = {pristine};
  std::mt19937 random(11);
  for (int i = 0; i < 24; ++i) {
    AreaFiles flipped = pristine;
    Bytes& file = i % 4 == 3 ? flipped.index : flipped.data;
    // The first bytes of the data file (the base header) more often.
    const size_t range = i % 3 == 0 ? 300 : file.size();
    file[random() % range] ^= static_cast<uint8_t>(1u << (random() % 8));
    starts.push_back(flipped);
  }
  for (int i = 1; i <= 6; ++i) {
    AreaFiles cut = pristine;
    Bytes& file = i % 3 == 0 ? cut.index : cut.data;
    file.resize(file.size() * i / 7);
    starts.push_back(cut);
  }
  struct Run {
    AreaFiles files;
    std::string output;
  };
  for (const bool options : {false, true}) {
    for (size_t k = 0; k < starts.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "start " << k << (options ? " /A /X" : ""));
      std::vector<Run> runs;
      for (const char* cache : {"off", "4K", static_cast<const char*>(nullptr)}) {
        testutil::ScopedEnv env("MSGBASE_READ_CACHE", cache);
        WriteArea(base, starts[k]);
        optFixAll = optResetLinks = options;
        optVerbose = true;
        for (int pass = 0; pass < 2; ++pass) {
          AreaEntry entry{"", base};
          const std::string output = Captured([&] { LinkArea(entry, 0); });
          runs.push_back({ReadArea(base), output});
        }
      }
      for (size_t r = 2; r < runs.size(); ++r) {
        SCOPED_TRACE(testing::Message()
                     << "read cache " << (r < 4 ? "4K" : "default") << ", run " << r % 2 + 1);
        EXPECT_TRUE(runs[r].files.data == runs[r % 2].files.data);
        EXPECT_TRUE(runs[r].files.index == runs[r % 2].files.index);
        EXPECT_TRUE(runs[r].files.lastread == runs[r % 2].files.lastread);
        EXPECT_EQ(runs[r].output, runs[r % 2].output);
      }
    }
  }
}

TEST_F(LinkPassTest, RecordSetIsBoundedByTheIndexNotByTheClaimedCount) {
  const std::string base = dir_.File("area");
  ASSERT_NO_FATAL_FAILURE(MakeArea(base, Thread()));
  AreaFiles files = ReadArea(base);
  // A base header that claims a million messages for an index of seven
  // (count, highest number, next unique id).
  Put32(&files.data, msgbase::BH_MSG_COUNT, 1000000);
  Put32(&files.data, msgbase::BH_HIGH_MSG, 1000000);
  Put32(&files.data, msgbase::BH_NEXT_UID, 1000000);
  WriteArea(base, files);
  optVerbose = true;
  AreaEntry entry{"", base};
  largestAllocation = 0;
  const std::string output = Captured([&] {
    trackLargest = true;
    LinkArea(entry, 0);
    trackLargest = false;
  });
  EXPECT_EQ(output, "1000000\t" + base + "  +5\n");
  EXPECT_EQ(totalMsgs, 1000000);
  // The largest per-message allocation is the room for the kept headers.
  static_assert(sizeof(MessageHeader) > sizeof(LinkRecord));
  EXPECT_LE(largestAllocation.load(), 16 * sizeof(MessageHeader));
}

TEST_F(LinkPassTest, TotalsStopAtTheLargestCountInsteadOfOverflowing) {
  ASSERT_NO_FATAL_FAILURE(MakeArea(dir_.File("area"), Thread()));
  const int32_t MAX = std::numeric_limits<int32_t>::max();
  totalAreas = MAX;
  totalMsgs = MAX - 3;
  totalUpdated = MAX - 1;
  AreaEntry entry{"", dir_.File("area")};
  EXPECT_EQ(Captured([&] { LinkArea(entry, 0); }), "");
  EXPECT_EQ(totalAreas, MAX);
  EXPECT_EQ(totalMsgs, MAX);
  EXPECT_EQ(totalUpdated, MAX);
  EXPECT_EQ(entry.updatedCount, 5);
}

}  // namespace
