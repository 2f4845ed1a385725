// Status addresses as the fetch reads them: split into the parts a request needs, and
// redirect targets resolved against the address that answered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::collector {

// An absolute address with a host. Parts are kept as written (no percent-decoding) except
// where a field says otherwise.
struct FetchUrl {
  std::string scheme;  // lower case; any scheme parses, the fetch decides which it serves
  bool has_userinfo = false;
  std::string userinfo;  // as written
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; never shown
  std::string host;      // an IPv6 literal without its brackets
  bool ip_literal = false;
  bool ipv6 = false;
  uint16_t port = 0;          // the scheme's default (80, 443) when none is written
  bool port_written = false;  // the address names a port
  std::string target;         // path (with dot segments removed; "/" when empty) and "?query"

  // "host" or "host:port" when the port is not the scheme's default; IPv6 in brackets.
  std::string HostHeader() const;
  // The address without its fragment, as it is shown and handed to a redirect check.
  std::string Text() const;
  // Same scheme, host (without case) and port: where credentials may go.
  bool SameOrigin(const FetchUrl& other) const;
};

// Splits an absolute address. The error is a short reason ("Bad IPv6 address", "No host part
// in the URL", ...), never the address itself.
util::Result<FetchUrl> ParseFetchUrl(std::string_view text);

// RFC 3986 section 5.2: reference resolved against base, an absolute address. A reference
// with a scheme stands for itself (its dot segments removed).
std::string ResolveReference(std::string_view base, std::string_view reference);

}  // namespace tarnwick::collector
