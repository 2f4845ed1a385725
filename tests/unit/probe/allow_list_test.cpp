/*
 * Tests the probe allow list: parsing host:port patterns and deciding whether a parsed probe
 * target is allowed. MustParse and Allowed record a parse failure without stopping the test,
 * returning an empty list or false so later rows still run. The patterns cover exact hosts, a port
 * or "*", a "*" inside a host label, and IPv4 and IPv6 ranges. IP literals compare by value, and
 * address families never mix.
 */
#include "probe/allow_list.h"

#include <gtest/gtest.h>

namespace tarnwick::probe {
namespace {

// A failed parse yields an empty AllowList, which allows no target, so that row's expectation
// fails as well.
AllowList MustParse(const std::vector<std::string>& patterns) {
  util::Result<AllowList> list = AllowList::Parse(patterns);
  EXPECT_TRUE(list.ok()) << list.error().message();
  return list.ok() ? std::move(*list) : AllowList();
}

// A target that does not parse counts as not allowed, after its error message has been recorded.
bool Allowed(const AllowList& list, const char* target_text) {
  util::Result<ProbeTarget> target = ParseProbeTarget(target_text);
  EXPECT_TRUE(target.ok()) << target.error().message();
  return target.ok() && list.Allows(*target);
}

// Host names compare without case and must match whole, so a trailing ".evil" defeats a match. A
// "*" stands for part or all of exactly one label. A range pattern without a port matches any
// port, while one with a port still checks it. A range may also be written inside brackets.
TEST(AllowList, Matches) {
  struct Case {
    std::vector<std::string> patterns;
    const char* target;
    bool allowed;
  } cases[] = {
      {{}, "127.0.0.1:80", false},  // an empty list allows none
      {{"127.0.0.1:8080"}, "127.0.0.1:8080", true},
      {{"127.0.0.1:8080"}, "127.0.0.1:8081", false},
      {{"127.0.0.1:8080"}, "127.0.0.2:8080", false},
      {{"127.0.0.1:80"}, "127.0.0.1", true},  // the scheme's default port
      {{"127.0.0.1:443"}, "https://127.0.0.1/server-status?auto", true},
      {{"127.0.0.1:443"}, "http://127.0.0.1/server-status?auto", false},
      {{"web.example.com:80"}, "WEB.example.COM", true},
      {{"web.example.com:80"}, "web.example.com.evil:80", false},
      {{"localhost:*"}, "localhost:1234", true},
      {{"*.example.com:80"}, "a.example.com", true},
      {{"*.example.com:80"}, "a.b.example.com", false},  // one label only
      {{"*.example.com:80"}, "example.com", false},
      {{"*.example.com:80"}, "a.example.com.evil.net", false},
      {{"web-*.lan:9117"}, "web-07.lan:9117", true},
      {{"web-*.lan:9117"}, "db-07.lan:9117", false},
      {{"10.0.0.*:80"}, "10.0.0.7", true},
      {{"10.0.0.0/8"}, "10.200.3.4:9999", true},
      {{"10.0.0.0/8"}, "11.0.0.1:80", false},
      {{"10.0.0.0/8:80"}, "10.1.1.1:81", false},
      {{"10.0.0.0/8"}, "ten.example:80", false},  // a range never matches a name
      {{"127.0.0.1/32:80"}, "127.0.0.1", true},
      {{"0.0.0.0/0"}, "[::1]", false},  // families do not mix
      {{"fd00::/8:9117"}, "[fd12::3]:9117", true},
      {{"fd00::/8:9117"}, "[fe80::1]:9117", false},
      {{"[fd00::/8]:9117"}, "[fd12::3]:9117", true},
      {{"[fd00::/8]"}, "http://[fdff::1]:1/x", true},
      {{"[::1]:80"}, "[0:0::1]", true},  // IP literals compare by value
      {{"::/0"}, "[2001:db8::1]:8", true},
      {{"fd00::/7"}, "[fe00::1]:80", false},
      {{"x:1", "127.0.0.0/8:80"}, "127.9.9.9", true},  // any pattern may match
  };
  for (const Case& c : cases) {
    // The rows carry no names, so the trace prints the patterns and the target with any failure.
    SCOPED_TRACE(::testing::PrintToString(c.patterns) + " " + c.target);
    EXPECT_EQ(Allowed(MustParse(c.patterns), c.target), c.allowed);
  }
}

// Each message starts with the pattern's index in probe.allowed_targets and the quoted pattern,
// then gives the reason.
TEST(AllowList, RefusesMalformedPatterns) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"localhost", "probe.allowed_targets[0]: \"localhost\": expected host:port"},
      {"h:0",
       "probe.allowed_targets[0]: \"h:0\": the port must be a number from 1 to 65535 or \"*\""},
      {"::1:80",
       "probe.allowed_targets[0]: \"::1:80\": an IPv6 address must be written in brackets"},
      {"10.0.0.0/33",
       "probe.allowed_targets[0]: \"10.0.0.0/33\": the prefix length must be 0 to 32"},
      {"fd00::/129",
       "probe.allowed_targets[0]: \"fd00::/129\": the prefix length must be 0 to 128"},
      {"web/8", "probe.allowed_targets[0]: \"web/8\": a range must start with an IP address"},
      {":80", "probe.allowed_targets[0]: \":80\": the host is empty"},
      {"a b:80",
       "probe.allowed_targets[0]: \"a b:80\": the host may hold only letters, digits, \"-\", "
       "\"_\", "
       "\".\" and \"*\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    util::Result<AllowList> list = AllowList::Parse({c.pattern});
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), c.error);
  }
  // With several patterns, the message carries the index of the bad one, here 1, so the valid
  // first pattern does not hide it.
  util::Result<AllowList> second = AllowList::Parse({"ok:80", "bad"});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().message().starts_with("probe.allowed_targets[1]: "))
      << second.error().message();
}

}  // namespace
}  // namespace tarnwick::probe
