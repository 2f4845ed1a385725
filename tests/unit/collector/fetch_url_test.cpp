#include "collector/fetch_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::collector {
namespace {

// RFC 3986 section 5.4: every normal and abnormal example, against the standard's own base.
TEST(ResolveReference, StandardExamples) {
  const std::string base = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict parsers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveReference(base, c.reference), c.want) << c.reference;
  }
}

// What a status server's redirects look like in practice: the base keeps its port and user
// information for a path, and loses both to an address of its own.
TEST(ResolveReference, StatusRedirects) {
  const std::string base = "http://u:p@127.0.0.1:8080/server-status?auto";
  EXPECT_EQ(ResolveReference(base, "/moved"), "http://u:p@127.0.0.1:8080/moved");
  EXPECT_EQ(ResolveReference(base, "other?auto"), "http://u:p@127.0.0.1:8080/other?auto");
  EXPECT_EQ(ResolveReference(base, "https://[::1]/s"), "https://[::1]/s");
  EXPECT_EQ(ResolveReference(base, "//elsewhere:81"), "http://elsewhere:81");
  EXPECT_EQ(ResolveReference("http://h", "x"), "http://h/x");
}

TEST(ParseFetchUrl, Parts) {
  util::Result<FetchUrl> url =
      ParseFetchUrl("HTTP://us%40er:p%3Ass@Example.com:8080/a/../b?auto#frag");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_TRUE(url->has_userinfo);
  EXPECT_EQ(url->user, "us@er");
  EXPECT_EQ(url->password, "p:ss");
  EXPECT_EQ(url->host, "Example.com");
  EXPECT_FALSE(url->ip_literal);
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->target, "/b?auto");
  EXPECT_EQ(url->HostHeader(), "Example.com:8080");
  EXPECT_EQ(url->Text(), "http://us%40er:p%3Ass@Example.com:8080/b?auto");

  const struct {
    const char* text;
    const char* host;
    bool ip;
    uint16_t port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"http://[::1]:9/x", "::1", true, 9, "/x", "[::1]:9"},
      {"https://[::1]/", "::1", true, 443, "/", "[::1]"},
      {"http://127.0.0.1", "127.0.0.1", true, 80, "/", "127.0.0.1"},
      {"http://h:80/", "h", false, 80, "/", "h"},
      {"https://h:80?q", "h", false, 80, "/?q", "h:80"},
      {"http://h:/p", "h", false, 80, "/p", "h"},
      {"http://u@h/", "h", false, 80, "/", "h"},
  };
  for (const auto& c : cases) {
    util::Result<FetchUrl> parsed = ParseFetchUrl(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->ip_literal, c.ip) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->target, c.target) << c.text;
    EXPECT_EQ(parsed->HostHeader(), c.host_header) << c.text;
  }
}

TEST(ParseFetchUrl, Refused) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"http://[::1/x", "Bad IPv6 address"},
      {"http://[::g]/", "Bad IPv6 address"},
      {"http://[::1]x/", "Bad IPv6 address"},
      {"http://a b/", "Malformed input to a URL function"},
      {"http://a/\x7f", "Malformed input to a URL function"},
      {"no scheme at all", "Malformed input to a URL function"},
      {"/server-status", "No scheme part in the URL"},
      {"mailto:x@y", "No host part in the URL"},
      {"http:///path", "No host part in the URL"},
      {"http://u:p@/", "No host part in the URL"},
      {"http://h:65536/", "Port number was not a decimal number between 0 and 65535"},
      {"http://h:8o/", "Port number was not a decimal number between 0 and 65535"},
      {"http://h:1:2/", "Bad hostname"},
      {"http://h%2f/", "Bad hostname"},
  };
  for (const auto& c : cases) {
    util::Result<FetchUrl> parsed = ParseFetchUrl(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.reason) << c.text;
  }
}

TEST(FetchUrl, SameOrigin) {
  const FetchUrl base = *ParseFetchUrl("http://Host:8080/a");
  EXPECT_TRUE(base.SameOrigin(*ParseFetchUrl("http://u@host:8080/b")));
  EXPECT_FALSE(base.SameOrigin(*ParseFetchUrl("http://host:8081/a")));
  EXPECT_FALSE(base.SameOrigin(*ParseFetchUrl("https://host:8080/a")));
  EXPECT_FALSE(base.SameOrigin(*ParseFetchUrl("http://other:8080/a")));
}

}  // namespace
}  // namespace tarnwick::collector
