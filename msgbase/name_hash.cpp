#include "msgbase/name_hash.h"

#include <cstddef>

namespace msgbase {

namespace {

// One byte into the hash: the byte as a signed char, A-Z lowered, added to
// the hash shifted by a nibble; a nibble that reaches the top is also
// or'ed into bits 4..7 (and stays at the top).
inline uint32_t HashStep(uint32_t h, uint8_t byte) {
  int32_t c = static_cast<int8_t>(byte);
  if (c >= 'A' && c <= 'Z') c += 32;
  h = (h << 4) + static_cast<uint32_t>(c);
  return h | ((h >> 24) & 0xF0u);
}

}  // namespace

uint32_t NameHash(const void* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t h = 0;
  if (length == 0xFFFFFFFF) {
    for (; *p != 0; ++p) h = HashStep(h, *p);
  } else {
    for (uint32_t i = 0; i < length; ++i) h = HashStep(h, p[i]);
  }
  return h & 0x7FFFFFFFu;
}

uint32_t HeaderToHash(const MessageHeader& header) {
  // An addressee that fills the field without a NUL is hashed over the
  // field's width and no further.
  const auto* p = reinterpret_cast<const uint8_t*>(header.toName);
  uint32_t h = 0;
  for (size_t i = 0; i < sizeof header.toName && p[i] != 0; ++i) h = HashStep(h, p[i]);
  uint32_t hash = h & 0x7FFFFFFFu;
  if ((header.attr & ATTR_RECEIVED) != 0) hash |= 0x80000000u;
  return hash;
}

}  // namespace msgbase
