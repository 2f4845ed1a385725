/*
 * Decides whether a scrape address is an http or https request URI by walking it the way a
 * request-URI parser would. It checks for control characters, takes an optional scheme, cuts off
 * the query, splits an authority into userinfo and host with its port, and checks the %-escapes in
 * each piece. Each check returns an error text or nothing, and parseRequestUri prefixes the first
 * error with the quoted address; only the lower-cased scheme is kept. One Shown is built per
 * address and passed down, so every quoted piece and the address itself come out with the password
 * masked.
 */
#include "config/validate_uri.h"

#include <optional>
#include <string>

#include "util/hex.h"
#include "util/quote.h"
#include "util/redact_url.h"

namespace tarnwick::config {
namespace {

// The parts of the request-URI grammar that decide whether a text is acceptable: an absolute
// URI (scheme ":" then an opaque part, or "//" authority and a path) or an absolute path.
// Errors carry the parser's own description.

enum class EscapeMode { kPath, kUserPassword, kHost, kZone };

// How the messages show the address and the pieces of it they quote. The password is masked
// before anything is quoted: quoting escapes characters, after which the password could no
// longer be found to mask, and a piece cut from the middle of it would show it in part.
class Shown {
 public:
  // The password span is found once in the raw text, before any piece is cut or quoted.
  explicit Shown(std::string_view uri)
      : uri_(uri), password_(util::FindPasswordOfUnparsedUrl(uri)) {}

  // A piece of the address (a view into it), quoted; masked when it shows the password.
  std::string Quote(std::string_view piece) const {
    // piece must be a view into the same text this Shown was built from, as every caller's
    // substrings are; the pointer difference is its offset there, which is what the password span
    // is compared against.
    const auto offset = static_cast<size_t>(piece.data() - uri_.data());
    return util::Quote(password_.Touches(offset, piece.size()) ? "xxxxx" : piece);
  }
  std::string QuoteUri() const { return util::Quote(util::RedactUnparsedUrl(uri_)); }

 private:
  std::string_view uri_;
  util::PasswordSpan password_;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return util::HexValue(c) >= 0; }

// Whether a byte would need %-escaping in a host name.
bool hostNeedsEscape(unsigned char c) {
  // Letters and digits pass first; the switch lists the punctuation a host may hold as is, so
  // every other byte, space included, needs escaping.
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

// Returns the first problem or nothing. Path and userinfo modes only require each escape to be
// well formed; host and zone modes also limit what an escape or a raw byte may be.
std::optional<std::string> checkEscapes(const Shown& shown, std::string_view s, EscapeMode mode) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // A '%' with fewer than two characters after it fails too; substr then quotes only what is
      // left, e.g. "%4" at the end.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return "invalid URL escape " + shown.Quote(s.substr(i, 3));
      }
      const std::string_view escape = s.substr(i, 3);
      // In a host, only an escape of a byte of 0x80 or above is accepted, besides %25: "%C3"
      // passes, and "%41" (first digit 4) fails.
      if (mode == EscapeMode::kHost && util::HexValue(s[i + 1]) < 8 && escape != "%25") {
        return "invalid URL escape " + shown.Quote(escape);
      }
      if (mode == EscapeMode::kZone) {
        // A zone escape is decoded and accepted when it stands for a space or a character a host
        // may hold: "%2D" gives '-' and passes, "%2F" gives '/' and fails.
        const auto value =
            static_cast<unsigned char>(util::HexValue(s[i + 1]) * 16 + util::HexValue(s[i + 2]));
        if (escape != "%25" && value != ' ' && hostNeedsEscape(value)) {
          return "invalid URL escape " + shown.Quote(escape);
        }
      }
      i += 3;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Raw bytes of 0x80 and above are let through in hosts and zones; only ASCII is checked
    // against the host set.
    if ((mode == EscapeMode::kHost || mode == EscapeMode::kZone) && byte < 0x80 &&
        hostNeedsEscape(byte)) {
      return "invalid character " + shown.Quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  return std::nullopt;
}

// Accepts an empty port or a colon followed only by digits, so ":" alone and ":8080" pass and
// ":80a" fails; the number's range is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<std::string> checkHost(const Shown& shown, std::string_view host) {
  if (host.starts_with('[')) {
    // rfind takes the last ']', so whatever follows it is the port: "[::1]:9100" gives ":9100".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return "invalid port " + shown.Quote(port) + " after host";
    // A zone starts at the first "%25" inside the brackets. The address before it, the zone up to
    // ']' and the rest from ']' onward are each checked in their own mode, and that return skips
    // the whole-host check below.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto error = checkEscapes(shown, host.substr(0, zone), EscapeMode::kHost)) return error;
      if (auto error = checkEscapes(shown, host.substr(zone, close - zone), EscapeMode::kZone))
        return error;
      return checkEscapes(shown, host.substr(close), EscapeMode::kHost);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return "invalid port " + shown.Quote(port) + " after host";
  }
  return checkEscapes(shown, host, EscapeMode::kHost);
}

bool validUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> checkAuthority(const Shown& shown, std::string_view authority) {
  // The last '@' splits userinfo from host, so an earlier '@' stays in the userinfo. The host is
  // checked first, so its error wins over a userinfo one.
  const size_t at = authority.rfind('@');
  if (auto error =
          checkHost(shown, at == std::string_view::npos ? authority : authority.substr(at + 1))) {
    return error;
  }
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return "net/url: invalid userinfo";
  // User and password are split at the first ':', and only their escapes are checked further.
  const size_t colon = userinfo.find(':');
  if (auto error = checkEscapes(shown, userinfo.substr(0, colon), EscapeMode::kUserPassword))
    return error;
  if (colon != std::string_view::npos) {
    return checkEscapes(shown, userinfo.substr(colon + 1), EscapeMode::kUserPassword);
  }
  return std::nullopt;
}

struct ParsedRequestUri {
  std::string scheme;  // lower case; empty for a path
};

// Splits off a leading scheme ("http:"); a text whose first ':' is not preceded by a valid
// scheme has none.
std::optional<std::string> splitScheme(std::string_view uri, std::string& scheme,
                                       std::string_view& rest) {
  // rest starts as the whole text, so every return without a scheme leaves it unchanged.
  rest = uri;
  for (size_t i = 0; i < uri.size(); ++i) {
    const char c = uri[i];
    if (isAlpha(c)) continue;
    // Digits, '+', '-' and '.' may follow a letter but cannot start a scheme, so "9p:x" has no
    // scheme.
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme = std::string(uri.substr(0, i));
      rest = uri.substr(i + 1);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

util::Result<ParsedRequestUri> parseRequestUri(std::string_view uri) {
  const Shown shown(uri);
  auto fail = [&](std::string description) {
    return util::Error("parse " + shown.QuoteUri() + ": " + description);
  };
  // Control characters are rejected before the emptiness check and before anything is split.
  for (char c : uri) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return fail("net/url: invalid control character in URL");
  }
  if (uri.empty()) return fail("empty url");
  ParsedRequestUri parsed;
  // "*" passes with an empty scheme, which ValidateURI then reports as unsupported.
  if (uri == "*") return parsed;

  std::string_view rest;
  if (auto error = splitScheme(uri, parsed.scheme, rest)) return fail(*error);
  // Lower-cased so that "HTTP" compares equal to "http" in ValidateURI.
  for (char& c : parsed.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The query is not checked.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const size_t query = rest.find('?'); query != std::string_view::npos) {
    rest = rest.substr(0, query);
  }
  // Without a scheme, text that is not a path fails, e.g. "foo".
  if (!rest.starts_with('/')) {
    if (!parsed.scheme.empty()) return parsed;  // opaque, as in "mailto:x"
    return fail("invalid URI for request");
  }
  // Only an address with a scheme has an authority, so "//x" alone is checked as a path. The
  // authority runs up to the first '/', which starts the path; with no '/' the path is empty.
  if (!parsed.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto error = checkAuthority(shown, authority)) return fail(*error);
  }
  if (auto error = checkEscapes(shown, rest, EscapeMode::kPath)) return fail(*error);
  return parsed;
}

}  // namespace

util::Error ValidateURI(std::string_view uri) {
  util::Result<ParsedRequestUri> parsed = parseRequestUri(uri);
  if (!parsed.ok()) return util::Error::Wrap("invalid URI format: ", parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return util::Error("unsupported scheme: " + parsed->scheme);
  }
  return {};
}

}  // namespace tarnwick::config
