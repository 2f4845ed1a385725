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

}  // namespace tarnwick::util
