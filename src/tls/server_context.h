// The TLS side of a listening socket: settings in the web configuration's terms, and the OpenSSL
// context built from them.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio/ssl/context.hpp>
// clang-format on
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "webconfig/web_config.h"

namespace tarnwick::tls {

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
  friend util::Result<std::shared_ptr<ServerContext>> BuildServerContext(
      const webconfig::TlsServerConfig&);
  ServerContext() : ssl_(boost::asio::ssl::context::tls_server) {}

  boost::asio::ssl::context ssl_;
  std::vector<std::string> allowed_sans_;
};

// Builds the context from the certificate chain, key and client CAs the loader read (the PEM
// texts, not the files, which may have changed since), with the client-certificate policy as Go's
// crypto/tls defines it, the versions, suites (up to TLS 1.2: Go fixes the TLS 1.3 suites, and
// so does this), curves, and ALPN "http/1.1". Without client_ca_file the verifying policies
// trust the system's store, as Go does. Errors name the key or the file ("tls_server_config:
// key_file \"/k.pem\": ..."), never a file's content. Blocking only on CPU; thread-safe.
util::Result<std::shared_ptr<ServerContext>> BuildServerContext(
    const webconfig::TlsServerConfig& settings);

}  // namespace tarnwick::tls
