// Where the HTTP server listens, kept as values from the configuration to the bind.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace tarnwick::http {

struct ListenAddress {
  // A name, an IPv4 literal, an IPv6 literal (bare or in brackets), or empty for every
  // interface.
  std::string host;
  // As configured: anything outside 0..65535 is refused at listen, never cut to 16 bits.
  int64_t port = 0;
};

// "host:port" ("%s:%d"), with an IPv6 literal put in brackets: the form the start-up lines and
// the listen errors show.
std::string ListenAddressText(const ListenAddress& address);

// What the listener binds: the host without brackets ("" for every interface) and the port.
struct BindTarget {
  std::string host;
  uint16_t port = 0;
};

// The bind target, or the failed listen's error ("listen tcp: address <text>: <why>") for a
// host the address text cannot carry (stray brackets) or a port outside 0..65535.
util::Result<BindTarget> CheckListenAddress(const ListenAddress& address);

}  // namespace tarnwick::http
