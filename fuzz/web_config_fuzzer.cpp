// The web configuration's strict decoding on arbitrary text. Beyond not crashing: every error
// is one line that names the source, decoding is deterministic, and what decodes is what the
// service may act on: only the allowed headers with values free of line breaks, only bcrypt
// hashes, TLS settings that hang together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "webconfig/bcrypt_hash.h"
#include "webconfig/web_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnwick::fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  util::Result<webconfig::WebConfig> first = webconfig::DecodeWebConfig(text, "fuzz.yml");
  util::Result<webconfig::WebConfig> second = webconfig::DecodeWebConfig(text, "fuzz.yml");
  Check(first.ok() == second.ok(), "two decodings of one text disagree");
  if (!first.ok()) {
    const std::string& message = first.error().message();
    Check(message.starts_with("web config file fuzz.yml: "), "an error without its source",
          message);
    Check(message.find('\n') == std::string::npos, "an error of more than one line", message);
    Check(message == second.error().message(), "two decodings gave other errors",
          [&] { return Versus(message, second.error().message()); });
    TakeLog();
    return 0;
  }
  for (const auto& [name, value] : first->http_server_config.headers) {
    Check(name == "Strict-Transport-Security" || name == "X-Content-Type-Options" ||
              name == "X-Frame-Options" || name == "X-XSS-Protection" ||
              name == "Content-Security-Policy",
          "a header that may not be set", name);
    Check(value.find_first_of("\r\n") == std::string::npos, "a header value with a line break",
          value);
  }
  for (const auto& [user, hash] : first->basic_auth_users) {
    Check(!user.empty() && user.find(':') == std::string::npos,
          "a user name basic auth cannot send", user);
    Check(webconfig::BcryptCost(hash).has_value(), "a user without a bcrypt hash", user);
  }
  const webconfig::TlsServerConfig& tls = first->tls_server_config;
  Check(tls.Enabled() == !tls.key_file.empty(), "a certificate without a key or the other way");
  Check(!tls.max_version || *tls.max_version >= tls.min_version, "max_version below min_version");
  // Every accepted name has an OpenSSL spelling (or none, for TLS 1.3 suites): never the Go
  // name passed through.
  const std::string ciphers = webconfig::OpenSslCipherList(tls);
  Check(ciphers.find("TLS_") == std::string::npos, "a Go cipher name passed through", ciphers);
  const std::string curves = webconfig::OpenSslCurveList(tls);
  Check(curves.find("Curve") == std::string::npos, "a Go curve name passed through", curves);
  TakeLog();
  return 0;
}
