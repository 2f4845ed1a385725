// What a probe's target names: the status address to fetch and the host and port the
// allow-list judges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::probe {

// An IP literal: 4 bytes for IPv4 (then bytes 4..15 are zero) or 16 for IPv6.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// An IPv4 address in dotted decimal, or an IPv6 address without brackets or zone.
std::optional<IpAddress> ParseIp(std::string_view text);

struct ProbeTarget {
  std::string url;              // what is fetched
  std::string host;             // lower case; an IPv6 address without its brackets
  uint16_t port = 0;            // the scheme's default when the target names none
  std::optional<IpAddress> ip;  // set when host is an IP literal
};

// The host and port as the allow-list and the log show them: "host:port", "[v6]:port".
std::string HostPort(const ProbeTarget& target);

// Reads a probe's target: "host[:port]" stands for "http://host[:port]/server-status?auto";
// anything with "://" must be an absolute http or https address. Refused, with a one-line
// reason fit for a 400 answer: another scheme, an empty or malformed host, a port that is not
// 1..65535, user information in the address (the reason never repeats it: it may be a
// password), white space or control bytes, and numeric host forms that are not plain dotted
// decimal ("127.1", "0x7f.0.0.1"): the resolver would read them as an address the allow-list
// never saw.
util::Result<ProbeTarget> ParseProbeTarget(std::string_view text);

}  // namespace tarnwick::probe
