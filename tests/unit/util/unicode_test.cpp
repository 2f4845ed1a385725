#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::util {
namespace {

using StepList = std::vector<std::pair<int32_t, size_t>>;

// Every character of text as NextCodePoint steps through it: (code point or -1, bytes taken).
StepList Steps(std::string_view text) {
  StepList steps;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const int32_t c = NextCodePoint(text, i);
    steps.emplace_back(c, i - start);
  }
  return steps;
}

TEST(UnicodeTest, EachBrokenByteIsOneStep) {
  const struct {
    std::string text;
    StepList steps;
  } cases[] = {
      {"a\xC3\xA9", {{'a', 1}, {0xE9, 2}}},
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xE2\x82", {{-1, 1}, {-1, 1}}},  // cut short
      {"\xE2\x82"
       "A",
       {{-1, 1}, {-1, 1}, {'A', 1}}},                              // cut short before more text
      {"\xC0\xAF", {{-1, 1}, {-1, 1}}},                            // overlong
      {"\xED\xA0\x80", {{-1, 1}, {-1, 1}, {-1, 1}}},               // surrogate
      {"\xF4\x90\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},  // above U+10FFFF
      {"\xEF\xBF\xBD", {{0xFFFD, 3}}},                             // a real replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(Steps(c.text), c.steps) << c.text;
}

TEST(UnicodeTest, CountTrimAndLowerAgreeOnBrokenBytes) {
  EXPECT_EQ(CountCharacters("h\xC3\xA9llo\xE2\x82"), 7u);
  EXPECT_EQ(TrimUnicodeSpace("\xE3\x80\x80 x y\t\xC2\x85"), "x y");  // ideographic space, NEL
  EXPECT_EQ(TrimUnicodeSpace(" \xFF "), "\xFF");  // a broken byte is not white space
  EXPECT_EQ(TrimUnicodeSpace(" \t "), "");
  EXPECT_EQ(ToLowerUnicode("\xC3\x89T\xC3\x89 \xCE\xA3\xFF"),
            "\xC3\xA9t\xC3\xA9 \xCF\x83\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarnwick::util
