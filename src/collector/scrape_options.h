// How one status page is reached: TLS, credentials, extra headers, the fetch's bound and
// whether Apache's module list is checked first. Shared by the main scrape and by any caller
// that scrapes a target of its own choosing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/status_parser.h"
#include "util/cancel.h"
#include "util/error.h"

namespace tarnwick::yaml {
struct Node;
}

namespace tarnwick::collector {

// The bound of a fetch when nothing else is said.
inline constexpr std::chrono::milliseconds kFetchTimeout{10000};

struct TlsOptions {
  std::string ca_file;    // PEM bundle trusted instead of the system's; empty: the system's
  std::string cert_file;  // client certificate (PEM); needs key_file
  std::string key_file;   // its private key (PEM, unencrypted); needs cert_file
  // The name the server's certificate is checked against and sent as SNI; the address's host
  // is still the one connected to. Empty: the address's host.
  std::string server_name;
  bool insecure_skip_verify = false;  // the same as --insecure / "insecure"
  std::string min_version;            // "TLS10", "TLS11", "TLS12", "TLS13"; empty: library's
};

struct BasicAuth {
  std::string username;
  std::string password;       // never logged, printed or put in an error text
  std::string password_file;  // read at every fetch (a rotated secret takes effect); one of
                              // password and password_file at most
};

struct Header {
  std::string name;
  std::string value;
};

// Asked before a redirect is followed, on the fetching thread, with the absolute address the
// redirect names (its password masked is the caller's to do if it logs it). An error refuses
// the redirect: the fetch fails with "redirect to <address> refused: <error>". Must be
// thread-safe when the options are shared between fetches.
using RedirectCheck = std::function<util::Error(const std::string& url)>;

// Plain values: cheap to copy, no hidden state. Default-constructed, they fetch exactly as the
// service always did (no client certificate, the system's CAs, no extra header, 10 s, module
// check on, every http/https redirect followed).
struct ScrapeOptions {
  TlsOptions tls;
  BasicAuth basic_auth;
  std::vector<Header> headers;  // in file order; a later one with the same name replaces it
  std::chrono::milliseconds timeout = kFetchTimeout;  // the whole fetch, body included
  bool module_check = true;                           // run "apachectl -M" before each fetch
  RedirectCheck redirect_check;                       // null: every redirect is followed (up to 10)
};

// Applies a mapping with the keys of the configuration file's "scrape:" block (tls.{ca_file,
// cert_file, key_file, server_name, insecure_skip_verify, min_version}, basic_auth.{username,
// password, password_file}, headers (a mapping name → value), timeout (a duration such as
// "5s"), module_check) over options: keys present replace what options holds, so a caller
// picks the defaults (module_check false for a probe module) by what it passes in. A key
// that names nothing is an error, as is a value of the wrong type. where names the block in
// errors ("scrape", "probe.modules.web"): one line, "<where>: line N: <problem>[; ...]".
// Checks no file: ValidateScrapeOptions does.
util::Error DecodeScrapeOptions(const yaml::Node& mapping, std::string_view where,
                                ScrapeOptions& options);

// The set-up check of a set of options, so that a mistake fails at start instead of turning
// into an unauthenticated or unverified scrape: the CA, certificate, key and password files
// readable and holding what they should, the key matching the certificate, a certificate
// with its key, a known TLS version, a usable server name, header names that are HTTP
// tokens and values without line breaks, a positive timeout, password and password_file not
// both, a password without a username. The error names the key ("<where>.tls.key_file: ...")
// and the file; never a secret. Reads files: call it at set-up, not per request.
util::Error ValidateScrapeOptions(const ScrapeOptions& options, std::string_view where);

// GETs url as FetchStatusData does (status_fetcher.h: the same errors, redirects, no proxy, the
// connection closed at the end), with options applied: TLS settings, basic auth (the password
// file read now; a failure to read it is "failed to fetch data from <url>: ..." and nothing is
// sent), extra headers (a Host header names the virtual host; the address's host is still the
// one connected to), the bound options.timeout, the redirect check. module_check is the
// collector's, not the fetch's. Blocks for up to options.timeout: never call it on an io
// thread. Thread-safe.
util::Result<StatusValues> FetchStatus(const std::string& url, const ScrapeOptions& options,
                                       StatusParser& parser, util::CancelToken* cancel = nullptr);

}  // namespace tarnwick::collector
