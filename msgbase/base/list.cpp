/*
 * Splices nodes into and out of a list known by its head pointer, walking from the head and
 * updating that pointer whenever the first node changes.
 */
#include "msgbase/base/list.h"

namespace msgbase {

uint32_t ListInsert(ListNode** head, ListNode* node, int32_t position) {
  if (*head == nullptr) {
    node->prev = nullptr;
    node->next = nullptr;
    *head = node;
    return 0;
  }
  if (position == 0) {
    node->prev = nullptr;
    node->next = *head;
    (*head)->prev = node;
    *head = node;
    return 0;
  }
  // Any negative position counts as -1: after the last node.
  ListNode* after = *head;
  uint32_t index = 0;
  // With A, B, C and position 2 the walk stops at B (index 1), so the node lands at 2; a position
  // past the end appends.
  while (after->next != nullptr && (position < 0 || index + 1 < static_cast<uint32_t>(position))) {
    after = after->next;
    ++index;
  }
  node->prev = after;
  node->next = after->next;
  if (after->next != nullptr) after->next->prev = node;
  after->next = node;
  return index + 1;
}

ListNode* ListRemove(ListNode** head, int32_t position) {
  ListNode* node = *head;
  if (node == nullptr) return nullptr;
  if (position < 0) {
    while (node->next != nullptr) node = node->next;
  } else {
    for (int32_t i = 0; i < position; ++i) {
      node = node->next;
      // A list that is too short stays as it was, since no link has changed yet.
      if (node == nullptr) return nullptr;
    }
  }
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    *head = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  node->prev = nullptr;
  node->next = nullptr;
  return node;
}

}  // namespace msgbase
