/*
 * Turns a web configuration's tls_server_config into a Boost.Asio SSL context plus a list of
 * allowed client names. BuildServerContext loads the certificate chain and key from PEM held in
 * memory and checks that they match. It then sets client CA trust, the verification policy,
 * protocol bounds, ciphers, groups, options and ALPN. Each failure returns an error beginning
 * "tls_server_config:", with OpenSSL's reason in lower case. PeerAllowed matches a connection's
 * peer certificate against the allowed subject alternative names.
 */
#include "tls/server_context.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "util/sys_error.h"

namespace tarnwick::tls {
namespace {

namespace ssl = boost::asio::ssl;

int ProtocolVersion(webconfig::TlsVersion version) {
  switch (version) {
    case webconfig::TlsVersion::kTls10:
      return TLS1_VERSION;
    case webconfig::TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case webconfig::TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case webconfig::TlsVersion::kTls13:
      return TLS1_3_VERSION;
  }
  // This line is reached only by a value outside the enum's cases.
  return TLS1_2_VERSION;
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

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                 unsigned in_len, void*) {
  // This is the ALPN wire form: a length byte of 8 followed by the protocol name.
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

util::Error LoadClientCas(SSL_CTX* ctx, const std::string& path, const std::string& pem) {
  // The PEM is read from memory, and the buffer is freed when the function returns.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          &BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  ERR_clear_error();
  // Each certificate becomes trusted for chain checks and is named in the list of CAs sent to
  // clients. Both keep what they need, so each parsed copy is freed.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    SSL_CTX_add_client_CA(ctx, cert);
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();  // the end of the input reads as "no start line"
  // A file with no readable certificate is refused rather than silently trusting nothing.
  if (count == 0) return FileError("client_ca_file", path, "no certificate found");
  return {};
}

}  // namespace

bool ServerContext::PeerAllowed(SSL* ssl) const {
  // An empty list admits every peer. With a list, a peer without a certificate or without a SAN
  // extension is refused.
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
      // DNS, e-mail and URI names are compared as their raw bytes, exactly and case-sensitively.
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

util::Result<std::shared_ptr<ServerContext>> BuildServerContext(
    const webconfig::TlsServerConfig& settings) {
  using webconfig::ClientAuth;
  using webconfig::TlsVersion;
  std::shared_ptr<ServerContext> built(new ServerContext());
  ssl::context& context = built->ssl_;
  SSL_CTX* ctx = context.native_handle();
  boost::system::error_code ec;

  // The paths are required because every file error names them; the PEM contents themselves are
  // already loaded.
  if (settings.cert_file.empty()) return util::Error("tls_server_config: cert_file is required");
  if (settings.key_file.empty()) return util::Error("tls_server_config: key_file is required");
  // The queue is cleared so that OpenSslReason reports only this load's failure.
  ERR_clear_error();
  context.use_certificate_chain(boost::asio::buffer(settings.cert_pem), ec);
  if (ec) return FileError("cert_file", settings.cert_file, OpenSslReason(ec.message()));
  const util::Error mismatch = FileError(
      "key_file", settings.key_file,
      fmt::format("private key does not match the certificate in \"{}\"", settings.cert_file));
  context.use_private_key(boost::asio::buffer(settings.key_pem), ssl::context::pem, ec);
  if (ec) {
    // OpenSSL refuses a key of another certificate while loading it.
    // The error code is OpenSSL's own.
    if (ec.category() == boost::asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return mismatch;
    }
    return FileError("key_file", settings.key_file, OpenSslReason(ec.message()));
  }
  // This second check catches a mismatch that loading the key did not report.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return mismatch;
  }

  // A client CA file replaces the system roots. With no such file, the two verifying policies fall
  // back to the default trust paths.
  if (!settings.client_ca_file.empty()) {
    if (util::Error error = LoadClientCas(ctx, settings.client_ca_file, settings.client_ca_pem))
      return error;
  } else if (settings.client_auth_type == ClientAuth::kVerifyClientCertIfGiven ||
             settings.client_auth_type == ClientAuth::kRequireAndVerifyClientCert) {
    SSL_CTX_set_default_verify_paths(ctx);
  }

  int mode = SSL_VERIFY_NONE;
  bool verify_chain = false;
  switch (settings.client_auth_type) {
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
  // A null callback leaves the verdict to OpenSSL's chain check. accept_any keeps the connection
  // whatever the chain check found.
  SSL_CTX_set_verify(ctx, mode, verify_chain ? nullptr : accept_any);
  // A resumed session keeps the client's verified identity; OpenSSL refuses to resume one under
  // a verifying policy without a context name.
  static constexpr unsigned char kSessionContext[] = "tarnwick";
  // sizeof minus 1 drops the string's terminating zero.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  SSL_CTX_set_min_proto_version(ctx, ProtocolVersion(settings.min_version));
  SSL_CTX_set_max_proto_version(ctx,
                                settings.max_version ? ProtocolVersion(*settings.max_version) : 0);
  if (settings.min_version < TlsVersion::kTls12) {
    // TLS 1.0 and 1.1 sign with SHA-1, which the default security level forbids: a
    // configuration that asks for them gets them.
    SSL_CTX_set_security_level(ctx, 0);
  }

  std::string cipher_list = webconfig::OpenSslCipherList(settings);
  if (!cipher_list.empty()) {
    // The cipher string carries the same security level 0, so the list is judged at that level
    // when it is applied.
    if (settings.min_version < TlsVersion::kTls12) cipher_list += ":@SECLEVEL=0";
    if (SSL_CTX_set_cipher_list(ctx, cipher_list.c_str()) != 1) {
      return util::Error(
          fmt::format("tls_server_config: cipher_suites: none of them is available here: {}",
                      OpenSslReason("no cipher match")));
    }
  }

  // An empty list leaves OpenSSL's default groups in place.
  if (const std::string groups = webconfig::OpenSslCurveList(settings); !groups.empty()) {
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return util::Error(fmt::format("tls_server_config: curve_preferences: {}",
                                     OpenSslReason("unsupported curve")));
    }
  }

  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle keep-alive connections and stalled handshakes then hold no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Only HTTP/1.1 is offered to ALPN clients.
  SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);
  // The name list is copied last, once every step above has succeeded.
  built->allowed_sans_ = settings.client_allowed_sans;
  return built;
}

}  // namespace tarnwick::tls
