#include "util/redact_url.h"

#include <algorithm>

namespace tarnwick::util {
namespace {

struct UserInfo {
  size_t password_begin = std::string_view::npos;  // offset of the password in the address
  size_t password_end = 0;                         // offset of its closing "@"
  size_t userinfo_begin = 0;
};

// The offset where an address's authority starts (after the "//" that directly follows the
// scheme), or npos when it has none.
size_t authorityStart(std::string_view url) {
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string_view::npos;
  if (url.substr(0, slashes).find_first_of("/?#") != std::string_view::npos) {
    return std::string_view::npos;
  }
  return slashes + 2;
}

// The password between the first ":" after the authority's start and the "@" at `at`.
PasswordSpan passwordBefore(std::string_view url, size_t authority, size_t at) {
  PasswordSpan span;
  if (at == std::string_view::npos || at < authority) return span;
  const size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return span;
  span.found = true;
  span.begin = colon + 1;
  span.end = at;
  return span;
}

// Finds "scheme://user:password@host...": the authority runs from "//" to the first "/", "?"
// or "#"; its user information ends at the last "@"; the password follows the first ":".
UserInfo findPassword(std::string_view url) {
  UserInfo info;
  const size_t authority = authorityStart(url);
  if (authority == std::string_view::npos) return info;
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const PasswordSpan span = passwordBefore(url, authority, url.rfind('@', authority_end - 1));
  if (!span.found) return info;
  info.userinfo_begin = authority;
  info.password_begin = span.begin;
  info.password_end = span.end;
  return info;
}

std::string mask(std::string_view url, size_t begin, size_t end) {
  std::string out(url.substr(0, begin));
  out += "xxxxx";
  out += url.substr(end);
  return out;
}

}  // namespace

PasswordSpan FindPasswordOfUnparsedUrl(std::string_view url) {
  const size_t authority = authorityStart(url);
  if (authority == std::string_view::npos) return {};
  return passwordBefore(url, authority, url.rfind('@'));
}

std::string RedactUnparsedUrl(std::string_view url) {
  const PasswordSpan span = FindPasswordOfUnparsedUrl(url);
  return span.found ? mask(url, span.begin, span.end) : std::string(url);
}

std::string RedactUrl(std::string_view url) {
  const UserInfo info = findPassword(url);
  if (info.password_begin == std::string_view::npos) return std::string(url);
  return mask(url, info.password_begin, info.password_end);
}

std::string RedactUrlIn(std::string_view text, std::string_view url) {
  const UserInfo info = findPassword(url);
  if (info.password_begin == std::string_view::npos) return std::string(text);
  const std::string_view secret =
      url.substr(info.userinfo_begin, info.password_end + 1 - info.userinfo_begin);
  std::string masked(secret.substr(0, info.password_begin - info.userinfo_begin));
  masked += "xxxxx@";
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t hit = text.find(secret, from);
    if (hit == std::string_view::npos) break;
    out += text.substr(from, hit - from);
    out += masked;
    from = hit + secret.size();
  }
  out += text.substr(from);
  return out;
}

}  // namespace tarnwick::util
