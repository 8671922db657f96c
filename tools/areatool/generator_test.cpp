/*
 * Runs the sample generator in memory and judges its messages, with no area on disk. One test
 * generates from the same seed twice and from a neighbouring seed once, and compares message by
 * message. The other walks a single sequence of 20000 messages in order, recording every MSGID as
 * it goes so that a REPLY can be resolved to an earlier message, and afterwards holds the tallies
 * to loose bounds. Those bounds depend on the seed and count chosen there.
 */
#include "tools/areatool/generator.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace areatool {
namespace {

class GeneratorTest : public ::testing::Test {
 protected:
  static std::vector<MessageData> Make(uint64_t seed, uint32_t count) {
    SampleGenerator generator(seed);
    std::vector<MessageData> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(generator.Next());
    return out;
  }
  static bool Same(const MessageData& a, const MessageData& b) {
    return std::memcmp(&a.header, &b.header, sizeof a.header) == 0 && a.ctrl == b.ctrl &&
           a.text == b.text;
  }
  // The value of a kludge, or "" when the block has none.
  static std::string Kludge(const std::string& ctrl, const std::string& name) {
    // The value ends at the next \x01. When the kludge is the last one, find gives npos and substr
    // clamps the huge length to the end of the block.
    const std::string key = "\x01" + name + ": ";
    size_t at = ctrl.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return ctrl.substr(at, ctrl.find('\x01', at) - at);
  }
};

TEST_F(GeneratorTest, TheSeedDecidesTheWholeArea) {
  const std::vector<MessageData> a = Make(42, 2000), b = Make(42, 2000), c = Make(43, 2000);
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(Same(a[i], b[i])) << "message " << i + 1;
    // Counted rather than required for each message, since two seeds may agree on some by chance;
    // of 2000 messages, more than 1800 must differ.
    differing += !Same(a[i], c[i]);
  }
  EXPECT_GT(differing, a.size() * 9 / 10);
}

TEST_F(GeneratorTest, AreaLooksLikeARealEchoArea) {
  const uint32_t n = 20000;
  const std::vector<MessageData> messages = Make(7, n);
  const std::regex msgid_form("[0-9]+:[0-9]+/[0-9]+(\\.[0-9]+)? [0-9a-f]{8}");
  std::map<std::string, uint32_t> by_msgid;  // MSGID value -> message index
  std::vector<uint32_t> depth(n, 0);
  std::map<uint32_t, uint32_t> fan_out;
  uint32_t no_kludges = 0, reply_without_msgid = 0, orphans = 0, to_all = 0, to_all_odd_case = 0,
           replies = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const MessageData& m = messages[i];
    for (const char* field : {m.header.fromName, m.header.toName, m.header.subject}) {
      // A terminator within the first 36 bytes keeps the strlen and strcmp calls below inside the
      // field; a text of 36 bytes or more fails here.
      EXPECT_NE(std::memchr(field, 0, 36), nullptr) << "message " << i + 1;
    }
    EXPECT_GT(std::strlen(m.header.fromName), 3u);
    EXPECT_FALSE(m.text.empty());
    EXPECT_NE(+m.header.dateWritten, 0u);
    const std::string msgid = Kludge(m.ctrl, "MSGID"), reply = Kludge(m.ctrl, "REPLY");
    if (m.ctrl.empty()) ++no_kludges;
    if (!msgid.empty()) {
      EXPECT_TRUE(std::regex_match(msgid, msgid_form)) << msgid;
      // Recorded before the REPLY lookup below, so a REPLY resolves only to a message already seen
      // and anything else counts as an orphan.
      EXPECT_TRUE(by_msgid.emplace(msgid, i).second) << "MSGID used twice: " << msgid;
    }
    if (reply.empty()) continue;
    ++replies;
    EXPECT_TRUE(std::regex_match(reply, msgid_form)) << reply;
    EXPECT_EQ(std::strncmp(m.header.subject, "Re: ", 4), 0);
    if (msgid.empty()) ++reply_without_msgid;
    if (std::strcmp(m.header.toName, "All") == 0) ++to_all;
    if (strcasecmp(m.header.toName, "all") == 0 && std::strcmp(m.header.toName, "All") != 0)
      ++to_all_odd_case;
    auto parent = by_msgid.find(reply);
    if (parent == by_msgid.end()) {
      ++orphans;
      continue;
    }
    if (!msgid.empty()) {
      // One pass is enough because the parent comes earlier and its depth is final. Replies
      // without an MSGID are left out of both depth and fan-out.
      depth[i] = depth[parent->second] + 1;
      ++fan_out[parent->second];
    }
    if (strcasecmp(m.header.toName, "all") != 0) {
      EXPECT_STREQ(m.header.toName, messages[parent->second].header.fromName);
    }
  }
  uint32_t deepest = 0, widest = 0;
  for (uint32_t d : depth) deepest = std::max(deepest, d);
  for (const auto& [parent, count] : fan_out) widest = std::max(widest, count);
  // Messages without counted replies have no entry in fan_out, so the six different sizes demanded
  // below are all above zero.
  std::set<uint32_t> fan_outs;
  for (const auto& [parent, count] : fan_out) fan_outs.insert(count);

  EXPECT_GT(replies, n / 2);
  EXPECT_LT(replies, n * 9 / 10);
  EXPECT_GT(no_kludges, n / 100);
  EXPECT_GT(reply_without_msgid, 0u);
  EXPECT_GT(orphans, n / 200);
  EXPECT_GT(to_all, replies / 20);
  EXPECT_GT(to_all_odd_case, 0u);
  EXPECT_GE(deepest, 8u);
  EXPECT_GT(widest, static_cast<uint32_t>(REPLY_SLOTS));
  EXPECT_GE(fan_outs.size(), 6u);
}

}  // namespace
}  // namespace areatool
