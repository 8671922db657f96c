#include "app/matching.h"

#include <algorithm>
#include <cstddef>

#include "app/driver.h"

namespace {

constexpr size_t kNameSize = sizeof(MessageHeader::toName);
static_assert(sizeof(MessageHeader::fromName) == kNameSize);

// The names are 36-byte fields whose text ends at a NUL or at the end of the
// field; nothing here reads or writes past the 36 bytes. The members of the
// packed header are accessed element by element, never through pointers.
bool AddressedToAll(const MessageHeader& header) {
  static constexpr char kAll[] = "all";
  static_assert(sizeof kAll <= kNameSize);
  for (size_t i = 0; i < sizeof kAll; ++i) {
    char c = header.toName[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    if (c != kAll[i]) return false;
  }
  return true;
}

// Copies from's author name text over to's addressee, NUL included when the
// text is shorter than the field. A 36-byte name without NUL is kept whole,
// as the index hash of the addressee also reads at most 36 bytes. Bytes of
// toName after the copied NUL are left as they were.
void CopyAuthorToAddressee(const MessageHeader& from, MessageHeader& to) {
  for (size_t i = 0; i < kNameSize; ++i) {
    const char c = from.fromName[i];
    to.toName[i] = c;
    if (c == '\0') break;
  }
}

}  // namespace

bool ReplyOrder(const LinkRecord* a, const LinkRecord* b) { return a->replyId < b->replyId; }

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
  std::sort(packed.begin(), packed.end());
  std::vector<LinkRecord*> order;
  order.reserve(records.size());
  for (uint64_t word : packed) order.push_back(&records[static_cast<uint32_t>(word)]);
  return order;
}

void LinkReplies(std::vector<LinkRecord>& records, const std::vector<LinkRecord*>& replyOrder) {
  // The range search runs on a compact copy of the sorted keys: the records
  // themselves lie all over a large array, and a search that dereferenced
  // them would miss the processor's caches at nearly every step.
  std::vector<uint32_t> keys;
  keys.reserve(replyOrder.size());
  for (const LinkRecord* record : replyOrder) keys.push_back(record->replyId);

  for (LinkRecord& parent : records) {
    if (parent.msgidId == 0) continue;
    const auto range = std::equal_range(keys.begin(), keys.end(), parent.msgidId);
    const size_t first = static_cast<size_t>(range.first - keys.begin());
    const size_t last = static_cast<size_t>(range.second - keys.begin());
    for (size_t i = first; i < last; ++i) {
      LinkRecord& reply = *replyOrder[i];
      reply.parentUid = parent.uid;
      parent.childUids.push_back(reply.uid);
      if (optFixAll && AddressedToAll(reply.header)) {
        CopyAuthorToAddressee(parent.header, reply.header);
        reply.changed = true;
      }
    }
  }
}

void UpdateLinks(LinkRecord& record) {
  uint32_t slots[REPLY_SLOTS] = {};
  const size_t count = std::min<size_t>(record.childUids.size(), REPLY_SLOTS);
  for (size_t i = 0; i < count; ++i) slots[i] = record.childUids[i];

  MessageHeader& header = record.header;
  if (optResetLinks) {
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
