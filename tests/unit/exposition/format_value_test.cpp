/*
 * Checks FormatValue, which renders a double the way the text format writes sample values. The
 * cases show the shortest digits that read back to the same double, plain decimals for exponents
 * from −4 through 5 and exponent form outside that range, "0" for negative zero, and NaN, +Inf and
 * -Inf for the special values.
 */
#include "exposition/format_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::exposition {
namespace {

TEST(FormatValueTest, RendersLikeTheTextFormat) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1234, "1234"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1000000, "1e+06"},
      {1000000.5, "1.0000005e+06"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {16.5964, "16.5964"},
      {-0.0, "0"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {-1234567, "-1.234567e+06"},
      {-0.00012, "-0.00012"},
      {0.00012345, "0.00012345"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {2, "2"},
      {10, "10"},
      {1.5, "1.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.text) << "value " << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::exposition
