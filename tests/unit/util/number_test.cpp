#include "util/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::util {
namespace {

struct Accepted {
  const char* text;
  double value;
};

TEST(ParseFloat, AcceptsTheNumberSyntax) {
  const Accepted cases[] = {
      {"1234", 1234},
      {".00243309", 0.00243309},
      {"2.5e-05", 0.000025},
      {"5.", 5},
      {"+7", 7},
      {"-0.5", -0.5},
      {"1_000", 1000},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"0x_1p4", 16},
      {"0x.8p1", 1},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"Inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"+iNF", HUGE_VAL},
      {"0.1", 0.1},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"9007199254740993", 9007199254740992},  // ties to even
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
    EXPECT_EQ(std::signbit(*r), std::signbit(c.value)) << c.text;
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

// Plain decimals take a shorter road than the rest; on either side of its limits (2^53, 19
// digits, 22 places after the point) the value must be the correctly rounded one, as strtod
// gives it, bit for bit.
TEST(ParseFloat, PlainDecimalsAreCorrectlyRounded) {
  std::vector<std::string> texts = {
      "9007199254740992",
      "9007199254740993",
      "9007199254740995",
      "1234567890123456789",
      "12345678901234567890",
      "0.1234567890123456789012",
      "0.0000000000000000000001",
      "0.00000000000000000000001",
      "-0",
      "-0.0",
      "-.5",
      "0.30000000000000004",
      "4503599627370496.5",
      "99999999999999999",
  };
  std::mt19937_64 random(13);
  for (int n = 0; n < 20000; ++n) {
    std::string text = random() % 2 ? "-" : "";
    const size_t digits = 1 + random() % 20;
    const size_t point = random() % (digits + 2);
    for (size_t i = 0; i < digits; ++i) {
      if (i == point) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    auto r = ParseFloat(text);
    ASSERT_TRUE(r.ok()) << text;
    const double expected = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&*r, &expected, sizeof expected), 0)
        << text << ": " << *r << " vs " << expected;
  }
}

TEST(ParseFloat, RefusesEverythingElse) {
  const char* refused[] = {"",     ".",     "+",       "-",         "e5",    "1e",        "1e+",
                           "0x10", "0x",    "0x1p",    "1,000",     "5 kB",  "5kB",       "-nan",
                           "+NaN", "infin", "infinit", "infinityx", "nanx",  "_1",        "1_",
                           "1__0", "1_.0",  "1._0",    "1_e5",      "1e_5",  "+_1",       "1.2.3",
                           " 1",   "1 ",    "0b101",   "0o17",      "1e400", "0x1p99999", "--1"};
  for (const char* text : refused) {
    EXPECT_FALSE(ParseFloat(text).ok()) << '"' << text << '"';
  }
}

TEST(ParseFloat, ErrorTextsNameTheReaderAndTheText) {
  EXPECT_EQ(ParseFloat("5x").error().message(),
            "strconv.ParseFloat: parsing \"5x\": invalid syntax");
  EXPECT_EQ(ParseFloat("1e400").error().message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

// The one float writer: the logger prints negative zero as -0, unlike the text format.
TEST(FormatShortestFloat, ShortestRoundTripInEitherNotation) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1234, "1234"},         {123456, "123456"},
      {999999, "999999"},     {-999999, "-999999"},
      {999999.5, "999999.5"}, {1234567, "1.234567e+06"},
      {1e6, "1e+06"},         {1000000.5, "1.0000005e+06"},
      {0.0001, "0.0001"},     {0.00001, "1e-05"},
      {-16.5964, "-16.5964"}, {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},           {0.0, "0"},
      {NAN, "NaN"},           {-INFINITY, "-Inf"},
      {INFINITY, "+Inf"},     {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatShortestFloat(c.value), c.text) << c.text;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarnwick::util
