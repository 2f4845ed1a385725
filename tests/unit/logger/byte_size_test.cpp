/*
 * Tests ParseByteSize, which reads a decimal number, commas allowed, followed by an optional unit
 * name. It returns a byte count or an error naming what failed. Decimal units scale by powers of
 * 1000 and "i" units by powers of 1024, ignoring case and trailing space. The product is cut
 * toward zero and must fit in 64 bits.
 */
#include "logger/byte_size.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::logger {
namespace {

struct SizeCase {
  std::string text;
  uint64_t bytes;
};

TEST(ParseByteSizeTest, ReadsNumbersAndUnits) {
  // Commas are dropped before the number is read, so "1,024k" is 1024 times 1000; a bare number or
  // "b" means bytes.
  const SizeCase cases[] = {
      {"10MB", 10'000'000},
      {"10 mb", 10'000'000},
      {"10 MB", 10'000'000},
      {"10mb", 10'000'000},
      {"10MiB", 10'485'760},
      {"1,024k", 1'024'000},
      {"1,000KB", 1'000'000},
      {"1.5KiB", 1536},
      {"512", 512},
      {"10", 10},
      {"0", 0},
      {"7b", 7},
      {"2 G", 2'000'000'000},
      {"3gib", 3ull << 30},
      {"1TB", 1'000'000'000'000},
      {"1ti", 1ull << 40},
      {"1PB", 1'000'000'000'000'000},
      {"1pib", 1ull << 50},
      {"1e", 1'000'000'000'000'000'000},
      {"15EiB", 15ull << 60},  // just below 2^64
  };
  for (const auto& c : cases) {
    const auto result = ParseByteSize(c.text);
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().message();
    EXPECT_EQ(*result, c.bytes) << c.text;
  }
}

TEST(ParseByteSizeTest, CutsTheProductTowardZero) {
  // 1.005 * 1000 in double precision lies just below 1005.
  EXPECT_EQ(*ParseByteSize("1.005kb"), 1004u);
  // 0.9 bytes is cut to 0, not rounded up to 1.
  EXPECT_EQ(*ParseByteSize("0.9"), 0u);
  EXPECT_EQ(*ParseByteSize("1.9999b"), 1u);
}

TEST(ParseByteSizeTest, TrimsUnicodeSpaceAroundTheUnit) {
  // Space between the number and the unit, and after the unit, is trimmed; a leading space still
  // fails, as " 10MB" below shows.
  EXPECT_EQ(*ParseByteSize("10 \t MB \n"), 10'000'000u);
  EXPECT_EQ(*ParseByteSize("10\u00a0MB\u2003"), 10'000'000u);  // no-break and em space
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseByteSizeTest, ReportsEachKindOfError) {
  // A leading sign or space ends the number part at once, so the error quotes an empty number.
  const ErrorCase cases[] = {
      {"MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1.2.3MB", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"-1MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {",", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      // A digit of another script joins the number part, which the decimal reader refuses.
      {"1\u0663MB", "strconv.ParseFloat: parsing \"1\u0663\": invalid syntax"},
      {std::string(400, '9'),
       "strconv.ParseFloat: parsing \"" + std::string(400, '9') + "\": value out of range"},
      {"10 XB", "unhandled size name: xb"},
      {"10 K B", "unhandled size name: k b"},
      {"1e3", "unhandled size name: e3"},
      {"5 kilobytes", "unhandled size name: kilobytes"},
      {"20EB", "too large: 20EB"},
      {"16EiB", "too large: 16EiB"},
      {"20EB ", "too large: 20EB "},  // the whole text, untrimmed
      {"18,446,744,073,709,551,616", "too large: 18,446,744,073,709,551,616"},
  };
  for (const auto& c : cases) {
    const auto result = ParseByteSize(c.text);
    ASSERT_FALSE(result.ok()) << c.text << " gave " << *result;
    EXPECT_EQ(result.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::logger
