// The checker's reader of the integers that the area files store (all
// little-endian): its own, apart from the library's codecs on purpose (see
// checker.h). checker.cpp reads every field by these, and its tests build
// and damage areas with them, so the checker's side has one reader.
#ifndef TRESSEL_CHECKER_CHECKER_BYTES_H_
#define TRESSEL_CHECKER_CHECKER_BYTES_H_

#include <cstdint>

namespace areatool {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace areatool

#endif  // TRESSEL_CHECKER_CHECKER_BYTES_H_
