/*
 * Classifies a scalar's text the way YAML 1.1 resolves it, giving a kind, the short tag that
 * messages show, and the parsed number or boolean. ResolvePlain handles an untagged plain scalar
 * by trying, in order, the fixed words, numbers that begin with a dot, timestamps, signed then
 * unsigned integers and decimal floats; anything else is a string. Resolve starts from the tag the
 * parser reported and uses ResolvePlain to check that text under a standard tag fits it. The
 * hand-written number and date readers report failure as an empty optional or false.
 */
#include "yaml/scalar.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "util/number.h"

namespace tarnwick::yaml {
namespace {

// Prefix of the full standard tags the parser reports; ShortTag turns it into "!!".
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

Resolved makeBool(bool value) {
  return {.kind = Resolved::Kind::kBool, .tag = "!!bool", .bool_value = value};
}
Resolved makeNull() { return {.kind = Resolved::Kind::kNull, .tag = "!!null"}; }
Resolved makeFloat(double value) {
  return {.kind = Resolved::Kind::kFloat, .tag = "!!float", .float_value = value};
}
Resolved makeInt(int64_t value) {
  return {.kind = Resolved::Kind::kInt, .tag = "!!int", .int_value = value};
}
Resolved makeString() { return {.kind = Resolved::Kind::kString, .tag = "!!str"}; }

// The fixed words of YAML 1.1 that need no further reading.
std::optional<Resolved> lookupWord(std::string_view text) {
  // Only these exact spellings count, so "yes" is a boolean but "yEs" matches none and later
  // resolves as a string.
  static constexpr std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view word : kTrue) {
    if (text == word) return makeBool(true);
  }
  for (std::string_view word : kFalse) {
    if (text == word) return makeBool(false);
  }
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return makeNull();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return makeFloat(std::numeric_limits<double>::quiet_NaN());
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF") {
    return makeFloat(std::numeric_limits<double>::infinity());
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return makeFloat(-std::numeric_limits<double>::infinity());
  }
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Unsigned digits in a base, with the prefix rules of a base of 0: "0x"/"0o"/"0b" (either
// case, only when a digit may follow) or a leading "0" for octal. No sign, no underscores.
std::optional<uint64_t> parseUnsigned(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // OR-ing 0x20 folds ASCII case, so "0X1F" is hex 31; the size check sends a bare "0x" to
      // octal, where 'x' fails, while "0" alone gives 0.
      const char second = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
      if (second == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (second == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (second == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading zero means octal, so "017" is 15 and "08" is no integer (ResolvePlain next
        // tries it as a decimal float).
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  uint64_t value = 0;
  const auto unsigned_base = static_cast<uint64_t>(base);
  for (char c : s) {
    uint64_t digit;
    if (isDigit(c)) {
      digit = static_cast<uint64_t>(c - '0');
    } else if (const char lower = static_cast<char>(c | 0x20); lower >= 'a' && lower <= 'z') {
      digit = static_cast<uint64_t>(lower - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= unsigned_base) return std::nullopt;
    // Rejects, before computing it, any value that would pass 2^64 − 1: value*base + digit fits
    // exactly when value ≤ (max − digit)/base.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / unsigned_base) return std::nullopt;
    value = value * unsigned_base + digit;
  }
  return value;
}

// An optional sign, then parseUnsigned; nothing when the value leaves the signed range.
std::optional<int64_t> parseSigned(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::optional<uint64_t> magnitude = parseUnsigned(s, base);
  if (!magnitude) return std::nullopt;
  // A negative magnitude may reach 2^63, which maps straight to the minimum because negating it as
  // int64_t would overflow; a positive one must stay below 2^63.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kLimit) return std::nullopt;
    return *magnitude == kLimit ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude >= kLimit) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isDecimalFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    // Digits after the point are optional here ("1." passes), unlike the leading-point form ".5".
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// 1 or 2 digits (the date and time layouts' short fields) within [low, high].
bool readShortNumber(std::string_view& s, int low, int high, int* out = nullptr) {
  // Digits are consumed even when out of range; a third digit is left for the caller, so
  // "2001-123-01" fails where '-' should follow "12".
  if (s.empty() || !isDigit(s[0])) return false;
  int value = s[0] - '0';
  size_t used = 1;
  if (s.size() > 1 && isDigit(s[1])) {
    value = value * 10 + (s[1] - '0');
    used = 2;
  }
  s.remove_prefix(used);
  if (out != nullptr) *out = value;
  return value >= low && value <= high;
}

bool readFixedNumber(std::string_view& s, size_t width, int& out) {
  if (s.size() < width) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  return true;
}

bool consume(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// month is 1 to 12 because isTimestamp checks it first; with the Gregorian leap rule, 2000-02-29
// passes and 1900-02-29 does not.
int daysInMonth(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The timestamp forms the decoder recognises: "2001-12-14", "2001-12-14 21:59:43.10",
// "2001-12-14T21:59:43.10Z" and "2001-12-14t21:59:43.10+05:00" (month, day and time fields
// of one or two digits, an optional fraction of the second).
bool isTimestamp(std::string_view s) {
  int year, month = 0, day = 0;
  if (!readFixedNumber(s, 4, year) || !consume(s, '-')) return false;
  if (!readShortNumber(s, 1, 12, &month) || !consume(s, '-')) return false;
  if (!readShortNumber(s, 1, 31, &day) || day > daysInMonth(month, year)) return false;
  if (s.empty()) return true;
  const char separator = s[0];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  s.remove_prefix(1);
  if (!readShortNumber(s, 0, 23) || !consume(s, ':') || !readShortNumber(s, 0, 59) ||
      !consume(s, ':') || !readShortNumber(s, 0, 59)) {
    return false;
  }
  // A fraction needs a digit after its '.' or ','; otherwise the mark stays in s and the checks
  // below fail.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
    s.remove_prefix(1);
    while (!s.empty() && isDigit(s[0])) s.remove_prefix(1);
  }
  // A space separator allows no zone, while 'T' or 't' needs "Z" or an offset of exactly "±hh:mm";
  // "2001-12-14T21:59:43" alone is no timestamp.
  if (separator == ' ') return s.empty();
  if (s == "Z") return true;
  int hours, minutes;
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-')) return false;
  s.remove_prefix(1);
  return readFixedNumber(s, 2, hours) && consume(s, ':') && readFixedNumber(s, 2, minutes) &&
         hours <= 24 && minutes <= 60;
}

// Underscores are dropped anywhere, so "1_000" is 1000 and "0x_1F" is 31; timestamps are checked
// on the text as written.
std::string withoutUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// The length check makes the name match whole: "tag:yaml.org,2002:uint" does not match "int".
bool isStandardTag(std::string_view tag, std::string_view name) {
  return tag.size() == kStandardTagPrefix.size() + name.size() &&
         tag.starts_with(kStandardTagPrefix) && tag.ends_with(name);
}

}  // namespace

Resolved ResolvePlain(std::string_view text) {
  if (std::optional<Resolved> word = lookupWord(text)) return *word;
  if (text.empty()) return makeString();
  const char first = text[0];
  // Apart from the fixed words, text starting with '.' (such as ".5") goes straight to the float
  // parser and is otherwise a string.
  if (first == '.') {
    double value;
    if (util::TryParseFloat(text, value)) return makeFloat(value);
    return makeString();
  }
  if (!isDigit(first) && first != '+' && first != '-') return makeString();

  if (isDigit(first) && isTimestamp(text)) {
    return {.kind = Resolved::Kind::kTimestamp, .tag = "!!timestamp"};
  }
  const std::string plain = withoutUnderscores(text);
  // Signed parsing comes first, so only unsigned values from 2^63 to 2^64 − 1 reach kUint, still
  // tagged !!int; a sign makes parseUnsigned fail at once.
  if (std::optional<int64_t> value = parseSigned(plain, 0)) return makeInt(*value);
  if (std::optional<uint64_t> value = parseUnsigned(plain, 0)) {
    return {.kind = Resolved::Kind::kUint, .tag = "!!int", .uint_value = *value};
  }
  // The pattern check comes before parsing, so only decimal forms, never hex floats or words,
  // reach TryParseFloat.
  if (isDecimalFloat(plain)) {
    double value;
    if (util::TryParseFloat(plain, value)) return makeFloat(value);
  }
  const std::string_view view = plain;
  if (view.starts_with("-0b")) {
    if (std::optional<int64_t> value = parseSigned("-" + plain.substr(3), 2))
      return makeInt(*value);
  }
  return makeString();
}

util::Result<Resolved> Resolve(std::string_view parser_tag, std::string_view text) {
  if (parser_tag == "?") return ResolvePlain(text);
  // "!" (quoted or non-specific) and !!str keep the text as a string whatever it looks like, so
  // '123' stays text.
  if (parser_tag == "!" || isStandardTag(parser_tag, "str")) return makeString();

  // Text under a standard tag must resolve to that tag: "!!int 12" is !!int 12 and "!!int x" gives
  // "cannot decode !!str `x` as a !!int", with the text in full; only !!float widens an integer,
  // so "!!float 3" is 3.0.
  for (std::string_view name : {"int", "float", "bool", "null", "timestamp"}) {
    if (!isStandardTag(parser_tag, name)) continue;
    Resolved r = ResolvePlain(text);
    const std::string wanted = ShortTag(parser_tag);
    if (r.tag == wanted) return r;
    if (name == "float" && r.kind == Resolved::Kind::kInt) {
      return makeFloat(static_cast<double>(r.int_value));
    }
    if (name == "float" && r.kind == Resolved::Kind::kUint) {
      return makeFloat(static_cast<double>(r.uint_value));
    }
    return util::Error("cannot decode " + r.tag + " `" + std::string(text) + "` as a " + wanted);
  }
  // Any other tag: the text itself, under that tag.
  return Resolved{.kind = Resolved::Kind::kString, .tag = ShortTag(parser_tag)};
}

// Only the standard prefix is shortened, "tag:yaml.org,2002:int" to "!!int"; any other tag, such
// as "!custom", is returned unchanged.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kStandardTagPrefix)) {
    return "!!" + std::string(tag.substr(kStandardTagPrefix.size()));
  }
  return std::string(tag);
}

}  // namespace tarnwick::yaml
