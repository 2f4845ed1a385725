// The check applied to a scrape address.
#include "config/validate_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::config {
namespace {

TEST(ValidateUriTest, AcceptsHttpAndHttpsInAnyCase) {
  for (const std::string uri :
       {"http://localhost/server-status?auto", "https://127.0.0.1:8443/server-status",
        "HTTP://EXAMPLE.org", "hTTpS://user:p%40ss@host:1/a%20b?x=%zz", "http://[::1]:80/",
        "http://[fe80::1%25eth0]/", "http:opaque", "http://"}) {
    const util::Error error = ValidateURI(uri);
    EXPECT_FALSE(error) << uri << ": " << error.message();
  }
}

TEST(ValidateUriTest, RefusesOtherSchemes) {
  const struct {
    std::string uri, error;
  } cases[] = {
      {"ftp://host/file", "unsupported scheme: ftp"},
      {"FILE:///etc/passwd", "unsupported scheme: file"},
      {"/server-status", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"mailto:a@b", "unsupported scheme: mailto"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateURI(c.uri).message(), c.error) << c.uri;
}

TEST(ValidateUriTest, UnparsableTextWrapsTheParseError) {
  const struct {
    std::string uri, error;
  } cases[] = {
      {"", "parse \"\": empty url"},
      {"localhost/server-status", "parse \"localhost/server-status\": invalid URI for request"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://host:80x/", "parse \"http://host:80x/\": invalid port \":80x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://us er@host/", "parse \"http://us er@host/\": net/url: invalid userinfo"},
      {"http://host/\x7f",
       "parse \"http://host/\\x7f\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    const util::Error error = ValidateURI(c.uri);
    EXPECT_EQ(error.message(), "invalid URI format: " + c.error) << c.uri;
    EXPECT_EQ(error.cause().message(), c.error) << c.uri;
  }
}

// The password is masked before the message quotes anything: the whole address, and any piece
// of it the message names, whatever the password holds.
TEST(ValidateUriTest, MessagesNeverShowThePassword) {
  const struct {
    std::string uri, error;
  } cases[] = {
      {"http://u:pa/ss@host/", "parse \"http://u:xxxxx@host/\": invalid port \"xxxxx\" after host"},
      {"http://u:pa?ss@host/", "parse \"http://u:xxxxx@host/\": invalid port \"xxxxx\" after host"},
      {"http://u:pa#ss@host/", "parse \"http://u:xxxxx@host/\": net/url: invalid userinfo"},
      {"http://u:pa\"ss@host/", "parse \"http://u:xxxxx@host/\": net/url: invalid userinfo"},
      {"http://u:pa%zzss@host/", "parse \"http://u:xxxxx@host/\": invalid URL escape \"xxxxx\""},
      {"http://u:pa\tss@host/",
       "parse \"http://u:xxxxx@host/\": net/url: invalid control character in URL"},
      // Pieces outside the password are still shown as they are.
      {"http://u:secret@host:abc/x",
       "parse \"http://u:xxxxx@host:abc/x\": invalid port \":abc\" after host"},
  };
  for (const auto& c : cases) {
    const util::Error error = ValidateURI(c.uri);
    EXPECT_EQ(error.cause().message(), c.error) << c.uri;
  }
}

}  // namespace
}  // namespace tarnwick::config
