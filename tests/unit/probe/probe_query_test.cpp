/*
 * Tests ParseProbeQuery, which reads the target and optional module from a URL query string. Names
 * and values are both percent-decoded, and "+" becomes a space. Empty pairs and other parameter
 * names are skipped. Only the first "=" splits a pair, and a pair without "=" has an empty value.
 * Each refusal carries a fixed message, which is compared in full.
 */
#include "probe/probe_query.h"

#include <gtest/gtest.h>

namespace tarnwick::probe {
namespace {

TEST(ParseProbeQuery, Accepted) {
  struct Case {
    const char* query;
    const char* target;
    const char* module;  // null: none given
  } cases[] = {
      {"target=127.0.0.1:8080", "127.0.0.1:8080", nullptr},
      {"target=a&module=tls", "a", "tls"},
      {"module=tls&target=a", "a", "tls"},
      {"target=http%3A%2F%2Fh%2Fs%3Fauto", "http://h/s?auto", nullptr},
      {"target=a+b", "a b", nullptr},               // form encoding: the target check refuses it
      {"&&target=a&&", "a", nullptr},               // empty pairs skipped
      {"job=x&target=a&instance=y", "a", nullptr},  // foreign parameters ignored
      {"%74arget=a", "a", nullptr},                 // names are decoded too
      {"target=a=b", "a=b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    util::Result<ProbeQuery> parsed = ParseProbeQuery(c.query);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->target, c.target);
    // A null module in the table means the parsed module must be absent. An empty module is
    // refused outright, never returned empty.
    if (c.module) {
      ASSERT_TRUE(parsed->module.has_value());
      EXPECT_EQ(*parsed->module, c.module);
    } else {
      EXPECT_FALSE(parsed->module.has_value());
    }
  }
}

TEST(ParseProbeQuery, KeepsDecodedNulForTheTargetCheck) {
  // %00 decodes to a NUL inside the target instead of causing an error. The expected string is
  // built with length 3 so the comparison also covers the byte after the NUL.
  util::Result<ProbeQuery> parsed = ParseProbeQuery("target=a%00b");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->target, std::string("a\0b", 3));
}

// A repeated target is refused even when both values agree. A bad escape is refused wherever it
// occurs, names included, and the message quotes it with control bytes written as \x escapes.
TEST(ParseProbeQuery, Refused) {
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"", "the \"target\" parameter is missing"},
      {"module=a", "the \"target\" parameter is missing"},
      {"target", "the \"target\" parameter is empty"},
      {"target=", "the \"target\" parameter is empty"},
      {"target=a&target=b", "the \"target\" parameter is given more than once"},
      {"target=a&target=a", "the \"target\" parameter is given more than once"},
      {"target=a&module=x&module=y", "the \"module\" parameter is given more than once"},
      {"target=a&module=", "the \"module\" parameter is empty"},
      {"target=%zz", "invalid escape \"%zz\" in the query string"},
      {"target=a%4", "invalid escape \"%4\" in the query string"},
      {"target=a%", "invalid escape \"%\" in the query string"},
      {"x%=1&target=a", "invalid escape \"%\" in the query string"},
      {"target=%0\x01", "invalid escape \"%0\\x01\" in the query string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    util::Result<ProbeQuery> parsed = ParseProbeQuery(c.query);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tarnwick::probe
