// Little-endian encoding of the integers in the area files. Records are
// always converted field by field through these helpers, never by copying a
// structure onto file bytes, so the stored bytes are the same on any host.
#ifndef MSGBASE_BASE_CODING_H_
#define MSGBASE_BASE_CODING_H_

#include <cstddef>
#include <cstdint>

namespace msgbase {

inline void EncodeFixed16(uint8_t* dst, uint16_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeFixed32(uint8_t* dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
  dst[2] = static_cast<uint8_t>(value >> 16);
  dst[3] = static_cast<uint8_t>(value >> 24);
}

inline uint16_t DecodeFixed16(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

inline uint32_t DecodeFixed32(const uint8_t* src) {
  return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
         (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

inline void EncodeFixed64(uint8_t* dst, uint64_t value) {
  EncodeFixed32(dst, static_cast<uint32_t>(value));
  EncodeFixed32(dst + 4, static_cast<uint32_t>(value >> 32));
}

inline uint64_t DecodeFixed64(const uint8_t* src) {
  return uint64_t{DecodeFixed32(src)} | uint64_t{DecodeFixed32(src + 4)} << 32;
}

// 64-bit FNV-1a, fed in pieces: Hash64 h; h.Add(...); h.value. It checks
// the journals of both formats' packs.
struct Hash64 {
  static constexpr uint64_t OFFSET_BASIS = 0xCBF29CE484222325ull;
  static constexpr uint64_t PRIME = 0x100000001B3ull;
  uint64_t value = OFFSET_BASIS;
  void Add(const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t h = value;
    for (size_t i = 0; i < count; ++i) h = (h ^ p[i]) * PRIME;
    value = h;
  }
};

}  // namespace msgbase

#endif  // MSGBASE_BASE_CODING_H_
