/*
 * Checks the text that FormatList, FormatThreads and FormatListJson make from message summaries
 * held in memory, with no area on disk. The fixture's Msg builds the summaries, and the tests
 * compare whole strings or search for exact fragments, so spacing, order and wording are all
 * pinned down. The thread tests go from a plain forest to reply slots that contradict replyTo,
 * cycles and a chain 100000 messages long. The JSON test computes its expected text with
 * nlohmann-json instead of a literal.
 */
#include "tools/areatool/printing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/areatool/area_text.h"
#include "tools/areatool/charset.h"

namespace areatool {
namespace {

class PrintingTest : public ::testing::Test {
 protected:
  // Message number i + 1 gets uid uids[i] (10 * (i + 1) when not given),
  // subject "s<uid>" and the given replyTo.
  static MsgSummary Msg(uint32_t msgNo, uint32_t uid, uint32_t replyTo,
                        std::initializer_list<uint32_t> replies = {}) {
    MsgSummary m;
    m.msgNo = msgNo;
    m.uid = uid;
    m.from = "F" + std::to_string(uid);
    m.to = "All";
    m.subject = "s" + std::to_string(uid);
    m.replyTo = replyTo;
    // Slots fill from the front. The copy does not look at the size of the array, so a test must
    // pass no more replies than it has slots.
    int i = 0;
    for (uint32_t r : replies) m.replies[i++] = r;
    return m;
  }
};

TEST_F(PrintingTest, ListShowsOneTabSeparatedLinePerMessage) {
  std::vector<MsgSummary> messages = {Msg(1, 5, 0, {6, 9}), Msg(2, 6, 5)};
  messages[1].to = "F5";
  EXPECT_EQ(FormatList(messages),
            "1\t5\tF5\tAll\ts5\t0\t6 9\n"
            "2\t6\tF6\tF5\ts6\t5\t-\n");
}

TEST_F(PrintingTest, ThreadsNestRepliesInMessageOrder) {
  // 10 <- 20 <- 40, 10 <- 30, 50 alone, 60 answers a message not in the
  // area, 70 answers 20 (a second reply one level down).
  const std::vector<MsgSummary> messages = {
      Msg(1, 10, 0, {20, 30}), Msg(2, 20, 10, {40, 70}), Msg(3, 30, 10), Msg(4, 40, 20),
      Msg(5, 50, 0),           Msg(6, 60, 999),          Msg(7, 70, 20)};
  // Uid 60 starts a thread of its own because 999 is not found. The threads are 10 with its four
  // descendants, 50 and 60, which makes 3 with the longest 5; 40 and 70 sit 2 levels down.
  EXPECT_EQ(FormatThreads(messages),
            "10 F10 -> All: s10\n"
            "  20 F20 -> All: s20\n"
            "    40 F40 -> All: s40\n"
            "    70 F70 -> All: s70\n"
            "  30 F30 -> All: s30\n"
            "50 F50 -> All: s50\n"
            "60 F60 -> All: s60\n"
            "7 messages, 3 threads, longest thread 5, deepest reply 2 levels, "
            "most direct replies 2\n");
}

TEST_F(PrintingTest, ReplySlotsThatDisagreeWithReplyToAreNoted) {
  // Slot 1 agrees with the replyTo of message 2 and gets no note. Message 3 exists but has replyTo
  // 0, and no message has uid 8, so slots 2 and 3 are noted.
  const std::vector<MsgSummary> messages = {Msg(1, 1, 0, {2, 3, 8}), Msg(2, 2, 1), Msg(3, 3, 0)};
  const std::string out = FormatThreads(messages);
  EXPECT_NE(out.find("1 F1 -> All: s1 [reply slot 2: 3 replies elsewhere] "
                     "[reply slot 3: no message 8]\n"),
            std::string::npos)
      << out;
}

TEST_F(PrintingTest, CyclesAreShownOnceAndEndTheWalk) {
  // 1 -> 2 -> 3 -> 1 form a cycle, 4 hangs on it, 5 answers itself.
  const std::vector<MsgSummary> messages = {Msg(1, 1, 3), Msg(2, 2, 1), Msg(3, 3, 2), Msg(4, 4, 2),
                                            Msg(5, 5, 5)};
  // No message of a cycle is a natural root, so the first in message order stands in for one and
  // is marked. Below 3 the next reply would be 1 again, which is already shown, so that branch
  // ends there.
  const std::string out = FormatThreads(messages);
  EXPECT_EQ(out,
            "1 F1 -> All: s1 (cycle)\n"
            "  2 F2 -> All: s2\n"
            "    3 F3 -> All: s3\n"
            "    4 F4 -> All: s4\n"
            "5 F5 -> All: s5 (cycle)\n"
            "5 messages, 2 threads, longest thread 4, deepest reply 2 levels, "
            "most direct replies 2\n");
}

TEST_F(PrintingTest, VeryDeepThreadsNeitherRecurseNorIndentWithoutBound) {
  const uint32_t n = 100000;
  std::vector<MsgSummary> messages;
  messages.reserve(n);
  for (uint32_t i = 1; i <= n; ++i) messages.push_back(Msg(i, i, i - 1));
  const std::string out = FormatThreads(messages);
  const std::string last = "(99999) 100000 F100000";
  const size_t at = out.find(last);
  ASSERT_NE(at, std::string::npos);
  // At two spaces a level this line would start with 199998 spaces. The newline right before the
  // 120 shows that the indent stops there, and the level in parentheses takes over.
  EXPECT_EQ(out.substr(at - 120 - 1, 121), "\n" + std::string(120, ' '));
  EXPECT_NE(out.find("1 thread, longest thread 100000, deepest reply 99999 levels"),
            std::string::npos);
}

// list --json is written a message at a time by hand: the document must
// be the one that nlohmann-json lays out for the same values, byte for
// byte, whatever the text holds.
TEST_F(PrintingTest, ListJsonIsTheLayoutOfAJsonLibrary) {
  using nlohmann::json;
  auto reference = [](const std::string& area, const std::vector<MsgSummary>& messages) {
    auto date = [](uint32_t packed) {
      std::string text = FormatDateTime(packed);
      std::replace(text.begin(), text.end(), ' ', 'T');
      return packed == 0 ? json(nullptr) : json(text);
    };
    auto orNull = [](const std::string& v) {
      return v.empty() ? json(nullptr) : json(ToUtf8(v, ""));
    };
    json list = json::array();
    for (const MsgSummary& m : messages) {
      json replies = json::array();
      // A zero slot is skipped wherever it stands: {1, 0, 9} gives [1, 9].
      for (uint32_t r : m.replies)
        if (r != 0) replies.push_back(r);
      list.push_back({{"number", m.msgNo},
                      {"uid", m.uid},
                      {"from", ToUtf8(m.from, m.charset)},
                      {"to", ToUtf8(m.to, m.charset)},
                      {"subject", ToUtf8(m.subject, m.charset)},
                      {"written", date(m.written)},
                      {"arrived", date(m.arrived)},
                      {"attr", m.attr},
                      {"reply_to", m.replyTo == 0 ? json(nullptr) : json(m.replyTo)},
                      {"replies", replies},
                      {"msgid", orNull(m.msgid)},
                      {"reply", orNull(m.reply)}});
    }
    // A json object keeps its keys sorted, so equal bytes also demand alphabetical keys from
    // FormatListJson, not the order in which they are listed above.
    return json{{"area", ToUtf8(area, "UTF-8")}, {"messages", list}}.dump(2) + "\n";
  };
  MsgSummary odd = Msg(2, 4000000000u, 7, {1, 0, 9});
  odd.from = "quote \" back \\ tab \t nl \n cr \r \b \f \x01\x1f\x7f end";
  odd.to = "\x8F\xE0\xA8\xA2\xA5\xE2";
  odd.charset = "CP866";
  odd.subject = "Ren\xE9 / Ren\xC3\xA9";
  // The shifts are those of a DOS date and time: the year counts from 1980 and the last field
  // counts two-second steps, so 5 means 10 seconds.
  odd.written = (46u << 25) | (12u << 21) | (21u << 16) | (18u << 11) | (4u << 5) | 5u;
  odd.arrived = odd.written;
  odd.attr = 0x80000001u;
  odd.msgid = "2:5020/1 \"x\"";
  odd.reply = "2:5020/2 1";
  const std::vector<std::vector<MsgSummary>> cases = {
      {}, {Msg(1, 1, 0)}, {Msg(1, 1, 0), odd, Msg(3, 5, 4000000000u, {2})}};
  for (const std::vector<MsgSummary>& messages : cases) {
    SCOPED_TRACE(messages.size());
    for (const std::string area : {"/srv/echo", "we\"ird\\area\xE9"})
      EXPECT_EQ(FormatListJson(area, messages), reference(area, messages));
  }
}

}  // namespace
}  // namespace areatool
