// Which targets a probe may reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/probe_target.h"
#include "util/error.h"

namespace tarnwick::probe {

// The patterns of probe.allowed_targets, read once at set-up and then only read (Allows may be
// called from any number of threads). Forms:
//   host:port         exact; a name compares without regard to case, an IP literal by value
//                     ("[::1]:80" for IPv6); the port may be "*" for any port;
//   *.example.com:80  "*" stands for any run of characters other than "." within one label of
//                     the host, so it never widens a pattern to another domain level;
//   10.0.0.0/8[:port] an IPv4 or IPv6 range ("fd00::/8:9117", "[fd00::/8]:9117"); it matches
//                     only targets written as IP literals; without a port, any port.
// A name is matched as written: it is never resolved, so "web.example.com:80" allows whatever
// that name resolves to at fetch time, and a range never matches a name.
// An empty list allows nothing.
class AllowList {
 public:
  // Fails on the first malformed pattern, naming it and its position (0-based).
  static util::Result<AllowList> Parse(const std::vector<std::string>& patterns);

  bool Allows(const ProbeTarget& target) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string host;             // lower case; IPv6 without brackets
    std::optional<IpAddress> ip;  // exact IP literal or the base of a range
    int prefix = -1;              // range length in bits; -1: not a range
    int port = -1;                // -1: any port
  };
  static util::Result<Pattern> parseOne(std::string_view text);
  std::vector<Pattern> patterns_;
};

}  // namespace tarnwick::probe
