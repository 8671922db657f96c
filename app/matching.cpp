#include "app/matching.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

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

}  // namespace

bool ReplyOrder(const LinkRecord* a, const LinkRecord* b) { return a->replyId < b->replyId; }

namespace {

// Sorts (replyId, position) words by their replyId, the high 32 bits, in
// three passes of 11 bits from the lowest: each pass is stable, so words of
// one replyId keep the order of their positions, in which they were made.
// That is the order that sorting the words whole gives, in linear time; the
// spare array is given back before the caller allocates the next one.
void SortByReplyId(std::vector<uint64_t>& words) {
  constexpr uint32_t DIGIT_BITS = 11;
  constexpr uint32_t DIGITS = uint32_t{1} << DIGIT_BITS;
  std::vector<uint64_t> spare(words.size());
  for (uint32_t pass = 0; pass < 3; ++pass) {
    const uint32_t shift = 32 + pass * DIGIT_BITS;
    std::array<size_t, DIGITS + 1> next{};
    for (uint64_t word : words) ++next[((word >> shift) & (DIGITS - 1)) + 1];
    for (uint32_t d = 1; d <= DIGITS; ++d) next[d] += next[d - 1];
    for (uint64_t word : words) spare[next[(word >> shift) & (DIGITS - 1)]++] = word;
    words.swap(spare);
  }
}

}  // namespace

std::vector<LinkRecord*> OrderReplies(std::vector<LinkRecord>& records) {
  // Sorting (replyId, position) pairs packed into one word gives exactly the
  // stable order by ReplyOrder: equal replyIds stay in record order because
  // the position breaks the tie. The words are compact and are compared
  // without touching the records, which lie all over a large array. A set
  // never holds 2^32 records: an index file holds fewer than 2^31 / 12.
  std::vector<uint64_t> packed;
  packed.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    packed.push_back(uint64_t{records[i].replyId} << 32 | static_cast<uint32_t>(i));
  }
  SortByReplyId(packed);
  std::vector<LinkRecord*> order;
  order.reserve(records.size());
  for (uint64_t word : packed) order.push_back(&records[static_cast<uint32_t>(word)]);
  return order;
}

namespace {

// The replyIds of the reply order, in its order, as one compact array (the
// records themselves lie all over a large array, and a range search that
// dereferenced them would miss the processor's caches at nearly every
// step), and where each value of their top bits starts in it. Identities
// are CRC-32 values, spread evenly over 32 bits, so a range search halves
// only the few keys between two starts: halving the whole array, at a few
// hundred thousand replies, missed the caches at most of its twenty steps.
// About one start per four keys, and at most 2^16 + 1 of them.
struct ReplyKeys {
  std::vector<uint32_t> keys;
  std::vector<uint32_t> starts;  // starts[b]: the first key whose top bits are b or more
  uint32_t shift = 31;           // a key's top bits: key >> shift
};

ReplyKeys MakeReplyKeys(const std::vector<LinkRecord*>& replyOrder) {
  ReplyKeys r;
  r.keys.reserve(replyOrder.size());
  for (const LinkRecord* record : replyOrder) r.keys.push_back(record->replyId);
  const size_t n = r.keys.size();
  uint32_t bits = 1;
  while (bits < 16 && (size_t{1} << (bits + 2)) < n) ++bits;
  r.shift = 32 - bits;
  const uint32_t buckets = uint32_t{1} << bits;
  r.starts.resize(size_t{buckets} + 1);
  size_t i = 0;
  for (uint32_t b = 0; b <= buckets; ++b) {
    while (i < n && (r.keys[i] >> r.shift) < b) ++i;
    r.starts[b] = static_cast<uint32_t>(i);
  }
  return r;
}

// [first, last) of the reply order: the replies whose replyId is id.
std::pair<size_t, size_t> RangeOf(const ReplyKeys& r, uint32_t id) {
  const uint32_t b = id >> r.shift;
  const auto begin = r.keys.begin() + r.starts[b];
  const auto end = r.keys.begin() + r.starts[b + 1];
  const auto range = std::equal_range(begin, end, id);
  return {static_cast<size_t>(range.first - r.keys.begin()),
          static_cast<size_t>(range.second - r.keys.begin())};
}

// Every reply's parent is the last parent in record order: a backward walk
// assigns the whole range at the first parent that claims it.
void AssignParents(const std::vector<LinkRecord>& records,
                   const std::vector<LinkRecord*>& replyOrder, const ReplyKeys& keys) {
  std::vector<bool> claimed(keys.keys.size());
  for (size_t p = records.size(); p-- > 0;) {
    const LinkRecord& parent = records[p];
    if (parent.msgidId == 0) continue;
    const auto [first, last] = RangeOf(keys, parent.msgidId);
    if (first == last || claimed[first]) continue;
    claimed[first] = true;
    for (size_t i = first; i < last; ++i) replyOrder[i]->parentUid = parent.uid;
  }
}

// A parent lists the replies of its range in range order; only the first
// REPLY_SLOTS can ever be stored, so no more are kept.
void ListReplies(std::vector<LinkRecord>& records, const std::vector<LinkRecord*>& replyOrder,
                 const ReplyKeys& keys) {
  for (LinkRecord& parent : records) {
    if (parent.msgidId == 0) continue;
    const auto [first, last] = RangeOf(keys, parent.msgidId);
    const size_t listed = std::min<size_t>(last - first, REPLY_SLOTS);
    for (size_t i = first; i < first + listed; ++i) parent.childUids.push_back(replyOrder[i]->uid);
  }
}

// /A: a reply addressed to "All" takes the name of the first parent whose
// author is not "All" itself. Parents named "All" before it each copy
// exactly "All" and a NUL over the same four bytes, so only the last of
// them can still show (after a shorter name); when every parent is named
// "All", the last one's spelling stays.
void ReaddressRepliesToAll(std::vector<LinkRecord>& records,
                           const std::vector<LinkRecord*>& replyOrder, const ReplyKeys& keys) {
  // Per range start: 0 while no parent was met, DONE once the range is
  // fixed, else 1 + the position of the last parent named "All" met so far.
  constexpr uint32_t DONE = UINT32_MAX;
  std::vector<uint32_t> fix(keys.keys.size());
  for (size_t p = 0; p < records.size(); ++p) {
    const LinkRecord& parent = records[p];
    if (parent.msgidId == 0) continue;
    const auto [first, last] = RangeOf(keys, parent.msgidId);
    if (first == last || fix[first] == DONE) continue;
    if (NameIsAll(parent.header.fromName)) {
      fix[first] = static_cast<uint32_t>(p + 1);
      continue;
    }
    const LinkRecord* namedAll = fix[first] != 0 ? &records[fix[first] - 1] : nullptr;
    for (size_t i = first; i < last; ++i) {
      LinkRecord& reply = *replyOrder[i];
      if (!NameIsAll(reply.header.toName)) continue;
      if (namedAll != nullptr) CopyAuthorToAddressee(namedAll->header, reply.header);
      CopyAuthorToAddressee(parent.header, reply.header);
      reply.changed = true;
    }
    fix[first] = DONE;
  }
  // Ranges whose parents are all named "All".
  for (size_t first = 0; first < fix.size(); ++first) {
    if (fix[first] == 0 || fix[first] == DONE) continue;
    const LinkRecord& namedAll = records[fix[first] - 1];
    for (size_t i = first; i < keys.keys.size() && keys.keys[i] == keys.keys[first]; ++i) {
      LinkRecord& reply = *replyOrder[i];
      if (!NameIsAll(reply.header.toName)) continue;
      CopyAuthorToAddressee(namedAll.header, reply.header);
      reply.changed = true;
    }
  }
}

}  // namespace

// Every reply of one identity lies in one range of the reply order, and
// several parents may share that identity (a duplicated MSGID, or many empty
// ones, which all have the same identity). Walking the whole range once per
// parent would cost parents x replies, so each of the three passes walks a
// range in full only a bounded number of times, with the result of the
// parent-by-parent rules. Each pass writes fields that the others neither
// read nor write (parentUid; childUids; toName and changed), so their order
// does not matter.
void LinkReplies(std::vector<LinkRecord>& records, const std::vector<LinkRecord*>& replyOrder,
                 const MatchOptions& options) {
  const ReplyKeys keys = MakeReplyKeys(replyOrder);
  AssignParents(records, replyOrder, keys);
  ListReplies(records, replyOrder, keys);
  if (options.fixAll) ReaddressRepliesToAll(records, replyOrder, keys);
}

void UpdateLinks(LinkRecord& record, const MatchOptions& options) {
  uint32_t slots[REPLY_SLOTS] = {};
  const size_t count = std::min<size_t>(record.childUids.size(), REPLY_SLOTS);
  for (size_t i = 0; i < count; ++i) slots[i] = record.childUids[i];

  MessageHeader& header = record.header;
  if (options.resetLinks) {
    header.replyTo = 0;
    for (size_t i = 0; i < REPLY_SLOTS; ++i) header.replies[i] = 0;
  }
  if (record.parentUid != header.replyTo) {
    header.replyTo = record.parentUid;
    record.changed = true;
  }
  bool differ = false;
  for (size_t i = 0; i < REPLY_SLOTS; ++i) differ = differ || slots[i] != header.replies[i];
  if (differ) {
    for (size_t i = 0; i < REPLY_SLOTS; ++i) header.replies[i] = slots[i];
    record.changed = true;
  }
}
