/*
 * Holds each accepted connection's socket, deadline timer and idle flag, plus helpers that cancel
 * its socket work on its own executor. The mutex-guarded table keeps a set of live connections and
 * a list of idle ones. Each connection stores its iterator into that list, so leaving the list
 * costs no search. Close stops further Adds, and WaitEmptyUntil then blocks until Remove has
 * emptied the set. The file also formats endpoints, error codes and time-stamped stderr lines.
 */
#include "http/connection.h"

#include <fmt/format.h>
#include <time.h>

#include "util/output.h"
#include "util/sys_error.h"

namespace tarnwick::http {

Connection::Connection(boost::asio::ip::tcp::socket s)
    : socket(std::move(s)), deadline(socket.get_executor()) {
  // A failed endpoint query, such as for a peer that has already reset, leaves remote or local
  // empty instead of throwing.
  boost::system::error_code ec;
  auto remote_endpoint = socket.remote_endpoint(ec);
  if (!ec) remote = EndpointText(remote_endpoint);
  auto local_endpoint = socket.local_endpoint(ec);
  if (!ec) local = EndpointText(local_endpoint);
}

void ArmDeadline(const std::shared_ptr<Connection>& conn,
                 std::chrono::steady_clock::duration after) {
  conn->deadline.expires_after(after);
  // The handler keeps the connection alive itself: it may run after the session has ended. A
  // deadline that was moved after this wait had already completed is not taken for expired.
  conn->deadline.async_wait([conn](const boost::system::error_code& ec) {
    // Re-arming or cancelling the timer makes the wait complete with an error. Cancel leaves the
    // socket open, and the pending operations complete with an error.
    if (ec || conn->deadline.expiry() > std::chrono::steady_clock::now()) return;
    boost::system::error_code ignored;
    conn->socket.cancel(ignored);
  });
}

void CloseIfIdle(const std::shared_ptr<Connection>& conn) {
  // Posted so that idle is read on the connection's own io thread, as the struct's threading rule
  // requires.
  boost::asio::post(conn->socket.get_executor(), [conn] {
    if (conn->idle) {
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
    }
  });
}

bool ConnectionTable::Add(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  live_.insert(conn);
  return true;
}

size_t ConnectionTable::Size() {
  std::lock_guard lock(mu_);
  return live_.size();
}

void ConnectionTable::Remove(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  // Remove on a connection that is not tracked changes nothing: set erase ignores absent keys, and
  // unlistIdle checks listed_idle.
  unlistIdle(*conn);
  live_.erase(conn);
  if (live_.empty()) emptied_.notify_all();
}

void ConnectionTable::MarkIdle(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  // Unlisting first means a connection marked idle twice moves to the back instead of appearing
  // twice, so idle_ stays ordered by when each connection last became idle.
  unlistIdle(*conn);
  conn->idle_entry = idle_.insert(idle_.end(), conn);
  conn->listed_idle = true;
}

void ConnectionTable::MarkBusy(Connection& conn) {
  std::lock_guard lock(mu_);
  unlistIdle(conn);
}

void ConnectionTable::unlistIdle(Connection& conn) {
  if (!conn.listed_idle) return;
  // Erasing one list node leaves the other connections' idle_entry iterators valid.
  idle_.erase(conn.idle_entry);
  conn.listed_idle = false;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::LeastRecentlyIdle(size_t count) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Connection>> oldest;
  // A count of 0 gives an empty vector. The connections returned stay listed, and CloseIfIdle
  // checks again on their thread.
  for (auto it = idle_.begin(); it != idle_.end() && oldest.size() < count; ++it)
    oldest.push_back(*it);
  return oldest;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // A snapshot: these connections stay tracked until their sessions call Remove.
  return {live_.begin(), live_.end()};
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::All() {
  std::lock_guard lock(mu_);
  return {live_.begin(), live_.end()};
}

bool ConnectionTable::WaitEmptyUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and returns true at once when the table is already
  // empty.
  return emptied_.wait_until(lock, deadline, [&] { return live_.empty(); });
}

void ConnectionTable::Clear() {
  std::lock_guard lock(mu_);
  idle_.clear();
  // After idle_.clear() every idle_entry dangles, so the flags are reset; otherwise a later
  // unlistIdle would erase an invalid iterator.
  for (const auto& conn : live_) conn->listed_idle = false;
  live_.clear();
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::ErrnoText(ec.value());
  return util::LowerFirst(ec.message());
}

void LogServerError(std::string_view text) {
  // The stamp stays empty if localtime_r fails, and the line is then written without a time. The
  // 20-character stamp fits in 32 bytes.
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr)
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // Built as one string so that the line goes out in a single WriteStderr call.
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  util::WriteStderr(line);
}

}  // namespace tarnwick::http
