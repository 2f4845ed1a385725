// Basic authentication against the web configuration's users: the Authorization header, the
// bcrypt check and the cache of successful checks.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tarnwick::webconfig {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Strict base64 (RFC 4648 standard alphabet, padding required); nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// "Basic <base64 of user:password>", the scheme in any case, one space, as Go's net/http reads
// it; the password is everything after the first ':'. nullopt for any other form.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// Decides whether credentials match the users of one web configuration.
//
// Check costs one bcrypt of the user's hash; an unknown user costs one bcrypt of a hash of the
// highest cost among the users (a fresh random one, made once per cost), so the answer's time
// does not tell which names exist. Successful checks are remembered by a digest of user,
// password and stored hash under a per-process random key: a changed password or hash never
// matches an old entry, the password is never kept, and the cache holds at most `capacity`
// entries (the oldest go first). Thread-safe; Check blocks and must not run on an io thread,
// IsCached never blocks on bcrypt.
class BasicAuthenticator {
 public:
  // crypt(password, setting) → hash; injectable so tests can count and inspect the work.
  using HashFunction =
      std::function<std::optional<std::string>(std::string_view, const std::string&)>;

  explicit BasicAuthenticator(size_t capacity = 1024, HashFunction hash = nullptr);
  BasicAuthenticator(const BasicAuthenticator&) = delete;
  BasicAuthenticator& operator=(const BasicAuthenticator&) = delete;

  // True when these credentials passed Check before against the same stored hash.
  bool IsCached(const std::map<std::string, std::string>& users,
                const BasicCredentials& credentials) const;

  // The full check (bcrypt); a success is cached.
  bool Check(const std::map<std::string, std::string>& users, const BasicCredentials& credentials);

  size_t CachedEntries() const;

 private:
  std::string cacheKey(const BasicCredentials& credentials, std::string_view stored_hash) const;
  std::string dummyHash(int cost);

  const size_t capacity_;
  const HashFunction hash_;
  std::string secret_;  // per-process random key of the cache digests; set once, then read-only

  mutable std::mutex mu_;  // guards everything below
  std::unordered_set<std::string> cached_;
  std::deque<std::string> order_;            // insertion order of cached_, for eviction
  std::map<int, std::string> dummy_hashes_;  // by cost
};

}  // namespace tarnwick::webconfig
