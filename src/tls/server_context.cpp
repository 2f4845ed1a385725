#include "tls/server_context.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "util/sys_error.h"

namespace tarnwick::tls {
namespace {

namespace ssl = boost::asio::ssl;

struct CipherName {
  std::string_view go;
  std::string_view openssl;  // empty: a TLS 1.3 suite
};

// Every suite Go's crypto/tls names, secure and insecure alike, as Go accepts both in
// configuration; OpenSSL's own build decides which of them can actually be offered.
constexpr std::array<CipherName, 31> kCipherNames{{
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    // Go's older spellings of the two ChaCha20 suites.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    // Names Go lists among its insecure suites.
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", "ECDHE-RSA-AES256-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", "ECDHE-ECDSA-AES256-SHA384"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA256", "AES256-SHA256"},
    {"TLS_FALLBACK_SCSV", ""},
}};

int ProtocolVersion(Version version) {
  switch (version) {
    case Version::kTls10:
      return TLS1_VERSION;
    case Version::kTls11:
      return TLS1_1_VERSION;
    case Version::kTls12:
      return TLS1_2_VERSION;
    case Version::kTls13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

std::string_view GroupName(Curve curve) {
  switch (curve) {
    case Curve::kX25519:
      return "X25519";
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
  }
  return "";
}

// OpenSSL's reason for the latest failure of this thread, lower case; the queue is emptied.
std::string OpenSslReason(std::string_view fallback) {
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return util::LowerFirst(reason != nullptr ? std::string(reason) : std::string(fallback));
}

util::Error FileError(std::string_view key, const std::string& path, std::string_view what) {
  return util::Error(fmt::format("tls_server_config: {} \"{}\": {}", key, path, what));
}

// The whole file, or the system's reason it could not be read.
util::Result<std::string> ReadFile(std::string_view key, const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                       &std::fclose);
  if (!file) return FileError(key, path, util::ErrnoText(errno));
  std::string text;
  std::array<char, 8192> block{};
  for (;;) {
    size_t got = std::fread(block.data(), 1, block.size(), file.get());
    text.append(block.data(), got);
    if (got < block.size()) break;
  }
  if (std::ferror(file.get())) return FileError(key, path, util::ErrnoText(errno));
  return text;
}

// Holds a key's text and wipes it when done.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                 unsigned in_len, void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, kHttp11, sizeof kHttp11, in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    // A client that offers only other protocols gets none chosen, and speaks HTTP/1.1 or not
    // at all: refusing the handshake would not serve it better.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

util::Error LoadClientCas(SSL_CTX* ctx, const std::string& path) {
  util::Result<std::string> text = ReadFile("client_ca_file", path);
  if (!text.ok()) return text.error();
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                          &BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    SSL_CTX_add_client_CA(ctx, cert);
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();  // the end of the input reads as "no start line"
  if (count == 0) return FileError("client_ca_file", path, "no certificate found");
  return {};
}

}  // namespace

bool ParseClientAuth(std::string_view name, ClientAuth& out) {
  static constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kNames{{
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  }};
  for (const auto& [text, value] : kNames) {
    if (text == name) {
      out = value;
      return true;
    }
  }
  return false;
}

bool ParseVersion(std::string_view name, Version& out) {
  static constexpr std::array<std::pair<std::string_view, Version>, 4> kNames{{
      {"TLS10", Version::kTls10},
      {"TLS11", Version::kTls11},
      {"TLS12", Version::kTls12},
      {"TLS13", Version::kTls13},
  }};
  for (const auto& [text, value] : kNames) {
    if (text == name) {
      out = value;
      return true;
    }
  }
  return false;
}

bool ParseCurve(std::string_view name, Curve& out) {
  static constexpr std::array<std::pair<std::string_view, Curve>, 4> kNames{{
      {"X25519", Curve::kX25519},
      {"CurveP256", Curve::kP256},
      {"CurveP384", Curve::kP384},
      {"CurveP521", Curve::kP521},
  }};
  for (const auto& [text, value] : kNames) {
    if (text == name) {
      out = value;
      return true;
    }
  }
  return false;
}

bool CipherSuiteOpenSslName(std::string_view go_name, std::string& openssl_name) {
  for (const CipherName& entry : kCipherNames) {
    if (entry.go == go_name) {
      openssl_name = std::string(entry.openssl);
      return true;
    }
  }
  return false;
}

bool ServerContext::PeerAllowed(SSL* ssl) const {
  if (allowed_sans_.empty()) return true;
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return false;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool allowed = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !allowed; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string text;
    if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
      const ASN1_IA5STRING* value = name->d.ia5;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  static_cast<size_t>(ASN1_STRING_length(value)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* value = name->d.ip;
      const int length = ASN1_STRING_length(value);
      char shown[INET6_ADDRSTRLEN] = "";
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(value), shown,
                    sizeof shown) != nullptr) {
        text = shown;
      }
    }
    for (const std::string& wanted : allowed_sans_) {
      if (!text.empty() && text == wanted) allowed = true;
    }
  }
  GENERAL_NAMES_free(names);
  return allowed;
}

util::Result<std::shared_ptr<ServerContext>> BuildServerContext(const ServerSettings& settings) {
  std::shared_ptr<ServerContext> built(new ServerContext());
  ssl::context& context = built->ssl_;
  SSL_CTX* ctx = context.native_handle();
  boost::system::error_code ec;

  if (settings.cert_file.empty()) return util::Error("tls_server_config: cert_file is required");
  if (settings.key_file.empty()) return util::Error("tls_server_config: key_file is required");
  util::Result<std::string> chain = ReadFile("cert_file", settings.cert_file);
  if (!chain.ok()) return chain.error();
  ERR_clear_error();
  context.use_certificate_chain(boost::asio::buffer(*chain), ec);
  if (ec) return FileError("cert_file", settings.cert_file, OpenSslReason(ec.message()));
  {
    util::Result<std::string> key_text = ReadFile("key_file", settings.key_file);
    if (!key_text.ok()) return key_text.error();
    SecretText key{std::move(*key_text)};
    context.use_private_key(boost::asio::buffer(key.text), ssl::context::pem, ec);
    if (ec) return FileError("key_file", settings.key_file, OpenSslReason(ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return FileError("key_file", settings.key_file,
                     fmt::format("private key does not match the certificate in \"{}\"",
                                 settings.cert_file));
  }

  if (!settings.client_ca_file.empty()) {
    if (util::Error error = LoadClientCas(ctx, settings.client_ca_file)) return error;
  } else if (settings.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
             settings.client_auth == ClientAuth::kRequireAndVerifyClientCert) {
    SSL_CTX_set_default_verify_paths(ctx);
  }

  int mode = SSL_VERIFY_NONE;
  bool verify_chain = false;
  switch (settings.client_auth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      verify_chain = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verify_chain = true;
      break;
  }
  // The policies that take any certificate accept it whatever its chain says.
  SSL_verify_cb accept_any = [](int, X509_STORE_CTX*) -> int { return 1; };
  SSL_CTX_set_verify(ctx, mode, verify_chain ? nullptr : accept_any);
  // A resumed session keeps the client's verified identity; OpenSSL refuses to resume one under
  // a verifying policy without a context name.
  static constexpr unsigned char kSessionContext[] = "tarnwick";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  SSL_CTX_set_min_proto_version(ctx, ProtocolVersion(settings.min_version));
  SSL_CTX_set_max_proto_version(ctx,
                                settings.has_max_version ? ProtocolVersion(settings.max_version) : 0);
  if (settings.min_version < Version::kTls12) {
    // TLS 1.0 and 1.1 sign with SHA-1, which the default security level forbids: a
    // configuration that asks for them gets them.
    SSL_CTX_set_security_level(ctx, 0);
  }

  std::string cipher_list;
  for (const std::string& name : settings.cipher_suites) {
    std::string openssl_name;
    if (!CipherSuiteOpenSslName(name, openssl_name)) {
      return util::Error(fmt::format("tls_server_config: cipher_suites: unknown suite \"{}\"", name));
    }
    if (openssl_name.empty()) continue;
    if (!cipher_list.empty()) cipher_list += ':';
    cipher_list += openssl_name;
  }
  if (!cipher_list.empty()) {
    if (settings.min_version < Version::kTls12) cipher_list += ":@SECLEVEL=0";
    if (SSL_CTX_set_cipher_list(ctx, cipher_list.c_str()) != 1) {
      return util::Error(fmt::format(
          "tls_server_config: cipher_suites: none of them is available here: {}",
          OpenSslReason("no cipher match")));
    }
  }

  if (!settings.curve_preferences.empty()) {
    std::string groups;
    for (Curve curve : settings.curve_preferences) {
      if (!groups.empty()) groups += ':';
      groups += GroupName(curve);
    }
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return util::Error(fmt::format("tls_server_config: curve_preferences: {}",
                                     OpenSslReason("unsupported curve")));
    }
  }

  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle keep-alive connections and stalled handshakes then hold no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);
  built->allowed_sans_ = settings.client_allowed_sans;
  return built;
}

}  // namespace tarnwick::tls
