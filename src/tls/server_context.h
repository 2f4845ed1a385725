// The TLS side of a listening socket: settings in the web configuration's terms, and the OpenSSL
// context built from them.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio/ssl/context.hpp>
// clang-format on
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::tls {

// The client-certificate policies, with the meaning Go's crypto/tls gives them.
enum class ClientAuth {
  kNoClientCert,                // never asks for one
  kRequestClientCert,           // asks; accepts none, or any, unverified
  kRequireAnyClientCert,        // requires one; any, unverified
  kVerifyClientCertIfGiven,     // asks; one that is sent must verify
  kRequireAndVerifyClientCert,  // requires one that verifies
};

enum class Version { kTls10, kTls11, kTls12, kTls13 };

enum class Curve { kX25519, kP256, kP384, kP521 };

// tls_server_config, decoded. File paths are used as given (the caller resolves relative ones).
struct ServerSettings {
  std::string cert_file;
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;  // empty: the system's trust store for the verifying policies
  Version min_version = Version::kTls12;
  bool has_max_version = false;
  Version max_version = Version::kTls13;
  // Go names (TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256); empty: OpenSSL's defaults. They apply up
  // to TLS 1.2: the TLS 1.3 suites are fixed, as in Go, and TLS 1.3 names are accepted and
  // change nothing.
  std::vector<std::string> cipher_suites;
  std::vector<Curve> curve_preferences;  // empty: OpenSSL's defaults
  // Non-empty: the client certificate must carry one of these among its DNS names, e-mail
  // addresses, IP addresses or URIs.
  std::vector<std::string> client_allowed_sans;
};

// The names the web configuration accepts, for decoders; each returns false for an unknown one.
bool ParseClientAuth(std::string_view name, ClientAuth& out);
bool ParseVersion(std::string_view name, Version& out);  // "TLS10" .. "TLS13"
bool ParseCurve(std::string_view name, Curve& out);      // "X25519", "CurveP256", ...
// The OpenSSL name of a Go cipher-suite name; "" for a TLS 1.3 suite (not configurable); false
// for a name Go does not know.
bool CipherSuiteOpenSslName(std::string_view go_name, std::string& openssl_name);

// One built context, shared by the connections accepted while it was current; immutable once
// built, so any number of connections on any threads may use it.
class ServerContext {
 public:
  boost::asio::ssl::context& Ssl() { return ssl_; }
  const std::vector<std::string>& AllowedSans() const { return allowed_sans_; }

  // The client certificate's alternative names include one of AllowedSans (or that list is
  // empty). For a connection whose handshake has completed.
  bool PeerAllowed(SSL* ssl) const;

 private:
  friend util::Result<std::shared_ptr<ServerContext>> BuildServerContext(const ServerSettings&);
  ServerContext() : ssl_(boost::asio::ssl::context::tls_server) {}

  boost::asio::ssl::context ssl_;
  std::vector<std::string> allowed_sans_;
};

// Reads the certificate chain, the key (checked against the certificate) and the client CAs,
// and applies the policy, versions, suites, curves and ALPN "http/1.1". Errors name the key or
// the file ("tls_server_config: key_file \"/k.pem\": ..."), never a file's content.
util::Result<std::shared_ptr<ServerContext>> BuildServerContext(const ServerSettings& settings);

}  // namespace tarnwick::tls
