/*
 * Tests ProbeFetchBound, which sets a probe's fetch time limit from the module timeout and an
 * optional header value given in seconds. A usable value less a half-second margin caps the
 * timeout: "10" gives 9500 ms and "2.5" gives 2000 ms. When nothing is left after the margin, half
 * the value is used: "0.4" gives 200 ms. The result never drops below 1 ms. Texts that are not
 * plain positive numbers, and "1e300", leave the module timeout unchanged.
 */
#include "probe/fetch_bound.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::probe {
namespace {

using std::chrono::milliseconds;

TEST(ProbeFetchBound, SmallerOfModuleTimeoutAndHeaderLessMargin) {
  struct Case {
    milliseconds module_timeout;
    std::optional<std::string> header;
    milliseconds bound;
  } cases[] = {
      {milliseconds(10000), std::nullopt, milliseconds(10000)},
      {milliseconds(10000), "10", milliseconds(9500)},
      {milliseconds(3000), "10", milliseconds(3000)},
      {milliseconds(10000), "2.5", milliseconds(2000)},
      {milliseconds(10000), "1e1", milliseconds(9500)},
      {milliseconds(10000), "0.4", milliseconds(200)},  // nothing left after the margin: half
      {milliseconds(10000), "0.5", milliseconds(250)},
      // Ignored: not a positive number.
      {milliseconds(10000), "0", milliseconds(10000)},
      {milliseconds(10000), "-3", milliseconds(10000)},
      {milliseconds(10000), "", milliseconds(10000)},
      {milliseconds(10000), "ten", milliseconds(10000)},
      {milliseconds(10000), "NaN", milliseconds(10000)},
      {milliseconds(10000), "Inf", milliseconds(10000)},
      {milliseconds(10000), " 5", milliseconds(10000)},
      {milliseconds(10000), "1e300", milliseconds(10000)},
      {milliseconds(10000), "0.000001", milliseconds(1)},  // never below a millisecond
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    // The header goes in as a pointer to a string_view, null when absent. view keeps that
    // string_view alive through the call.
    std::optional<std::string_view> view;
    if (c.header) view = *c.header;
    EXPECT_EQ(ProbeFetchBound(c.module_timeout, view ? &*view : nullptr), c.bound);
  }
}

}  // namespace
}  // namespace tarnwick::probe
