/*
 * Formats a configured listen address as host:port text and checks it before binding.
 * ListenAddressText brackets a host that contains a colon unless it is already bracketed.
 * CheckListenAddress strips those brackets, refuses stray '[' or ']' with the error that reading
 * back the host:port text would give, and then range-checks the port.
 */
#include "http/listen_address.h"

#include <fmt/format.h>

#include <string_view>

namespace tarnwick::http {
namespace {

// At least two characters, so a lone "[" is not bracketed; "[]" is, with an empty inside.
bool IsBracketed(std::string_view host) {
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

util::Error AddressError(std::string_view shown, std::string_view why) {
  return util::Error(fmt::format("listen tcp: address {}: {}", shown, why));
}

}  // namespace

std::string ListenAddressText(const ListenAddress& address) {
  // Port 9100: "::1" and "[::1]" both give "[::1]:9100", "localhost" gives "localhost:9100".
  if (address.host.find(':') != std::string::npos && !IsBracketed(address.host))
    return fmt::format("[{}]:{}", address.host, address.port);
  return fmt::format("{}:{}", address.host, address.port);
}

util::Result<BindTarget> CheckListenAddress(const ListenAddress& address) {
  // The verdicts are those of reading the bracketed text back: a bracket the text cannot place
  // unambiguously is refused with the wording a malformed "host:port" gets.
  const std::string& host = address.host;
  std::string_view bind_host = host;
  // "[::1]" binds "::1"; "[a]b]" keeps "a]b" inside and is refused; "::1]" has a colon, no outer
  // brackets, and is refused too.
  if (IsBracketed(host) || host.find(':') != std::string::npos) {
    if (IsBracketed(host)) bind_host = bind_host.substr(1, bind_host.size() - 2);
    if (bind_host.find(']') != std::string_view::npos)
      return AddressError(ListenAddressText(address), "too many colons in address");
    if (bind_host.find('[') != std::string_view::npos)
      return AddressError(ListenAddressText(address), "unexpected '[' in address");
  } else if (!host.empty() && host.front() == '[') {
    return AddressError(ListenAddressText(address), host.find(']') == std::string::npos
                                                        ? "missing ']' in address"
                                                        : "too many colons in address");
  } else if (host.find('[') != std::string::npos) {
    return AddressError(ListenAddressText(address), "unexpected '[' in address");
  } else if (host.find(']') != std::string::npos) {
    return AddressError(ListenAddressText(address), "unexpected ']' in address");
  }
  // Checked only after the host; the error shows the port alone, e.g. 70000 gives "listen tcp:
  // address 70000: invalid port". Port 0 passes.
  if (address.port < 0 || address.port > 65535)
    return AddressError(std::to_string(address.port), "invalid port");
  return BindTarget{std::string(bind_host), static_cast<uint16_t>(address.port)};
}

}  // namespace tarnwick::http
