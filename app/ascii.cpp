/*
 * Both comparisons fold the two texts byte by byte as they go, so no lowered copy is made.
 */
#include "app/ascii.h"

#include <algorithm>
#include <cstddef>

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

bool LessNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = FoldCase(a[i]);
    const char y = FoldCase(b[i]);
    // Where char is signed, comparing without the casts would put 0xE4 before 'z'.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Only texts equal when folded get here: "NET_DEV" comes before "Net_Dev" because 'E' is below
  // 'e'.
  return a < b;
}
