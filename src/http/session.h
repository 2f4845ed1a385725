// One client connection served from its first byte to its close.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "http/boost_asio.h"
#include "http/connection.h"
#include "http/router.h"

namespace tarnwick::tls {
class ServerContext;
}

namespace tarnwick::http {

// What a session reads from its server. The references must outlive every session.
struct SessionContext {
  const Router& router;
  // Set once the server stops: the session then ends at the next point where it is idle, or
  // after the answer in progress, which it sends with "Connection: close".
  const std::atomic<bool>& shutting_down;
  // Told when the connection goes idle and busy again, so that a shortage of descriptors can
  // close the longest idle connections.
  ConnectionTable& connections;
  std::chrono::steady_clock::duration header_timeout;
  std::chrono::steady_clock::duration idle_timeout;
  // Set: the connection speaks TLS with this context, kept for the connection's whole life.
  std::shared_ptr<tls::ServerContext> tls;
  // How long a TLS client has from the accept to finish its handshake.
  std::chrono::steady_clock::duration handshake_timeout{};
};

// Reads requests one after the other (within the limits of http/request_parser.h, bodies
// discarded), routes each, runs a handler's blocking step on a thread of its own, and writes
// the answer before it reads on: one answer at a time, so a client that does not read its
// answers stops the reading of its own pipelined requests. Ends when the client closes, a time-out
// passes, a request cannot be answered on this connection, the server stops, or the connection
// is closed while idle. A request the parser refuses gets its 4xx/505 answer before the close.
// Over TLS the handshake comes first (the connection counts as idle until it is done, so that a
// shortage of descriptors may close it); a failed one is logged and ends only this connection,
// and a plain HTTP request sent to it gets a 400 in plain text.
// Runs on the connection's own executor; closes the socket before it returns.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> conn,
                                             SessionContext context);

}  // namespace tarnwick::http
