#include "util/quote.h"

#include <gtest/gtest.h>

namespace tarnwick::util {
namespace {

TEST(Quote, EscapesLikeTheMessageNotation) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII kept
      {"\xff\xfe", "\"\\xff\\xfe\""},                                // invalid UTF-8 bytes
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space: not printable
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero-width space (format)
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Quote(text), want);
}

TEST(QuoteAsciiOnly, EscapesEveryNonAsciiByte) {
  EXPECT_EQ(QuoteAsciiOnly("1\xc3\xa9\"\n"), "\"1\\xc3\\xa9\\\"\\x0a\"");
}

}  // namespace
}  // namespace tarnwick::util
