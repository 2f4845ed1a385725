#include "http/http_server.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "http/session.h"
#include "util/duration.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::seconds kMaxAcceptDelay{1};

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

const util::Error& ErrServerClosed() {
  static const util::Error* const kClosed = new util::Error("http: Server closed");
  return *kClosed;
}

bool IsServerClosed(const util::Error& error) {
  return error && error.message() == ErrServerClosed().message();
}

// One event loop per io thread, each run by its thread alone: a connection stays on the loop
// it was given, so its handlers never wake another thread or need a strand, and the loops share
// nothing but the listener's hand-out.
struct IoLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

std::vector<std::unique_ptr<IoLoop>> MakeLoops(unsigned count) {
  std::vector<std::unique_ptr<IoLoop>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<IoLoop>());
  return loops;
}

struct HttpServer::Impl {
  Impl(ListenAddress listen_address, std::shared_ptr<const Router> routes,
       const HttpServerOptions& options)
      : address(std::move(listen_address)),
        router(std::move(routes)),
        header_timeout(options.header_timeout),
        idle_timeout(options.idle_timeout),
        spare_descriptors(options.spare_descriptors),
        tls_context(options.tls_context),
        handshake_timeout(std::min(options.handshake_timeout, options.header_timeout)),
        loops(MakeLoops(options.io_threads != 0
                            ? options.io_threads
                            : std::max(1u, std::thread::hardware_concurrency()))) {}

  util::Error Listen();
  asio::awaitable<void> AcceptLoop();
  void Finish(util::Error result);
  void CloseIdle(size_t count);
  void Serve(std::shared_ptr<Connection> conn);

  const ListenAddress address;
  const std::shared_ptr<const Router> router;
  const std::chrono::steady_clock::duration header_timeout;
  const std::chrono::steady_clock::duration idle_timeout;
  const unsigned spare_descriptors;
  const std::function<std::shared_ptr<tls::ServerContext>()> tls_context;
  const std::chrono::steady_clock::duration handshake_timeout;
  const std::vector<std::unique_ptr<IoLoop>> loops;
  size_t next_loop = 0;  // the loop the next connection goes to; used on the accept strand only

  Strand accept_strand{loops.front()->io.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer backoff{accept_strand};
  std::string listen_text;  // the bound address as messages show it
  std::atomic<uint16_t> port{0};
  std::atomic<bool> shutting_down{false};
  std::vector<std::thread> threads;

  std::once_flag finished;
  std::promise<util::Error> served;

  ConnectionTable connections;

  std::mutex mu;  // guards everything below
  bool started = false;
  bool listening = false;
};

// The descriptors this process has open, counted in /proc/self/fd (less the one the count
// itself holds); 0 when it cannot be read.
size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

// How many more descriptors than the open-files limit allows would keep spare free. The newest
// connection's number is a lower bound of how many are open (descriptors are handed out lowest
// first), and so is the number of connections; but once idle connections have been closed their
// numbers are holes that new connections fill first, so near the limit the open descriptors are
// counted instead of guessed: a scrape needs a few of its own (a pipe, a process descriptor, a
// socket), and the spare ones must really be free.
size_t DescriptorsOver(int newest, size_t connections, unsigned spare) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  rlim_t in_use = std::max(static_cast<rlim_t>(newest) + 1, static_cast<rlim_t>(connections));
  constexpr rlim_t kCountMargin = 64;  // other descriptors: listener, loops, log, scrapes
  if (in_use + 2 * static_cast<rlim_t>(spare) + kCountMargin > limit.rlim_cur) {
    in_use = std::max(in_use, static_cast<rlim_t>(OpenDescriptors()));
  }
  if (in_use + spare <= limit.rlim_cur) return 0;
  return static_cast<size_t>(in_use + spare - limit.rlim_cur);
}

util::Error HttpServer::Impl::Listen() {
  util::Result<BindTarget> checked = CheckListenAddress(address);
  if (!checked.ok()) return checked.error();
  const BindTarget& where = *checked;

  std::vector<tcp::endpoint> candidates;
  if (where.host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system has IPv6.
    candidates.emplace_back(asio::ip::address_v6::any(), where.port);
    candidates.emplace_back(asio::ip::address_v4::any(), where.port);
  } else {
    boost::system::error_code ec;
    asio::ip::address literal = asio::ip::make_address(where.host, ec);
    if (!ec) {
      candidates.emplace_back(literal, where.port);
    } else {
      tcp::resolver resolver(loops.front()->io);
      auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
      if (ec) {
        std::string why = ec == asio::error::host_not_found ? "no such host" : ErrorText(ec);
        return util::Error(fmt::format("listen tcp: lookup {}: {}", where.host, why));
      }
      // Like a dial-less listen elsewhere: the first IPv4 address, else the first one.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          candidates.push_back(entry.endpoint());
          break;
        }
      }
      if (candidates.empty() && !results.empty()) candidates.push_back(results.begin()->endpoint());
      if (candidates.empty()) {
        return util::Error(fmt::format("listen tcp: lookup {}: no such host", where.host));
      }
    }
  }

  util::Error failure;
  for (const tcp::endpoint& endpoint : candidates) {
    const std::string shown =
        where.host.empty() ? fmt::format(":{}", where.port) : EndpointText(endpoint);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      failure = util::Error(fmt::format("listen tcp {}: socket: {}", shown, ErrorText(ec)));
      if (where.host.empty() && ec.value() == EAFNOSUPPORT) continue;
      return failure;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (where.host.empty() && endpoint.address().is_v6())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
    acceptor.bind(endpoint, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return util::Error(fmt::format("listen tcp {}: bind: {}", shown, ErrorText(ec)));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return util::Error(fmt::format("listen tcp {}: listen: {}", shown, ErrorText(ec)));
    }
    auto bound = acceptor.local_endpoint(ec);
    port = ec ? where.port : bound.port();
    listen_text = where.host.empty() ? fmt::format("[::]:{}", port.load()) : EndpointText(bound);
    return {};
  }
  return failure;
}

void HttpServer::Impl::Finish(util::Error result) {
  std::call_once(finished, [&] { served.set_value(std::move(result)); });
}

void HttpServer::Impl::CloseIdle(size_t count) {
  for (const auto& conn : connections.LeastRecentlyIdle(count)) CloseIfIdle(conn);
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  for (;;) {
    boost::system::error_code ec;
    asio::io_context& loop = loops[next_loop]->io;
    tcp::socket socket = co_await acceptor.async_accept(
        loop.get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (shutting_down) {
        Finish(ErrServerClosed());
        co_return;
      }
      if (!IsTemporaryAcceptError(ec)) {
        Finish(util::Error(fmt::format("accept tcp {}: {}", listen_text, ErrorText(ec))));
        co_return;
      }
      // Out of descriptors or memory: say so, wait a little longer each time, keep serving.
      // Idle connections make room for the clients waiting to be accepted.
      if (ec.value() == EMFILE || ec.value() == ENFILE) CloseIdle(spare_descriptors);
      delay = delay.count() == 0 ? kFirstAcceptDelay
                                 : std::min<std::chrono::milliseconds>(delay * 2, kMaxAcceptDelay);
      LogServerError(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}",
                                 listen_text, ErrorText(ec), util::FormatDuration(delay)));
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    delay = std::chrono::milliseconds{0};
    next_loop = (next_loop + 1) % loops.size();
    // Near the limit, the longest idle connections give way to this one.
    if (size_t over =
            DescriptorsOver(socket.native_handle(), connections.Size(), spare_descriptors)) {
      CloseIdle(over);
    }
    Serve(std::make_shared<Connection>(std::move(socket)));
  }
}

void HttpServer::Impl::Serve(std::shared_ptr<Connection> conn) {
  if (!connections.Add(conn)) {
    boost::system::error_code ignored;
    conn->socket.close(ignored);
    return;
  }
  auto executor = conn->socket.get_executor();
  SessionContext context{*router,      shutting_down, connections, header_timeout,
                         idle_timeout, nullptr,       {}};
  if (tls_context) {
    context.tls = tls_context();
    context.handshake_timeout = handshake_timeout;
  }
  asio::co_spawn(
      executor, ServeConnection(conn, context), [this, conn](std::exception_ptr failure) {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            LogServerError(fmt::format("http: panic serving {}: {}", conn->remote, e.what()));
          } catch (...) {
            LogServerError(fmt::format("http: panic serving {}: unknown exception", conn->remote));
          }
          boost::system::error_code ignored;
          conn->socket.close(ignored);
        }
        connections.Remove(conn);
      });
}

HttpServer::HttpServer(ListenAddress address, std::shared_ptr<const Router> router,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(router), options)) {}

HttpServer::~HttpServer() {
  for (const auto& loop : impl_->loops) loop->io.stop();
  for (std::thread& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
  impl_->connections.Clear();
}

uint16_t HttpServer::Port() const { return impl_->port.load(); }

util::Error HttpServer::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return ErrServerClosed();
    if (s.started) return util::Error("http: Server already started");
    s.started = true;
  }
  // Bound outside the lock: a slow name lookup must not hold up a shutdown.
  if (util::Error error = s.Listen()) return error;
  std::future<util::Error> result = s.served.get_future();
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) {
      boost::system::error_code ignored;
      s.acceptor.close(ignored);
      return ErrServerClosed();
    }
    s.listening = true;
    asio::co_spawn(s.accept_strand, s.AcceptLoop(), [&s](std::exception_ptr failure) {
      if (failure) s.Finish(util::Error("http: accept loop failed"));
    });
    for (const auto& loop : s.loops) {
      s.threads.emplace_back([&io = loop->io] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            LogServerError(fmt::format("http: io thread: {}", e.what()));
          }
        }
      });
    }
  }
  return result.get();
}

ShutdownResult HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    if (!s.listening) return {};
  }
  auto close_result = std::make_shared<std::promise<boost::system::error_code>>();
  std::future<boost::system::error_code> closed = close_result->get_future();
  asio::post(s.accept_strand, [&s, close_result] {
    boost::system::error_code ec;
    s.backoff.cancel();
    if (s.acceptor.is_open()) s.acceptor.close(ec);
    close_result->set_value(ec);
  });

  for (const auto& conn : s.connections.Close()) CloseIfIdle(conn);
  if (!s.connections.WaitEmptyUntil(deadline)) {
    for (const auto& conn : s.connections.All()) {
      asio::post(conn->socket.get_executor(), [conn] {
        boost::system::error_code ignored;
        conn->socket.close(ignored);
      });
    }
    return {ShutdownOutcome::kTimedOut, util::Error("context deadline exceeded")};
  }
  if (closed.wait_until(deadline) != std::future_status::ready) {
    return {ShutdownOutcome::kTimedOut, util::Error("context deadline exceeded")};
  }
  if (boost::system::error_code ec = closed.get()) {
    return {ShutdownOutcome::kFailed,
            util::Error(fmt::format("close tcp {}: {}", s.listen_text, ErrorText(ec)))};
  }
  return {};
}

}  // namespace tarnwick::http
