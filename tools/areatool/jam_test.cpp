// Messages in their JAM form, and the commands that write JAM areas.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "checker/checker_jam.h"
#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/command_test_util.h"
#include "tools/areatool/jam_access.h"

namespace areatool {
namespace {

using Subfields = std::vector<std::pair<uint16_t, std::string>>;

// Zips the two parallel vectors of a JamMessage, so that one EXPECT_EQ compares the kind, the text
// and the order of all subfields at once. It walks ids and indexes values with the same number, so
// values must be at least as long as ids.
Subfields Pairs(const JamMessage& m) {
  Subfields out;
  for (size_t i = 0; i < m.ids.size(); ++i) out.emplace_back(m.ids[i], m.values[i]);
  return out;
}

TEST(JamMessageTest, EveryPartOfAMessageFindsItsPlace) {
  MessageData msg;
  MessageHeader& h = msg.header;
  SetField(h.fromName, sizeof h.fromName, "Anna Berg");
  SetField(h.toName, sizeof h.toName, "All");
  SetField(h.subject, sizeof h.subject, "Old modems");
  // Zone, net, node and point in the order origAddr stores them; the address comes out as
  // 2:5020/1042.3.
  const uint16_t orig[4] = {2, 5020, 1042, 3};
  std::memcpy(h.origAddr, orig, sizeof orig);
  // The two dates lie 5 minutes 50 seconds apart, which is the 350 added to the expected
  // dateReceived below.
  h.dateWritten = PackDateTime(2026, 12, 21, 18, 4, 10);
  h.dateArrived = PackDateTime(2026, 12, 21, 18, 10, 0);
  h.utcOffset = 60;
  h.attr = 0x1 | ATTR_RECEIVED | 0x100 | 0x4000;  // private, read, local; audit has no JAM bit
  h.replyTo = 12;
  h.replies[0] = 14;
  // REPLY has two spaces before its value and one after it, and the expected REPLYID has neither:
  // the value is trimmed on both sides.
  msg.ctrl = "\x01MSGID: 2:5020/1042.3 6a3f09c1\x01REPLY:  2:5020/7 00000002 \x01TZUTC: 0100";
  msg.text =
      "Hello All!\r\r--- \r * Origin: Home (2:5020/1042.3)\rSEEN-BY: 5020/1 7\r"
      "SEEN-BY: 5020/9\r\x01PATH: 5020/1042 1\r";

  JamMessage jam;
  std::string error;
  ASSERT_TRUE(ToJamMessage(msg, &jam, &error)) << error;
  // The order is part of what is tested: the address, the names and the subject from the header,
  // then the kludges of ctrl, then the lines taken out of the text. MSGID, REPLY, SEEN-BY and PATH
  // lose their tags because the subfield id says what they are, while TZUTC goes into the general
  // kludge subfield and has to keep its name.
  EXPECT_EQ(Pairs(jam), (Subfields{{JAM_SF_OADDRESS, "2:5020/1042.3"},
                                   {JAM_SF_SENDERNAME, "Anna Berg"},
                                   {JAM_SF_RECEIVERNAME, "All"},
                                   {JAM_SF_SUBJECT, "Old modems"},
                                   {JAM_SF_MSGID, "2:5020/1042.3 6a3f09c1"},
                                   {JAM_SF_REPLYID, "2:5020/7 00000002"},
                                   {JAM_SF_FTSKLUDGE, "TZUTC: 0100"},
                                   {JAM_SF_SEENBY2D, "5020/1 7"},
                                   {JAM_SF_SEENBY2D, "5020/9"},
                                   {JAM_SF_PATH2D, "5020/1042 1"}}));
  // Only the SEEN-BY and PATH lines leave the text, as they are subfields now; the tear line and
  // the origin line stay in it.
  EXPECT_EQ(jam.text, "Hello All!\r\r--- \r * Origin: Home (2:5020/1042.3)\r");
  // 20808 days of 86400 seconds plus 65050 seconds for 18:04:10 make 1797876250. The written time
  // is converted as it stands: the utcOffset of 60 set above does not shift it.
  EXPECT_EQ(jam.header.dateWritten, 1797876250u);
  EXPECT_EQ(jam.header.dateReceived, 1797876250u + 350);
  // The echomail bit is there although no bit of h.attr asks for it; the conversion adds it
  // itself.
  EXPECT_EQ(jam.header.attribute,
            JAM_ATTR_PRIVATE | JAM_ATTR_READ | JAM_ATTR_LOCAL | JAM_ATTR_ECHOMAIL);
  EXPECT_EQ(jam.header.replyTo, 12u);
  EXPECT_EQ(jam.header.reply1st, 14u);
  // No password was set, and all ones is how the header says so; msgIdCrc and replyCrc are read
  // the same way further down.
  EXPECT_EQ(jam.header.passwordCrc, 0xFFFFFFFFu);
  const std::vector<JamSubfield> subfields = jam.Subfields();
  ASSERT_EQ(subfields.size(), jam.ids.size());
  // A subfield is a pointer with a length, so the string is built from both and does not count on
  // a closing zero. Index 1 is the sender because the address comes first.
  EXPECT_EQ(std::string(subfields[1].data, subfields[1].datLen), "Anna Berg");

  // A JAM header has room for one reply, not two.
  msg.header.replies[1] = 15;
  EXPECT_FALSE(ToJamMessage(msg, &jam, &error));
  EXPECT_NE(error.find("one reply"), std::string::npos);
}

TEST(JamMessageTest, PackedDatesBecomeUnixTime) {
  // Zero means no date and stays zero. 1980 and 2107 are the first and last years a packed date
  // can hold, and 2000 has a leap day. The end of 2107 would be 4354819198 seconds, more than 32
  // bits hold, so the result stops at 0xFFFFFFFF instead of wrapping round to an early date.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},
      {PackDateTime(1980, 1, 1, 0, 0, 0), 315532800u},
      {PackDateTime(2000, 2, 29, 23, 59, 58), 951868798u},
      {PackDateTime(2026, 12, 21, 18, 4, 10), 1797876250u},
      {PackDateTime(2107, 12, 31, 23, 59, 58), 0xFFFFFFFFu},
  };
  for (const auto& [packed, unix] : cases) EXPECT_EQ(UnixTimeOfPacked(packed), unix) << packed;
}

class JamCommandTest : public areatooltest::CommandTest {
 protected:
  // Message msgNo of a Squish area as the tool would add it.
  static MessageData ReadSquish(AreaHandle* area, uint32_t msgNo) {
    MessageData out;
    MsgHandle* msg = MbOpenMsg(area, MSG_READ, static_cast<int32_t>(msgNo), 0);
    // ASSERT macros return without a value and can't be used in a function that returns one. So a
    // failure is recorded with EXPECT and an empty message goes back, before the null handle is
    // used.
    EXPECT_NE(msg, nullptr) << msgNo;
    if (msg == nullptr) return out;
    char *ctrl = nullptr, *text = nullptr;
    // The lengths are in and out parameters: they go in as all ones and must come back as the real
    // sizes, which the assigns below copy by.
    uint32_t ctrlLen = 0xFFFFFFFFu, textLen = 0xFFFFFFFFu;
    EXPECT_TRUE(MbReadMsg(msg, &out.header, &ctrl, &ctrlLen, &text, &textLen, nullptr));
    out.ctrl.assign(ctrl, ctrlLen);
    out.text.assign(text, textLen);
    MbRelease(text);
    MbCloseMsg(msg);
    return out;
  }
  // Message msgNo of a JAM area: its header, subfields and text.
  static JamMessage ReadJam(JamArea* area, uint32_t msgNo) {
    JamMessage out;
    JamSubfield* subfields = nullptr;
    uint32_t count = 0;
    EXPECT_TRUE(MbJamReadMsg(area, msgNo, &out.header, &subfields, &count)) << msgNo;
    for (uint32_t i = 0; i < count; ++i) {
      // Each subfield is copied into strings of its own before the array is released, so the
      // result does not depend on memory of the library.
      out.ids.push_back(subfields[i].loId);
      out.values.emplace_back(subfields[i].data, subfields[i].datLen);
    }
    MbRelease(subfields);
    char* text = nullptr;
    uint32_t textLen = JAM_READ_ALL;
    EXPECT_TRUE(MbJamReadText(area, msgNo, &text, &textLen, nullptr));
    // A text pointer that is still null leaves out.text empty; assign must not be given a null
    // pointer.
    if (text != nullptr) out.text.assign(text, textLen);
    MbRelease(text);
    return out;
  }
};

// The Squish area serves as the reference: each of its messages is put through ToJamMessage and
// must equal what generate stored in the JAM area under the same number. This catches a difference
// in the random sequence as well as one in the conversion.
TEST_F(JamCommandTest, TheSameSeedWritesTheSameMessagesInEitherFormat) {
  const uint32_t n = 600;
  ASSERT_EQ(Tool({"generate", "--seed", "5", Area("sq"), std::to_string(n)}).exitCode, 0);
  const testutil::ProcessResult r =
      Tool({"generate", "--format", "jam", "--seed", "5", Area("jam"), std::to_string(n)});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, Area("jam") + ": 600 sample messages written (seed 5)\n");
  const JamCheckReport report = CheckJamArea(Area("jam"), FoundPath);
  EXPECT_TRUE(report.ok()) << FormatJamCheckReport(report);

  // The library is started only now, after the tool has written both areas and the checker has
  // read one; the areas are closed before MbDone at the end.
  ASSERT_TRUE(MbInit(nullptr));
  AreaHandle* squish = MbOpenArea(Area("sq").c_str(), AREA_OPEN, AF_READONLY, nullptr);
  JamArea* jam = MbJamOpenArea(Area("jam").c_str(), JAM_OPEN, JAM_READONLY);
  ASSERT_NE(squish, nullptr);
  ASSERT_NE(jam, nullptr);
  EXPECT_EQ(MbJamCountMsgs(jam), n);
  uint32_t withMsgid = 0, withReply = 0;
  // Message numbers start at 1 in both formats, so the loop includes n.
  for (uint32_t no = 1; no <= n; ++no) {
    const MessageData msg = ReadSquish(squish, no);
    JamMessage want;
    std::string error;
    ASSERT_TRUE(ToJamMessage(msg, &want, &error)) << error;
    const JamMessage got = ReadJam(jam, no);
    ASSERT_EQ(Pairs(got), Pairs(want)) << "message " << no;
    // The stored text is held to the Squish text itself, not to want.text. That works as long as
    // generated messages have no SEEN-BY or PATH lines, which the conversion would take out.
    ASSERT_EQ(got.text, msg.text) << "message " << no;
    EXPECT_EQ(got.header.messageNumber, no);
    EXPECT_EQ(got.header.dateWritten, want.header.dateWritten);
    // A CRC of all ones stands for no MSGID, so the header must have another value exactly when
    // the control data has that kludge.
    EXPECT_EQ(got.header.msgIdCrc != 0xFFFFFFFFu, msg.ctrl.find("\x01MSGID:") != std::string::npos);
    withMsgid += got.header.msgIdCrc != 0xFFFFFFFFu;
    withReply += got.header.replyCrc != 0xFFFFFFFFu;
  }
  // These keep the test from passing on empty ground: more than 300 of the 600 messages must have
  // a MSGID and as many a REPLY, or the comparisons above would say little about them.
  EXPECT_GT(withMsgid, n / 2);
  EXPECT_GT(withReply, n / 2);
  MbJamCloseArea(jam);
  MbCloseArea(squish);
  MbDone();
}

TEST_F(JamCommandTest, CreateMakesAnEmptyAreaOnce) {
  testutil::ProcessResult r = Tool({"create", "--format", "jam", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, "");
  const JamCheckReport report = CheckJamArea(Area(), FoundPath);
  EXPECT_TRUE(report.ok()) << FormatJamCheckReport(report);
  EXPECT_EQ(report.activeMsgs, 0u);
  for (const char* suffix : {".JHR", ".JDT", ".JDX", ".JLR"})
    EXPECT_TRUE(testutil::PathExists(Area() + suffix)) << suffix;

  // The same command again must fail, and not empty or reuse the area that is there.
  r = Tool({"create", "--format", "jam", Area()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("can't open area"), std::string::npos) << r.errors;
  // generate makes its area itself, so it refuses one that exists, even an empty one.
  EXPECT_EQ(Tool({"generate", "--format", "jam", Area(), "3"}).exitCode, 1);
}

TEST_F(JamCommandTest, AddedMessagesListAndThreadByTheirJamLinks) {
  ASSERT_EQ(Tool({"create", "--format", "jam", Area()}).exitCode, 0);
  testutil::WriteText(dir_.File("msgs.txt"),
                      "From: Anna Berg\n"
                      "To: All\n"
                      "Subject: Old modems\n"
                      "OrigAddr: 2:5020/1042\n"
                      "Written: 2026-12-21 18:04:10\n"
                      "Replies: 2\n"
                      "@MSGID: 2:5020/1042 6a3f09c1\n"
                      "\n"
                      "Who still runs a 2400?\n"
                      "SEEN-BY: 5020/1 7\n"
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
                      "Subject: Re: Old modems\n"
                      "ReplyTo: 1\n"
                      "Replies: 9\n"
                      "\n"
                      "So do I.\n");
  // add is not told the format; it has to find out from the files that this is a JAM area.
  testutil::ProcessResult r = Tool({"add", Area(), "msgs.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, Area() + ": 3 messages added\n");
  EXPECT_TRUE(CheckJamArea(Area(), FoundPath).problems.size() == 1)
      << "only the reply1st of message 3, which names no message";

  // Message 3 becomes message 2's next sibling, through the library.
  ASSERT_TRUE(MbInit(nullptr));
  JamArea* area = MbJamOpenArea(Area().c_str(), JAM_OPEN, 0);
  ASSERT_NE(area, nullptr);
  JamMsgHeader h{};
  // The header is read first and written back with one field changed, so that the other links and
  // dates survive the rewrite.
  ASSERT_TRUE(MbJamReadMsg(area, 2, &h, nullptr, nullptr));
  h.replyNext = 3;
  ASSERT_TRUE(MbJamRewriteHeader(area, 2, &h, nullptr, 0, nullptr));
  // The area is closed before the tool, a separate process, opens it to list the change.
  ASSERT_TRUE(MbJamCloseArea(area));
  MbDone();

  r = Tool({"list", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // The last three columns are the message replied to, the first reply and the next sibling.
  // Message 2 thus ends in 1, 0, 3: it answers 1, has no reply, and 3 follows it.
  EXPECT_EQ(r.output,
            "1\tAnna Berg\tAll\tOld modems\t0\t2\t0\n"
            "2\tBoris Ivanov\tAnna Berg\tRe: Old modems\t1\t0\t3\n"
            "3\tCarla Dahl\tAll\tRe: Old modems\t1\t9\t0\n");
  r = Tool({"threads", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // Message 1 leads to 2 by reply1st and 2 leads to 3 by replyNext, so both stand one level below
  // 1. The link to message 9 is reported on its line and does not end the listing.
  EXPECT_EQ(r.output,
            "1 Anna Berg -> All: Old modems\n"
            "  2 Boris Ivanov -> Anna Berg: Re: Old modems\n"
            "  3 Carla Dahl -> All: Re: Old modems [reply1st: no message 9]\n"
            "3 messages, 1 thread, longest thread 3, deepest reply 1 levels, most direct "
            "replies 2\n");
  r = Tool({"list", "--json", Area()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  const nlohmann::json list = nlohmann::json::parse(r.output);
  EXPECT_EQ(list["format"], "jam");
  ASSERT_EQ(list["messages"].size(), 3u);
  EXPECT_EQ(list["messages"][0]["written"], "2026-12-21T18:04:10");
  EXPECT_EQ(list["messages"][0]["msgid"], "2:5020/1042 6a3f09c1");
  EXPECT_EQ(list["messages"][0]["reply1st"], 2);
  // A link of zero, printed as 0 by the plain list, is null in JSON.
  EXPECT_EQ(list["messages"][0]["reply_to"], nullptr);
  EXPECT_EQ(list["messages"][1]["reply"], "2:5020/1042 6a3f09c1");
  EXPECT_EQ(list["messages"][1]["reply_next"], 3);
  EXPECT_EQ(list["messages"][2]["attr"], JAM_ATTR_ECHOMAIL);
}

// add is not all or nothing: messages before the one that fails stay in the area. The second
// message is well formed as a description, but its two replies don't fit a JAM header, so the
// count is 1 and the list shows only the first.
TEST_F(JamCommandTest, AFailedAddSaysHowManyWereWritten) {
  ASSERT_EQ(Tool({"create", "--format", "jam", Area()}).exitCode, 0);
  testutil::WriteText(dir_.File("msgs.txt"),
                      "From: Anna\nTo: All\nSubject: One\n\nFirst.\n%%\n"
                      "From: Anna\nTo: All\nSubject: Two\nReplies: 1 2\n\nSecond.\n");
  const testutil::ProcessResult r = Tool({"add", Area(), "msgs.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("message 2 of msgs.txt: a JAM header names one reply"), std::string::npos)
      << r.errors;
  EXPECT_NE(r.errors.find("(1 written)"), std::string::npos) << r.errors;
  EXPECT_EQ(Tool({"list", Area()}).output, "1\tAnna\tAll\tOne\t0\t0\t0\n");
}

// The limits are fields of the other format's base header; a JAM area has
// none to show or set.
TEST_F(JamCommandTest, LimitRefusesAJamAreaAndTouchesNothing) {
  ASSERT_EQ(Tool({"generate", "--format", "jam", Area(), "20"}).exitCode, 0);
  const std::string before = testutil::ReadText(Area() + ".JHR");
  const testutil::ProcessResult r = Tool({"limit", "--max", "5", Area()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("it is a JAM area"), std::string::npos) << r.errors;
  // The whole header file is compared, so even a changed counter in the base header would show.
  EXPECT_EQ(testutil::ReadText(Area() + ".JHR"), before);
}

}  // namespace
}  // namespace areatool
