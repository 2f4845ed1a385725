#include "webconfig/bcrypt_hash.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace tarnwick::webconfig {

std::optional<int> BcryptCost(std::string_view hash) {
  constexpr std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') {
    return std::nullopt;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return std::nullopt;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return std::nullopt;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return std::nullopt;
  if (hash.substr(7).find_first_not_of(kAlphabet) != std::string_view::npos) return std::nullopt;
  return cost;
}

std::optional<std::string> CryptHash(std::string_view password, const std::string& setting) {
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  // crypt_data is about 32 KiB: too big for a coroutine's or a small thread's stack.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hashed = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // libxcrypt signals failure with a string starting with '*' (or null on some builds).
  if (hashed == nullptr || hashed[0] == '*') return std::nullopt;
  std::string result(hashed);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

std::optional<std::string> NewBcryptSetting(int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source asks libxcrypt to read the system's own.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return std::nullopt;
  }
  return std::string(setting);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick::webconfig
