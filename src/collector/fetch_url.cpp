/*
 * Splits an address into its RFC 3986 parts with split. ParseFetchUrl then checks those parts and
 * fills a FetchUrl: it lowers the scheme's case, splits the userinfo off at the last '@',
 * validates a bracketed IPv6 host with inet_pton or rejects forbidden characters in any other
 * host, uses the scheme's default port unless one is written, and builds the target from the path
 * without its dot segments, plus the query. The fragment is dropped. ResolveReference works on
 * text only: it splits both addresses, merges them with removeDotSegments and joins the result
 * with recompose, without checking it.
 */
#include "collector/fetch_url.h"

#include <arpa/inet.h>

#include <optional>

#include "util/ascii.h"

namespace tarnwick::collector {
namespace {

// The five parts of RFC 3986 appendix B; optional ones remember whether they were present
// at all, which the resolution rules tell apart from present and empty.
struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  // Always present, possibly empty: an address with only an authority has path "".
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Parts split(std::string_view text) {
  Parts parts;
  const size_t colon = text.find(':');
  // A colon marks a scheme only if it comes before every '/', '?' and '#'; find_first_of gives
  // npos when there are none. For "a/b:c" the colon at 3 follows the slash at 1, so there is no
  // scheme. colon > 0 rejects ":x".
  if (colon != std::string_view::npos && colon > 0 && colon < text.find_first_of("/?#")) {
    bool valid = true;
    for (size_t i = 0; i < colon; ++i) valid = valid && isSchemeChar(text[i], i == 0);
    if (valid) {
      parts.scheme = std::string(text.substr(0, colon));
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const size_t end = std::min(text.find_first_of("/?#"), text.size());
    parts.authority = std::string(text.substr(0, end));
    text.remove_prefix(end);
  }
  // The fragment is cut before the query, so "/a#b?c" keeps "b?c" as its fragment and "/a" as its
  // path.
  const size_t fragment = text.find('#');
  if (fragment != std::string_view::npos) {
    parts.fragment = std::string(text.substr(fragment + 1));
    text = text.substr(0, fragment);
  }
  const size_t query = text.find('?');
  if (query != std::string_view::npos) {
    parts.query = std::string(text.substr(query + 1));
    text = text.substr(0, query);
  }
  parts.path = std::string(text);
  return parts;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  // Erases from the last '/' onward, or everything if there is none: "/a/b" becomes "/a".
  auto dropLastSegment = [&output] {
    const size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Removing two characters leaves the '/', so the next segment keeps its leading slash.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      // Trace of "/a/b/../c": output grows to "/a/b", then "/../c" leaves "/c" in input and cuts
      // output to "/a", giving "/a/c".
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts past a leading '/', so each segment is copied together with its slash.
      const size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      const size_t end = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

// RFC 3986 section 5.3.
std::string recompose(const Parts& parts) {
  std::string text;
  if (parts.scheme) text += *parts.scheme + ":";
  if (parts.authority) text += "//" + *parts.authority;
  text += parts.path;
  if (parts.query) text += "?" + *parts.query;
  if (parts.fragment) text += "#" + *parts.fragment;
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist: "%41" decodes to 'A', while a trailing "%4" is copied as
    // written. A decoded byte may be any value, including ':' or NUL.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

util::Result<uint16_t> parsePort(std::string_view text) {
  const util::Error bad("Port number was not a decimal number between 0 and 65535");
  // At most five digits, so value cannot overflow. "99999" still fails the 65535 check, and
  // "00080" gives 80.
  if (text.size() > 5) return bad;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string FetchUrl::HostHeader() const {
  const std::string name = ipv6 ? "[" + host + "]" : host;
  // Any scheme other than https takes 80: http on 8080 gives "host:8080".
  const uint16_t default_port = scheme == "https" ? 443 : 80;
  return port == default_port ? name : name + ":" + std::to_string(port);
}

std::string FetchUrl::Text() const {
  std::string text = scheme + "://";
  if (has_userinfo) text += userinfo + "@";
  text += ipv6 ? "[" + host + "]" : host;
  if (port_written) text += ":" + std::to_string(port);
  return text + target;
}

bool FetchUrl::SameOrigin(const FetchUrl& other) const {
  // The scheme is already lower case from parsing; only the host needs case folding.
  return scheme == other.scheme && util::EqualFoldAscii(host, other.host) && port == other.port;
}

util::Result<FetchUrl> ParseFetchUrl(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, control bytes and DEL reject the whole text; bytes of 0x80 and above pass.
    if (byte <= 0x20 || byte == 0x7f) return util::Error("Malformed input to a URL function");
  }
  Parts parts = split(text);
  if (!parts.scheme) return util::Error("No scheme part in the URL");
  if (!parts.authority) return util::Error("No host part in the URL");
  FetchUrl url;
  for (char c : *parts.scheme) {
    url.scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  std::string_view authority = *parts.authority;
  // The last '@' splits, so "a@b@host" has userinfo "a@b". The password stays empty when there is
  // no ':'.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    const size_t colon = url.userinfo.find(':');
    url.user = percentDecoded(std::string_view(url.userinfo).substr(0, colon));
    if (colon != std::string::npos) {
      url.password = percentDecoded(std::string_view(url.userinfo).substr(colon + 1));
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return util::Error("Bad IPv6 address");
    // For "[::1]" close is 4, and the host is "::1"; "[]" gives an empty host, which inet_pton
    // rejects.
    url.host = std::string(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, url.host.c_str(), &address) != 1) {
      return util::Error("Bad IPv6 address");
    }
    url.ip_literal = url.ipv6 = true;
    authority.remove_prefix(close + 1);
    // After ']' only a ':' and a port may follow.
    if (!authority.empty() && authority.front() != ':') return util::Error("Bad IPv6 address");
    if (!authority.empty()) port_text = authority.substr(1);
    url.port_written = !authority.empty();
  } else {
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      url.port_written = true;
    }
    // Because the port was split at the last ':', "a:b:80" leaves host "a:b", which is rejected
    // here.
    if (url.host.find_first_of("/:#?!@{}[]\\$'\"^`*<>=;,+&()%|") != std::string::npos) {
      return util::Error("Bad hostname");
    }
    in_addr address{};
    // Only text inet_pton accepts as dotted IPv4 counts as a literal; any other host is a name.
    url.ip_literal = inet_pton(AF_INET, url.host.c_str(), &address) == 1;
  }
  if (url.host.empty()) return util::Error("No host part in the URL");
  url.port = url.scheme == "https" ? 443 : 80;
  // "host:" names no port, as in the standard's grammar.
  if (url.port_written && port_text.empty()) url.port_written = false;
  if (url.port_written) {
    util::Result<uint16_t> port = parsePort(port_text);
    if (!port.ok()) return port.error();
    url.port = *port;
  }
  url.target = removeDotSegments(parts.path);
  if (url.target.empty()) url.target = "/";
  if (parts.query) url.target += "?" + *parts.query;
  return url;
}

std::string ResolveReference(std::string_view base_text, std::string_view reference) {
  const Parts base = split(base_text);
  const Parts ref = split(reference);
  Parts target;
  if (ref.scheme) {
    target = ref;
    target.path = removeDotSegments(ref.path);
  } else {
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = removeDotSegments(ref.path);
      target.query = ref.query;
    } else {
      // A reference with an empty path keeps the base path, and keeps the base query unless it
      // gives its own: "?q" replaces only the query, "#f" keeps both.
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.front() == '/') {
          target.path = removeDotSegments(ref.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            // Otherwise the base's last segment is replaced: "/x/y" with "z" gives "/x/z", and a
            // base path without '/' gives just "z".
            const size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
          }
          target.path = removeDotSegments(merged);
        }
        target.query = ref.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  // The fragment always comes from the reference, even when the base has one.
  target.fragment = ref.fragment;
  return recompose(target);
}

}  // namespace tarnwick::collector
