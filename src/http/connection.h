// One accepted client connection, the table of live ones, and the HTTP layer's error wording.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/boost_asio.h"

namespace tarnwick::http {

// Only the connection's own io thread touches socket, deadline and idle after the acceptor has
// handed it over: its session, and work posted there (a shutdown or an eviction closing it
// while idle). The table's mutex guards idle_entry and listed_idle.
struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s);

  boost::asio::ip::tcp::socket socket;
  // When it expires, the read or wait in progress is cancelled (see ArmDeadline).
  boost::asio::steady_timer deadline;
  bool idle = false;   // waiting for a request's first byte: closing it loses nothing
  std::string remote;  // "addr:port" of the peer, for messages
  std::string local;

  std::list<std::shared_ptr<Connection>>::iterator idle_entry;
  bool listed_idle = false;
};

// Cancels conn's pending socket operations once `after` has passed, unless the deadline is set
// again or cancelled first. Call on the connection's io thread.
void ArmDeadline(const std::shared_ptr<Connection>& conn,
                 std::chrono::steady_clock::duration after);

// Ends conn if it is still idle when this runs on its io thread; a connection that has started
// a request meanwhile is left alone. Thread-safe.
void CloseIfIdle(const std::shared_ptr<Connection>& conn);

// The live connections of one server, and among them the idle ones in the order they became
// idle. Thread-safe.
class ConnectionTable {
 public:
  // Tracks conn; false (conn untracked) once Close has been called.
  bool Add(const std::shared_ptr<Connection>& conn);
  void Remove(const std::shared_ptr<Connection>& conn);
  size_t Size();

  // The session's transitions: idle between requests (and before the first), busy from a
  // request's first byte until its answer is written.
  void MarkIdle(const std::shared_ptr<Connection>& conn);
  void MarkBusy(Connection& conn);

  // Up to count idle connections, the longest idle first, for closing under descriptor shortage.
  std::vector<std::shared_ptr<Connection>> LeastRecentlyIdle(size_t count);

  // Refuses further connections; returns those still tracked.
  std::vector<std::shared_ptr<Connection>> Close();
  std::vector<std::shared_ptr<Connection>> All();
  // True when the table emptied before deadline.
  bool WaitEmptyUntil(std::chrono::steady_clock::time_point deadline);
  void Clear();

 private:
  void unlistIdle(Connection& conn);  // with mu_ held

  std::mutex mu_;
  std::condition_variable emptied_;
  bool closed_ = false;
  std::set<std::shared_ptr<Connection>> live_;
  std::list<std::shared_ptr<Connection>> idle_;  // least recently idle first
};

// "addr:port", or "[addr]:port" for IPv6.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The system's wording, in lower case like every other system error of the program.
std::string ErrorText(const boost::system::error_code& ec);

// The HTTP layer's own diagnostics: standard error, a date and time first, one write.
void LogServerError(std::string_view text);

}  // namespace tarnwick::http
