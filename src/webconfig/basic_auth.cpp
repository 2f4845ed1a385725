#include "webconfig/basic_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "util/ascii.h"
#include "webconfig/bcrypt_hash.h"

namespace tarnwick::webconfig {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        v[j] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after '='
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                          (static_cast<unsigned>(v[1]) << 12) | (static_cast<unsigned>(v[2]) << 6) |
                          static_cast<unsigned>(v[3]);
    // Go's decoder, like RFC 4648's strict form, refuses stray bits before the padding.
    if ((padding == 1 && (bits & 0xff) != 0) || (padding == 2 && (bits & 0xffff) != 0)) {
      return std::nullopt;
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() ||
      !util::EqualFoldAscii(header.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  std::optional<std::string> decoded = DecodeBase64(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

BasicAuthenticator::BasicAuthenticator(size_t capacity, HashFunction hash)
    : capacity_(capacity), hash_(hash ? std::move(hash) : HashFunction(CryptHash)) {
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes for the basic-auth cache key");
  }
  secret_.assign(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string BasicAuthenticator::cacheKey(const BasicCredentials& credentials,
                                         std::string_view stored_hash) const {
  // Lengths first, so that no two different triples give the same message.
  std::string message;
  for (std::string_view part :
       {std::string_view(credentials.user), std::string_view(credentials.password), stored_hash}) {
    message += std::to_string(part.size());
    message += ':';
    message += part;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
       &length);
  std::fill(message.begin(), message.end(), '\0');
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

bool BasicAuthenticator::IsCached(const std::map<std::string, std::string>& users,
                                  const BasicCredentials& credentials) const {
  const auto user = users.find(credentials.user);
  if (user == users.end()) return false;
  const std::string key = cacheKey(credentials, user->second);
  std::lock_guard lock(mu_);
  return cached_.count(key) != 0;
}

std::string BasicAuthenticator::dummyHash(int cost) {
  {
    std::lock_guard lock(mu_);
    if (auto it = dummy_hashes_.find(cost); it != dummy_hashes_.end()) return it->second;
  }
  // A random password under a random salt: a hash no password given to Check will match.
  std::string dummy;
  std::optional<std::string> setting = NewBcryptSetting(cost);
  std::array<unsigned char, 18> random{};
  if (setting && RAND_bytes(random.data(), static_cast<int>(random.size())) == 1) {
    std::string password;
    for (unsigned char byte : random) password += static_cast<char>('a' + byte % 26);
    dummy = hash_(password, *setting).value_or("");
  }
  std::lock_guard lock(mu_);
  return dummy_hashes_.emplace(cost, std::move(dummy)).first->second;
}

bool BasicAuthenticator::Check(const std::map<std::string, std::string>& users,
                               const BasicCredentials& credentials) {
  const auto user = users.find(credentials.user);
  if (user == users.end()) {
    int cost = 4;
    for (const auto& [name, hash] : users) cost = std::max(cost, BcryptCost(hash).value_or(4));
    const std::string dummy = dummyHash(cost);
    // The same work as a known user's check, whose answer is thrown away.
    if (!dummy.empty()) hash_(credentials.password, dummy);
    return false;
  }
  std::optional<std::string> hashed = hash_(credentials.password, user->second);
  if (!hashed || !ConstantTimeEqual(*hashed, user->second)) return false;
  std::string key = cacheKey(credentials, user->second);
  std::lock_guard lock(mu_);
  if (cached_.insert(key).second) {
    order_.push_back(std::move(key));
    while (order_.size() > capacity_) {
      cached_.erase(order_.front());
      order_.pop_front();
    }
  }
  return true;
}

size_t BasicAuthenticator::CachedEntries() const {
  std::lock_guard lock(mu_);
  return cached_.size();
}

}  // namespace tarnwick::webconfig
