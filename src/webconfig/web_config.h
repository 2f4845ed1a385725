// The web configuration file (--web.config.file): TLS, security headers and basic-auth users,
// in the format Prometheus's own exporters share.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::webconfig {

// The file's client_auth_type values, in the order of growing strictness.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

// "tls_server_config". TLS is served when cert_file is set (the loader then requires
// key_file too); an absent or empty section means plain HTTP.
struct TlsServerConfig {
  std::string cert_file;
  std::string key_file;
  ClientAuth client_auth_type = ClientAuth::kNoClientCert;
  std::string client_ca_file;
  TlsVersion min_version = TlsVersion::kTls12;
  std::optional<TlsVersion> max_version;  // none: the highest the library offers
  // As written in the file (Go's names, e.g. "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
  // "X25519"); the loader has checked each against the known names. Empty: library defaults.
  // OpenSslCipherList and OpenSslCurveList give OpenSSL's spelling.
  std::vector<std::string> cipher_suites;
  std::vector<std::string> curve_preferences;
  // Accepted client certificates must carry one of these subject alternative names (DNS,
  // e-mail, IP or URI); empty: any certificate the CA verified.
  std::vector<std::string> client_allowed_sans;

  // What the loader read and checked (certificate matches key, CA bundle parses), so the TLS
  // context is built from exactly those bytes even if the files change afterwards. Empty when
  // TLS is off; client_ca_pem empty when no client_ca_file.
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;

  bool Enabled() const { return !cert_file.empty(); }
};

// "http_server_config".
struct HttpServerConfig {
  // Header name -> value, added to every answer. Names are those Prometheus's exporters
  // allow (Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options,
  // X-XSS-Protection, Content-Security-Policy), checked by the loader.
  std::map<std::string, std::string> headers;
  // Accepted for compatibility; HTTP/2 is never served.
  bool http2 = true;
};

// The whole decoded file. Immutable once loaded; shared between threads by shared_ptr.
struct WebConfig {
  TlsServerConfig tls_server_config;
  HttpServerConfig http_server_config;
  // User name -> bcrypt hash ("$2a$", "$2b$" or "$2y$"); empty: no authentication.
  std::map<std::string, std::string> basic_auth_users;
};

// Reads and decodes the file at path, strictly: an unknown key, a value of the wrong type, an
// unknown enum or name value, an unreadable file, a certificate that does not match its key,
// an unreadable client CA file, a hash that is not bcrypt: each an error of one line that
// names the file and the key or the file concerned, never a secret. Relative cert_file,
// key_file and client_ca_file are taken relative to the directory of path. Blocking (reads
// files); thread-safe.
util::Result<std::shared_ptr<const WebConfig>> LoadWebConfig(const std::string& path);

// Decodes the text of a web configuration without touching any file (no certificate, key or
// CA checks, relative paths left as they are). source names the text in errors. For the
// loader and the fuzzer.
util::Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view source);

// OpenSSL's spellings of the file's names, ':'-separated, for SSL_CTX_set_cipher_list
// (TLS 1.2 and older suites) and SSL_CTX_set1_groups_list. Empty when the list is empty.
std::string OpenSslCipherList(const TlsServerConfig& tls);
std::string OpenSslCurveList(const TlsServerConfig& tls);

// Holds the configuration in force and replaces it when the file (or a certificate, key or CA
// file it names) has changed. Current() may be called from any thread, at every new connection
// or request: it looks at the files at most once a second (stat only, unless something
// changed) and reloads on change; an invalid new file is logged at error level (once per
// change) and the last good configuration stays in force. On reload an empty file counts as
// invalid (an editor rewriting it in place), and a file that changes while it is read is read
// again at the next call. A reload happens on the calling
// thread, serialised by a mutex; readers that are not due for a check take only the lock to
// copy the pointer. Never returns null. Thread-safe.
class WebConfigWatcher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // initial is the configuration LoadWebConfig(path) returned at set-up. clock is for tests;
  // the default is steady_clock.
  WebConfigWatcher(std::string path, std::shared_ptr<const WebConfig> initial,
                   Clock clock = nullptr);
  ~WebConfigWatcher();
  WebConfigWatcher(const WebConfigWatcher&) = delete;
  WebConfigWatcher& operator=(const WebConfigWatcher&) = delete;

  std::shared_ptr<const WebConfig> Current();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::webconfig
