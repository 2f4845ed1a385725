#include "tls/server_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tarnwick::tls {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A self-signed certificate for key.
std::string CertPem(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

class ServerContextTest : public ::testing::Test {
 protected:
  ServerContextTest() : key_(NewKey()) {
    settings_.cert_file = "/etc/tarnwick/cert.pem";
    settings_.key_file = "/etc/tarnwick/key.pem";
    settings_.cert_pem = CertPem(key_.get());
    settings_.key_pem = KeyPem(key_.get());
  }
  KeyPtr key_;
  webconfig::TlsServerConfig settings_;
};

TEST_F(ServerContextTest, BuildsFromAMatchingPair) {
  auto built = BuildServerContext(settings_);
  ASSERT_TRUE(built.ok()) << built.error().message();
  SSL_CTX* ctx = (*built)->Ssl().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
}

// Each broken input fails with the key or file it concerns, and never with a key's text.
TEST_F(ServerContextTest, ErrorsNameTheKeyOrFile) {
  KeyPtr other = NewKey();
  struct Case {
    const char* what;
    void (*change)(webconfig::TlsServerConfig&, EVP_PKEY* other);
    const char* expected;
  };
  const Case cases[] = {
      {"a key of another certificate",
       [](webconfig::TlsServerConfig& s, EVP_PKEY* o) { s.key_pem = KeyPem(o); },
       "tls_server_config: key_file \"/etc/tarnwick/key.pem\": private key does not match the "
       "certificate in \"/etc/tarnwick/cert.pem\""},
      {"a certificate that is no PEM",
       [](webconfig::TlsServerConfig& s, EVP_PKEY*) { s.cert_pem = "not a certificate\n"; },
       "tls_server_config: cert_file \"/etc/tarnwick/cert.pem\": "},
      {"a key that is no PEM",
       [](webconfig::TlsServerConfig& s, EVP_PKEY*) { s.key_pem = "not a key\n"; },
       "tls_server_config: key_file \"/etc/tarnwick/key.pem\": "},
      {"a CA file without a certificate",
       [](webconfig::TlsServerConfig& s, EVP_PKEY*) {
         s.client_auth_type = webconfig::ClientAuth::kRequireAndVerifyClientCert;
         s.client_ca_file = "/etc/tarnwick/ca.pem";
         s.client_ca_pem = "nothing here\n";
       },
       "tls_server_config: client_ca_file \"/etc/tarnwick/ca.pem\": no certificate found"},
      {"suites this OpenSSL does not offer",
       [](webconfig::TlsServerConfig& s, EVP_PKEY*) {
         s.cipher_suites = {"TLS_RSA_WITH_3DES_EDE_CBC_SHA"};
       },
       "tls_server_config: cipher_suites: none of them is available here: "},
  };
  for (const Case& c : cases) {
    webconfig::TlsServerConfig settings = settings_;
    c.change(settings, other.get());
    auto built = BuildServerContext(settings);
    ASSERT_FALSE(built.ok()) << c.what;
    const std::string& message = built.error().message();
    EXPECT_EQ(message.rfind(c.expected, 0), 0u) << c.what << ": " << message;
    EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << c.what;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.what;
  }
}

TEST_F(ServerContextTest, OnlyTls13SuitesLeaveTheDefaults) {
  auto plain = BuildServerContext(settings_);
  settings_.cipher_suites = {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"};
  auto with_suites = BuildServerContext(settings_);
  ASSERT_TRUE(plain.ok() && with_suites.ok());
  auto names = [](ServerContext& context) {
    std::string all;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(context.Ssl().native_handle());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      all += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
      all += ':';
    }
    return all;
  };
  EXPECT_EQ(names(**plain), names(**with_suites));
}

}  // namespace
}  // namespace tarnwick::tls
