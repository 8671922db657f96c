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
  std::vector<LinkRecord*> order;
  order.reserve(records.size());
  for (LinkRecord& record : records) order.push_back(&record);
  if (!order.empty()) std::stable_sort(order.begin(), order.end(), ReplyOrder);
  return order;
}

void LinkReplies(std::vector<LinkRecord>& records, const std::vector<LinkRecord*>& replyOrder) {
  for (LinkRecord& parent : records) {
    if (parent.msgidId == 0) continue;
    const uint32_t id = parent.msgidId;
    const auto first =
        std::lower_bound(replyOrder.begin(), replyOrder.end(), id,
                         [](const LinkRecord* r, uint32_t value) { return r->replyId < value; });
    const auto last =
        std::upper_bound(first, replyOrder.end(), id,
                         [](uint32_t value, const LinkRecord* r) { return value < r->replyId; });
    for (auto it = first; it != last; ++it) {
      LinkRecord& reply = **it;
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
