/*
 * Turns a probe's target text into a ProbeTarget. ParseProbeTarget refuses blank and control
 * bytes, then splits on "://". A bare host[:port] gets an http URL with the status path, while a
 * full address keeps its own path and query. Both routes pass the authority to parseAuthority,
 * which fills host, ip and port; the caller then supplies the scheme's default port. Every refusal
 * is built by invalid(), and ParseIp wraps inet_pton for a single literal.
 */
#include "probe/probe_target.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/quote.h"

namespace tarnwick::probe {
namespace {

constexpr std::string_view kStatusPath = "/server-status?auto";
// A target is echoed in a 400 answer and the log: a long one is cut so it cannot flood either.
constexpr size_t kEchoLimit = 200;

util::Error invalid(std::string_view text, std::string_view reason) {
  // What stands before an "@" may be a password, wherever the "@" is.
  if (text.find('@') != std::string_view::npos) {
    return util::Error(fmt::format("invalid target: {}", reason));
  }
  // For a 250-byte target, only the first 200 bytes are quoted, followed by "...".
  const std::string shown = util::Quote(text.substr(0, kEchoLimit));
  return util::Error(
      fmt::format("invalid target {}{}: {}", shown, text.size() > kEchoLimit ? "..." : "", reason));
}

// Only ASCII letters change, and every other byte passes through, so the result does not depend on
// the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Reads "host[:port]" or "[v6][:port]" into target; the port stays 0 when absent.
util::Error parseAuthority(std::string_view whole, std::string_view authority,
                           ProbeTarget& target) {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" alone leaves has_port false.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid(whole, "missing \"]\" after an IPv6 host");
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return invalid(whole, "unexpected text after \"]\"");
      has_port = true;
      port = rest.substr(1);
    }
    std::optional<IpAddress> ip = ParseIp(host);
    if (!ip || !ip->v6) return invalid(whole, "the host in brackets is not an IPv6 address");
    target.ip = ip;
  } else {
    const size_t colon = authority.find(':');
    // Two colons without brackets mean a bare IPv6 address, whose port could not be told apart
    // from it; a single colon separates the port.
    if (colon != std::string_view::npos &&
        authority.find(':', colon + 1) != std::string_view::npos) {
      return invalid(whole, "an IPv6 address must be written in brackets");
    }
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
    // This also catches ":80", where the colon comes first.
    if (host.empty()) return invalid(whole, "the host is empty");
    if (!std::all_of(host.begin(), host.end(), isNameByte)) {
      return invalid(whole, "the host may hold only letters, digits, \"-\", \"_\" and \".\"");
    }
    target.ip = ParseIp(host);
    if (!target.ip) {
      // The resolver reads "127.1", "2130706433" or "0x7f.1" as addresses; the allow-list
      // would judge them as names. Only plain dotted decimal is an address here.
      in_addr ignored{};
      const std::string copy(host);
      // inet_aton accepts the short and hex forms that ParseIp refused, so a success here means a
      // numeric host that is not dotted decimal; a plain name such as "example" fails both and is
      // kept as a name.
      if (inet_aton(copy.c_str(), &ignored) != 0) {
        return invalid(whole, "an IPv4 address must be written as four decimal numbers");
      }
    }
  }
  // Lowered after the checks, so "Example.COM" and "example.com" give the same host, and IPv6 hex
  // digits become lower case.
  target.host = lowered(host);
  if (has_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80x" leaves end short and "+80" sets ec; "0"
    // and "70000" fail the range.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535) {
      return invalid(whole, "the port must be a number from 1 to 65535");
    }
    target.port = static_cast<uint16_t>(value);
  }
  return {};
}

}  // namespace

std::optional<IpAddress> ParseIp(std::string_view text) {
  // 45 is INET6_ADDRSTRLEN less its terminator, the longest textual IPv6 form; the copy gives
  // inet_pton the NUL-terminated string it needs.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string copy(text);
  IpAddress ip;
  if (copy.find(':') == std::string::npos) {
    in_addr v4{};
    // inet_pton with AF_INET takes only four dotted decimal parts, so "127.1" yields nullopt.
    if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), &v6, 16);
  return ip;
}

std::string HostPort(const ProbeTarget& target) {
  // An IPv6 host goes back into brackets so its colons are not read as the port's, e.g.
  // "[::1]:443".
  if (target.ip && target.ip->v6) return fmt::format("[{}]:{}", target.host, target.port);
  return fmt::format("{}:{}", target.host, target.port);
}

util::Result<ProbeTarget> ParseProbeTarget(std::string_view text) {
  if (text.empty()) return invalid(text, "it is empty");
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes up to 0x20 are the controls and the space, and 0x7F is DEL; bytes above 0x7F pass here
    // and are judged by the host check.
    if (byte <= 0x20 || byte == 0x7F) return invalid(text, "white space or control bytes");
  }
  ProbeTarget target;
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    // With no scheme, a path, query, fragment or "@" has no place, so "host/x" is refused.
    if (text.find_first_of("/?#@") != std::string_view::npos) {
      return invalid(text, "expected host[:port] or an http(s):// address");
    }
    if (util::Error error = parseAuthority(text, text, target)) return error;
    // parseAuthority refuses port 0, so 0 here can only mean that no port was written.
    if (target.port == 0) target.port = 80;
    // As written, so that a name-based virtual host sees the name the operator chose.
    target.url = fmt::format("http://{}{}", text, kStatusPath);
    return target;
  }
  const std::string scheme = lowered(text.substr(0, scheme_end));
  const bool scheme_chars =
      !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      });
  if (!scheme_chars) return invalid(text, "malformed scheme before \"://\"");
  if (scheme != "http" && scheme != "https") {
    return invalid(text, fmt::format("unsupported scheme {}: only http and https are probed",
                                     util::Quote(scheme.substr(0, 20))));
  }
  const std::string_view rest = text.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) {
    // Not echoed: what stands before "@" may be a password.
    return util::Error(
        "invalid target: user information (\"user@\") is not allowed in the address; use a "
        "module's basic_auth");
  }
  if (util::Error error = parseAuthority(text, authority, target)) return error;
  if (target.port == 0) target.port = scheme == "https" ? 443 : 80;
  target.url = scheme + "://" + std::string(rest);
  return target;
}

}  // namespace tarnwick::probe
