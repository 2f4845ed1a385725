// Inputs found by fuzzing the duration reader (fuzz/duration_fuzzer.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/duration.h"

namespace tarnwick::util {
namespace {

// Two pieces of 2^63 ns each add up to 2^64, one more than the unsigned total holds: the sum
// wrapped to 0 and the text read as "0s" instead of being refused as too large.
TEST(ParseDurationRegression, PiecesThatAddUpToTwoToThe64AreRefused) {
  for (const std::string text : {"2562047h47m16.854775808s9223372036854775808ns",
                                 "9223372036854775808ns9223372036854775808ns",
                                 "-9223372036854775808ns9223372036854775808ns"}) {
    const Result<Duration> read = ParseDuration(text);
    ASSERT_FALSE(read.ok()) << text << " read as " << read->count();
    EXPECT_EQ(read.error().message(), "time: invalid duration \"" + text + "\"");
  }
  // The largest sums that fit still read.
  EXPECT_EQ(ParseDuration("9223372036854775806ns1ns")->count(), INT64_MAX);
  EXPECT_EQ(ParseDuration("-9223372036854775807ns1ns")->count(), INT64_MIN);
}

}  // namespace
}  // namespace tarnwick::util
