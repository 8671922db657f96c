// The 31-bit hash of a name that index entries carry (their toHash).
#ifndef MSGBASE_NAME_HASH_H_
#define MSGBASE_NAME_HASH_H_

#include <cstdint>

#include "msgbase/msg_header.h"

namespace msgbase {

// 31-bit hash of a name; length 0xFFFFFFFF = up to the terminating NUL.
uint32_t NameHash(const void* bytes, uint32_t length);

// The toHash of a message header: NameHash of toName (up to its NUL, never
// past the field's width), with bit 31 set for ATTR_RECEIVED.
uint32_t HeaderToHash(const MessageHeader& header);

}  // namespace msgbase

#endif  // MSGBASE_NAME_HASH_H_
