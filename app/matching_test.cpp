#include "app/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The header is packed: its names are handled element by element.
void SetName(char (&field)[36], const std::string& text) {
  for (size_t i = 0; i < 36; ++i) field[i] = i < text.size() ? text[i] : '\0';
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

// A record set as the pass collects it under /A: the records and their
// headers side by side.
struct Set {
  std::vector<LinkRecord> records;
  std::vector<MessageHeader> headers;

  void Add(const In& in) {
    LinkRecord& r = records.emplace_back();
    r.replyTo = in.storedReplyTo;
    for (size_t i = 0; i < in.storedReplies.size(); ++i) r.replies[i] = in.storedReplies[i];
    r.msgidId = in.msgid;
    r.replyId = in.reply;
    r.msgNo = static_cast<uint32_t>(records.size());
    r.uid = in.uid;
    MessageHeader& h = headers.emplace_back();
    // Bytes that matching must never touch get a recognisable pattern.
    for (size_t i = 0; i < sizeof h.subject; ++i) h.subject[i] = static_cast<char>(i + 1);
    h.attr = 0x12345678u;
    SetName(h.fromName, in.from);
    SetName(h.toName, in.to);
  }
};

void Match(Set& set, const MatchOptions& options) {
  LinkRecords(set.records, &set.headers, options);
}

std::vector<uint32_t> Replies(const LinkRecord& r) {
  std::vector<uint32_t> v(r.replies, r.replies + REPLY_SLOTS);
  while (!v.empty() && v.back() == 0) v.pop_back();
  return v;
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
    Set set;
    for (const In& in : c.in) set.Add(in);
    const Set before = set;
    const LinkRecord* const base = set.records.data();
    Match(set, {c.fixAll, c.resetLinks});
    ASSERT_EQ(set.records.data(), base);
    ASSERT_EQ(set.records.size(), c.out.size());
    for (size_t i = 0; i < set.records.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i + 1));
      const LinkRecord& r = set.records[i];
      const Out& want = c.out[i];
      EXPECT_EQ(r.replyTo, want.replyTo);
      for (size_t s = 0; s < REPLY_SLOTS; ++s)
        EXPECT_EQ(r.replies[s], s < want.replies.size() ? want.replies[s] : 0u) << s;
      EXPECT_EQ(r.changed(), want.changed);
      EXPECT_EQ(ToName(set.headers[i]), want.to);
      MessageHeader h = set.headers[i];
      SetName(h.toName, ToName(before.headers[i]));
      EXPECT_EQ(std::memcmp(&h, &before.headers[i], sizeof h), 0) << "only toName may change";
      EXPECT_EQ(r.msgNo, i + 1);
      EXPECT_EQ(r.uid, before.records[i].uid);
    }
  }
}

// Replies after the ninth are stored nowhere, so the child list keeps only
// the first nine, in message-number order; the later replies still get
// their parent.
TEST(MatchingTest, ChildListKeepsTheFirstNineReplies) {
  Set set;
  for (const In& in : ElevenReplies()) set.Add(in);
  Match(set, {});
  EXPECT_EQ(Replies(set.records[0]), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(set.records[10].replyTo, 1u);
  EXPECT_EQ(set.records[11].replyTo, 1u);
}

// The matching rules applied literally, parent by parent in record order,
// with a linear search, then folded record by record: the reference for the
// randomized comparison below. It keeps every reply of a parent, in record
// order, and folds the first nine.
void ReferenceMatch(Set& set, const MatchOptions& options) {
  std::vector<LinkRecord>& records = set.records;
  std::vector<uint32_t> parentUid(records.size());
  std::vector<std::vector<uint32_t>> children(records.size());
  for (size_t p = 0; p < records.size(); ++p) {
    const LinkRecord& parent = records[p];
    if (parent.msgidId == 0) continue;
    for (size_t r = 0; r < records.size(); ++r) {
      if (records[r].replyId != parent.msgidId) continue;
      parentUid[r] = parent.uid;
      children[p].push_back(records[r].uid);
      MessageHeader& reply = set.headers[r];
      std::string to;
      for (size_t i = 0; i < 36 && reply.toName[i] != '\0'; ++i)
        to.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(reply.toName[i]))));
      if (options.fixAll && to == "all") {
        for (size_t i = 0; i < 36; ++i) {
          reply.toName[i] = set.headers[p].fromName[i];
          if (set.headers[p].fromName[i] == '\0') break;
        }
        records[r].flags |= LR_CHANGED;
      }
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    LinkRecord& x = records[i];
    uint32_t slots[REPLY_SLOTS] = {};
    for (size_t k = 0; k < children[i].size() && k < REPLY_SLOTS; ++k) slots[k] = children[i][k];
    if (options.resetLinks) {
      x.replyTo = 0;
      std::fill(x.replies, x.replies + REPLY_SLOTS, 0u);
    }
    if (parentUid[i] != x.replyTo) {
      x.replyTo = parentUid[i];
      x.flags |= LR_CHANGED;
    }
    if (!std::equal(slots, slots + REPLY_SLOTS, x.replies)) {
      std::copy(slots, slots + REPLY_SLOTS, x.replies);
      x.flags |= LR_CHANGED;
    }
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
    Set fast;
    for (size_t i = 0; i < count; ++i) {
      LinkRecord& r = fast.records.emplace_back();
      r.uid = static_cast<uint32_t>(i + 1);
      r.msgNo = r.uid;
      r.msgidId = ids[1 + next(4)];
      r.replyId = ids[next(5)];
      r.replyTo = next(3);
      if (next(4) == 0) r.replies[next(REPLY_SLOTS)] = next(3);
      MessageHeader& h = fast.headers.emplace_back();
      for (size_t k = 0; k < 36; ++k) h.toName[k] = static_cast<char>('#' + next(3));
      const std::string& to = names[next(8)];
      for (size_t k = 0; k < to.size() && k < 36; ++k) h.toName[k] = to[k];
      if (to.size() < 36) h.toName[to.size()] = '\0';
      SetName(h.fromName, names[next(8)]);
    }
    Set slow = fast;
    Match(fast, options);
    ReferenceMatch(slow, options);
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << " record " << i);
      const LinkRecord& f = fast.records[i];
      const LinkRecord& w = slow.records[i];
      ASSERT_EQ(std::memcmp(&fast.headers[i], &slow.headers[i], sizeof(MessageHeader)), 0);
      ASSERT_EQ(f.replyTo, w.replyTo);
      ASSERT_TRUE(std::equal(f.replies, f.replies + REPLY_SLOTS, w.replies));
      ASSERT_EQ(f.flags, w.flags);
    }
  }
}

// Thousands of messages with one empty MSGID value and one empty REPLY value
// share two identities; matching them must not cost parents x replies.
TEST(MatchingTest, ManyParentsOfOneIdentityStayLinear) {
  Set set;
  for (uint32_t uid = 1; uid <= 60000; ++uid)
    set.Add({uid, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, {}, uid % 2 == 0 ? "All" : "Someone", "All"});
  Match(set, {.fixAll = true});
  for (size_t i = 0; i < set.records.size(); ++i) {
    ASSERT_EQ(set.records[i].replyTo, set.records.size());
    ASSERT_EQ(Replies(set.records[i]).size(), REPLY_SLOTS);
    ASSERT_EQ(ToName(set.headers[i]), "Someone");
  }
}

// A 36-byte author name without NUL is kept whole; only the 36 bytes of the
// addressee are written, and bytes after a copied NUL stay as they were.
TEST(MatchingTest, AllFixStaysInsideTheNameFields) {
  Set set;
  set.Add({1, 10, 0});
  set.Add({2, 20, 10, 0, {}, "Ann", "All"});
  set.Add({3, 30, 20});
  for (size_t i = 0; i < 36; ++i) set.headers[0].fromName[i] = static_cast<char>('a' + i % 26);
  MessageHeader& shortReply = set.headers[2];
  for (size_t i = 0; i < 36; ++i) shortReply.toName[i] = '#';
  shortReply.toName[0] = 'a';
  shortReply.toName[1] = 'L';
  shortReply.toName[2] = 'L';
  shortReply.toName[3] = '\0';

  Match(set, {.fixAll = true});

  for (size_t i = 0; i < 36; ++i)
    EXPECT_EQ(set.headers[1].toName[i], static_cast<char>('a' + i % 26)) << i;
  EXPECT_EQ(set.headers[1].subject[0], 1);
  EXPECT_TRUE(set.records[1].changed());

  EXPECT_EQ(ToName(shortReply), "Ann");
  EXPECT_EQ(shortReply.toName[3], '\0');
  for (size_t i = 4; i < 36; ++i) EXPECT_EQ(shortReply.toName[i], '#') << i;
}

}  // namespace
