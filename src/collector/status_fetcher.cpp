#include "collector/status_fetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/fd.h"
#include "util/redact_url.h"
#include "util/small_file.h"
#include "util/sys_error.h"

namespace tarnwick::collector {
namespace {

// Handles of finished fetches, kept for the next ones: a handle keeps its name-lookup cache, its
// TLS session cache and the library's internal event set-up, which a fresh handle builds again
// on every scrape. Every option is reset before reuse, and connections are never kept
// (CURLOPT_FORBID_REUSE). Never destroyed, as fetches may still run at exit.
class HandlePool {
 public:
  static HandlePool& Instance() {
    static HandlePool* const pool = new HandlePool;
    return *pool;
  }

  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* handle) {
    if (handle == nullptr) return;
    // Reset now, so that an idle handle points at none of the finished fetch's buffers.
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mu_);
      // A burst of overlapping scrapes does not leave its handles behind for good.
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

struct EasyDeleter {
  void operator()(CURL* handle) const { HandlePool::Instance().Give(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// What one fetch has seen so far; the callbacks run on the fetching thread.
struct Exchange {
  Exchange(StatusParser& page_parser, CURL* client, const RedirectCheck& check)
      : parser(page_parser), curl(client), redirect_check(check) {}
  StatusParser& parser;
  CURL* curl;
  const RedirectCheck& redirect_check;
  long status = 0;               // of the response whose header lines are arriving
  bool location = false;         // that response names a Location
  std::string location_value;    // what it names, as written
  util::Error redirect_refused;  // the redirect check said no; nothing more was sent
  bool body_is_page = false;     // a 200 answer's headers are complete: its body is the page
  std::optional<long> refused;   // a final answer that was not 200; its body is not read
  util::Error parse_error;       // the parser refused the body (a line too long)
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The absolute address a Location names, relative ones resolved against the address that
// answered, the way the client library resolves it before following.
util::Result<std::string> redirectTarget(const Exchange& exchange) {
  char* current = nullptr;
  curl_easy_getinfo(exchange.curl, CURLINFO_EFFECTIVE_URL, &current);
  std::unique_ptr<CURLU, UrlDeleter> address(curl_url());
  if (!address || current == nullptr ||
      curl_url_set(address.get(), CURLUPART_URL, current, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(address.get(), CURLUPART_URL, exchange.location_value.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return util::Error("not a usable address");
  }
  char* text = nullptr;
  if (curl_url_get(address.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return util::Error("not a usable address");
  }
  CurlText owned(text);
  return std::string(text);
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new response begins (the first, one after a redirect, or an interim one).
    exchange.status = 0;
    exchange.location = false;
    exchange.body_is_page = false;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        exchange.status = exchange.status * 10 + (line[i] - '0');
      }
    }
    return total;
  }
  if (startsWithIgnoringCase(line, "location:")) {
    exchange.location = true;
    exchange.location_value = trimmed(line.substr(9));
    return total;
  }
  if (line != "\r\n" && line != "\n") return total;
  // The end of a response's header block.
  if (exchange.status >= 100 && exchange.status < 200) return total;
  if (exchange.status == 200) {
    exchange.body_is_page = true;
    return total;
  }
  // A redirect that the client will follow unless the check refuses it; its body is discarded
  // below.
  if (exchange.status >= 300 && exchange.status < 400 && exchange.location) {
    if (!exchange.redirect_check) return total;
    util::Result<std::string> next = redirectTarget(exchange);
    util::Error refused = next.ok() ? exchange.redirect_check(*next) : next.error();
    if (!refused) return total;
    exchange.redirect_refused =
        util::Error::Wrap(fmt::format("redirect to {} refused: ",
                                      next.ok() ? util::RedactUrl(*next) : exchange.location_value),
                          refused);
    return 0;
  }
  exchange.refused = exchange.status;
  return 0;  // stops the transfer before the body
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  if (!exchange.body_is_page) return total;
  if (util::Error error = exchange.parser.Feed(std::string_view(data, total))) {
    exchange.parse_error = error;
    return total == 0 ? CURL_WRITEFUNC_ERROR : 0;
  }
  return total;
}

// Asked by the client library while a transfer runs (also while it waits); non-zero aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<util::CancelToken*>(user)->Cancelled() ? 1 : 0;
}

std::string detailText(CURLcode code, const char* error_buffer, const std::string& url) {
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return util::RedactUrlIn(text, url);
}

util::Error outOfMemory() {
  return util::Error("failed to create request: out of memory for the HTTP client");
}

// Appends a copy of line; false (the list unchanged) when memory runs out.
bool appendLine(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();  // head is the same list, one line longer
  list.reset(head);
  return true;
}

bool isHttps(CURLU* address) {
  char* scheme = nullptr;
  if (curl_url_get(address, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  CurlText owned(scheme);
  return std::string_view(scheme) == "https";
}

// Puts server_name in the address's place and notes in connect_to where the original address
// connects ("server_name:port:host:port", ports empty when the address has none); returns the
// Host header the original address would have sent.
util::Result<std::string> aimAtServerName(CURLU* address, const std::string& server_name,
                                          std::string& connect_to) {
  char* host = nullptr;
  if (curl_url_get(address, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return util::Error("no host");
  }
  CurlText owned_host(host);
  std::string port;
  char* port_text = nullptr;
  if (curl_url_get(address, CURLUPART_PORT, &port_text, 0) == CURLUE_OK) {
    CurlText owned_port(port_text);
    port = port_text;
  }
  if (curl_url_set(address, CURLUPART_HOST, server_name.c_str(), 0) != CURLUE_OK) {
    return util::Error("server_name is not a usable host name");
  }
  connect_to = fmt::format("{}:{}:{}:{}", server_name, port, host, port);
  return port.empty() ? fmt::format("Host: {}", host) : fmt::format("Host: {}:{}", host, port);
}

// The client library's code for a minimum TLS version; unknown names were refused at set-up.
long tlsVersionCode(std::string_view name) {
  if (name == "TLS10") return CURL_SSLVERSION_TLSv1_0;
  if (name == "TLS11") return CURL_SSLVERSION_TLSv1_1;
  if (name == "TLS12") return CURL_SSLVERSION_TLSv1_2;
  if (name == "TLS13") return CURL_SSLVERSION_TLSv1_3;
  return CURL_SSLVERSION_DEFAULT;
}

}  // namespace

util::Result<std::string> ReadPasswordFile(const std::string& path) {
  util::Result<std::string> text = util::ReadSmallFile(path, kMaxPasswordFileSize);
  if (!text.ok()) return text;
  // An editor's or echo's final line break is not part of the secret.
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

void InitHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

util::Result<StatusValues> FetchStatusData(const std::string& url, bool insecure,
                                           std::function<bool(std::string_view)> keep,
                                           std::chrono::milliseconds timeout,
                                           util::CancelToken* cancel) {
  StatusParser parser(std::move(keep));
  return FetchStatusData(url, insecure, parser, timeout, cancel);
}

util::Result<StatusValues> FetchStatusData(const std::string& url, bool insecure,
                                           StatusParser& parser, std::chrono::milliseconds timeout,
                                           util::CancelToken* cancel) {
  ScrapeOptions options;
  options.tls.insecure_skip_verify = insecure;
  options.timeout = timeout;
  return FetchStatus(url, options, parser, cancel);
}

util::Result<StatusValues> FetchStatus(const std::string& url, const ScrapeOptions& options,
                                       StatusParser& parser, util::CancelToken* cancel) {
  InitHttpClient();
  const std::string shown_url = util::RedactUrl(url);

  std::unique_ptr<CURLU, UrlDeleter> address(curl_url());
  std::unique_ptr<CURL, EasyDeleter> handle(HandlePool::Instance().Take());
  if (!address || !handle) return outOfMemory();
  // Parsed up front so that an unusable address is told apart from a failed exchange.
  if (CURLUcode parsed =
          curl_url_set(address.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      parsed != CURLUE_OK) {
    return util::Error(fmt::format("failed to create request: parse \"{}\": {}", shown_url,
                                   curl_url_strerror(parsed)));
  }

  std::string password = options.basic_auth.password;
  if (!options.basic_auth.password_file.empty()) {
    // Read at every fetch, so that a rotated secret takes effect without a restart.
    util::Result<std::string> read = ReadPasswordFile(options.basic_auth.password_file);
    if (!read.ok()) {
      return util::Error::Wrap(
          fmt::format("failed to fetch data from {}: password_file: ", shown_url), read.error());
    }
    password = std::move(*read);
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  bool has_host = false;
  for (const Header& header : options.headers) {
    has_host = has_host || (header.name.size() == 4 && startsWithIgnoringCase(header.name, "host"));
    // "Name;" is the client library's way of sending a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!appendLine(headers, line)) return outOfMemory();
  }
  std::string connect_to_entry;
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  if (!options.tls.server_name.empty() && isHttps(address.get())) {
    // The certificate is checked against (and SNI names) the host of the address the client
    // library is given: give it server_name, and connect where the original address points.
    util::Result<std::string> host_header =
        aimAtServerName(address.get(), options.tls.server_name, connect_to_entry);
    if (!host_header.ok()) {
      return util::Error::Wrap(fmt::format("failed to create request: parse \"{}\": ", shown_url),
                               host_header.error());
    }
    if (!appendLine(connect_to, connect_to_entry)) return outOfMemory();
    if (!has_host && !appendLine(headers, *host_header)) return outOfMemory();
  }

  Exchange exchange(parser, handle.get(), options.redirect_check);
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_CURLU, address.get());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Whatever the environment says about proxies, the status page is fetched directly.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The connection is closed when the fetch ends instead of kept idle: a kept connection would
  // hold one of Apache's workers (and show in its busy count) until Apache times it out.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (options.tls.insecure_skip_verify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!options.tls.ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.tls.ca_file.c_str());
  if (!options.tls.cert_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, options.tls.cert_file.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, options.tls.key_file.c_str());
  }
  if (const long version = tlsVersionCode(options.tls.min_version);
      version != CURL_SSLVERSION_DEFAULT) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, version);
  }
  if (!options.basic_auth.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, options.basic_auth.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  if (cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_ABORTED_BY_CALLBACK && cancel != nullptr && cancel->Cancelled()) {
    return util::Error("fetch cancelled");
  }
  if (exchange.redirect_refused) {
    return util::Error::Wrap(fmt::format("failed to fetch data from {}: ", shown_url),
                             exchange.redirect_refused);
  }
  if (exchange.refused) {
    return util::Error(fmt::format("unexpected status code: {}", *exchange.refused));
  }
  if (exchange.parse_error) {
    return util::Error::Wrap("failed to parse status data: ", exchange.parse_error);
  }
  if (code != CURLE_OK) {
    const util::Error cause(detailText(code, error_buffer, url));
    // Once a 200 answer's body has begun, a failure is a failure to read the page.
    if (exchange.body_is_page) {
      return util::Error::Wrap("failed to parse status data: ",
                               exchange.parser.Finish(cause).error());
    }
    return util::Error::Wrap(fmt::format("failed to fetch data from {}: ", shown_url), cause);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return util::Error(fmt::format("unexpected status code: {}", status));
  util::Result<StatusValues> values = exchange.parser.Finish();
  if (!values.ok()) return util::Error::Wrap("failed to parse status data: ", values.error());
  return values;
}

}  // namespace tarnwick::collector
