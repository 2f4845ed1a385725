// The network side of one status fetch: connections, the deadline and cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/fetch_tls.h"
#include "collector/fetch_url.h"
#include "util/cancel.h"
#include "util/error.h"

namespace tarnwick::collector {

// The final (not 1xx) answer's head.
struct ResponseHead {
  int status = 0;
  std::optional<std::string> location;  // as written
};

// One fetch: every exchange it makes (the first request and each redirect) shares one
// deadline, started at construction, and one cancel token. At most one connection is open at
// a time, and none once the object is gone. Error texts carry no prefix and never the
// address's password (they name hosts, never user information).
//
// Runs on the calling thread and blocks it; not thread-safe (one fetch, one thread). A host
// name other than an IP literal or "localhost" is looked up on a short-lived thread of its
// own, abandoned when the deadline or cancellation comes first.
class FetchExchange {
 public:
  FetchExchange(std::chrono::milliseconds timeout, util::CancelToken* cancel);
  ~FetchExchange();
  FetchExchange(const FetchExchange&) = delete;
  FetchExchange& operator=(const FetchExchange&) = delete;

  // Closes any open connection, connects to url's host and port (TLS over tls when given,
  // checked against tls_name), sends request and reads up to the end of the first answer that
  // is not an interim one.
  util::Error Open(const FetchUrl& url, const std::string& request, ClientTlsContext tls,
                   const std::string& tls_name, bool tls_verify, ResponseHead& head);

  // Reads the open answer's body (Content-Length, chunked or until close) into feed as it
  // arrives. An error of feed stops the read and is returned as it stands.
  util::Error ReadBody(const std::function<util::Error(std::string_view)>& feed);

  void Close();
  bool Cancelled() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::collector
