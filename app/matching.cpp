#include "app/matching.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "app/ascii.h"

namespace {

constexpr size_t NAME_SIZE = sizeof(MessageHeader::toName);
static_assert(sizeof(MessageHeader::fromName) == NAME_SIZE);

// The names are 36-byte fields whose text ends at a NUL or at the end of the
// field; nothing here reads or writes past the 36 bytes. The members of the
// packed header are accessed element by element, never through pointers.
// Whether a name field's text is "All" in any letter case: exactly three
// letters and a NUL, so at most four bytes are read.
bool NameIsAll(const char (&name)[NAME_SIZE]) {
  static constexpr char ALL[] = "all";
  static_assert(sizeof ALL <= NAME_SIZE);
  for (size_t i = 0; i < sizeof ALL; ++i) {
    if (FoldCase(name[i]) != ALL[i]) return false;
  }
  return true;
}

// Copies from's author name text over to's addressee, NUL included when the
// text is shorter than the field. A 36-byte name without NUL is kept whole,
// as the index hash of the addressee also reads at most 36 bytes. Bytes of
// toName after the copied NUL are left as they were.
void CopyAuthorToAddressee(const MessageHeader& from, MessageHeader& to) {
  for (size_t i = 0; i < NAME_SIZE; ++i) {
    const char c = from.fromName[i];
    to.toName[i] = c;
    if (c == '\0') break;
  }
}

// An identity and a record's position in one word, the identity in the high
// half: sorted as whole words, the words of one identity lie together and in
// record order. A set never holds 2^32 records: an index file holds fewer
// than 2^31 / 12.
using Word = uint64_t;

Word MakeWord(uint32_t id, size_t position) {
  return Word{id} << 32 | static_cast<uint32_t>(position);
}
uint32_t IdOf(Word word) { return static_cast<uint32_t>(word >> 32); }
uint32_t PositionOf(Word word) { return static_cast<uint32_t>(word); }

// Words of one kind (parents by msgidId, or replies by replyId) dealt out
// to buckets by the top bits of their identity, about four to a bucket:
// identities are CRC-32 values, spread evenly.
struct Buckets {
  std::vector<Word> words;
  std::vector<uint32_t> next;  // per bucket: where its next word goes (first counts)
  uint32_t shift = 0;

  explicit Buckets(size_t n) {
    uint32_t bits = 1;
    while (bits < 16 && (size_t{1} << (bits + 2)) < n) ++bits;
    shift = 32 - bits;
    next.resize((size_t{1} << bits) + 1);
  }
  void Count(uint32_t id) {
    if (id != 0) ++next[(id >> shift) + 1];
  }
  void Reserve() {
    for (size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
    words.resize(next.back());
  }
  void Place(uint32_t id, size_t position) {
    if (id != 0) words[next[id >> shift]++] = MakeWord(id, position);
  }
  // Once every word is placed, next[b] is where bucket b ends. Each bucket,
  // in the caches now, is sorted by whole words; words are unique, as their
  // positions are, so that is the stable order by identity. Many words of
  // one identity (empty MSGIDs all have the same) share a bucket, whose
  // sort is O(k log k).
  void Sort() {
    size_t first = 0;
    for (size_t b = 0; b + 1 < next.size(); ++b) {
      const size_t last = next[b];
      if (last - first > 16) {
        std::sort(words.begin() + static_cast<ptrdiff_t>(first),
                  words.begin() + static_cast<ptrdiff_t>(last));
      } else {
        for (size_t i = first + 1; i < last; ++i) {
          const Word word = words[i];
          size_t j = i;
          for (; j > first && words[j - 1] > word; --j) words[j] = words[j - 1];
          words[j] = word;
        }
      }
      first = last;
    }
    next = {};
  }
};

// The records of one identity: its parents and its replies, each a run of
// words in record order.
struct Group {
  const Word* parents;
  size_t parentCount;
  const Word* replies;
  size_t replyCount;
};

// /A for one group, with the result of the parent-by-parent rule: each
// parent in record order copies its author name over every reply still
// addressed to "All". Parents named "All" copy exactly "All" and a NUL over
// the same four bytes, so only the last of them before the first parent with
// another name can still show (after a shorter name), and no parent after
// that one finds a reply still addressed to "All"; when every parent is
// named "All", the last one's spelling stays.
void ReaddressRepliesToAll(std::vector<LinkRecord>& records, std::vector<MessageHeader>& headers,
                           const Group& g) {
  const MessageHeader* namedAll = nullptr;
  const MessageHeader* named = nullptr;
  for (size_t i = 0; i < g.parentCount && named == nullptr; ++i) {
    const MessageHeader& parent = headers[PositionOf(g.parents[i])];
    if (NameIsAll(parent.fromName)) {
      namedAll = &parent;
    } else {
      named = &parent;
    }
  }
  for (size_t i = 0; i < g.replyCount; ++i) {
    const uint32_t position = PositionOf(g.replies[i]);
    MessageHeader& reply = headers[position];
    if (!NameIsAll(reply.toName)) continue;
    if (namedAll != nullptr) CopyAuthorToAddressee(*namedAll, reply);
    if (named != nullptr) CopyAuthorToAddressee(*named, reply);
    records[position].flags |= LR_CHANGED;
  }
}

// A record's replyTo becomes parentUid, its links as read counting as 0
// under /X.
void SetParent(LinkRecord& record, uint32_t parentUid, const MatchOptions& options) {
  const uint32_t stored = options.resetLinks ? 0 : record.replyTo;
  if (stored != parentUid) record.flags |= LR_CHANGED;
  record.replyTo = parentUid;
}

// A record's reply slots become the count uids of listed and zeros after.
void SetReplies(LinkRecord& record, const uint32_t* listed, size_t count,
                const MatchOptions& options) {
  bool differ = false;
  for (size_t i = 0; i < REPLY_SLOTS; ++i) {
    const uint32_t stored = options.resetLinks ? 0 : record.replies[i];
    const uint32_t computed = i < count ? listed[i] : 0;
    differ = differ || stored != computed;
    record.replies[i] = computed;
  }
  if (differ) record.flags |= LR_CHANGED;
}

// Links one group: every reply's parent is the last parent in record order,
// and every parent lists the same first replies. Each record is touched once
// per group it is in, so many parents of one identity (a duplicated MSGID,
// or many empty ones, which all have the same identity) cost no more than
// their number. The results go where the identities were, by plain stores
// that need not wait for the records to arrive from memory: a reply's
// replyId becomes its parent's uid, a parent's msgidId 1 + where its replies
// begin in the reply words; the fold compares them with the links as read
// afterwards, in record order.
void LinkGroup(std::vector<LinkRecord>& records, std::vector<MessageHeader>* headers,
               const std::vector<uint32_t>& uids, const Group& g, uint32_t firstReply,
               const MatchOptions& options) {
  const uint32_t parentUid = uids[PositionOf(g.parents[g.parentCount - 1])];
  for (size_t i = 0; i < g.replyCount; ++i) records[PositionOf(g.replies[i])].replyId = parentUid;
  for (size_t i = 0; i < g.parentCount; ++i)
    records[PositionOf(g.parents[i])].msgidId = firstReply + 1;
  if (options.fixAll && headers != nullptr) ReaddressRepliesToAll(records, *headers, g);
}

// The end of the run of words of one identity that begins at first.
size_t RunEnd(const std::vector<Word>& words, size_t first) {
  const uint32_t id = IdOf(words[first]);
  size_t end = first + 1;
  while (end < words.size() && IdOf(words[end]) == id) ++end;
  return end;
}

}  // namespace

// Parents sorted by msgidId and replies sorted by replyId are merged in one
// walk: the records are read twice in record order to make the words, then
// written only where a link is made, and read once more in record order to
// fold the links. (Looking each parent's replies up in a sorted array of
// pointers missed the processor's caches at nearly every step, on the array
// and then on the records behind it.)
void LinkRecords(std::vector<LinkRecord>& records, std::vector<MessageHeader>* headers,
                 const MatchOptions& options) {
  // Two passes over the records: one counts the words of each bucket, one
  // puts every word straight into its place, and the uids, compact, into
  // theirs (the merge reads them in the order of the words, all over the
  // set), and clears the identities for the merge's results. No working
  // room beyond the words and the uids: the records are alive beside them.
  const size_t n = records.size();
  Buckets parentBuckets(n);
  Buckets replyBuckets(n);
  for (const LinkRecord& r : records) {
    parentBuckets.Count(r.msgidId);
    replyBuckets.Count(r.replyId);
  }
  parentBuckets.Reserve();
  replyBuckets.Reserve();
  std::vector<uint32_t> uids(n);
  for (size_t i = 0; i < n; ++i) {
    LinkRecord& r = records[i];
    parentBuckets.Place(r.msgidId, i);
    replyBuckets.Place(r.replyId, i);
    uids[i] = r.uid;
    r.msgidId = 0;
    r.replyId = 0;
  }
  parentBuckets.Sort();
  replyBuckets.Sort();
  const std::vector<Word>& parents = parentBuckets.words;
  const std::vector<Word>& replies = replyBuckets.words;
  size_t p = 0;
  size_t r = 0;
  while (p < parents.size() && r < replies.size()) {
    const uint32_t parentId = IdOf(parents[p]);
    const uint32_t replyId = IdOf(replies[r]);
    if (parentId < replyId) {
      p = RunEnd(parents, p);
    } else if (replyId < parentId) {
      r = RunEnd(replies, r);
    } else {
      const size_t parentEnd = RunEnd(parents, p);
      const size_t replyEnd = RunEnd(replies, r);
      LinkGroup(records, headers, uids, {&parents[p], parentEnd - p, &replies[r], replyEnd - r},
                static_cast<uint32_t>(r), options);
      p = parentEnd;
      r = replyEnd;
    }
  }
  for (LinkRecord& record : records) {
    SetParent(record, record.replyId, options);
    uint32_t listed[REPLY_SLOTS] = {};
    size_t count = 0;
    if (record.msgidId != 0) {
      const size_t first = record.msgidId - 1;
      const uint32_t id = IdOf(replies[first]);
      for (size_t k = first; k < replies.size() && count < REPLY_SLOTS && IdOf(replies[k]) == id;
           ++k) {
        listed[count++] = uids[PositionOf(replies[k])];
      }
    }
    SetReplies(record, listed, count, options);
    record.msgidId = 0;
    record.replyId = 0;
  }
}

bool LinkRecord::Unlinked() const {
  uint32_t any = replyTo;
  for (uint32_t reply : replies) any |= reply;
  return any == 0;
}
