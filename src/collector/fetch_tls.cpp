#include "collector/fetch_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tarnwick::collector {
namespace {

int versionCode(const std::string& name) {
  if (name == "TLS10") return TLS1_VERSION;
  if (name == "TLS11") return TLS1_1_VERSION;
  if (name == "TLS12") return TLS1_2_VERSION;
  if (name == "TLS13") return TLS1_3_VERSION;
  return 0;
}

util::Error fileError(const char* what, const std::string& path) {
  ERR_clear_error();
  return util::Error(fmt::format("{}: {}", what, path));
}

}  // namespace

util::Result<ClientTlsContext> MakeClientTlsContext(const TlsOptions& options) {
  ClientTlsContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return util::Error("out of memory for a TLS context");
  if (const int version = versionCode(options.min_version); version != 0) {
    SSL_CTX_set_min_proto_version(ctx.get(), version);
  }
  if (options.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!options.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1) {
        return fileError("error setting certificate file", options.ca_file);
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      ERR_clear_error();
    }
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert_file.c_str()) != 1) {
      return fileError("could not load PEM client certificate", options.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fileError("unable to set private key file", options.key_file);
    }
  }
  return ctx;
}

util::Error AimClientTls(SSL* ssl, const std::string& name, bool ip_literal, bool verify) {
  // SNI carries host names only (RFC 6066 section 3).
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (!ip_literal && SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(name.c_str())) != 1) {
    ERR_clear_error();
    return util::Error("failed to set the server name for TLS");
  }
  if (!verify) return util::Error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) {
    ERR_clear_error();
    return util::Error("failed to set the name the certificate must carry");
  }
  return util::Error();
}

std::string TlsFailureText(SSL* ssl, const std::string& name, unsigned long error,
                           const std::string& fallback) {
  const long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                       name);
  }
  if (verified != X509_V_OK) {
    return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified));
  }
  if (error != 0) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
  }
  return fallback;
}

}  // namespace tarnwick::collector
