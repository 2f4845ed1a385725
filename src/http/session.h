// One client connection served from its first byte to its close.
#pragma once

#include <atomic>
#include <memory>

#include "http/boost_asio.h"
#include "http/connection.h"
#include "http/router.h"

namespace tarnwick::http {

// What a session reads from its server. Both must outlive every session.
struct SessionContext {
  const Router& router;
  // Set once the server stops: the session then ends at the next point where it is idle, or
  // after the answer in progress, which it sends with "Connection: close".
  const std::atomic<bool>& shutting_down;
};

// Reads requests one after the other (headers up to 1 MiB, bodies discarded), routes each,
// runs a handler's blocking step on a thread of its own, and writes the answers, until the
// client closes, a request cannot be answered on this connection, or the server stops. A
// request the parser refuses gets its 4xx/505 answer before the close. Runs on the
// connection's own executor; closes the socket before it returns.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> conn,
                                             SessionContext context);

}  // namespace tarnwick::http
