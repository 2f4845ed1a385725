// Addresses as they may be shown: never with their password.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::util {

// The address with the password of its user information replaced by "xxxxx"
// ("http://user:xxxxx@host/"); an address without one comes back unchanged. Use it wherever an
// address is printed or logged.
std::string RedactUrl(std::string_view url);

// The text with every occurrence of url's password-bearing forms (the whole address and its
// "user:password@" part) masked as RedactUrl does: for error texts of libraries that may quote
// the address.
std::string RedactUrlIn(std::string_view text, std::string_view url);

// Where an address keeps its password, as offsets into it.
struct PasswordSpan {
  bool found = false;
  size_t begin = 0;  // the password's first byte
  size_t end = 0;    // its closing "@"
  // Whether [offset, offset + size) of the address shows any byte of the password.
  bool Touches(size_t offset, size_t size) const {
    return found && offset < end && offset + size > begin;
  }
};

// For an address that does not parse: its user information runs to the last "@" after the
// "//", so a password holding "/", "?", "#" or "@" is still found whole. Masks more than
// needed rather than less when a later part of the text has an "@" of its own.
PasswordSpan FindPasswordOfUnparsedUrl(std::string_view url);

// RedactUrl for an address that does not parse, with FindPasswordOfUnparsedUrl's rule.
std::string RedactUnparsedUrl(std::string_view url);

}  // namespace tarnwick::util
