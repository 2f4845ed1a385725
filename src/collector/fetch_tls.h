// The TLS side of a status fetch: the client context built from the scrape options, and the
// texts its failures are reported with.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "collector/scrape_options.h"
#include "util/error.h"

namespace tarnwick::collector {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ClientTlsContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context for one fetch: the system's CAs or ca_file, the client certificate and
// key, the minimum version, and peer verification unless insecure_skip_verify. The client
// certificate and key are read now (they may have been rotated since the last fetch); a trust
// store is read once per version of its file and shared between fetches. Errors name the
// file, never its content. Thread-safe.
util::Result<ClientTlsContext> MakeClientTlsContext(const TlsOptions& options);

// Prepares ssl for a handshake with a server reached as host: SNI (not for an IP literal) and
// the name or address the certificate must carry, unless verification is off.
util::Error AimClientTls(SSL* ssl, const std::string& name, bool ip_literal, bool verify);

// The reason a handshake or a read failed, in the wording operators know from the earlier
// client: a certificate problem by its verification result, otherwise OpenSSL's own text of
// error (an ERR_get_error code) or fallback.
std::string TlsFailureText(SSL* ssl, const std::string& name, unsigned long error,
                           const std::string& fallback);

}  // namespace tarnwick::collector
