#include "http/session.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/request_guard.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "tls/server_context.h"
#include "util/cancel.h"
#include "util/step_threads.h"

// g++ 12 reports the release of an Asio coroutine frame as mismatched with its allocation,
// although the frame's own operator new and operator delete pair up (both go through Asio's
// recycling allocator): a false positive of that warning on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;

namespace {

template <typename Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Below this size an answer's head and body go out as one TLS record instead of two.
constexpr size_t kCoalesceLimit = 64 * 1024;
// What one read of an idle TLS connection asks for: a full record.
constexpr size_t kTlsReadSize = 16 * 1024;

// How long a connection ended after an error answer keeps reading what the client still sends,
// so that the close does not turn into a reset that destroys the answer in flight.
constexpr std::chrono::milliseconds kLingerAfterError{500};

// Watches a connection whose answer is being prepared elsewhere: a client that closes (or resets)
// it meanwhile trips client_left. Bytes from the client (a pipelined request) end the watch: the
// client is still there. Runs on the connection's executor only.
class ClientLeftWatch : public std::enable_shared_from_this<ClientLeftWatch> {
 public:
  ClientLeftWatch(std::shared_ptr<Connection> conn, std::shared_ptr<util::CancelToken> client_left)
      : conn_(std::move(conn)), client_left_(std::move(client_left)) {}

  void Start() {
    conn_->socket.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const beast::error_code& ec) { self->onReadable(ec); });
  }
  // The answer is ready: the watch ends without tripping the token.
  void Stop() {
    stopped_ = true;
    beast::error_code ignored;
    conn_->socket.cancel(ignored);
  }

 private:
  void onReadable(const beast::error_code& ec) {
    if (stopped_) return;
    if (ec) {
      // Closed under us (a forced shutdown): nobody will read the answer.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        client_left_->Cancel();
      }
      return;
    }
    char byte;
    const ssize_t got = ::recv(conn_->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      client_left_->Cancel();
      return;
    }
    if (got < 0) Start();  // woken without data: keep watching
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<util::CancelToken> client_left_;
  bool stopped_ = false;
};

// Runs a deferred step and resumes the awaiting coroutine on its own executor once the step
// calls done; completes with true when the client left meanwhile.
template <typename Token>
auto RunDeferred(std::shared_ptr<Connection> conn, DeferredStep step, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [](auto handler, std::shared_ptr<Connection> connection, DeferredStep deferred) {
        auto executor = asio::get_associated_executor(handler);
        using Handler = decltype(handler);
        auto holder = std::make_shared<Handler>(std::move(handler));
        auto client_left = std::make_shared<util::CancelToken>();
        auto watch = std::make_shared<ClientLeftWatch>(connection, client_left);
        watch->Start();
        auto done = [holder, executor, watch, client_left] {
          asio::post(executor, [holder, watch, client_left]() mutable {
            watch->Stop();
            std::move (*holder)(client_left->Cancelled());
          });
        };
        deferred(client_left, std::move(done));
      },
      token, std::move(conn), std::move(step));
}

// Runs work on a step thread (never an io thread) and resumes the awaiting coroutine on its own
// executor with the work's exception, if any (also when no thread could be started).
template <typename Token>
auto RunOnOwnThread(BlockingStep work, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [](auto handler, BlockingStep step) {
        auto executor = asio::get_associated_executor(handler);
        using Handler = decltype(handler);
        auto holder = std::make_shared<Handler>(std::move(handler));
        auto finish = [holder, executor](std::exception_ptr failure) {
          asio::post(executor, [holder, failure]() mutable { std::move (*holder)(failure); });
        };
        try {
          util::RunStepThread([step = std::move(step), finish]() mutable {
            std::exception_ptr failure;
            try {
              step();
            } catch (...) {
              failure = std::current_exception();
            }
            finish(failure);
          });
        } catch (...) {
          finish(std::current_exception());
        }
      },
      token, std::move(work));
}

// Ends the sending side: over TLS a close_notify first, sent without waiting for the client's.
template <typename Stream>
asio::awaitable<void> CloseSending(const std::shared_ptr<Connection>& conn, Stream& stream) {
  beast::error_code ec;
  if constexpr (kIsTls<Stream>) {
    // Marked as received, the peer's close_notify is not awaited: the alert is written and the
    // shutdown completes. A client that does not read gets the linger time-out.
    SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    ArmDeadline(conn, kLingerAfterError);
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    conn->deadline.cancel();
  }
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Writes the answer; false (after telling the handler) when the client is gone.
template <typename Stream>
asio::awaitable<bool> WriteResponse(Connection& conn, Stream& stream,
                                    const IncomingRequest& request, ResponseWriter& writer,
                                    bool keep_alive) {
  std::string head = ResponseHead(request, writer, keep_alive);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
  if (SendsBody(request, writer)) {
    if (kIsTls<Stream> && head.size() + writer.body.size() <= kCoalesceLimit) {
      head.append(writer.body);
      buffers[0] = asio::buffer(head);
    } else {
      buffers[1] = asio::buffer(writer.body);
    }
  }
  beast::error_code ec;
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (writer.on_write_error) {
      writer.on_write_error(
          util::Error(fmt::format("write tcp {}->{}: {}", conn.local, conn.remote, ErrorText(ec))));
    }
    co_return false;
  }
  co_return true;
}

// Sends an answer to a request that ends the connection, then half-closes and drains.
template <typename Stream>
asio::awaitable<void> WriteErrorAndLinger(std::shared_ptr<Connection> conn, Stream& stream,
                                          std::string answer) {
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await CloseSending(conn, stream);
  asio::steady_timer linger(conn->socket.get_executor());
  linger.expires_after(kLingerAfterError);
  // The handler may run after this coroutine has ended: it keeps the connection alive itself.
  linger.async_wait([conn](const beast::error_code& timer_ec) {
    if (!timer_ec) {
      beast::error_code ignored;
      conn->socket.cancel(ignored);
    }
  });
  // What the client still sends is thrown away unread, records and all.
  std::array<char, 16384> sink{};
  for (;;) {
    co_await conn->socket.async_read_some(asio::buffer(sink),
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  linger.cancel();
}

// The requests of one connection, over the plain socket or its TLS stream.
template <typename Stream>
asio::awaitable<void> ServeRequests(std::shared_ptr<Connection> conn, Stream& stream,
                                    SessionContext& context) {
  beast::flat_buffer buffer(kReadBufferLimit);
  beast::error_code ec;
  // The first request's header time-out runs from the accept (from the handshake, over TLS), so
  // that a client that never sends a byte is closed like one that stops half-way through its
  // header.
  ArmDeadline(conn, context.header_timeout);
  bool first_request = true;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: a shutdown, the idle time-out or a shortage of descriptors may close it here.
      if (context.shutting_down) break;
      if (!first_request) ArmDeadline(conn, context.idle_timeout);
      conn->idle = true;
      context.connections.MarkIdle(conn);
      if constexpr (kIsTls<Stream>) {
        // Decrypted bytes may already wait inside the TLS stream, where no wait on the socket
        // would see them: an idle TLS connection reads instead.
        size_t got = co_await stream.async_read_some(buffer.prepare(kTlsReadSize),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(got);
      } else {
        co_await conn->socket.async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      conn->idle = false;
      context.connections.MarkBusy(*conn);
      if (ec) break;
    }
    if (!first_request) ArmDeadline(conn, context.header_timeout);
    first_request = false;

    RequestParser parser;
    co_await bhttp::async_read_header(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !parser.is_done()) {
      auto& header = parser.get();
      beast::string_view expect = header[bhttp::field::expect];
      if (header.version() >= 11 &&
          SameName(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      // A body only has to keep moving: each read gets the header time-out afresh.
      while (!ec && !parser.is_done()) {
        ArmDeadline(conn, context.header_timeout);
        co_await bhttp::async_read_some(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    conn->deadline.cancel();
    if (ec) {
      // A client that closes or resets, or a time-out, ends the connection without a word; a
      // request the parser refuses gets an answer first. buffer_overflow is a chunk-size line or
      // trailers past the limit: a malformed request like any other.
      if (ec == bhttp::error::header_limit) {
        co_await WriteErrorAndLinger(conn, stream,
                                     ErrorAnswer("431 Request Header Fields Too Large"));
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await WriteErrorAndLinger(conn, stream, ErrorAnswer("400 Bad Request"));
      }
      break;
    }

    const auto& message = parser.get();
    if (message.version() >= 20) {
      co_await WriteErrorAndLinger(conn, stream, ErrorAnswer("505 HTTP Version Not Supported"));
      break;
    }
    IncomingRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    // Views of the parser's own copy, which outlives the request: the header block is not
    // copied again.
    request.headers.reserve(parser.field_count());
    for (const auto& field : message) {
      request.headers.emplace_back(
          std::string_view(field.name_string().data(), field.name_string().size()),
          std::string_view(field.value().data(), field.value().size()));
    }
    if (ParseTarget(request.method, request.target, request)) {
      co_await WriteErrorAndLinger(conn, stream, ErrorAnswer("400 Bad Request"));
      break;
    }
    bool keep_alive = message.keep_alive();

    ResponseWriter writer;
    RequestGuard* guard = context.router.Guard();
    if (guard) {
      // Before routing, so that no handler and no middleware (the rate limiter) sees a request
      // the guard refuses.
      if (BlockingStep check = guard->Admit(request, writer)) {
        co_await RunOnOwnThread(std::move(check), asio::use_awaitable);
      }
    }
    const RouteHandler* handler = nullptr;
    if (writer.status == 0) handler = context.router.Route(request, writer);
    if (handler) {
      BlockingStep step = (*handler)(writer, request);
      if (step) {
        co_await RunOnOwnThread(std::move(step), asio::use_awaitable);
      } else if (writer.deferred) {
        // Nobody reads an answer for a client that left: the connection just ends.
        if (co_await RunDeferred(conn, std::move(writer.deferred), asio::use_awaitable)) break;
      }
    }
    if (guard) guard->Finish(writer);
    if (const std::string* connection = writer.Header("Connection");
        connection && SameName(*connection, "close")) {
      keep_alive = false;
    }
    // A shutdown lets this request finish, then closes the connection.
    if (context.shutting_down) keep_alive = false;
    if (!co_await WriteResponse(*conn, stream, request, writer, keep_alive)) break;
    if (!keep_alive) {
      co_await CloseSending(conn, stream);
      break;
    }
  }
}

// The first bytes of a plain HTTP request where a TLS record should be, as Go's server
// recognises them.
bool LooksLikeHttp(tcp::socket& socket) {
  std::array<char, 5> head{};
  const ssize_t got = ::recv(socket.native_handle(), head.data(), head.size(), MSG_PEEK);
  if (got != static_cast<ssize_t>(head.size())) return false;
  const std::string_view text(head.data(), head.size());
  for (std::string_view method : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (text == method) return true;
  }
  return false;
}

// Why a handshake failed, for the log: the deadline's expiry reads as a time-out.
std::string HandshakeFailure(const Connection& conn, const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted &&
      conn.deadline.expiry() <= std::chrono::steady_clock::now()) {
    return "handshake timed out";
  }
  return ErrorText(ec);
}

// The TLS stream exists from the client's first byte on: a client that connects and stays
// silent costs no more than a plain one.
asio::awaitable<void> HandshakeAndServe(std::shared_ptr<Connection> conn, SessionContext& context) {
  TlsStream stream(conn->socket, context.tls->Ssl());
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  conn->idle = false;
  context.connections.MarkBusy(*conn);
  if (ec) {
    // A shutdown closes handshakes in progress; that is not the client's failure.
    if (!context.shutting_down) {
      LogServerError(fmt::format("http: TLS handshake error from {}: {}", conn->remote,
                                 HandshakeFailure(*conn, ec)));
    }
    co_return;
  }
  conn->deadline.cancel();
  if (!context.tls->PeerAllowed(stream.native_handle())) {
    LogServerError(fmt::format(
        "http: TLS handshake error from {}: client certificate has none of the allowed SANs",
        conn->remote));
    co_return;
  }
  co_await ServeRequests(conn, stream, context);
}

asio::awaitable<void> ServeTls(std::shared_ptr<Connection> conn, SessionContext& context) {
  beast::error_code ec;
  // Until the handshake is done the connection holds nothing worth keeping: a shortage of
  // descriptors may close it like an idle one.
  ArmDeadline(conn, context.handshake_timeout);
  conn->idle = true;
  context.connections.MarkIdle(conn);
  co_await conn->socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    conn->idle = false;
    context.connections.MarkBusy(*conn);
    if (!context.shutting_down) {
      LogServerError(fmt::format("http: TLS handshake error from {}: {}", conn->remote,
                                 HandshakeFailure(*conn, ec)));
    }
    co_return;
  }
  if (LooksLikeHttp(conn->socket)) {
    conn->idle = false;
    context.connections.MarkBusy(*conn);
    conn->deadline.cancel();
    co_await WriteErrorAndLinger(
        conn, conn->socket,
        std::string("HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS "
                    "server.\n"));
    co_return;
  }
  co_await HandshakeAndServe(conn, context);
}

}  // namespace

asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> conn, SessionContext context) {
  if (context.tls) {
    co_await ServeTls(conn, context);
  } else {
    co_await ServeRequests(conn, conn->socket, context);
  }
  conn->deadline.cancel();
  beast::error_code ignored;
  conn->socket.close(ignored);
}

}  // namespace tarnwick::http
