/*
 * Runs a real HttpServer on a loopback port and drives it with blocking socket clients. The tests
 * cover HTTP/1.1 connection handling: keep-alive and pipelining, HEAD, size and count limits,
 * time-outs, descriptor exhaustion, blocking and deferred steps, failed sends and shutdown. The
 * fixture serves on a background thread and polls Port until it is non-zero, so a test only
 * connects once the listener exists. TearDown shuts down with a one-second grace and joins. Routes
 * must be added to the shared Router before Start. Gate and the deferred test's Pending struct let
 * a test hold a handler in the middle of a request and release it from the test thread.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::http {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// A blocking loopback client that speaks just enough HTTP/1.1 to read one answer at a time.
class Client {
 public:
  // With connect_now false only the socket is made: Connect comes later.
  explicit Client(uint16_t port, bool connect_now = true)
      : port_(port), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Making the socket without connecting lets a test take a descriptor before the supply is
    // squeezed, and connect afterwards.
    if (connect_now) Connect();
  }
  bool Connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept so connected() can report it later without another attempt.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  int fd() const { return fd_; }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process; on any error the rest is dropped silently.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Reads one answer: head and, unless head_only, a Content-Length body (or everything up to
  // the close when there is no length). "" when the connection ended first.
  std::string ReadAnswer(bool head_only = false) {
    size_t end;
    // Bytes past this answer stay in pending_, so pipelined answers are read back one at a time in
    // order.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    std::string head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    if (head_only) return head;
    size_t length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos) {
      // With no length, the body is whatever arrives until the server closes or goes quiet for a
      // Fill time-out.
      while (Fill()) {
      }
      std::string body = std::move(pending_);
      pending_.clear();
      return head + body;
    }
    // stoul reads the digits and stops at the \r, so "Content-Length: 12\r\n" gives 12.
    size_t length = std::stoul(head.substr(length_at + 16));
    while (pending_.size() < length) {
      if (!Fill()) return "";
    }
    std::string body = pending_.substr(0, length);
    pending_.erase(0, length);
    return head + body;
  }

  // True when the server closed the connection (reads end) within a few seconds.
  bool ClosedByServer() {
    // Received data is kept in pending_, but only eof_ decides the result; ten quiet seconds end
    // the loop with eof_ still false.
    while (Fill()) {
    }
    return eof_;
  }

  // Closes with a reset, as a client that vanishes does.
  void Reset() {
    // Linger on with a zero time makes close send a reset instead of an orderly FIN.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    // Waits up to 10 s for data. A time-out returns false without setting eof_, which lets callers
    // tell silence from a close; a recv of 0 or an error counts as the end.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// Leaves the process no free descriptor until Release: every free number up to highest is
// taken and the soft open-files limit set just above it.
class NoFreeDescriptors {
 public:
  // dup always returns the lowest free number, so the loop takes every free number in order. It
  // stops at the first one above highest and gives that one back. Lowering the soft limit to
  // highest + 1 then means no new descriptor can be made. For example, with highest 20, every free
  // number up to 20 is taken and the limit becomes 21.
  explicit NoFreeDescriptors(int highest) {
    for (;;) {
      int fd = ::dup(0);
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit tight{};
    // ok_ is true only if both reading and lowering the limit succeed.
    ok_ = ::getrlimit(RLIMIT_NOFILE, &original_) == 0;
    tight = original_;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptors() { Release(); }
  bool ok() const { return ok_; }
  // Restores the saved limit, then closes the fillers; a second call does nothing and returns
  // true. The result says whether the restore worked.
  bool Release() {
    if (released_) return true;
    released_ = true;
    const bool restored = ::setrlimit(RLIMIT_NOFILE, &original_) == 0;
    for (int fd : fillers_) ::close(fd);
    return restored;
  }

 private:
  std::vector<int> fillers_;
  rlimit original_{};
  bool ok_ = false;
  bool released_ = false;
};

// A server on a loopback port in the background, shut down at the end of the test.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(unsigned io_threads = 0) { Start(HttpServerOptions{.io_threads = io_threads}); }

  void Start(HttpServerOptions options) {
    server_ = std::make_unique<HttpServer>(ListenAddress{"127.0.0.1", 0}, router_, options);
    // served_ receives ListenAndServe's error once serving ends, for tests that check why it
    // stopped.
    serving_ = std::thread([this] { served_.set_value(server_->ListenAndServe()); });
    auto deadline = steady_clock::now() + 10s;
    while (server_->Port() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_NE(server_->Port(), 0);
  }

  ShutdownResult Stop(steady_clock::duration grace = 1s) {
    ShutdownResult result = server_->Shutdown(steady_clock::now() + grace);
    // The joinable check lets Stop run again after a test has joined the thread itself.
    if (serving_.joinable()) serving_.join();
    return result;
  }

  void TearDown() override {
    if (server_) Stop();
  }

  void Route(const std::string& pattern,
             std::function<void(ResponseWriter&, const IncomingRequest&)> serve) {
    // Handle is expected to return a false result when registration succeeds.
    ASSERT_FALSE(router_->Handle(pattern, Immediate(std::move(serve))));
  }

  // A blocking step held at a gate: it says when it has started, and answers only once opened.
  struct Gate {
    std::promise<void> opener;
    // A shared future so each copy of the step can wait on the same opening.
    std::shared_future<void> opened = opener.get_future().share();
    std::atomic<bool> entered{false};

    bool WaitEntered() {
      auto deadline = steady_clock::now() + 10s;
      while (!entered && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      return entered;
    }
    void Open() { opener.set_value(); }
  };

  // Routes pattern to a step held at the returned gate, which then writes body.
  std::shared_ptr<Gate> RouteHeld(const std::string& pattern, std::string body) {
    auto gate = std::make_shared<Gate>();
    EXPECT_FALSE(router_->Handle(
        pattern, [gate, body](ResponseWriter& w, const IncomingRequest&) -> BlockingStep {
          return [&w, gate, body] {
            // Set before waiting, so WaitEntered tells the test the step is in progress and
            // holding its request.
            gate->entered = true;
            gate->opened.wait();
            w.Write(body);
          };
        }));
    return gate;
  }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  std::promise<util::Error> served_;
};

void Hello(ResponseWriter& w, const IncomingRequest& r) {
  w.SetHeader("Content-Type", "text/plain");
  w.Write("hello " + r.method + " " + r.path);
}

// Content-Length 12 is the length of "hello GET /a": 6 + 3 + 1 + 2.
TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Route("/", Hello);
  Start();
  Client client(server_->Port());
  ASSERT_TRUE(client.connected());
  // Two requests sent at once (pipelined), then a third after the answers.
  client.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "5\r\n\r\nhello");
  std::string first = client.ReadAnswer();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 12\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Date: "), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nhello GET /a")) << first;
  std::string second = client.ReadAnswer();
  EXPECT_TRUE(second.ends_with("hello POST /b")) << second;
  // Connection: close is echoed back in the answer, and the server closes once it is sent.
  client.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = client.ReadAnswer();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("hello GET /c"));
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  Route("/", Hello);
  Start();
  Client keep(server_->Port());
  // An HTTP/1.0 request stays open only when it asks for keep-alive; the next request, sent
  // without the header, ends the connection.
  keep.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string answer = keep.ReadAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: keep-alive\r\n"), std::string::npos) << answer;
  keep.Send("GET /b HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(keep.ReadAnswer().ends_with("hello GET /b"));
  EXPECT_TRUE(keep.ClosedByServer());
}

TEST_F(HttpServerTest, HeadSendsLengthWithoutBody) {
  Route("/", Hello);
  Start();
  Client client(server_->Port());
  client.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = client.ReadAnswer(/*head_only=*/true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // 13 is the length of "hello HEAD /x", which GET would have sent as the body.
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;
  // The next answer follows the head directly: no body bytes were sent for HEAD.
  std::string next = client.ReadAnswer();
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_TRUE(next.ends_with("hello GET /y")) << next;
}

TEST_F(HttpServerTest, RouterAnswersAndUnknownStatusText) {
  Route("/", [](ResponseWriter& w, const IncomingRequest&) { w.WriteHeader(599); });
  Start();
  Client client(server_->Port());
  // The router answers a doubled slash by redirecting to the cleaned path and keeps the query.
  client.Send("GET //a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string redirect = client.ReadAnswer();
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << redirect;
  EXPECT_NE(redirect.find("Location: /a?b=1\r\n"), std::string::npos) << redirect;
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string unknown = client.ReadAnswer();
  // A code with no known reason phrase gets "status code" and its number as the text.
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 599 status code 599\r\n")) << unknown;
  // The asterisk request target is refused with an empty 400 and the connection is closed.
  client.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string asterisk = client.ReadAnswer();
  EXPECT_TRUE(asterisk.starts_with("HTTP/1.1 400 Bad Request\r\n")) << asterisk;
  EXPECT_NE(asterisk.find("Connection: close\r\n"), std::string::npos) << asterisk;
  EXPECT_NE(asterisk.find("Content-Length: 0\r\n"), std::string::npos) << asterisk;
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpServerTest, OverLongFieldIsRefusedAndServerStaysUp) {
  Route("/", Hello);
  Start();
  Client other(server_->Port());
  other.Send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.ReadAnswer().ends_with("hello GET /before"));

  // One field of 70,000 bytes, whether in the value or in the name, is refused with 431 and a
  // close.
  for (const std::string& field :
       {"X-Long: " + std::string(70000, 'a'), std::string(70000, 'n') + ": v"}) {
    Client client(server_->Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n");
    std::string answer = client.ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << answer.substr(0, 200);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A header block over 1 MiB made of fields that are each fine.
  Client big(server_->Port());
  std::string fields;
  // Each line is about 60,008 bytes, so the 20 lines come to about 1.2 MB, past the 1 MiB block
  // limit although each field passes alone.
  for (int i = 0; i < 20; ++i)
    fields += "X-F" + std::to_string(i) + ": " + std::string(60000, 'b') + "\r\n";
  big.Send("GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  EXPECT_TRUE(big.ReadAnswer().starts_with("HTTP/1.1 431 "));

  // Headers just under the limit are fine.
  Client near(server_->Port());
  near.Send("GET /near HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(60000, 'c') + "\r\n\r\n");
  EXPECT_TRUE(near.ReadAnswer().ends_with("hello GET /near"));

  // The first connection still works after the refused ones.
  other.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.ReadAnswer().ends_with("hello GET /after"));
}

TEST_F(HttpServerTest, FieldsPastTheCountLimitGet431) {
  Route("/", Hello);
  Start();
  // Host plus 999 more is the most a request may carry.
  std::string fields;
  // 999 empty-valued fields plus Host make 1000 in all.
  for (int i = 0; i < 999; ++i) fields += "a:\r\n";
  Client fits(server_->Port());
  fits.Send("GET /fits HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  EXPECT_TRUE(fits.ReadAnswer().ends_with("hello GET /fits"));

  Client over(server_->Port());
  // One field more, 1001 in all, is refused.
  over.Send("GET /over HTTP/1.1\r\nHost: x\r\n" + fields + "b:\r\n\r\n");
  std::string answer = over.ReadAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
  EXPECT_TRUE(over.ClosedByServer());
}

TEST_F(HttpServerTest, ChunkLinesAndTrailersPastTheLimitEndTheConnection) {
  Route("/", Hello);
  Start();
  const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunked body is read and dropped; the connection goes on.
  Client fine(server_->Port());
  // The chunk extension and the trailer are accepted; the body is read past and not given to the
  // handler.
  fine.Send(head + "5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_TRUE(fine.ReadAnswer().ends_with("hello POST /body"));
  fine.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fine.ReadAnswer().ends_with("hello GET /next"));

  // 1,228,800 bytes on one line is more than 1,048,576, so neither the chunk-size line nor the
  // trailer ever ends within the limit.
  const std::string endless(1200 * 1024, 'x');  // past the 1 MiB header limit
  for (const std::string& body : {"1;" + endless, "0\r\nX-Trailer: " + endless}) {
    Client client(server_->Port());
    client.Send(head + body);
    std::string answer = client.ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 200);
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HttpServerTest, TimeOutsCloseStalledAndIdleConnectionsOnly) {
  Route("/", Hello);
  // Header time-out of 400 ms for a request in progress, idle time-out of 1200 ms between
  // requests.
  Start(HttpServerOptions{.header_timeout = 400ms, .idle_timeout = 1200ms});
  const auto closed_after = [](Client& client) {
    const auto start = steady_clock::now();
    const bool closed = client.ClosedByServer();
    return closed ? steady_clock::now() - start : steady_clock::duration::max();
  };

  Client silent(server_->Port());  // never sends a byte
  Client stalled(server_->Port());
  stalled.Send("GET /stalled HTTP/1.1\r\nHost: x\r\n");
  Client idle(server_->Port());
  idle.Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.ReadAnswer().ends_with("hello GET /idle"));
  // Slow but live: the header arrives in pieces, in less than the header time-out in all.
  Client slow(server_->Port());
  // Four pieces with 60 ms between them take about 240 ms, under the 400 ms header time-out.
  for (const char* piece : {"GET /slow HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}) {
    slow.Send(piece);
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(slow.ReadAnswer().ends_with("hello GET /slow"));

  // A silent connection and a half-sent header are each closed within 2 s.
  EXPECT_LT(closed_after(silent), 2s);
  EXPECT_LT(closed_after(stalled), 2s);
  EXPECT_EQ(stalled.ReadAnswer(), "");  // closed without an answer
  // Between requests the idle time-out applies, not the header one.
  const auto idle_for = closed_after(idle);
  EXPECT_GT(idle_for, 300ms);
  EXPECT_LT(idle_for, 3s);
}

TEST_F(HttpServerTest, DescriptorShortageClosesTheLongestIdleNeverABusyOne) {
  Route("/", Hello);
  // With spare_descriptors set, a server that runs out of descriptors frees one by closing a
  // connection, as the checks below show.
  Start(HttpServerOptions{.io_threads = 1, .spare_descriptors = 1});
  // Accepted but never used, so it has been idle the longest of all.
  Client oldest(server_->Port());  // idle since its accept
  std::this_thread::sleep_for(100ms);
  Client newest(server_->Port());
  newest.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(newest.ReadAnswer().ends_with("hello GET /a"));
  Client busy(server_->Port());
  // A request in progress counts as busy and must not be the one closed.
  busy.Send("GET /busy HTTP/1.1\r\nHost: x\r\n");  // the header's end is still to come
  std::this_thread::sleep_for(100ms);

  // The new client's socket is made while descriptors are free; then none is left to accept it.
  Client late(server_->Port(), /*connect_now=*/false);
  // Capture hides the server's accept error log during the squeeze.
  testing::internal::CaptureStderr();
  // The squeeze runs up to late's own number, so every lower free number is taken and the server's
  // accept has no descriptor left to use.
  NoFreeDescriptors squeeze(late.fd());
  ASSERT_TRUE(squeeze.ok());
  ASSERT_TRUE(late.Connect());
  late.Send("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The answer is read before descriptors are released, so it can only come from a descriptor the
  // server freed itself.
  const std::string answer = late.ReadAnswer();
  ASSERT_TRUE(squeeze.Release());
  testing::internal::GetCapturedStderr();

  EXPECT_TRUE(answer.ends_with("hello GET /late")) << answer;
  // The longest-idle connection, not the newer idle one or the busy one, is the one closed.
  EXPECT_TRUE(oldest.ClosedByServer());
  // The one in the middle of its request is still there and gets its answer.
  busy.Send("\r\n");
  EXPECT_TRUE(busy.ReadAnswer().ends_with("hello GET /busy"));
}

TEST_F(HttpServerTest, MalformedRequestEndsOnlyItsConnection) {
  Route("/", Hello);
  Start();
  Client other(server_->Port());
  other.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.ReadAnswer().ends_with("hello GET /first"));

  for (const char* bad :
       {"GARBAGE\r\n\r\n", "GET /a HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET no-slash HTTP/1.1\r\nHost: x\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/2.0\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    Client client(server_->Port());
    client.Send(bad);
    std::string answer = client.ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n") ||
                answer.starts_with("HTTP/1.1 505 HTTP Version Not Supported\r\n"))
        << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A client that vanishes in the middle of its request.
  {
    Client half(server_->Port());
    half.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Part");
    half.Reset();
  }
  other.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.ReadAnswer().ends_with("hello GET /second"));
}

TEST_F(HttpServerTest, BlockingStepRunsOffTheIoThread) {
  // One io thread: if the slow step ran on it, the quick request could not be answered while
  // the slow one waits.
  std::shared_ptr<Gate> gate = RouteHeld("/slow", "slow done");
  Route("/quick", Hello);
  Start(/*io_threads=*/1);

  Client slow(server_->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // The one io thread must be free by now, because the step is waiting at the gate.
  ASSERT_TRUE(gate->WaitEntered());

  Client quick(server_->Port());
  quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(quick.ReadAnswer().ends_with("hello GET /quick"));

  gate->Open();
  EXPECT_TRUE(slow.ReadAnswer().ends_with("slow done"));
}

TEST_F(HttpServerTest, FailedSendIsReportedToTheHandler) {
  std::promise<void> client_gone;
  std::shared_future<void> gone = client_gone.get_future().share();
  std::promise<util::Error> reported;
  std::atomic<bool> entered{false};
  ASSERT_FALSE(
      router_->Handle("/big", [&](ResponseWriter& w, const IncomingRequest&) -> BlockingStep {
        entered = true;
        w.on_write_error = [&reported](const util::Error& e) { reported.set_value(e); };
        return [&w, gone] {
          gone.wait();
          w.Write(std::string(8 << 20, 'x'));
        };
      }));
  Start();
  {
    Client client(server_->Port());
    client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto deadline = steady_clock::now() + 10s;
    while (!entered && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    // The reset happens while the step is still held, so the write below meets a dead connection.
    client.Reset();
  }
  client_gone.set_value();
  auto report = reported.get_future();
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
  util::Error error = report.get();
  EXPECT_TRUE(error.message().starts_with("write tcp 127.0.0.1:")) << error.message();
}

TEST_F(HttpServerTest, ShutdownClosesIdleAndLetsBusyFinish) {
  std::shared_ptr<Gate> gate = RouteHeld("/slow", "finished");
  Route("/", Hello);
  Start();
  Client idle(server_->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(idle.ReadAnswer().empty());
  Client slow(server_->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate->WaitEntered());

  auto stopping =
      std::async(std::launch::async, [&] { return server_->Shutdown(steady_clock::now() + 10s); });
  EXPECT_TRUE(idle.ClosedByServer());
  // ListenAndServe returns its closed error as soon as shutdown begins, before busy requests end.
  EXPECT_EQ(served_.get_future().get().message(), "http: Server closed");
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);  // still waiting for /slow
  Client late(server_->Port());
  // The listener is already closed, so a new connection is refused.
  EXPECT_FALSE(late.connected());

  gate->Open();
  std::string answer = slow.ReadAnswer();
  EXPECT_TRUE(answer.ends_with("finished")) << answer;
  // An answer finished during shutdown tells the client the connection ends.
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  ShutdownResult result = stopping.get();
  EXPECT_EQ(result.outcome, ShutdownOutcome::kGraceful);
  EXPECT_FALSE(result.error);
  serving_.join();
}

TEST_F(HttpServerTest, ShutdownPastDeadlineTimesOut) {
  std::shared_ptr<Gate> gate = RouteHeld("/slow", "late");
  Start();
  Client slow(server_->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate->WaitEntered());
  // The step is still held, so 100 ms of grace runs out.
  ShutdownResult result = Stop(100ms);
  EXPECT_EQ(result.outcome, ShutdownOutcome::kTimedOut);
  EXPECT_EQ(result.error.message(), "context deadline exceeded");
  EXPECT_TRUE(slow.ClosedByServer());
  // The step still finishes on its own thread and finds the connection gone; the fixture's
  // final shutdown waits for that.
  gate->Open();
}

TEST_F(HttpServerTest, RunningOutOfDescriptorsDoesNotEndServing) {
  Route("/", Hello);
  Start();
  // Sockets made while descriptors are still available; they connect once none are left.
  std::vector<std::unique_ptr<Client>> clients;
  // All four sockets exist before the squeeze; only their connects happen after it, and those need
  // no new client-side descriptor.
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(server_->Port(), false));
  testing::internal::CaptureStderr();
  // The last socket has the highest number, so the squeeze below it leaves the server nothing to
  // accept with.
  NoFreeDescriptors squeeze(clients.back()->fd());
  ASSERT_TRUE(squeeze.ok());
  for (auto& client : clients) ASSERT_TRUE(client->Connect());
  // Accept fails repeatedly while descriptors are short; serving must go on regardless.
  std::this_thread::sleep_for(200ms);  // several failed accepts and back-offs
  ASSERT_TRUE(squeeze.Release());

  // Every waiting client is accepted and served once descriptors are back.
  for (auto& client : clients) {
    client->Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = client->ReadAnswer();
    EXPECT_TRUE(answer.ends_with("hello GET /x")) << answer;
  }
  std::string errors = testing::internal::GetCapturedStderr();
  // Each failed accept is logged with the listen address and the retry delay.
  EXPECT_NE(
      errors.find("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server_->Port()) +
                  ": too many open files; retrying in 5ms\n"),
      std::string::npos)
      << errors;
}

TEST(HttpServerLifecycleTest, ShutdownBeforeListenMakesServeReturnClosed) {
  HttpServer server({"127.0.0.1", 0}, std::make_shared<Router>());
  // Shutdown before listening succeeds at once; the later ListenAndServe then returns the closed
  // error without binding, so Port stays 0.
  ShutdownResult result = server.Shutdown(steady_clock::now() + 1s);
  EXPECT_EQ(result.outcome, ShutdownOutcome::kGraceful);
  util::Error served = server.ListenAndServe();
  EXPECT_TRUE(IsServerClosed(served));
  EXPECT_EQ(server.Port(), 0);
}

TEST(HttpServerLifecycleTest, ListenFailures) {
  // Hold a port so that binding it fails.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &size);
  const uint16_t taken = ntohs(addr.sin_port);

  // The ports are checked against the valid range before use: 70000 and -1 are out of range, and
  // 4294967297 is 2^32 + 1, which would wrap to 1 if cut to 32 bits. The bracket cases show how
  // the host is wrapped in brackets when the address is built.
  const std::vector<std::pair<ListenAddress, std::string>> cases = {
      {{"127.0.0.1", taken},
       "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"},
      {{"127.0.0.1", 70000}, "listen tcp: address 70000: invalid port"},
      {{"127.0.0.1", -1}, "listen tcp: address -1: invalid port"},
      {{"127.0.0.1", 4294967297}, "listen tcp: address 4294967297: invalid port"},
      {{"::1]", 8080}, "listen tcp: address [::1]]:8080: too many colons in address"},
      {{"[::1", 8080}, "listen tcp: address [[::1]:8080: unexpected '[' in address"},
      {{"[host", 8080}, "listen tcp: address [host:8080: missing ']' in address"},
      {{"host]", 8080}, "listen tcp: address host]:8080: unexpected ']' in address"},
  };
  for (const auto& [address, want] : cases) {
    HttpServer server(address, std::make_shared<Router>());
    EXPECT_EQ(server.ListenAndServe().message(), want) << address.host;
    // A server that never listened stops at once.
    EXPECT_EQ(server.Shutdown(steady_clock::now() + 1s).outcome, ShutdownOutcome::kGraceful);
  }
  ::close(holder);
}

// A deferred step holds no thread: it is answered whenever its done is called, from any
// thread, and learns through its token when the client closes before that.
TEST_F(HttpServerTest, DeferredStepAnswersOnDoneAndLearnsWhenTheClientLeaves) {
  // The mutex guards the writer, token and done callback, which are handed over on a server thread
  // and used from the test's threads.
  struct Pending {
    std::mutex mu;
    ResponseWriter* writer = nullptr;
    std::shared_ptr<util::CancelToken> client_left;
    std::function<void()> done;
    std::atomic<int> started{0};
  };
  auto pending = std::make_shared<Pending>();
  ASSERT_FALSE(router_->Handle(
      "/deferred", [pending](ResponseWriter& w, const IncomingRequest&) -> BlockingStep {
        // Setting deferred on the writer and returning an empty BlockingStep makes the answer wait
        // for done instead of holding a thread.
        w.deferred = [pending, &w](std::shared_ptr<util::CancelToken> client_left,
                                   std::function<void()> done) {
          std::lock_guard lock(pending->mu);
          pending->writer = &w;
          pending->client_left = std::move(client_left);
          pending->done = std::move(done);
          ++pending->started;
        };
        return {};
      }));
  Start();
  auto wait_started = [&](int n) {
    auto deadline = steady_clock::now() + 10s;
    while (pending->started < n && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return pending->started == n;
  };
  const std::string request = "GET /deferred HTTP/1.1\r\nHost: x\r\n\r\n";

  Client stays(server_->Port());
  stays.Send(request);
  ASSERT_TRUE(wait_started(1));
  // done is called from a thread the server never saw; the answer is sent from there.
  std::thread([pending] {
    std::lock_guard lock(pending->mu);
    pending->writer->Write("late answer");
    pending->done();
  }).join();
  EXPECT_NE(stays.ReadAnswer().find("late answer"), std::string::npos);
  // A client that stayed until the answer never sees its token cancelled.
  EXPECT_FALSE(pending->client_left->Cancelled());

  // Both an orderly close and a reset must cancel the token.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const int before = pending->started;
    auto leaves = std::make_unique<Client>(server_->Port());
    leaves->Send(request);
    ASSERT_TRUE(wait_started(before + 1));
    if (reset) {
      leaves->Reset();
    } else {
      // Destroying the Client closes its socket normally, with a FIN.
      leaves.reset();
    }
    auto deadline = steady_clock::now() + 5s;
    while (!pending->client_left->Cancelled() && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(pending->client_left->Cancelled());
    std::lock_guard lock(pending->mu);
    // done must still be called after the client has left; there is then no one to write to.
    pending->done();  // nobody to answer: the connection just ends
  }

  // Still serving.
  Client after(server_->Port());
  after.Send(request);
  // One request that stayed, two that left, and this one make 4.
  ASSERT_TRUE(wait_started(4));
  {
    std::lock_guard lock(pending->mu);
    pending->writer->Write("again");
    pending->done();
  }
  EXPECT_NE(after.ReadAnswer().find("again"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::http
