// An intrusive doubly linked list: nodes that carry their own links, so that
// joining and leaving a list allocates nothing.
#ifndef MSGBASE_BASE_LIST_H_
#define MSGBASE_BASE_LIST_H_

#include <cstdint>

namespace msgbase {

// Links of an intrusive doubly linked list; the first member of every node.
// A list is a head pointer; the ends have null links.
struct ListNode {
  ListNode* prev;
  ListNode* next;
};

// Inserts node (links null) at position: -1 after the last node, 0 before
// the head, p > 0 after the p-th node (or the last). Returns the node's
// 0-based position.
uint32_t ListInsert(ListNode** head, ListNode* node, int32_t position);

// Takes out the node at 0-based position (-1 = the last), clearing its
// links, and returns it; null for an empty or too short list.
ListNode* ListRemove(ListNode** head, int32_t position);

}  // namespace msgbase

#endif  // MSGBASE_BASE_LIST_H_
