#include "webconfig/basic_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "webconfig/bcrypt_hash.h"

namespace tarnwick::webconfig {
namespace {

TEST(ParseBasicAuthorization, AcceptsOnlyTheBasicSchemeWithStrictBase64) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> credentials;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", P{"alice", "secret"}},
      {"basic YWxpY2U6c2VjcmV0", P{"alice", "secret"}},  // scheme in any case
      {"BASIC YWxpY2U6c2VjcmV0", P{"alice", "secret"}},
      {"Basic YWxpY2U6YTpiOg==", P{"alice", "a:b:"}},  // password after the first colon
      {"Basic OnNlY3JldA==", P{"", "secret"}},         // empty user name
      {"Basic YWxpY2U6", P{"alice", ""}},              // empty password
      {"Basic YWxpY2U=", std::nullopt},                // no colon
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},  // empty base64 decodes to nothing: no colon
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic  YWxpY2U6c2VjcmV0", std::nullopt},    // two spaces
      {"Basic YWxpY2U6c2VjcmV0 ", std::nullopt},    // trailing space
      {"Basic YWxpY2U6c2VjcmV", std::nullopt},      // length not a multiple of 4
      {"Basic YWxpY2U6c2VjcmV0===", std::nullopt},  // too much padding
      {"Basic YW=pY2U6c2VjcmV0", std::nullopt},     // padding inside
      {"Basic YWxpY2U6YTpiOh==", std::nullopt},     // stray bits before the padding
      {"Basic YWxpY2U6c2Vj-mV0", std::nullopt},     // URL alphabet
      {"Basicx YWxpY2U6c2VjcmV0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<BasicCredentials> parsed = ParseBasicAuthorization(c.header);
    ASSERT_EQ(parsed.has_value(), c.credentials.has_value()) << c.header;
    if (parsed) {
      EXPECT_EQ(parsed->user, c.credentials->first) << c.header;
      EXPECT_EQ(parsed->password, c.credentials->second) << c.header;
    }
  }
  // Binary content survives (a NUL in the password is the bcrypt check's to refuse).
  std::optional<BasicCredentials> binary = ParseBasicAuthorization("Basic YTpiAGM=");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->password, std::string("b\0c", 3));
}

TEST(BcryptCost, RecognisesTheThreeBcryptPrefixes) {
  const std::string body = "T11I7eEXKX36zmahHRl.DuYYByskfFkDr8DNHIdhx2f.oxX8tQ64q";
  EXPECT_EQ(BcryptCost("$2y$04$" + body), 4);
  EXPECT_EQ(BcryptCost("$2b$10$" + body), 10);
  EXPECT_EQ(BcryptCost("$2a$31$" + body), 31);
  EXPECT_FALSE(BcryptCost("$2x$10$" + body));
  EXPECT_FALSE(BcryptCost("$2b$03$" + body));
  EXPECT_FALSE(BcryptCost("$2b$32$" + body));
  EXPECT_FALSE(BcryptCost("$2b$10$" + body + "x"));
  EXPECT_FALSE(BcryptCost("$2b$10$" + body.substr(1) + "!"));
}

TEST(CryptHash, ChecksRealBcryptHashesOfEveryPrefix) {
  // Made by htpasswd -nbBC 4 ("$2y$"), and the same hash under the other two prefixes, which
  // libxcrypt treats alike for ASCII passwords.
  const std::string body = "T11I7eEXKX36zmahHRl.DuYYByskfFkDr8DNHIdhx2f.oxX8tQ64q";
  for (const char* prefix : {"$2y$04$", "$2b$04$", "$2a$04$"}) {
    const std::string hash = prefix + body;
    EXPECT_EQ(CryptHash("pw", hash), hash) << prefix;
    EXPECT_NE(CryptHash("pW", hash), hash) << prefix;
  }
  EXPECT_FALSE(CryptHash(std::string("p\0w", 3), "$2y$04$" + body));
}

// Counts the bcrypt work and remembers the settings it was asked for.
struct CountingHash {
  std::vector<std::string> settings;
  BasicAuthenticator::HashFunction function() {
    return [this](std::string_view password, const std::string& setting) {
      settings.push_back(setting);
      return CryptHash(password, setting);
    };
  }
};

std::string makeHash(std::string_view password, int cost) {
  std::optional<std::string> setting = NewBcryptSetting(cost);
  EXPECT_TRUE(setting);
  return CryptHash(password, *setting).value_or("");
}

TEST(BasicAuthenticator, CachesSuccessesKeyedOnPasswordAndStoredHash) {
  CountingHash counter;
  BasicAuthenticator auth(16, counter.function());
  std::map<std::string, std::string> users{{"alice", makeHash("secret", 4)}};
  const BasicCredentials right{"alice", "secret"};
  const BasicCredentials wrong{"alice", "Secret"};

  EXPECT_FALSE(auth.IsCached(users, right));
  EXPECT_TRUE(auth.Check(users, right));
  EXPECT_TRUE(auth.IsCached(users, right));
  EXPECT_FALSE(auth.IsCached(users, wrong));
  EXPECT_FALSE(auth.Check(users, wrong));
  EXPECT_FALSE(auth.IsCached(users, wrong));  // failures are never cached
  EXPECT_EQ(auth.CachedEntries(), 1u);

  // A new hash for the same password (new salt) does not reuse the entry: bcrypt runs again.
  const size_t before = counter.settings.size();
  users["alice"] = makeHash("secret", 4);
  EXPECT_FALSE(auth.IsCached(users, right));
  EXPECT_TRUE(auth.Check(users, right));
  EXPECT_EQ(counter.settings.size(), before + 1);

  // A changed password: the old one's entry does not let it in.
  users["alice"] = makeHash("changed", 4);
  EXPECT_FALSE(auth.IsCached(users, right));
  EXPECT_FALSE(auth.Check(users, right));
  EXPECT_TRUE(auth.Check(users, {"alice", "changed"}));

  // A user who is gone is not let in by an entry made while they existed.
  users.erase("alice");
  EXPECT_FALSE(auth.IsCached(users, {"alice", "changed"}));
}

TEST(BasicAuthenticator, CacheKeySeparatesUserFromPassword) {
  BasicAuthenticator auth(16);
  // "ab" + "c" and "a" + "bc" must not share an entry even if both users had the same hash.
  const std::string hash = makeHash("c", 4);
  std::map<std::string, std::string> users{{"ab", hash}, {"a", hash}};
  EXPECT_TRUE(auth.Check(users, {"ab", "c"}));
  EXPECT_FALSE(auth.IsCached(users, {"a", "bc"}));
}

TEST(BasicAuthenticator, CacheIsBoundedOldestFirst) {
  BasicAuthenticator auth(2);
  std::map<std::string, std::string> users;
  for (const char* name : {"u1", "u2", "u3"}) users[name] = makeHash("pw", 4);
  for (const char* name : {"u1", "u2", "u3"}) ASSERT_TRUE(auth.Check(users, {name, "pw"}));
  EXPECT_EQ(auth.CachedEntries(), 2u);
  EXPECT_FALSE(auth.IsCached(users, {"u1", "pw"}));
  EXPECT_TRUE(auth.IsCached(users, {"u3", "pw"}));
}

TEST(BasicAuthenticator, UnknownUserCostsOneBcryptOfTheUsersCost) {
  CountingHash counter;
  BasicAuthenticator auth(16, counter.function());
  const std::map<std::string, std::string> users{{"alice", makeHash("secret", 5)},
                                                 {"bob", makeHash("other", 4)}};
  counter.settings.clear();
  EXPECT_FALSE(auth.Check(users, {"alice", "wrong"}));
  ASSERT_EQ(counter.settings.size(), 1u);
  EXPECT_EQ(counter.settings[0], users.at("alice"));

  // Unknown: exactly one bcrypt of the checked password, against a hash of the highest cost
  // among the users (the dummy itself is made once, on first need).
  counter.settings.clear();
  EXPECT_FALSE(auth.Check(users, {"mallory", "secret"}));
  ASSERT_EQ(counter.settings.size(), 2u);  // making the dummy, then checking against it
  EXPECT_EQ(counter.settings[1].substr(0, 7), "$2b$05$");
  EXPECT_EQ(counter.settings[1].size(), 60u);
  counter.settings.clear();
  EXPECT_FALSE(auth.Check(users, {"mallory", "secret"}));
  ASSERT_EQ(counter.settings.size(), 1u);
  EXPECT_EQ(BcryptCost(counter.settings[0]), 5);
  EXPECT_NE(counter.settings[0], users.at("alice"));
  EXPECT_FALSE(auth.IsCached(users, {"mallory", "secret"}));
}

}  // namespace
}  // namespace tarnwick::webconfig
