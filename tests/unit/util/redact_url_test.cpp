#include "util/redact_url.h"

#include <gtest/gtest.h>

namespace tarnwick::util {
namespace {

TEST(RedactUrlTest, MasksOnlyThePassword) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://localhost/server-status?auto", "http://localhost/server-status?auto"},
      {"http://user:secret@host:8080/s?auto", "http://user:xxxxx@host:8080/s?auto"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://u:p:q@host", "http://u:xxxxx@host"},
      {"http://u:p@x@host/a", "http://u:xxxxx@host/a"},    // the last "@" ends the user part
      {"http://host/a?b=c:d@e", "http://host/a?b=c:d@e"},  // "@" after the authority
      {"http://host/p//u:p@h", "http://host/p//u:p@h"},
      {"user:pass@host", "user:pass@host"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
}

TEST(RedactUrlTest, MasksTheAddressInsideOtherText) {
  const char* url = "http://admin:hunter2@127.0.0.1:1/server-status?auto";
  EXPECT_EQ(RedactUrlIn("Could not connect to http://admin:hunter2@127.0.0.1:1/x twice "
                        "(admin:hunter2@)",
                        url),
            "Could not connect to http://admin:xxxxx@127.0.0.1:1/x twice (admin:xxxxx@)");
  EXPECT_EQ(RedactUrlIn("no password here", "http://h/"), "no password here");
}

TEST(RedactUrlTest, AnUnparsedAddressIsMaskedToItsLastAt) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://u:pa/ss@host/x", "http://u:xxxxx@host/x"},
      {"http://u:pa#s?s@host", "http://u:xxxxx@host"},
      {"http://u:p@a@host/", "http://u:xxxxx@host/"},
      {"http://user@host/", "http://user@host/"},
      {"no-authority:pa@ss", "no-authority:pa@ss"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUnparsedUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace tarnwick::util
