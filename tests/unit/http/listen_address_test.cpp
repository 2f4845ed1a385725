/*
 * Tests two listen-address helpers table by table: ListenAddressText joins a host and port into
 * one text and brackets IPv6 hosts unless they are already bracketed. CheckListenAddress turns the
 * same pair into a bind target with the brackets stripped.
 */
#include "http/listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace tarnwick::http {
namespace {

TEST(ListenAddressTest, FormatsAndBracketsIpv6) {
  // Ports outside the 16-bit range, such as 70000 and -1, are written exactly as given.
  const std::vector<std::tuple<std::string, int64_t, std::string>> cases = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"", 8080, ":8080"},
      {"::1", 8080, "[::1]:8080"},
      {"[::1]", 9000, "[::1]:9000"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"localhost", 0, "localhost:0"},
      {"127.0.0.1", 70000, "127.0.0.1:70000"},  // refused later, at listen, never cut short
      {"127.0.0.1", -1, "127.0.0.1:-1"},
  };
  for (const auto& [host, port, want] : cases) EXPECT_EQ(ListenAddressText({host, port}), want);
}

TEST(ListenAddressTest, BindsTheHostWithoutBrackets) {
  const std::vector<std::tuple<std::string, int64_t, std::string, uint16_t>> cases = {
      {"127.0.0.1", 8080, "127.0.0.1", 8080},
      {"::1", 0, "::1", 0},
      {"[::1]", 65535, "::1", 65535},
      {"", 8080, "", 8080},
      {"[]", 80, "", 80},  // "[]:80" names every interface, as ":80" does
  };
  for (const auto& [host, port, want_host, want_port] : cases) {
    // Every case here is accepted; "[::1]" with 65535, for example, yields host "::1" and port
    // 65535.
    util::Result<BindTarget> target = CheckListenAddress({host, port});
    ASSERT_TRUE(target.ok()) << host;
    EXPECT_EQ(target->host, want_host);
    EXPECT_EQ(target->port, want_port);
  }
}

}  // namespace
}  // namespace tarnwick::http
