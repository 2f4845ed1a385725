/*
 * Reads and writes duration text as signed 64-bit nanosecond counts. ParseDuration takes one
 * number-and-unit pair per loop pass and adds its magnitude to an unsigned total capped at 2^63,
 * so the most negative value still fits before the sign is applied. FormatDuration works the other
 * way: it fills a fixed buffer right to left, using a sub-second unit below one second and h/m/s
 * at or above it.
 */
#include "util/duration.h"

#include <cstdint>

#include "util/quote.h"

namespace tarnwick::util {
namespace {

// 2^63 is the magnitude of the most negative int64; a positive total must stay at most 2^63 - 1,
// which is checked at the end of ParseDuration.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error Invalid(std::string_view original) {
  return Error("time: invalid duration " + QuoteAsciiOnly(original));
}

// Leading decimal digits; false when the number does not fit.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // This is checked before multiplying, because x * 10 could otherwise wrap around 64 bits
    // unnoticed.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; digits that no longer fit are read and ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    // Once a digit no longer fits, scale stops growing, so x / scale keeps the leading digits and
    // drops only the least significant ones; ".123" gives x = 123 and scale = 1000.
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, and the caller reports that as an error. Both the micro sign and
// the Greek mu spellings count as microseconds.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only form allowed without a unit; "00" reaches the loop and fails with a
  // missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(original);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(original);
    const size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return Invalid(original);
    // Comparing sizes shows whether digits were read, so ".5s" and "5.s" are accepted while "."
    // alone is rejected.
    const bool had_whole = before != s.size();
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, fraction, scale);
      had_fraction = at != s.size();
    }
    if (!had_whole && !had_fraction) return Invalid(original);

    // The unit runs up to the next digit or point, so "1h30m" splits into "h", then "30", then
    // "m".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + QuoteAsciiOnly(original));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + QuoteAsciiOnly(unit_text) + " in duration " +
                   QuoteAsciiOnly(original));
    }
    if (whole > kMaxMagnitude / unit) return Invalid(original);
    whole *= unit;
    // For "1.5h", whole is 3.6e12, fraction is 5 and scale is 10, which adds 5 * 3.6e12 / 10 =
    // 1.8e12 for a total of 5.4e12 ns.
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return Invalid(original);
    }
    // Both are at most 2^63, so the sum could reach 2^64 and wrap: compare before adding.
    if (whole > kMaxMagnitude - total) return Invalid(original);
    total += whole;
  }
  // The unsigned subtraction makes a total of 2^63 come out as the minimum int64.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Invalid(original);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v's last prec digits as a fraction (".5", ".25") without trailing zeros, right to
// left into buf ending at w; returns the new start and v without those digits.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Zeros are skipped until the first nonzero digit from the right. For 1.5ms, u = 1500000 with
  // prec 6 writes ".5" and leaves 1, giving "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInteger(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration duration) {
  // The longest output, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  const int64_t d = duration.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool negative = d < 0;
  // The negation is done in unsigned arithmetic because the minimum int64 has no positive int64
  // counterpart.
  if (negative) u = 0 - u;
  constexpr uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInteger(buf, w, u);
  } else {
    // Seconds are always written, while minutes and hours are written only when a larger part
    // remains, so 90s prints as "1m30s" and two hours as "2h0m0s".
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tarnwick::util
