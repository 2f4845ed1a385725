/*
 * Picks the response format and escaping from an Accept header, and the compression from
 * Accept-Encoding lines. parseAccept splits the header into media ranges, reads each quality at
 * single precision, and sorts the ranges most preferred first. NegotiateFormat walks them and
 * stops at the first supported protobuf or text range, falling back to text. ContentType turns a
 * choice back into a header value. Accept-Encoding is read by a separate, stricter scanner that
 * keeps what it read up to the first malformed piece, and NegotiateCompression picks the best
 * match among identity, gzip and zstd.
 */
#include "exposition/negotiation.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "util/number.h"

namespace tarnwick::exposition {
namespace {

// One element of an Accept header; its views point into the header text, so a range must not
// outlive that string.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double quality = 1;
  std::map<std::string_view, std::string_view> parameters;  // a repeated name keeps the last
};

// Strips spaces only, not tabs; empty or all-space input gives an empty view.
std::string_view trimSpaces(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return text.substr(start, end - start + 1);
}

// Always yields at least one part, and n separators give n+1 parts with empty ones kept: "a,,b"
// gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The quality is read like any number of the program, at single precision; text that is not a
// number (NaN included) counts as 0, and a number too large for single precision as infinity.
double readQuality(std::string_view text) {
  double value = 0;
  // A failed parse is parsed again only to tell an out-of-range number from text that is not a
  // number; the sign of the text then picks which infinity.
  if (!util::TryParseFloat(text, value)) {
    util::Result<double> parsed = util::ParseFloat(text);
    bool out_of_range = !parsed.ok() && parsed.error().message().ends_with("value out of range");
    if (!out_of_range) return 0;
    return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  }
  if (std::isnan(value)) return 0;
  // Beyond this, rounding to single precision gives infinity.
  constexpr double kSingleOverflow = 3.4028235677973366e38;
  if (std::fabs(value) >= kSingleOverflow) return value > 0 ? HUGE_VAL : -HUGE_VAL;
  // Rounding through float: "0.5" stays 0.5, while "0.1" becomes about 0.10000000149.
  return static_cast<double>(static_cast<float>(value));
}

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (std::string_view element : split(header, ',')) {
    std::vector<std::string_view> pieces = split(trimSpaces(element), ';');
    // pieces.front() always exists because split never returns an empty vector.
    std::vector<std::string_view> type_parts = split(pieces.front(), '/');
    MediaRange range;
    range.type = trimSpaces(type_parts[0]);
    if (type_parts.size() == 1 && range.type == "*") {
      range.subtype = "*";
    } else if (type_parts.size() == 2) {
      range.subtype = trimSpaces(type_parts[1]);
    } else {
      continue;
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::vector<std::string_view> name_value = split(pieces[i], '=');
      // A parameter without "=", or with more than one, is ignored.
      if (name_value.size() != 2) continue;
      std::string_view name = trimSpaces(name_value[0]);
      // The name is compared as written, so "Q=0.5" is kept as an ordinary parameter; the q value
      // is passed on untrimmed.
      if (name == "q") {
        range.quality = readQuality(name_value[1]);
      } else {
        range.parameters[name] = trimSpaces(name_value[1]);
      }
    }
    ranges.push_back(std::move(range));
  }
  // Higher quality comes first. On equal quality a concrete type goes before "*", then a concrete
  // subtype before "*". stable_sort keeps header order among the rest.
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    bool a_type = a.type != "*", b_type = b.type != "*";
    if (a_type != b_type) return a_type;
    return a.subtype != "*" && b.subtype == "*";
  });
  return ranges;
}

// A missing parameter and an empty value both come back as an empty view.
std::string_view parameter(const MediaRange& range, std::string_view name) {
  auto found = range.parameters.find(name);
  return found == range.parameters.end() ? std::string_view() : found->second;
}

}  // namespace

FormatChoice NegotiateFormat(const std::string* accept_first_line) {
  FormatChoice choice;
  if (accept_first_line == nullptr) return choice;
  // The escaping of every range visited counts, whether or not that range is chosen, and a later
  // recognised one overrides an earlier one. For example, "application/json;escaping=dots,
  // text/plain" gives text with dot escaping.
  for (const MediaRange& range : parseAccept(*accept_first_line)) {
    std::string_view escaping = parameter(range, "escaping");
    if (escaping == "allow-utf-8") {
      choice.escaping = EscapingScheme::kAllowUtf8;
    } else if (escaping == "underscores") {
      choice.escaping = EscapingScheme::kUnderscores;
    } else if (escaping == "dots") {
      choice.escaping = EscapingScheme::kDots;
    } else if (escaping == "values") {
      choice.escaping = EscapingScheme::kValues;
    }
    // A protobuf range with another encoding, or none, falls through and the next range is tried.
    if (range.type == "application" && range.subtype == "vnd.google.protobuf" &&
        parameter(range, "proto") == "io.prometheus.client.MetricFamily") {
      std::string_view encoding = parameter(range, "encoding");
      if (encoding == "delimited") {
        choice.format = Format::kProtoDelimited;
        return choice;
      }
      if (encoding == "text") {
        choice.format = Format::kProtoText;
        return choice;
      }
      if (encoding == "compact-text") {
        choice.format = Format::kProtoCompactText;
        return choice;
      }
    }
    if (range.type == "text" && range.subtype == "plain") {
      std::string_view version = parameter(range, "version");
      // A missing or empty version counts as 0.0.4; any other version makes the range unusable.
      if (version.empty() || version == "0.0.4") {
        choice.format = Format::kText;
        return choice;
      }
    }
  }
  // No range matched: the answer is text, keeping any escaping already picked.
  choice.format = Format::kText;
  return choice;
}

std::string ContentType(const FormatChoice& choice) {
  std::string type;
  switch (choice.format) {
    case Format::kText:
      type = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Format::kProtoDelimited:
      type =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=delimited";
      break;
    case Format::kProtoText:
      type =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=text";
      break;
    case Format::kProtoCompactText:
      type =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=compact-text";
      break;
  }
  type += "; escaping=";
  // Escaping is appended for every format, so the client always learns the scheme used.
  type += EscapingSchemeName(choice.escaping);
  return type;
}

namespace {

// One Accept-Encoding entry; the token views point into the request line.
struct Coding {
  std::string_view token;
  double quality;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A token character of HTTP (visible ASCII except separators), plus "/".
bool isTokenOrSlash(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  // '*' is not in the separator list, so a wildcard coding is read as a token.
  return std::string_view("\"(),:;<=>?@[]\\{}").find(c) == std::string_view::npos;
}

void skipSpaces(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

// "0" or "1", then optionally "." and digits; false when the text does not start that way.
bool readCodingQuality(std::string_view& s, double& quality) {
  // A fraction without its leading digit, as in "q=.5", is refused.
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return false;
  quality = s.front() == '1' ? 1 : 0;
  s.remove_prefix(1);
  if (s.empty() || s.front() != '.') return true;
  s.remove_prefix(1);
  double scale = 0.1;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    // Example: "0.05" reads 0, then adds 0 times 0.1, then 5 times 0.01, giving 0.05.
    quality += (s.front() - '0') * scale;  // digits beyond double precision add nothing
    scale /= 10;
    s.remove_prefix(1);
  }
  return true;
}

// Reads one line up to the first thing that does not fit; what was read up to there counts.
// Leading white space is not part of a field value in HTTP; the front may or may not have
// removed it already.
void parseCodings(std::string_view s, std::vector<Coding>& codings) {
  skipSpaces(s);
  for (;;) {
    size_t length = 0;
    while (length < s.size() && isTokenOrSlash(s[length])) ++length;
    // Nothing token-like here: the rest of the line is ignored.
    if (length == 0) return;
    Coding coding{s.substr(0, length), 1};
    s.remove_prefix(length);
    skipSpaces(s);
    if (!s.empty() && s.front() == ';') {
      s.remove_prefix(1);
      skipSpaces(s);
      // A parameter other than q ends the line, and the coding before it is not kept:
      // "gzip;level=1, zstd" yields nothing.
      if (!s.starts_with("q=")) return;
      s.remove_prefix(2);
      if (!readCodingQuality(s, coding.quality)) return;
    }
    codings.push_back(coding);
    skipSpaces(s);
    // Anything but a comma after an entry ends the line: "gzip zstd" keeps only gzip.
    if (s.empty() || s.front() != ',') return;
    s.remove_prefix(1);
    skipSpaces(s);
  }
}

}  // namespace

Compression NegotiateCompression(const std::vector<std::string_view>& accept_encoding_lines) {
  std::vector<Coding> codings;
  // Entries from all lines are pooled in request order, since parseCodings appends.
  for (std::string_view line : accept_encoding_lines) parseCodings(line, codings);
  constexpr std::pair<std::string_view, Compression> kOffers[] = {
      {"identity", Compression::kIdentity},
      {"gzip", Compression::kGzip},
      {"zstd", Compression::kZstd},
  };
  Compression best = Compression::kIdentity;
  // Set below any readable quality so that even a q=0 entry can win. The last line then turns such
  // a win back into identity.
  double best_quality = -1;
  for (const auto& [offer, compression] : kOffers) {
    for (const Coding& coding : codings) {
      // The strict > lets the earliest offer win ties: "zstd, gzip" gives gzip, and a lone "*"
      // gives identity because identity is tried first.
      if (coding.quality > best_quality && (coding.token == "*" || coding.token == offer)) {
        best_quality = coding.quality;
        best = compression;
      }
    }
  }
  // With no matching entry, best is still kIdentity. When the winner has q=0, as in "gzip;q=0",
  // identity is returned instead.
  return best_quality == 0 ? Compression::kIdentity : best;
}

}  // namespace tarnwick::exposition
