// One accepted client connection, shared by the acceptor (which tracks it for shutdown) and its
// session, and the HTTP layer's error wording.
#pragma once

#include <string>
#include <string_view>

#include "http/boost_asio.h"

namespace tarnwick::http {

// Only the connection's own io thread touches it after the acceptor has handed it over: its
// session, and work the acceptor posts there (a shutdown cancelling an idle read).
struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s);

  boost::asio::ip::tcp::socket socket;
  bool idle = false;   // between requests, waiting for the next one's first byte
  std::string remote;  // "addr:port" of the peer, for messages
  std::string local;
};

// "addr:port", or "[addr]:port" for IPv6.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The system's wording, in lower case like every other system error of the program.
std::string ErrorText(const boost::system::error_code& ec);

// The HTTP layer's own diagnostics: standard error, a date and time first, one write.
void LogServerError(std::string_view text);

}  // namespace tarnwick::http
