/*
 * Tests ParseProbeTarget, which turns a probe target into a URL to fetch and a host:port for
 * allow-list checks, noting whether the host is an IP literal. Bare host[:port] text gets http and
 * /server-status?auto. A full http(s) address keeps its path and has only its scheme lowercased.
 * HostPort lowercases names and fills in the scheme's default port. Refusals start with "invalid
 * target", hold no newline, never echo user-info, and stay short for long input.
 */
#include "probe/probe_target.h"

#include <gtest/gtest.h>

namespace tarnwick::probe {
namespace {

TEST(ParseProbeTarget, Accepted) {
  struct Case {
    const char* text;
    const char* url;
    const char* host_port;
    // True for an IPv4 or bracketed IPv6 literal, false for a name.
    bool ip;
  } cases[] = {
      {"127.0.0.1", "http://127.0.0.1/server-status?auto", "127.0.0.1:80", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/server-status?auto", "127.0.0.1:8080", true},
      {"Web-1.Example.com:81", "http://Web-1.Example.com:81/server-status?auto",
       "web-1.example.com:81", false},
      {"[::1]:8080", "http://[::1]:8080/server-status?auto", "[::1]:8080", true},
      {"[::1]", "http://[::1]/server-status?auto", "[::1]:80", true},
      {"http://h/server-status?auto", "http://h/server-status?auto", "h:80", false},
      {"HTTPS://h/status?auto", "https://h/status?auto", "h:443", false},
      {"https://h:8443", "https://h:8443", "h:8443", false},
      {"http://[fd00::1]:9/s", "http://[fd00::1]:9/s", "[fd00::1]:9", true},
      {"http://h/a@b", "http://h/a@b", "h:80", false},  // "@" in the path is not user-info
      {"localhost:65535", "http://localhost:65535/server-status?auto", "localhost:65535", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    util::Result<ProbeTarget> target = ParseProbeTarget(c.text);
    ASSERT_TRUE(target.ok()) << target.error().message();
    EXPECT_EQ(target->url, c.url);
    EXPECT_EQ(HostPort(*target), c.host_port);
    EXPECT_EQ(target->ip.has_value(), c.ip);
  }
}

// Each row gives only the end of the message; the loop checks the shared start. The rows show that
// odd IPv4 spellings are refused, and that a bracketed host must be IPv6.
TEST(ParseProbeTarget, Refused) {
  struct Case {
    const char* text;
    const char* reason;  // the end of the message
  } cases[] = {
      {"ftp://h/", "unsupported scheme \"ftp\": only http and https are probed"},
      {"file:///etc/passwd", "unsupported scheme \"file\": only http and https are probed"},
      {"gopher://h:70", "unsupported scheme \"gopher\": only http and https are probed"},
      {"h:0", "the port must be a number from 1 to 65535"},
      {"h:65536", "the port must be a number from 1 to 65535"},
      {"h:", "the port must be a number from 1 to 65535"},
      {"h:8o", "the port must be a number from 1 to 65535"},
      {"h:-1", "the port must be a number from 1 to 65535"},
      {":80", "the host is empty"},
      {"http:///x", "the host is empty"},
      {"::1", "an IPv6 address must be written in brackets"},
      {"[127.0.0.1]:80", "the host in brackets is not an IPv6 address"},
      {"[::1", "missing \"]\" after an IPv6 host"},
      {"[::1]x", "unexpected text after \"]\""},
      {"h/status", "expected host[:port] or an http(s):// address"},
      {"h%2F", "the host may hold only letters, digits, \"-\", \"_\" and \".\""},
      {"a b", "white space or control bytes"},
      {"http://h/\n", "white space or control bytes"},
      // The resolver would read these as 127.0.0.1, which no name pattern should admit.
      {"127.1", "an IPv4 address must be written as four decimal numbers"},
      {"2130706433:80", "an IPv4 address must be written as four decimal numbers"},
      {"0x7f.0.0.1", "an IPv4 address must be written as four decimal numbers"},
      {"127.000.0.1", "an IPv4 address must be written as four decimal numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    util::Result<ProbeTarget> target = ParseProbeTarget(c.text);
    ASSERT_FALSE(target.ok());
    EXPECT_TRUE(target.error().message().starts_with("invalid target \""));
    EXPECT_TRUE(target.error().message().ends_with(c.reason)) << target.error().message();
    EXPECT_EQ(target.error().message().find('\n'), std::string::npos);
  }
}

// Every text holds user-info before the host: an empty one, one behind a refused scheme, and one
// in a target that also lacks its "]". In none of these cases may the message contain the secret
// part.
TEST(ParseProbeTarget, UserInfoIsRefusedWithoutEchoingIt) {
  for (const char* text : {"http://admin:s3cret@h/", "https://s3cret@h:443/x", "http://@h/",
                           "ftp://admin:s3cret@h/", "http://s3cret@[::1"}) {
    SCOPED_TRACE(text);
    util::Result<ProbeTarget> target = ParseProbeTarget(text);
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error().message().find("s3cret"), std::string::npos);
  }
}

TEST(ParseProbeTarget, LongTargetIsCutInTheMessage) {
  // A 5000-byte target with a refused scheme. The message must stay under 400 bytes, so the quoted
  // target is cut.
  const std::string text = "ftp://" + std::string(5000, 'a');
  util::Result<ProbeTarget> target = ParseProbeTarget(text);
  ASSERT_FALSE(target.ok());
  EXPECT_LT(target.error().message().size(), 400u);
}

}  // namespace
}  // namespace tarnwick::probe
