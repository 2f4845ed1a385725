/*
 * Carries out the network part of one status fetch on the calling thread, using Boost.Asio
 * coroutines and a Beast parser that streams the body instead of storing it. FetchExchange
 * forwards to Impl, whose constructor arms one deadline timer and a cancel watch for the whole
 * fetch. Open closes any earlier connection, resolves the host (on a detached thread for real
 * names), connects, does the TLS handshake when asked, sends the request and reads past interim
 * answers; ReadBody then feeds the body to a callback. Each step runs a coroutine on a
 * thread-local io_context until it ends. The timer or the cancel watch closes the socket to end
 * whatever is pending, and the stopped flags turn the resulting error into a timeout or
 * cancellation message.
 */
#include "collector/fetch_exchange.h"

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>  // before Boost: awaitable.hpp uses std::exchange without it
#include <vector>

#include "util/ascii.h"

namespace tarnwick::collector {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A whole header block larger than this is not a status page's.
constexpr uint32_t kHeaderLimit = 256 * 1024;
// How often a token without a descriptor is asked whether it was tripped.
constexpr std::chrono::milliseconds kCancelPoll{100};

// Reads one answer without storing it: the status, the Location, and the body handed on as it
// arrives.
class ResponseReader : public http::basic_parser<false> {
 public:
  // The header cap rejects oversized header blocks. The body has no cap, because the feed decides
  // when to stop. Eager lets one parse call go on past a finished header or chunk while input
  // remains.
  ResponseReader() {
    header_limit(kHeaderLimit);
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }

  // Stays 0 until a status line is parsed.
  int status = 0;
  std::optional<std::string> location;
  // Set only when Content-Length was given. The timeout and truncation messages use it to say how
  // much was expected.
  std::optional<std::uint64_t> length;
  // Counts body bytes as the parser hands them over, including bytes a feed then rejects.
  std::uint64_t received = 0;
  // Borrowed from ReadBody for one read and reset to nullptr afterwards. While it is null, body
  // bytes are counted and dropped.
  const std::function<util::Error(std::string_view)>* feed = nullptr;
  // When set, the parser was stopped with operation_aborted, and readBody returns this error in
  // place of that code.
  util::Error feed_error;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    status = code;
  }
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    // A repeated Location field overwrites the earlier one, so the last is kept.
    if (name == http::field::location) location = std::string(value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code&) override {
    if (content_length) length = *content_length;
  }
  // Plain and chunked bodies both pass through take.
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Returning the full size tells the parser the bytes were consumed. On a feed error it returns 0
  // and sets operation_aborted, which ends the pending async_read with that code.
  size_t take(boost::beast::string_view body, error_code& ec) {
    received += body.size();
    if (feed != nullptr && !body.empty()) {
      feed_error = (*feed)(std::string_view(body.data(), body.size()));
      if (feed_error) {
        ec = asio::error::operation_aborted;
        return 0;
      }
    }
    return body.size();
  }
};

// A name lookup on a thread of its own, so that a resolver that hangs holds no fetch past its
// deadline: the waiting side may leave, and the thread then drops what it found.
class Lookup {
 public:
  // The thread holds a shared_ptr to the Lookup and its own copy of host, so both outlive a waiter
  // that gave up. Only IPv4 and IPv6 results are kept, in resolver order. A failed getaddrinfo
  // leaves the list empty, which resolve reports as an unresolvable host.
  static std::shared_ptr<Lookup> Start(const std::string& host, uint16_t port) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* found = nullptr;
      // The port is passed as a decimal service string ("8080" for 8080), so getaddrinfo fills it
      // into each address.
      const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      std::vector<tcp::endpoint> endpoints;
      for (addrinfo* a = found; status == 0 && a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        // Copies the raw sockaddr and sizes the endpoint to it, which works for both address
        // families.
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        endpoints.push_back(endpoint);
      }
      if (found != nullptr) ::freeaddrinfo(found);
      // Publishes the endpoints and done_ under the mutex, so Wait sees either both or neither.
      std::lock_guard lock(lookup->mu_);
      lookup->endpoints_ = std::move(endpoints);
      lookup->done_ = true;
      lookup->cv_.notify_all();
    }).detach();
    return lookup;
  }

  // The addresses, empty when the name has none; nullopt when until passed or stop said so
  // first.
  std::optional<std::vector<tcp::endpoint>> Wait(Clock::time_point until,
                                                 const std::function<bool()>& stop) {
    // done_ is checked first, so a finished lookup is returned even after the deadline. Otherwise
    // each wait ends by kCancelPoll at the latest, so stop() gets asked. With 250 ms left, for
    // example, it waits 100, 100 and then 50 ms before returning nullopt.
    std::unique_lock lock(mu_);
    while (!done_) {
      if (stop() || Clock::now() >= until) return std::nullopt;
      cv_.wait_until(lock, std::min(until, Clock::now() + kCancelPoll));
    }
    return endpoints_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<tcp::endpoint> endpoints_;
};

// Chooses the wording of a timeout message; cancellation gives one message whatever the phase.
enum class Phase { kResolving, kConnecting, kExchanging };

// An event loop per fetching thread, kept between its fetches: a fresh one costs an epoll set,
// two eventfds and a timerfd on every scrape. Each fetch drains it before it ends.
asio::io_context& threadEventLoop() {
  // The 1 is Asio's concurrency hint of a single thread.
  thread_local asio::io_context io{1};
  return io;
}

}  // namespace

class FetchExchange::Impl {
 public:
  // deadline_ is fixed here, so every Open and ReadBody of this fetch shares it. restart clears a
  // stopped state left by the thread's previous fetch. The timer handler ignores a cancelled wait.
  // A real expiry marks the timeout and closes the socket, ending any pending operation. Handlers
  // run only inside run() or the destructor's poll, both on this thread.
  Impl(std::chrono::milliseconds timeout, util::CancelToken* cancel)
      : start_(Clock::now()), deadline_(start_ + timeout), cancel_(cancel) {
    io_.restart();
    timer_.expires_at(deadline_);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      timed_out_ = true;
      abortConnection();
    });
    if (cancel_ != nullptr) watchCancel();
  }

  // The order matters: close the socket and cancel the timer, the descriptor wait and the poll
  // timer, then poll. Their handlers, which capture this, thus run now with an error rather than
  // during a later fetch on the same io_context.
  ~Impl() {
    closeConnection();
    timer_.cancel();
    if (cancel_watch_.is_open()) {
      error_code ignored;
      cancel_watch_.cancel(ignored);
      // The descriptor is the token's: it stays open.
      (void)cancel_watch_.release();
    }
    cancel_poll_.cancel();
    // Lets the cancelled handlers run, so that nothing refers to this object afterwards.
    io_.restart();
    io_.poll();
  }

  // Drops any earlier connection first, because a redirect calls Open again on the same object.
  util::Error Open(const FetchUrl& url, const std::string& request, ClientTlsContext tls,
                   const std::string& tls_name, bool tls_verify, ResponseHead& head) {
    closeConnection();
    // Catches a token tripped before this call; the watch's handlers only run inside run().
    if (cancel_ != nullptr && cancel_->Cancelled()) cancelled_ = true;
    if (stopped()) return stoppedError(Phase::kConnecting);
    util::Result<std::vector<tcp::endpoint>> endpoints = resolve(url);
    if (!endpoints.ok()) return endpoints.error();
    if (tls) {
      // Takes the context over from tls. The stream wraps socket_ by reference, so closing socket_
      // also ends TLS operations.
      ssl_context_.emplace(tls.release());
      ssl_.emplace(socket_, *ssl_context_);
      error_code not_ip;
      (void)asio::ip::make_address(tls_name, not_ip);
      if (util::Error aimed = AimClientTls(ssl_->native_handle(), tls_name, !not_ip, tls_verify)) {
        return aimed;
      }
    }
    tls_name_ = tls_name;
    tls_verify_ = tls_verify;
    // A fresh parser and an empty buffer for each answer, so nothing carries over from a previous
    // Open.
    reader_ = std::make_unique<ResponseReader>();
    buffer_.clear();
    util::Error error;
    run(exchange(url, *endpoints, request, error));
    if (error) return error;
    head.status = reader_->status;
    head.location = reader_->location;
    return util::Error();
  }

  util::Error ReadBody(const std::function<util::Error(std::string_view)>& feed) {
    if (stopped()) return stoppedError(Phase::kExchanging);
    // A socket closed by the timer, by Close or by a failed Open ends up here.
    if (!reader_ || !socket_.is_open()) return util::Error("no answer to read");
    reader_->feed = &feed;
    util::Error error;
    run(readBody(error));
    reader_->feed = nullptr;
    return error;
  }

  void Close() { closeConnection(); }
  bool Cancelled() const { return cancelled_; }

 private:
  bool stopped() const { return timed_out_ || cancelled_; }

  long elapsedMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }

  // Cancellation wins over timeout. A timeout after 5003 ms with 4000 of 10000 announced bytes
  // gives "Operation timed out after 5003 milliseconds with 4000 out of 10000 bytes received".
  // Without Content-Length, the "out of" part is left out.
  util::Error stoppedError(Phase phase) const {
    if (cancelled_) return util::Error("fetch cancelled");
    switch (phase) {
      case Phase::kResolving:
        return util::Error(fmt::format("Resolving timed out after {} milliseconds", elapsedMs()));
      case Phase::kConnecting:
        return util::Error(fmt::format("Connection timed out after {} milliseconds", elapsedMs()));
      case Phase::kExchanging:
        break;
    }
    const std::uint64_t received = reader_ ? reader_->received : 0;
    if (reader_ && reader_->length) {
      return util::Error(
          fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received",
                      elapsedMs(), received, *reader_->length));
    }
    return util::Error(fmt::format(
        "Operation timed out after {} milliseconds with {} bytes received", elapsedMs(), received));
  }

  // With a descriptor, its becoming readable counts as the trip. Without one, pollCancel asks the
  // token every kCancelPoll.
  void watchCancel() {
    const int fd = cancel_->Fd();
    if (fd < 0) {
      pollCancel();
      return;
    }
    // The stream takes the token's descriptor only for the wait; the destructor releases it
    // without closing.
    cancel_watch_.assign(fd);
    cancel_watch_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
      if (ec) return;
      cancelled_ = true;
      abortConnection();
    });
  }

  // Re-arms itself until the token trips. A cancelled wait (at destruction) ends the chain.
  void pollCancel() {
    if (cancel_->Cancelled()) {
      cancelled_ = true;
      abortConnection();
      return;
    }
    cancel_poll_.expires_after(kCancelPoll);
    cancel_poll_.async_wait([this](error_code ec) {
      if (!ec) pollCancel();
    });
  }

  // From a handler, while an operation on the connection may be pending: closing the socket
  // ends that operation, and the TLS stream it refers to stays until closeConnection.
  void abortConnection() {
    error_code ignored;
    socket_.close(ignored);
  }

  // Only between operations.
  void closeConnection() {
    // The TLS stream is dropped before the context it was created from.
    abortConnection();
    ssl_.reset();
    ssl_context_.reset();
  }

  // "localhost" is the loopback addresses without asking the resolver (RFC 6761 section 6.3),
  // as the earlier client did; IP literals need no lookup either.
  util::Result<std::vector<tcp::endpoint>> resolve(const FetchUrl& url) {
    // A host marked as an IP literal that fails to parse falls through to the name paths.
    error_code ec;
    if (url.ip_literal) {
      const asio::ip::address address = asio::ip::make_address(url.host, ec);
      if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(address, url.port)};
    }
    if (util::EqualFoldAscii(url.host, "localhost")) {
      // IPv4 first, then IPv6; exchange tries them in that order.
      return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), url.port),
                                        tcp::endpoint(asio::ip::address_v6::loopback(), url.port)};
    }
    std::shared_ptr<Lookup> lookup = Lookup::Start(url.host, url.port);
    std::optional<std::vector<tcp::endpoint>> found =
        lookup->Wait(deadline_, [this] { return cancel_ != nullptr && cancel_->Cancelled(); });
    // Wait gives nullopt both on cancellation and on the deadline, so the token is asked again to
    // decide which flag to set.
    if (!found) {
      if (cancel_ != nullptr && cancel_->Cancelled())
        cancelled_ = true;
      else
        timed_out_ = true;
      return stoppedError(Phase::kResolving);
    }
    if (found->empty()) return util::Error("Could not resolve host: " + url.host);
    return *found;
  }

  // Runs the io_context until task has ended; the deadline and the cancel watch stay armed.
  void run(asio::awaitable<void> task) {
    // co_spawn's completion sets done whether the coroutine returned or threw; the exception
    // itself is dropped. run_one returns 0 when the context has run out of work or was stopped,
    // and restart lets the loop go on.
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr) { done = true; });
    while (!done) {
      if (io_.run_one() == 0) io_.restart();
    }
  }

  asio::awaitable<void> exchange(const FetchUrl& url, const std::vector<tcp::endpoint>& endpoints,
                                 const std::string& request, util::Error& error) {
    error_code ec;
    // Closes the previous attempt's socket before each try, and skips an endpoint whose socket
    // cannot be opened. After the loop, ec holds the last attempt's result.
    for (const tcp::endpoint& endpoint : endpoints) {
      if (stopped()) break;
      socket_.close(ec);
      socket_.open(endpoint.protocol(), ec);
      if (ec) continue;
      co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
    // A stop during connecting takes precedence over any connect error.
    if (stopped()) {
      error = stoppedError(Phase::kConnecting);
      co_return;
    }
    // !is_open also covers an endpoint list on which no socket was ever opened, for example an
    // empty one.
    if (ec || !socket_.is_open()) {
      error = util::Error(
          fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                      url.host, url.port, elapsedMs()));
      co_return;
    }
    // Disables Nagle so the small request goes out at once. A failure here only sets ec, which the
    // next operation overwrites.
    socket_.set_option(tcp::no_delay(true), ec);
    if (ssl_) {
      co_await ssl_->async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // When the timer or a cancellation closed the socket mid-handshake, the message reports
        // the stop, not the TLS error.
        error = stopped() ? stoppedError(Phase::kConnecting) : tlsError(ec);
        co_return;
      }
      co_await asio::async_write(*ssl_, asio::buffer(request),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket_, asio::buffer(request),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      error = stopped() ? stoppedError(Phase::kExchanging)
                        : util::Error("Send failure: " + ec.message());
      co_return;
    }
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    while (true) {
      if (ssl_) {
        co_await http::async_read_header(*ssl_, buffer_, *reader_,
                                         asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_read_header(socket_, buffer_, *reader_,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        error = headerError(ec);
        co_return;
      }
      // Only 1xx answers loop. Each gets a fresh reader, so the final answer's status and Location
      // are not mixed with an interim one's, while buffer_ keeps the bytes already read. A status
      // below 100 also ends the loop.
      if (reader_->status >= 200 || reader_->status < 100) break;
      reader_ = std::make_unique<ResponseReader>();
    }
  }

  asio::awaitable<void> readBody(util::Error& error) {
    error_code ec;
    // Skipped when the head already completed the message, as with Content-Length: 0.
    if (!reader_->is_done()) {
      if (ssl_) {
        co_await http::async_read(*ssl_, buffer_, *reader_,
                                  asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_read(socket_, buffer_, *reader_,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // A server that closes without TLS's close_notify ends a body read until close all the
    // same; for a body of known length the check below still catches a short one.
    if (ec == asio::ssl::error::stream_truncated && !reader_->is_done()) {
      ec = {};
      // put_eof ends a body read until close; for a body of known length it reports
      // partial_message instead.
      reader_->put_eof(ec);
    }
    // The order of precedence is the feed's own error, then a stop, then a cut-short body. With
    // Content-Length 10000 and 4000 bytes received before the peer closes, the text is "transfer
    // closed with 6000 bytes remaining to read".
    if (reader_->feed_error) {
      error = reader_->feed_error;
    } else if (stopped()) {
      error = stoppedError(Phase::kExchanging);
    } else if (ec == http::error::partial_message || ec == asio::error::eof ||
               ec == asio::ssl::error::stream_truncated) {
      error = reader_->length
                  ? util::Error(fmt::format("transfer closed with {} bytes remaining to read",
                                            *reader_->length - reader_->received))
                  : util::Error("transfer closed with outstanding read data remaining");
    } else if (ec) {
      error = readError(ec);
    }
  }

  // A close before any byte of the answer arrived reads as an empty reply. Errors in Beast's HTTP
  // category (reached through bad_version's category) mean a malformed head.
  util::Error headerError(const error_code& ec) {
    if (stopped()) return stoppedError(Phase::kExchanging);
    if ((ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated) &&
        buffer_.size() == 0 && !reader_->got_some()) {
      return util::Error("Empty reply from server");
    }
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return util::Error("Invalid answer from server: " + ec.message());
    }
    return readError(ec);
  }

  util::Error readError(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) return tlsError(ec);
    return util::Error("Recv failure: " + ec.message());
  }

  // The OpenSSL code is taken only from SSL-category errors, and is 0 otherwise. The SSL handle is
  // passed only when verification was on, and null otherwise.
  util::Error tlsError(const error_code& ec) {
    const unsigned long code = ec.category() == asio::error::get_ssl_category()
                                   ? static_cast<unsigned long>(ec.value())
                                   : 0;
    SSL* ssl = (ssl_ && tls_verify_) ? ssl_->native_handle() : nullptr;
    return util::Error(TlsFailureText(ssl, tls_name_, code, "TLS failure: " + ec.message()));
  }

  const Clock::time_point start_;
  const Clock::time_point deadline_;
  util::CancelToken* const cancel_;
  // Shared with every other fetch on this thread. The I/O objects below are bound to it, so they
  // must be declared after it.
  asio::io_context& io_ = threadEventLoop();
  asio::steady_timer timer_{io_};
  asio::steady_timer cancel_poll_{io_};
  asio::posix::stream_descriptor cancel_watch_{io_};
  tcp::socket socket_{io_};
  std::optional<asio::ssl::context> ssl_context_;
  // Wraps socket_ by reference, so abortConnection's close of socket_ also ends pending TLS
  // operations.
  std::optional<asio::ssl::stream<tcp::socket&>> ssl_;
  std::string tls_name_;
  bool tls_verify_ = true;
  std::unique_ptr<ResponseReader> reader_;
  boost::beast::flat_buffer buffer_;
  // Neither flag is ever cleared. Once one is set, every later Open and ReadBody of this fetch
  // fails at once.
  bool timed_out_ = false;
  bool cancelled_ = false;
};

FetchExchange::FetchExchange(std::chrono::milliseconds timeout, util::CancelToken* cancel)
    : impl_(std::make_unique<Impl>(timeout, cancel)) {}
FetchExchange::~FetchExchange() = default;

util::Error FetchExchange::Open(const FetchUrl& url, const std::string& request,
                                ClientTlsContext tls, const std::string& tls_name, bool tls_verify,
                                ResponseHead& head) {
  return impl_->Open(url, request, std::move(tls), tls_name, tls_verify, head);
}

util::Error FetchExchange::ReadBody(const std::function<util::Error(std::string_view)>& feed) {
  return impl_->ReadBody(feed);
}

void FetchExchange::Close() { impl_->Close(); }
bool FetchExchange::Cancelled() const { return impl_->Cancelled(); }

}  // namespace tarnwick::collector
