// <utility> before any Boost header: asio/awaitable.hpp uses std::exchange without it.
#include "http/http_server.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "http/step_threads.h"
#include "util/duration.h"
#include "util/output.h"
#include "util/sys_error.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr uint32_t kHeaderLimit = 1 << 20;
// Beast keeps a field's offsets in 16 bits and throws from inside the io loop for a longer
// name or value; such a field is refused as a header-limit failure instead.
constexpr size_t kFieldLimit = std::numeric_limits<uint16_t>::max();
// How long a connection ended after an error answer keeps reading what the client still sends,
// so that the close does not turn into a reset that destroys the answer in flight.
constexpr std::chrono::milliseconds kLingerAfterError{500};
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::seconds kMaxAcceptDelay{1};

// Request bodies are read and dropped: no handler looks at them.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

class RequestParser : public bhttp::parser<true, DiscardBody> {
 public:
  RequestParser() {
    header_limit(kHeaderLimit);
    // Not boost::none: 1.74 compares a Content-Length with the empty optional and refuses
    // every body.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() + 2 > kFieldLimit || value.size() + 2 > kFieldLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// The system's wording, in lower case like every other system error of the program.
std::string ErrorText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::ErrnoText(ec.value());
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The HTTP layer's own diagnostics: standard error, a date and time first, one write.
void LogServerError(std::string_view text) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr)
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  util::WriteStderr(line);
}

std::string DateHeader() {
  // Made once a second per io thread: every answer carries it.
  thread_local time_t made_for = -1;
  thread_local std::string text;
  const time_t now = time(nullptr);
  if (now != made_for) {
    char buffer[64] = "";
    struct tm utc {};
    if (gmtime_r(&now, &utc) != nullptr) {
      strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    }
    text = buffer;
    made_for = now;
  }
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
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

// Host and port of "host:port", "[host]:port" or ":port", with the wording of a failed listen.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

util::Error AddressError(std::string_view address, std::string_view why) {
  return util::Error(fmt::format("listen tcp: address {}: {}", address, why));
}

util::Result<ListenAddress> SplitListenAddress(const std::string& address) {
  ListenAddress out;
  std::string_view port_text;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return AddressError(address, "missing port in address");
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return AddressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddressError(address, "missing port in address");
    if (address[end + 1] != ':') {
      if (end + 1 == colon) return AddressError(address, "missing port in address");
      return AddressError(address, "too many colons in address");
    }
    if (end + 1 != colon) return AddressError(address, "too many colons in address");
    out.host = address.substr(1, end - 1);
    if (out.host.find('[') != std::string::npos)
      return AddressError(address, "unexpected '[' in address");
  } else {
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos)
      return AddressError(address, "too many colons in address");
    if (out.host.find('[') != std::string::npos)
      return AddressError(address, "unexpected '[' in address");
    if (out.host.find(']') != std::string::npos)
      return AddressError(address, "unexpected ']' in address");
  }
  port_text = std::string_view(address).substr(colon + 1);
  if (port_text.find_first_of("[]") != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  // Signed decimal; anything outside 0..65535 is refused rather than cut to 16 bits.
  std::string_view digits = port_text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  bool too_big = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return AddressError(port_text, "unknown port");
    if (value > 65535) too_big = true;
    if (!too_big) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (too_big || value > 65535 || (negative && value != 0))
    return AddressError(port_text, "invalid port");
  out.port = static_cast<uint16_t>(value);
  return out;
}

// One client connection. idle is touched only on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {
    beast::error_code ec;
    auto remote_endpoint = socket.remote_endpoint(ec);
    if (!ec) remote = EndpointText(remote_endpoint);
    auto local_endpoint = socket.local_endpoint(ec);
    if (!ec) local = EndpointText(local_endpoint);
  }
  tcp::socket socket;
  bool idle = false;
  std::string remote;
  std::string local;
};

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
          RunStepThread([step = std::move(step), finish]() mutable {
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

std::string ErrorAnswer(std::string_view status_text) {
  return fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}",
      status_text);
}

// The registered reason phrases; any other code is sent as "status code N".
std::string ReasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return fmt::format("status code {}", status);
  }
}

bool BodyAllowed(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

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
  Impl(std::string listen_address, std::shared_ptr<const Router> routes, unsigned io_threads)
      : address(std::move(listen_address)),
        router(std::move(routes)),
        loops(MakeLoops(io_threads != 0 ? io_threads
                                        : std::max(1u, std::thread::hardware_concurrency()))) {}

  util::Error Listen();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(std::shared_ptr<Connection> conn);
  asio::awaitable<bool> WriteResponse(Connection& conn, const IncomingRequest& request,
                                      ResponseWriter& writer, bool keep_alive);
  asio::awaitable<void> WriteErrorAndLinger(std::shared_ptr<Connection> conn, std::string answer);
  void Finish(util::Error result);
  bool Register(const std::shared_ptr<Connection>& conn);
  void Unregister(const std::shared_ptr<Connection>& conn);

  const std::string address;
  const std::shared_ptr<const Router> router;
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

  std::mutex mu;  // guards everything below
  std::condition_variable all_gone;
  bool started = false;
  bool listening = false;
  std::set<std::shared_ptr<Connection>> connections;
};

util::Error HttpServer::Impl::Listen() {
  util::Result<ListenAddress> split = SplitListenAddress(address);
  if (!split.ok()) return split.error();
  const ListenAddress& where = *split;

  std::vector<tcp::endpoint> candidates;
  if (where.host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system has IPv6.
    candidates.emplace_back(asio::ip::address_v6::any(), where.port);
    candidates.emplace_back(asio::ip::address_v4::any(), where.port);
  } else {
    beast::error_code ec;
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
    beast::error_code ec;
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
      beast::error_code ignored;
      acceptor.close(ignored);
      return util::Error(fmt::format("listen tcp {}: bind: {}", shown, ErrorText(ec)));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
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

bool HttpServer::Impl::Register(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  connections.insert(conn);
  return true;
}

void HttpServer::Impl::Unregister(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  connections.erase(conn);
  if (connections.empty()) all_gone.notify_all();
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  for (;;) {
    beast::error_code ec;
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
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (!Register(conn)) {
      beast::error_code ignored;
      conn->socket.close(ignored);
      continue;
    }
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, Session(conn), [this, conn](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          LogServerError(fmt::format("http: panic serving {}: {}", conn->remote, e.what()));
        } catch (...) {
          LogServerError(fmt::format("http: panic serving {}: unknown exception", conn->remote));
        }
        beast::error_code ignored;
        conn->socket.close(ignored);
      }
      Unregister(conn);
    });
  }
}

asio::awaitable<void> HttpServer::Impl::WriteErrorAndLinger(std::shared_ptr<Connection> conn,
                                                            std::string answer) {
  beast::error_code ec;
  co_await asio::async_write(conn->socket, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer linger(conn->socket.get_executor());
  linger.expires_after(kLingerAfterError);
  // The handler may run after this coroutine has ended: it keeps the connection alive itself.
  linger.async_wait([conn](const beast::error_code& timer_ec) {
    if (!timer_ec) {
      beast::error_code ignored;
      conn->socket.cancel(ignored);
    }
  });
  std::array<char, 16384> sink{};
  for (;;) {
    co_await conn->socket.async_read_some(asio::buffer(sink),
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  linger.cancel();
}

asio::awaitable<bool> HttpServer::Impl::WriteResponse(Connection& conn,
                                                      const IncomingRequest& request,
                                                      ResponseWriter& writer, bool keep_alive) {
  const unsigned status = writer.status == 0 ? 200 : writer.status;
  const unsigned version = request.version >= 11 ? 11 : 10;
  const bool head = request.method == "HEAD";
  const bool body_allowed = BodyAllowed(status);

  std::string text = fmt::format("HTTP/1.{} {} {}\r\n", version % 10, status, ReasonPhrase(status));
  bool has_date = false;
  for (const auto& [name, value] : writer.headers) {
    if (SameName(name, "Content-Length") || SameName(name, "Connection") ||
        SameName(name, "Transfer-Encoding")) {
      continue;
    }
    if (SameName(name, "Date")) has_date = true;
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  if (!has_date) text += "Date: " + DateHeader() + "\r\n";
  if (body_allowed && (!head || !writer.body.empty())) {
    text += fmt::format("Content-Length: {}\r\n", writer.body.size());
  }
  if (!keep_alive && version >= 11) text += "Connection: close\r\n";
  if (keep_alive && version < 11) text += "Connection: keep-alive\r\n";
  text += "\r\n";

  std::array<asio::const_buffer, 2> buffers{asio::buffer(text), asio::const_buffer()};
  if (body_allowed && !head) buffers[1] = asio::buffer(writer.body);
  beast::error_code ec;
  co_await asio::async_write(conn.socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (writer.on_write_error) {
      writer.on_write_error(
          util::Error(fmt::format("write tcp {}->{}: {}", conn.local, conn.remote, ErrorText(ec))));
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> HttpServer::Impl::Session(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    if (buffer.size() == 0) {
      // Between requests the connection is idle: a shutdown may close it here.
      if (shutting_down) break;
      conn->idle = true;
      co_await conn->socket.async_wait(tcp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      conn->idle = false;
      if (ec) break;
    }

    RequestParser parser;
    co_await bhttp::async_read_header(conn->socket, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !parser.is_done()) {
      auto& header = parser.get();
      beast::string_view expect = header[bhttp::field::expect];
      if (header.version() >= 11 &&
          SameName(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(conn->socket, asio::buffer(kContinue),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        co_await bhttp::async_read(conn->socket, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (ec) {
      // A client that closes or resets ends its connection normally; a request the parser
      // refuses gets an answer first.
      if (ec == bhttp::error::header_limit) {
        co_await WriteErrorAndLinger(conn, ErrorAnswer("431 Request Header Fields Too Large"));
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await WriteErrorAndLinger(conn, ErrorAnswer("400 Bad Request"));
      }
      break;
    }

    const auto& message = parser.get();
    if (message.version() >= 20) {
      co_await WriteErrorAndLinger(conn, ErrorAnswer("505 HTTP Version Not Supported"));
      break;
    }
    IncomingRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    request.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (ParseTarget(request.method, request.target, request)) {
      co_await WriteErrorAndLinger(conn, ErrorAnswer("400 Bad Request"));
      break;
    }
    bool keep_alive = message.keep_alive();

    ResponseWriter writer;
    if (const RouteHandler* handler = router->Route(request, writer)) {
      BlockingStep step = (*handler)(writer, request);
      if (step) {
        co_await RunOnOwnThread(std::move(step), asio::use_awaitable);
      } else if (writer.deferred) {
        // Nobody reads an answer for a client that left: the connection just ends.
        if (co_await RunDeferred(conn, std::move(writer.deferred), asio::use_awaitable)) break;
      }
    }
    if (const std::string* connection = writer.Header("Connection");
        connection && SameName(*connection, "close")) {
      keep_alive = false;
    }
    // A shutdown lets this request finish, then closes the connection.
    if (shutting_down) keep_alive = false;
    if (!co_await WriteResponse(*conn, request, writer, keep_alive)) break;
    if (!keep_alive) {
      conn->socket.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  beast::error_code ignored;
  conn->socket.close(ignored);
}

HttpServer::HttpServer(std::string address, std::shared_ptr<const Router> router,
                       unsigned io_threads)
    : address_(address),
      impl_(std::make_shared<Impl>(std::move(address), std::move(router), io_threads)) {}

HttpServer::~HttpServer() {
  for (const auto& loop : impl_->loops) loop->io.stop();
  for (std::thread& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(impl_->mu);
  impl_->connections.clear();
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
      beast::error_code ignored;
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
  auto close_result = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> closed = close_result->get_future();
  asio::post(s.accept_strand, [&s, close_result] {
    beast::error_code ec;
    s.backoff.cancel();
    if (s.acceptor.is_open()) s.acceptor.close(ec);
    close_result->set_value(ec);
  });

  std::unique_lock lock(s.mu);
  for (const auto& conn : s.connections) {
    asio::post(conn->socket.get_executor(), [conn] {
      if (conn->idle) {
        beast::error_code ignored;
        conn->socket.cancel(ignored);
      }
    });
  }
  if (!s.all_gone.wait_until(lock, deadline, [&] { return s.connections.empty(); })) {
    for (const auto& conn : s.connections) {
      asio::post(conn->socket.get_executor(), [conn] {
        beast::error_code ignored;
        conn->socket.close(ignored);
      });
    }
    return {ShutdownOutcome::kTimedOut, util::Error("context deadline exceeded")};
  }
  lock.unlock();
  if (closed.wait_until(deadline) != std::future_status::ready) {
    return {ShutdownOutcome::kTimedOut, util::Error("context deadline exceeded")};
  }
  if (beast::error_code ec = closed.get()) {
    return {ShutdownOutcome::kFailed,
            util::Error(fmt::format("close tcp {}: {}", s.listen_text, ErrorText(ec)))};
  }
  return {};
}

}  // namespace tarnwick::http
