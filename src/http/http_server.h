// The HTTP/1.x server's lifecycle: listen, accept, hand each connection to its session, and a
// graceful shutdown with a deadline. Asio and Beast stay behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/listen_address.h"
#include "http/router.h"
#include "util/error.h"

namespace tarnwick::tls {
class ServerContext;
}

namespace tarnwick::http {

// What ListenAndServe returns once Shutdown has been called: not a failure.
const util::Error& ErrServerClosed();
bool IsServerClosed(const util::Error& error);

enum class ShutdownOutcome { kGraceful, kTimedOut, kFailed };
struct ShutdownResult {
  ShutdownOutcome outcome = ShutdownOutcome::kGraceful;
  util::Error error;  // set for kTimedOut and kFailed
};

// The defaults are the service's; tests shorten the time-outs.
struct HttpServerOptions {
  unsigned io_threads = 0;  // 0: one per core
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // Descriptors kept free for everything else the service opens (a scrape's socket, pipe and
  // child, the log file).
  unsigned spare_descriptors = 32;
  // Set: every connection speaks TLS, with the context this returns when it is accepted (called
  // on the listener's thread, once per connection; it must not block for long). A connection
  // keeps its context for its whole life, so a new one takes effect for new connections only.
  std::function<std::shared_ptr<tls::ServerContext>()> tls_context = nullptr;
  // Over TLS, the time from the accept by which the handshake must be done.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

// Threads: ListenAndServe blocks its caller (the serving thread) while a small set of io
// threads, one per core, runs every connection; blocking handler steps run on a thread of their
// own each. Shutdown may be called from any thread, before, during or after ListenAndServe.
//
// Behaviour: persistent connections, request headers up to 1 MiB and 1,000 fields (past either,
// or a single field too long for the parser, the answer is 431 instead of a fault), request
// bodies discarded as they stream, at most one answer in flight per connection (a client that
// does not read its answers stops its own pipelined requests from being read). Malformed
// requests are answered 400 and end only their own connection. Errors while accepting go to
// standard error and the listener keeps going after a back-off.
//
// Time-outs: a request's header must arrive within header_timeout of its first byte (of the
// accept, for a connection's first request), a body must make progress every header_timeout,
// and a connection idle between requests is closed after idle_timeout. When descriptors run
// short (accept fails with EMFILE or ENFILE, or a new connection leaves fewer than
// spare_descriptors below the open-files limit), idle connections are closed, the longest idle
// first; a connection in the middle of a request or an answer never is.
//
// Ownership: the server must outlive every connection and blocking step it started; in the
// program it lives until the process ends.

class HttpServer {
 public:
  // An empty host listens on every interface.
  HttpServer(ListenAddress address, std::shared_ptr<const Router> router,
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and serves until Shutdown or a serving failure. Returns ErrServerClosed()
  // after Shutdown (at once when Shutdown came first), otherwise the failure, such as
  // "listen tcp 127.0.0.1:8080: bind: address already in use" or, for an address that cannot
  // listen, "listen tcp: address 70000: invalid port".
  util::Error ListenAndServe();

  // Stops accepting, closes idle connections, lets busy ones finish their request (answered
  // with "Connection: close") and waits for them until deadline. Past it, the remaining
  // connections are closed and the outcome is kTimedOut.
  ShutdownResult Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port the listener is bound to; 0 until it listens.
  uint16_t Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::http
