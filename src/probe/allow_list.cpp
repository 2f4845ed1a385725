/*
 * Parses and applies the probe allow list. Parse turns each configured pattern into a Pattern
 * holding a lower-cased host glob, an exact IP or an IP range, plus an optional port, and stops at
 * the first bad pattern. Allows then checks a target against the patterns in order and accepts on
 * the first match. Host names match label by label with a star glob, and ranges match bit by bit
 * against the target's parsed IP.
 */
#include "probe/allow_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "util/quote.h"

namespace tarnwick::probe {
namespace {

// Lower-cases only ASCII letters; every other byte is copied unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool readNumber(std::string_view text, int low, int high, int& value) {
  // Requiring end to reach the whole text rejects trailing characters such as "80x". The bounds
  // reject zero and signed values outside the range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= low &&
         value <= high;
}

// Classic "*" glob, linear backtracking to the last star: a pattern of many stars cannot make
// a match slow.
bool glob(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  // After a mismatch following a star, the star absorbs one more text character and matching
  // restarts just after it. Only the latest star is retried. Example: "a*c" on "abbc" resumes at
  // each b in turn until "c" meets "c".
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Label by label, so "*" never spans a ".".
bool labelGlob(std::string_view pattern, std::string_view text) {
  while (true) {
    const size_t pattern_dot = pattern.find('.');
    const size_t text_dot = text.find('.');
    if (!glob(pattern.substr(0, pattern_dot), text.substr(0, text_dot))) return false;
    if (pattern_dot == std::string_view::npos || text_dot == std::string_view::npos) {
      // Pattern and text must run out of labels together. For example, "a.*" does not match
      // "a.b.c": "*" matches "b", but the text still has a dot left.
      return pattern_dot == text_dot;
    }
    pattern.remove_prefix(pattern_dot + 1);
    text.remove_prefix(text_dot + 1);
  }
}

bool inRange(const IpAddress& base, int prefix, const IpAddress& ip) {
  // IPv4 and IPv6 addresses never match each other.
  if (base.v6 != ip.v6) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    // Bits count from the most significant bit of byte 0: bit 9 is shift 6 of byte 1. A prefix of
    // 0 matches every address of the same family.
    const int shift = 7 - bit % 8;
    const auto index = static_cast<size_t>(bit / 8);
    if (((base.bytes[index] >> shift) & 1) != ((ip.bytes[index] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

util::Result<AllowList::Pattern> AllowList::parseOne(std::string_view text) {
  auto bad = [text](std::string_view reason) {
    return util::Error(fmt::format("{}: {}", util::Quote(text), reason));
  };
  Pattern pattern;
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // The bracketed host may be an IPv6 literal or a whole range such as "fd00::/8".
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("missing \"]\"");
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad("unexpected text after \"]\"");
      has_port = true;
      port = rest.substr(1);
    }
  } else if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    // A range: its port, if any, follows the prefix length, so IPv6 needs no brackets.
    const size_t colon = text.find(':', slash);
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = text.substr(colon + 1);
    }
  } else {
    // rfind takes the last colon, so an unbracketed IPv6 literal leaves colons in the host and is
    // rejected just below.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected host:port");
    host = text.substr(0, colon);
    has_port = true;
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return bad("an IPv6 address must be written in brackets");
    }
  }
  // A "*" port, like a missing range port, leaves pattern.port at -1, which Allows treats as any
  // port.
  if (has_port && port != "*" && !readNumber(port, 1, 65535, pattern.port)) {
    return bad("the port must be a number from 1 to 65535 or \"*\"");
  }
  // A slash makes a range: the part before it must be an IP literal, and the prefix limit follows
  // its family. A range is returned with an empty host.
  if (const size_t slash = host.find('/'); slash != std::string_view::npos) {
    pattern.ip = ParseIp(host.substr(0, slash));
    if (!pattern.ip) return bad("a range must start with an IP address");
    if (!readNumber(host.substr(slash + 1), 0, pattern.ip->v6 ? 128 : 32, pattern.prefix)) {
      return bad(pattern.ip->v6 ? "the prefix length must be 0 to 128"
                                : "the prefix length must be 0 to 32");
    }
    return pattern;
  }
  // Only ranges may omit the port; for example, "[::1]" with nothing after the bracket fails here.
  if (!has_port) return bad("expected host:port");
  if (host.empty()) return bad("the host is empty");
  pattern.ip = ParseIp(host);
  if (!pattern.ip) {
    const bool valid = std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || c == '*';
    });
    if (!valid) return bad("the host may hold only letters, digits, \"-\", \"_\", \".\" and \"*\"");
  }
  // The host is kept even for an IP literal, but Allows compares by value whenever pattern.ip is
  // set.
  pattern.host = lowered(host);
  return pattern;
}

util::Result<AllowList> AllowList::Parse(const std::vector<std::string>& patterns) {
  AllowList list;
  for (size_t i = 0; i < patterns.size(); ++i) {
    util::Result<Pattern> pattern = parseOne(patterns[i]);
    if (!pattern.ok()) {
      // A failure in the third entry, for example, is prefixed "probe.allowed_targets[2]: ".
      return util::Error::Wrap(fmt::format("probe.allowed_targets[{}]: ", i), pattern.error());
    }
    list.patterns_.push_back(std::move(*pattern));
  }
  return list;
}

bool AllowList::Allows(const ProbeTarget& target) const {
  for (const Pattern& pattern : patterns_) {
    // The port filter comes first; a pattern port of -1 lets any target port through.
    if (pattern.port != -1 && pattern.port != target.port) continue;
    if (pattern.prefix >= 0) {
      // A target without a parsed IP, such as a name, never matches a range or an IP pattern.
      if (target.ip && inRange(*pattern.ip, pattern.prefix, *target.ip)) return true;
    } else if (pattern.ip) {
      if (target.ip && *pattern.ip == *target.ip) return true;
    } else if (labelGlob(pattern.host, target.host)) {
      // Text, not value: "10.0.0.*:80" matches IPv4 literals written that way.
      return true;
    }
  }
  return false;
}

}  // namespace tarnwick::probe
