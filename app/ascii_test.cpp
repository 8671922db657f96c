#include "app/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(AsciiTest, OnlyTheTwentySixCapitalsFold) {
  int folded = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (FoldCase(c) == c) continue;
    ++folded;
    EXPECT_TRUE(c >= 'A' && c <= 'Z') << b;
    EXPECT_EQ(FoldCase(c), c + ('a' - 'A')) << b;
  }
  EXPECT_EQ(folded, 26);
}

TEST(AsciiTest, TextsCompareByTheirFoldedBytes) {
  struct Case {
    std::string_view a, b;
    bool equal, less;
  };
  const Case cases[] = {
      {"Net_Dev", "NET_DEV", true, false},
      {"NET_DEV", "Net_Dev", true, true},  // equal when folded: the bytes decide
      {"same", "same", true, false},
      {"", "", true, false},
      {"a\0b"sv, "A\0B"sv, true, false},  // whole texts, past a NUL
      {"a\0b"sv, "a\0c"sv, false, true},
      {"@", "`", false, true},  // the neighbours of the letters do not fold
      {"[", "{", false, true},
      {"_", "A", false, true},  // 'A' is compared as 'a', above '_'
      {"a", "B", false, true},
      {"B", "a", false, false},
      {"ab", "ABC", false, true},  // a text before a longer one it begins
      {"ABC", "ab", false, false},
      {"z", "\xE4", false, true},  // bytes above 0x7F are unsigned, never folded
      {"\xC4", "\xE4", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" \"" << c.b << '"');
    EXPECT_EQ(EqualNoCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualNoCase(c.b, c.a), c.equal);
    EXPECT_EQ(LessNoCase(c.a, c.b), c.less);
    // Strict and total: of two different texts exactly one comes first.
    EXPECT_EQ(LessNoCase(c.b, c.a), c.a != c.b && !c.less);
  }
}

}  // namespace
