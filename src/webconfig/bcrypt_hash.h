// bcrypt through the system's libxcrypt: recognising a hash, and hashing a password with a
// stored hash's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::webconfig {

// The cost of a bcrypt hash as htpasswd -B and Go's bcrypt write it: "$2a$", "$2b$" or "$2y$",
// two digits of cost (4 to 31), "$", then 53 characters of bcrypt's base64. nullopt otherwise.
std::optional<int> BcryptCost(std::string_view hash);

// crypt_r(password, setting): the hash the password gives with the salt and cost of setting
// (a stored hash works as setting). nullopt when libxcrypt refuses the setting or the password
// holds a NUL byte. Costs what the setting's cost says (about 50 ms at cost 10). Thread-safe.
std::optional<std::string> CryptHash(std::string_view password, const std::string& setting);

// A fresh "$2b$" setting of this cost with a random salt, for hashes nobody can match.
std::optional<std::string> NewBcryptSetting(int cost);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnwick::webconfig
