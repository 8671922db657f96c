// ASCII letter case, the only case the program knows: paths, tags, option
// letters, wildcard patterns and addressee names are compared with 'A'..'Z'
// taken as 'a'..'z' and every other byte, 0x80 and above included, as
// itself, whatever the locale.
#ifndef TRESSEL_ASCII_H_
#define TRESSEL_ASCII_H_

#include <string_view>

// c with 'A'..'Z' taken to 'a'..'z'. Inline: the pattern matcher and the
// checksum fold byte by byte in their inner loops.
constexpr char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are equal, whole texts, when ASCII letters are folded to
// one case.
bool EqualNoCase(std::string_view a, std::string_view b);

// A strict total order: the folded bytes compare as unsigned values, a
// text before any longer text it begins; texts equal when folded compare by
// their bytes, so that no two different texts are ever equivalent.
bool LessNoCase(std::string_view a, std::string_view b);

#endif  // TRESSEL_ASCII_H_
