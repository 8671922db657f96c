#include "app/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The header is packed: its fields are copied out by value before they are
// compared (gtest binds references) and names are handled element by element.
void SetName(MessageHeader& h, bool to, const std::string& text) {
  for (size_t i = 0; i < 36; ++i) {
    const char c = i < text.size() ? text[i] : '\0';
    if (to)
      h.toName[i] = c;
    else
      h.fromName[i] = c;
  }
}

std::string ToName(const MessageHeader& h) {
  std::string s;
  for (size_t i = 0; i < 36 && h.toName[i] != '\0'; ++i) s.push_back(h.toName[i]);
  return s;
}

struct In {
  uint32_t uid;
  uint32_t msgid;
  uint32_t reply;
  uint32_t storedReplyTo = 0;
  std::vector<uint32_t> storedReplies = {};
  std::string from = "Author";
  std::string to = "Reader";
};

struct Out {
  uint32_t replyTo;
  std::vector<uint32_t> replies;  // the rest of the nine slots are 0
  bool changed;
  std::string to = "Reader";
};

LinkRecord MakeRecord(const In& in, uint32_t msgNo) {
  LinkRecord r;
  // Bytes that matching must never touch get a recognisable pattern.
  for (size_t i = 0; i < sizeof r.header.subject; ++i)
    r.header.subject[i] = static_cast<char>(i + 1);
  r.header.attr = 0x12345678u;
  r.header.msgUid = 0xDEADBEEFu;
  SetName(r.header, false, in.from);
  SetName(r.header, true, in.to);
  r.header.replyTo = in.storedReplyTo;
  for (size_t i = 0; i < in.storedReplies.size(); ++i) r.header.replies[i] = in.storedReplies[i];
  r.msgidId = in.msgid;
  r.replyId = in.reply;
  r.msgNo = msgNo;
  r.uid = in.uid;
  return r;
}

void Match(std::vector<LinkRecord>& records, const MatchOptions& options) {
  LinkReplies(records, options);
  for (LinkRecord& r : records) UpdateLinks(r, options);
}

std::vector<uint32_t> Children(const LinkRecord& r) {
  return std::vector<uint32_t>(r.childUids, r.childUids + r.childCount);
}

// One parent (uid 1, msgid 10) and eleven replies, uids 2..12.
std::vector<In> ElevenReplies() {
  std::vector<In> in = {{1, 10, 0}};
  for (uint32_t uid = 2; uid <= 12; ++uid) in.push_back({uid, 100 + uid, 10});
  return in;
}

std::vector<Out> ElevenRepliesOut() {
  std::vector<Out> out = {{0, {2, 3, 4, 5, 6, 7, 8, 9, 10}, true}};
  for (uint32_t uid = 2; uid <= 12; ++uid) out.push_back({1, {}, true});
  return out;
}

TEST(MatchingTest, LinksAreComputedFoldedAndMarked) {
  struct Case {
    const char* what;
    bool fixAll;
    bool resetLinks;
    std::vector<In> in;
    std::vector<Out> out;
  };
  const Case cases[] = {
      {"parent missing: stored replyTo cleared",
       false,
       false,
       {{1, 10, 99, 7}, {2, 11, 0}},
       {{0, {}, true}, {0, {}, false}}},
      {"eleven replies: nine slots in message order, the rest nowhere", false, false,
       ElevenReplies(), ElevenRepliesOut()},
      {"replies keep message order among other reply ids",
       false,
       false,
       {{1, 10, 0}, {2, 20, 0}, {3, 30, 20}, {4, 40, 10}, {5, 50, 20}, {6, 60, 10}},
       {{0, {4, 6}, true},
        {0, {3, 5}, true},
        {2, {}, true},
        {1, {}, true},
        {2, {}, true},
        {1, {}, true}}},
      {"two records with one msgid: both list the reply, the later is its parent",
       false,
       false,
       {{1, 10, 0}, {2, 10, 0}, {3, 30, 10, 2}},
       {{0, {3}, true}, {0, {3}, true}, {2, {}, false}}},
      {"self-reply", false, false, {{1, 10, 10}}, {{1, {1}, true}}},
      {"correct links without /X: nothing written",
       false,
       false,
       {{1, 10, 0, 0, {2}}, {2, 20, 10, 1}},
       {{0, {2}, false}, {1, {}, false}}},
      {"All left alone without /A",
       false,
       false,
       {{1, 10, 0, 0, {2}, "Joe"}, {2, 20, 10, 1, {}, "Ann", "All"}},
       {{0, {2}, false}, {1, {}, false, "All"}}},
      {"/A: any case of All, whole text only",
       true,
       false,
       {{1, 10, 0, 0, {2, 3, 4, 5}, "Joe Sender"},
        {2, 20, 10, 1, {}, "Ann", "ALL"},
        {3, 30, 10, 1, {}, "Bob", "aLl"},
        {4, 40, 10, 1, {}, "Cy", "All "},
        {5, 50, 10, 1, {}, "Di", "Alla"}},
       {{0, {2, 3, 4, 5}, false},
        {1, {}, true, "Joe Sender"},
        {1, {}, true, "Joe Sender"},
        {1, {}, false, "All "},
        {1, {}, false, "Alla"}}},
      {"/A: parent missing leaves All",
       true,
       false,
       {{1, 10, 99, 0, {}, "Ann", "All"}},
       {{0, {}, false, "All"}}},
      {"/A: first of two parents names the reply",
       true,
       false,
       {{1, 10, 0, 0, {}, "First"}, {2, 10, 0, 0, {}, "Second"}, {3, 30, 10, 0, {}, "Ann", "all"}},
       {{0, {3}, true}, {0, {3}, true}, {2, {}, true, "First"}}},
      {"/A: a first parent named All hands over to the second",
       true,
       false,
       {{1, 10, 0, 0, {}, "ALL"}, {2, 10, 0, 0, {}, "Second"}, {3, 30, 10, 0, {}, "Ann", "All"}},
       {{0, {3}, true}, {0, {3}, true}, {2, {}, true, "Second"}}},
      {"/X on correct links: linked records written, unlinked ones kept",
       false,
       true,
       {{1, 10, 0, 0, {2}}, {2, 20, 10, 1}, {3, 30, 0, 77, {88}}},
       {{0, {2}, true}, {1, {}, true}, {0, {}, false}}},
      {"no REPLY kludges: stale links cleared",
       false,
       false,
       {{1, 10, 0, 5}, {2, 11, 0, 0, {9, 0, 8}}, {3, 12, 0}},
       {{0, {}, true}, {0, {}, true}, {0, {}, false}}},
      {"stale slot beyond the computed ones cleared",
       false,
       false,
       {{1, 10, 0, 0, {2, 7}}, {2, 20, 10, 1}},
       {{0, {2}, true}, {1, {}, false}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LinkRecord> records;
    for (size_t i = 0; i < c.in.size(); ++i)
      records.push_back(MakeRecord(c.in[i], static_cast<uint32_t>(i + 1)));
    const LinkRecord* const base = records.data();
    Match(records, {c.fixAll, c.resetLinks});
    ASSERT_EQ(records.data(), base);
    ASSERT_EQ(records.size(), c.out.size());
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i + 1));
      const LinkRecord& r = records[i];
      const Out& want = c.out[i];
      EXPECT_EQ(r.parentUid, want.replyTo);
      EXPECT_EQ(uint32_t{r.header.replyTo}, want.replyTo);
      for (size_t s = 0; s < REPLY_SLOTS; ++s)
        EXPECT_EQ(uint32_t{r.header.replies[s]}, s < want.replies.size() ? want.replies[s] : 0u)
            << s;
      EXPECT_EQ(r.changed, want.changed);
      EXPECT_EQ(ToName(r.header), want.to);

      const LinkRecord before = MakeRecord(c.in[i], static_cast<uint32_t>(i + 1));
      EXPECT_EQ(std::memcmp(r.header.fromName, before.header.fromName, 36), 0);
      EXPECT_EQ(std::memcmp(r.header.subject, before.header.subject, 72), 0);
      EXPECT_EQ(uint32_t{r.header.attr}, uint32_t{before.header.attr});
      EXPECT_EQ(uint32_t{r.header.msgUid}, uint32_t{before.header.msgUid});
      EXPECT_EQ(r.msgNo, i + 1);
    }
  }
}

// Replies after the ninth are stored nowhere, so the child list keeps only
// the first nine, in message-number order; the later replies still get
// their parent.
TEST(MatchingTest, ChildListKeepsTheFirstNineReplies) {
  std::vector<LinkRecord> records;
  const std::vector<In> in = ElevenReplies();
  for (size_t i = 0; i < in.size(); ++i) records.push_back(MakeRecord(in[i], uint32_t(i + 1)));
  Match(records, {});
  EXPECT_EQ(Children(records[0]), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(records[10].parentUid, 1u);
  EXPECT_EQ(records[11].parentUid, 1u);
}

// The matching rules applied literally, parent by parent in record order,
// with a linear search: the reference for the randomized comparison below.
// It keeps every reply of a parent in its child list, in record order, and
// hands the first nine to the records.
void ReferenceLinkReplies(std::vector<LinkRecord>& records, bool fixAll) {
  for (LinkRecord& parent : records) {
    if (parent.msgidId == 0) continue;
    std::vector<uint32_t> children;
    for (LinkRecord& reply : records) {
      if (reply.replyId != parent.msgidId) continue;
      reply.parentUid = parent.uid;
      children.push_back(reply.uid);
      std::string to;
      for (size_t i = 0; i < 36 && reply.header.toName[i] != '\0'; ++i)
        to.push_back(
            static_cast<char>(std::tolower(static_cast<unsigned char>(reply.header.toName[i]))));
      if (fixAll && to == "all") {
        for (size_t i = 0; i < 36; ++i) {
          reply.header.toName[i] = parent.header.fromName[i];
          if (parent.header.fromName[i] == '\0') break;
        }
        reply.changed = true;
      }
    }
    parent.childCount = static_cast<uint8_t>(std::min<size_t>(children.size(), REPLY_SLOTS));
    std::copy(children.begin(), children.begin() + parent.childCount, parent.childUids);
  }
}

// Small id alphabets make many parents share an identity (duplicated or
// empty MSGIDs) and many replies share one; names mix "All" in several
// spellings, short names, and a 36-byte name without NUL. Headers must come
// out byte for byte as the literal rules make them.
TEST(MatchingTest, SharedIdentitiesMatchTheRulesAppliedParentByParent) {
  const std::string names[] = {"All", "ALL",       "aLl",  "B",
                               "Bo",  "Anna Berg", "All ", std::string(36, 'w')};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Identities are CRCs, spread over 32 bits: the few of a round come from
  // all over, and from both sides of boundaries of their top bits.
  const uint32_t spread[] = {1,          2,          0x00FFFFFF, 0x01000000, 0x7FFFFFFF,
                             0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF0};
  for (int round = 0; round < 400; ++round) {
    const MatchOptions options{round % 2 == 0, round % 3 == 0};
    const size_t count = 1 + next(round % 4 == 0 ? 300 : 40);
    uint32_t ids[5] = {0};  // 0: no REPLY kludge
    for (size_t k = 1; k < 5; ++k) ids[k] = spread[(static_cast<size_t>(round) + 3 * k) % 10];
    std::vector<LinkRecord> fast;
    for (size_t i = 0; i < count; ++i) {
      LinkRecord r;
      r.uid = static_cast<uint32_t>(i + 1);
      r.msgNo = r.uid;
      r.msgidId = ids[1 + next(4)];
      r.replyId = ids[next(5)];
      for (size_t k = 0; k < 36; ++k) r.header.toName[k] = static_cast<char>('#' + next(3));
      const std::string& to = names[next(8)];
      for (size_t k = 0; k < to.size() && k < 36; ++k) r.header.toName[k] = to[k];
      if (to.size() < 36) r.header.toName[to.size()] = '\0';
      SetName(r.header, false, names[next(8)]);
      r.header.replyTo = next(3);
      fast.push_back(r);
    }
    std::vector<LinkRecord> slow = fast;
    Match(fast, options);
    ReferenceLinkReplies(slow, options.fixAll);
    for (LinkRecord& r : slow) UpdateLinks(r, options);
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << " record " << i);
      ASSERT_EQ(std::memcmp(&fast[i].header, &slow[i].header, sizeof(MessageHeader)), 0);
      ASSERT_EQ(fast[i].parentUid, slow[i].parentUid);
      ASSERT_EQ(fast[i].changed, slow[i].changed);
      ASSERT_EQ(Children(fast[i]), Children(slow[i]));
    }
  }
}

// Thousands of messages with one empty MSGID value and one empty REPLY value
// share two identities; matching them must not cost parents x replies.
TEST(MatchingTest, ManyParentsOfOneIdentityStayLinear) {
  std::vector<LinkRecord> records(60000);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].uid = static_cast<uint32_t>(i + 1);
    records[i].msgidId = 0xFFFFFFFFu;
    records[i].replyId = 0xFFFFFFFFu;
    SetName(records[i].header, true, "All");
    SetName(records[i].header, false, i % 2 ? "All" : "Someone");
  }
  Match(records, {.fixAll = true});
  for (const LinkRecord& r : records) {
    ASSERT_EQ(r.parentUid, records.size());
    ASSERT_EQ(r.childCount, REPLY_SLOTS);
    ASSERT_EQ(ToName(r.header), "Someone");
  }
}

// A 36-byte author name without NUL is kept whole; only the 36 bytes of the
// addressee are written, and bytes after a copied NUL stay as they were.
TEST(MatchingTest, AllFixStaysInsideTheNameFields) {
  std::vector<LinkRecord> records(3);
  LinkRecord& wide = records[0];
  wide.uid = 1;
  wide.msgidId = 10;
  for (size_t i = 0; i < 36; ++i) wide.header.fromName[i] = static_cast<char>('a' + i % 26);
  LinkRecord& reply = records[1];
  reply.uid = 2;
  reply.msgidId = 20;
  reply.replyId = 10;
  SetName(reply.header, true, "All");
  reply.header.subject[0] = 'S';
  LinkRecord& shortReply = records[2];
  shortReply.uid = 3;
  shortReply.msgidId = 30;
  shortReply.replyId = 20;
  for (size_t i = 0; i < 36; ++i) shortReply.header.toName[i] = '#';
  shortReply.header.toName[0] = 'a';
  shortReply.header.toName[1] = 'L';
  shortReply.header.toName[2] = 'L';
  shortReply.header.toName[3] = '\0';
  SetName(reply.header, false, "Ann");

  Match(records, {.fixAll = true});

  for (size_t i = 0; i < 36; ++i)
    EXPECT_EQ(reply.header.toName[i], static_cast<char>('a' + i % 26)) << i;
  EXPECT_EQ(reply.header.subject[0], 'S');
  EXPECT_TRUE(reply.changed);

  EXPECT_EQ(ToName(shortReply.header), "Ann");
  EXPECT_EQ(shortReply.header.toName[3], '\0');
  for (size_t i = 4; i < 36; ++i) EXPECT_EQ(shortReply.header.toName[i], '#') << i;
}

}  // namespace
