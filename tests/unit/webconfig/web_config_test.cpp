/*
 * Exercises the web config in two stages. DecodeWebConfig turns YAML text into a WebConfig, fills
 * in defaults and checks each key and the rules that tie keys together. LoadWebConfig reads the
 * file, resolves certificate and key paths against the file's directory and reads the PEM files
 * they name. Both report one-line errors prefixed with the file name. The tests match fragments of
 * those errors, so line numbers and key paths are checked without tying the test to the full
 * wording.
 */
#include "webconfig/web_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "unit/temp_files.h"
#include "unit/webconfig/test_certificates.h"

namespace tarnwick::webconfig {
namespace {

// "pw" at cost 4, as htpasswd -nbBC 4 writes it.
constexpr const char* kHash = "$2y$04$T11I7eEXKX36zmahHRl.DuYYByskfFkDr8DNHIdhx2f.oxX8tQ64q";

TEST(DecodeWebConfig, ReadsEveryDocumentedKey) {
  const std::string text = std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /etc/keys/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]
  curve_preferences: [X25519, CurveP256]
  client_allowed_sans: [scraper.example, 10.0.0.1]
  prefer_server_cipher_suites: true
http_server_config:
  http2: false
  headers:
    x-frame-options: deny
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  alice: ')") + kHash + "'\n";
  // The second argument is only the name used in error messages, as the prefix check further down
  // shows.
  util::Result<WebConfig> config = DecodeWebConfig(text, "web.yml");
  ASSERT_TRUE(config.ok()) << config.error().message();
  const TlsServerConfig& tls = config->tls_server_config;
  // Decoding reads nothing from disk, so file names stay exactly as written, relative or not.
  EXPECT_EQ(tls.cert_file, "server.crt");
  EXPECT_EQ(tls.key_file, "/etc/keys/server.key");
  EXPECT_EQ(tls.client_auth_type, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.client_ca_file, "ca.crt");
  EXPECT_EQ(tls.min_version, TlsVersion::kTls13);
  EXPECT_EQ(tls.max_version, TlsVersion::kTls13);
  // Host names and addresses share one list and keep the file's order.
  EXPECT_EQ(tls.client_allowed_sans, (std::vector<std::string>{"scraper.example", "10.0.0.1"}));
  // TLS 1.3 suites are not configurable in OpenSSL's cipher list: left out, not an error.
  EXPECT_EQ(OpenSslCipherList(tls), "ECDHE-RSA-AES128-GCM-SHA256");
  // Curve names are mapped to OpenSSL's spelling and joined with colons, so CurveP256 becomes
  // P-256.
  EXPECT_EQ(OpenSslCurveList(tls), "X25519:P-256");
  EXPECT_FALSE(config->http_server_config.http2);
  // Names are stored in their canonical spelling whatever case the file used.
  EXPECT_EQ(config->http_server_config.headers,
            (std::map<std::string, std::string>{
                {"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=31536000"}}));
  // The stored hash is kept byte for byte.
  EXPECT_EQ(config->basic_auth_users.at("alice"), kHash);
}

TEST(DecodeWebConfig, EmptyFileAndEmptySectionsMeanPlainHttpWithoutAuth) {
  // The third text gives tls_server_config no value and basic_auth_users an empty map; both count
  // as absent.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users: {}\n"}) {
    util::Result<WebConfig> config = DecodeWebConfig(text, "web.yml");
    ASSERT_TRUE(config.ok()) << text << ": " << config.error().message();
    // Enabled() is false here because neither cert_file nor key_file was given.
    EXPECT_FALSE(config->tls_server_config.Enabled());
    // min_version defaults to TLS12 even when TLS is off.
    EXPECT_EQ(config->tls_server_config.min_version, TlsVersion::kTls12);
    // HTTP/2 stays on unless the file turns it off.
    EXPECT_TRUE(config->http_server_config.http2);
    EXPECT_TRUE(config->basic_auth_users.empty());
  }
}

TEST(DecodeWebConfig, RefusesWithAnErrorNamingFileLineAndKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A valid users section, used at the end as a control: the decoder accepts it, so the refusal
  // just before comes from the shortened hash alone.
  const std::string user = std::string("basic_auth_users:\n  alice: '") + kHash + "'\n";
  // Each error is a fragment the message must contain. Some fragments leave out the line number
  // where only the key path matters. The merge key << is refused as an unknown key, and a repeated
  // key is refused as given twice.
  const Case cases[] = {
      {"tls_server_confg: {}\n", "line 1: top level: unknown key \"tls_server_confg\""},
      {"tls_server_config:\n  cert: x\n", "line 2: tls_server_config: unknown key \"cert\""},
      {"http_server_config:\n  http3: true\n", "line 2: http_server_config: unknown key \"http3\""},
      {"tls_server_config: [a]\n", "line 1: tls_server_config: want a mapping, got a list"},
      {"tls_server_config:\n  cert_file: [a, b]\n",
       "line 2: tls_server_config.cert_file: want a string, got a list"},
      {"tls_server_config:\n  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "line 2: tls_server_config.cipher_suites: want a list, got a scalar"},
      {"http_server_config:\n  http2: maybe\n",
       "line 2: http_server_config.http2: want a boolean (true or false)"},
      {"tls_server_config:\n  client_auth_type: RequireClientCert\n",
       "line 2: tls_server_config.client_auth_type: unknown value \"RequireClientCert\" (want one "
       "of NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
       "RequireAndVerifyClientCert)"},
      {"tls_server_config:\n  min_version: TLS1.2\n",
       "line 2: tls_server_config.min_version: unknown value \"TLS1.2\""},
      {"tls_server_config:\n  cipher_suites:\n    - TLS_AES_128_GCM_SHA256\n    - RC4\n",
       "line 4: tls_server_config.cipher_suites: unknown name \"RC4\""},
      {"tls_server_config:\n  curve_preferences: [P-256]\n",
       "tls_server_config.curve_preferences: unknown name \"P-256\""},
      {"http_server_config:\n  headers:\n    Set-Cookie: a=b\n",
       "line 3: http_server_config.headers: header \"Set-Cookie\" cannot be set"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "line 3: http_server_config.headers.X-Frame-Options: invalid value \"allow\""},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "http_server_config.headers.Content-Security-Policy: control characters are not allowed"},
      {"basic_auth_users:\n  alice: plain-password\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: '$1$abc$def'\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  'a:b': x\n", "basic_auth_users.a:b: a user name must not contain"},
      {"basic_auth_users:\n  alice: [x]\n",
       "basic_auth_users.alice: want a bcrypt hash, got a list"},
      {"tls_server_config:\n  key_file: k\n  key_file: k\n",
       "line 3: tls_server_config: key \"key_file\" given twice"},
      {"tls_server_config:\n  <<: {cert_file: c}\n",
       "line 2: tls_server_config: unknown key \"<<\""},
      {"tls_server_config:\n  key_file: k\n", "tls_server_config.cert_file: missing"},
      {"tls_server_config:\n  cert_file: c\n", "tls_server_config.key_file: missing"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: ca\n",
       "client_ca_file: given, but client_auth_type is NoClientCert"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: "
       "VerifyClientCertIfGiven\n",
       "client_ca_file: missing, but client_auth_type verifies client certificates"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: "
       "RequireAnyClientCert\n  client_allowed_sans: [x]\n",
       "client_allowed_sans: given, but client_auth_type does not verify"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS13\n  max_version: "
       "TLS12\n",
       "max_version: lower than min_version"},
      {"tls_server_config: {\n", "web config file web.yml: yaml: line"},
  };
  // Each refusal must carry the file prefix and the expected fragment, and must contain no
  // newline, so it fits on one log line.
  for (const Case& c : cases) {
    util::Result<WebConfig> config = DecodeWebConfig(c.text, "web.yml");
    ASSERT_FALSE(config.ok()) << c.text;
    const std::string& message = config.error().message();
    // rfind with a start of 0 can only match at position 0, so this is a starts-with check.
    EXPECT_EQ(message.rfind("web config file web.yml: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << c.text << "\n" << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  // A hash is as good as a password to an attacker: never echoed, not even a bad one.
  util::Result<WebConfig> bad =
      DecodeWebConfig("basic_auth_users:\n  alice: '$2y$04$short-and-secret'\n", "web.yml");
  ASSERT_FALSE(bad.ok());
  // The tail of the malformed value must appear nowhere in the message.
  EXPECT_EQ(bad.error().message().find("short-and-secret"), std::string::npos);
  EXPECT_TRUE(DecodeWebConfig(user, "web.yml").ok());
}

// Truncates and writes in binary mode. The temporary stream closes at the end of the statement, so
// the file is complete before anything reads it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each test gets a fresh temporary directory holding a self-signed certificate, its matching key
// and a key from an unrelated second pair.
class LoadWebConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::KeyPair pair = testing::NewSelfSigned();
    writeFile(dir_.File("server.crt"), pair.cert_pem);
    writeFile(dir_.File("server.key"), pair.key_pem);
    writeFile(dir_.File("other.key"), testing::NewSelfSigned().key_pem);
    cert_pem_ = pair.cert_pem;
  }
  // Rewrites web.yml on every call, so each case in a loop is loaded from its own text.
  util::Result<std::shared_ptr<const WebConfig>> load(const std::string& text) {
    writeFile(dir_.File("web.yml"), text);
    return LoadWebConfig(dir_.File("web.yml"));
  }

  test_files::TempDir dir_;
  std::string cert_pem_;
};

TEST_F(LoadWebConfigTest, ResolvesFilesBesideTheConfigAndKeepsWhatItChecked) {
  // The certificate path is relative and the key path absolute; the CA file reuses the self-signed
  // server certificate.
  auto config =
      load("tls_server_config:\n  cert_file: server.crt\n  key_file: " + dir_.File("server.key") +
           "\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: "
           "server.crt\n");
  ASSERT_TRUE(config.ok()) << config.error().message();
  const TlsServerConfig& tls = (*config)->tls_server_config;
  // Relative names are resolved against the directory holding web.yml, and the absolute one is
  // kept as given.
  EXPECT_EQ(tls.cert_file, dir_.File("server.crt"));
  EXPECT_EQ(tls.key_file, dir_.File("server.key"));
  EXPECT_EQ(tls.client_ca_file, dir_.File("server.crt"));
  // The loader keeps the PEM text it read and checked, byte for byte.
  EXPECT_EQ(tls.cert_pem, cert_pem_);
  EXPECT_EQ(tls.client_ca_pem, cert_pem_);
  // The key is generated fresh each run, so only its PEM label can be checked.
  EXPECT_NE(tls.key_pem.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(LoadWebConfigTest, RefusesFilesThatCannotServe) {
  // Readable but not PEM; it is used in turn as certificate, key and CA file.
  writeFile(dir_.File("garbage.pem"), "not a certificate\n");
  struct Case {
    std::string tls;
    std::string error;
  };
  // Each case is the body of tls_server_config. The expected error names the key, the resolved
  // path and what went wrong.
  const Case cases[] = {
      {"cert_file: missing.crt\n  key_file: server.key", "tls_server_config.cert_file: open " +
                                                             dir_.File("missing.crt") +
                                                             ": no such file or directory"},
      {"cert_file: server.crt\n  key_file: missing.key",
       "tls_server_config.key_file: open " + dir_.File("missing.key")},
      {"cert_file: garbage.pem\n  key_file: server.key",
       "tls_server_config.cert_file: " + dir_.File("garbage.pem") +
           ": no PEM certificate could be read"},
      {"cert_file: server.crt\n  key_file: garbage.pem",
       "tls_server_config.key_file: " + dir_.File("garbage.pem") +
           ": no unencrypted PEM private key could be read"},
      {"cert_file: server.crt\n  key_file: other.key",
       "tls_server_config.key_file: " + dir_.File("other.key") + ": does not match certificate " +
           dir_.File("server.crt")},
      {"cert_file: server.crt\n  key_file: server.key\n  client_auth_type: "
       "VerifyClientCertIfGiven\n  client_ca_file: garbage.pem",
       "tls_server_config.client_ca_file: " + dir_.File("garbage.pem") +
           ": no PEM certificate could be read"},
  };
  for (const Case& c : cases) {
    auto config = load("tls_server_config:\n  " + c.tls + "\n");
    ASSERT_FALSE(config.ok()) << c.tls;
    EXPECT_NE(config.error().message().find(c.error), std::string::npos)
        << config.error().message();
    // No error may contain the word PRIVATE, so key PEM text never reaches a message.
    EXPECT_EQ(config.error().message().find("PRIVATE"), std::string::npos);
  }
  // A missing config file fails before any YAML is parsed, so the whole message is checked
  // exactly: the file prefix with no line or key.
  auto missing = LoadWebConfig(dir_.File("absent.yml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "web config file: open " + dir_.File("absent.yml") + ": no such file or directory");
}

}  // namespace
}  // namespace tarnwick::webconfig
