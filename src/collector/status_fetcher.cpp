#include "collector/status_fetcher.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/redact_url.h"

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

// What one fetch has seen so far; the callbacks run on the fetching thread.
struct Exchange {
  explicit Exchange(StatusParser& page_parser) : parser(page_parser) {}
  StatusParser& parser;
  long status = 0;              // of the response whose header lines are arriving
  bool location = false;        // that response names a Location
  bool body_is_page = false;    // a 200 answer's headers are complete: its body is the page
  std::optional<long> refused;  // a final answer that was not 200; its body is not read
  util::Error parse_error;      // the parser refused the body (a line too long)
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
    return total;
  }
  if (line != "\r\n" && line != "\n") return total;
  // The end of a response's header block.
  if (exchange.status >= 100 && exchange.status < 200) return total;
  if (exchange.status == 200) {
    exchange.body_is_page = true;
    return total;
  }
  // A redirect that the client will follow; its body is discarded below.
  if (exchange.status >= 300 && exchange.status < 400 && exchange.location) return total;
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

}  // namespace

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
  InitHttpClient();
  const std::string shown_url = util::RedactUrl(url);

  std::unique_ptr<CURLU, UrlDeleter> address(curl_url());
  std::unique_ptr<CURL, EasyDeleter> handle(HandlePool::Instance().Take());
  if (!address || !handle) {
    return util::Error("failed to create request: out of memory for the HTTP client");
  }
  // Parsed up front so that an unusable address is told apart from a failed exchange.
  if (CURLUcode parsed =
          curl_url_set(address.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      parsed != CURLUE_OK) {
    return util::Error(fmt::format("failed to create request: parse \"{}\": {}", shown_url,
                                   curl_url_strerror(parsed)));
  }

  Exchange exchange(parser);
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_CURLU, address.get());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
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
  if (insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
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
