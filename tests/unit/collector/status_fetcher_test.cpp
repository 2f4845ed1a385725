#include "collector/status_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/collector/test_support.h"

namespace tarnwick::collector {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SendAll;
using ::testing::StartsWith;
using testing::TestHttpServer;

const std::string kPage = "Total Accesses: 1234\nTotal kBytes: 56\nUptime: 3600\n";

util::Result<StatusValues> Fetch(const std::string& url, milliseconds timeout = kFetchTimeout) {
  return FetchStatusData(url, false, nullptr, timeout);
}

TEST(StatusFetcherTest, ParsesAPageAndSendsAPlainRequest) {
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->size(), 3u);
  EXPECT_EQ(values->at("total_accesses"), 1234);
  EXPECT_EQ(values->at("uptime"), 3600);
  ASSERT_EQ(server.heads().size(), 1u);
  const std::string head = server.heads()[0];
  EXPECT_THAT(head, StartsWith("GET /server-status?auto HTTP/1.1\r\n"));
  // No compression asked for, no headers of our own.
  EXPECT_THAT(head, Not(HasSubstr("ccept-Encoding")));
  EXPECT_THAT(head, Not(HasSubstr("User-Agent")));
}

TEST(StatusFetcherTest, KeepRestrictsTheValues) {
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  util::Result<StatusValues> values = FetchStatusData(
      server.Url(), false, [](std::string_view key) { return key == "uptime"; }, kFetchTimeout);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at("uptime"), 3600);
}

// A refused answer ends the fetch at its headers: the body, which here never comes, is not
// waited for.
TEST(StatusFetcherTest, NotOkStatusIsReportedWithoutReadingTheBody) {
  for (const char* status : {"404 Not Found", "500 Internal Server Error", "204 No Content"}) {
    TestHttpServer server([status](auto& c) {
      SendAll(c.fd, "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 1000000\r\n\r\n");
      c.WaitForClientClose(milliseconds(5000));
    });
    const auto start = std::chrono::steady_clock::now();
    util::Result<StatusValues> values = Fetch(server.Url(), milliseconds(4000));
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().message(),
              "unexpected status code: " + std::string(status).substr(0, 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  }
}

TEST(StatusFetcherTest, RedirectIsFollowed) {
  TestHttpServer server([](auto& c) {
    if (c.head.starts_with("GET /server-status")) {
      SendAll(c.fd, Answer("302 Found", "moved: 1\n", "Location: /elsewhere?auto\r\n"));
    } else {
      SendAll(c.fd, Answer("200 OK", "Uptime: 77\n"));
    }
  });
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_TRUE(values.ok()) << values.error().message();
  // Only the page reached is parsed, not the body of the redirect.
  EXPECT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at("uptime"), 77);
  EXPECT_EQ(server.requests(), 2);
}

TEST(StatusFetcherTest, RedirectLoopStopsAfterTenRedirects) {
  TestHttpServer server(
      [](auto& c) { SendAll(c.fd, Answer("301 Moved", "", "Location: /server-status?auto\r\n")); });
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(),
            "failed to fetch data from " + server.Url() + ": Maximum (10) redirects followed");
  EXPECT_EQ(server.requests(), 11);
}

TEST(StatusFetcherTest, RedirectToOtherProtocolIsRefused) {
  TestHttpServer server(
      [](auto& c) { SendAll(c.fd, Answer("302 Found", "", "Location: file:///etc/passwd\r\n")); });
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(), StartsWith("failed to fetch data from " + server.Url()));
  EXPECT_THAT(values.error().message(), HasSubstr("file"));
}

TEST(StatusFetcherTest, RedirectWithoutLocationIsAnAnswer) {
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("302 Found", "Uptime: 1\n")); });
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(), "unexpected status code: 302");
}

TEST(StatusFetcherTest, EndlessLineIsTooLong) {
  TestHttpServer server([](auto& c) {
    SendAll(c.fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nUptime: 1\n");
    const std::string chunk(8192, 'x');
    while (!c.stopping && SendAll(c.fd, chunk)) {
    }
  });
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(),
            "failed to parse status data: line too long: a status line exceeds 65535 bytes");
}

TEST(StatusFetcherTest, DeadlineCoversTheWholeFetch) {
  // Silent after the request, then silent in the middle of the body.
  TestHttpServer silent([](auto& c) { c.WaitForClientClose(milliseconds(10000)); });
  TestHttpServer stalled([](auto& c) {
    SendAll(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nUptime: 1\n");
    c.WaitForClientClose(milliseconds(10000));
  });
  const auto start = std::chrono::steady_clock::now();
  util::Result<StatusValues> before_answer = Fetch(silent.Url(), milliseconds(300));
  util::Result<StatusValues> in_body = Fetch(stalled.Url(), milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  ASSERT_FALSE(before_answer.ok());
  EXPECT_THAT(before_answer.error().message(),
              StartsWith("failed to fetch data from " + silent.Url() + ": Operation timed out"));
  ASSERT_FALSE(in_body.ok());
  EXPECT_THAT(in_body.error().message(),
              StartsWith("failed to parse status data: Operation timed out"));
}

// A tripped token aborts the fetch well before its deadline, whether the server is silent
// before its answer or in the middle of the body.
TEST(StatusFetcherTest, CancellationAbortsTheFetch) {
  TestHttpServer silent([](auto& c) { c.WaitForClientClose(milliseconds(15000)); });
  TestHttpServer stalled([](auto& c) {
    SendAll(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nUptime: 1\n");
    c.WaitForClientClose(milliseconds(15000));
  });
  for (const TestHttpServer* server : {&silent, &stalled}) {
    util::CancelToken cancel;
    std::thread tripper([&] {
      std::this_thread::sleep_for(milliseconds(200));
      cancel.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    util::Result<StatusValues> result =
        FetchStatusData(server->Url(), false, nullptr, milliseconds(10000), &cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    tripper.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "fetch cancelled");
    EXPECT_LT(took, milliseconds(3000));
  }
}

TEST(StatusFetcherTest, BodyCutShortIsAReadError) {
  TestHttpServer server(
      [](auto& c) { SendAll(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nUptime: 1\n"); });
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(), StartsWith("failed to parse status data: "));
  EXPECT_THAT(values.error().message(), HasSubstr("990 bytes remaining"));
}

TEST(StatusFetcherTest, GarbageAndBinaryBytesStillGiveTheUsableKeys) {
  std::string body;
  for (int i = 0; i < 4096; ++i) body.push_back(static_cast<char>((i * 7919) % 256));
  body += "\nTotal kBytes: 56\n\x80\xff: 3\n\0\0: \0\n";
  body.append(std::string("\0Uptime: 9\n", 11));
  body += "Uptime: 42\r\n<html>garbage</html>";
  TestHttpServer server([&](auto& c) { SendAll(c.fd, Answer("200 OK", body)); });
  ::testing::internal::CaptureStderr();
  util::Result<StatusValues> values = Fetch(server.Url());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("total_kbytes"), 56);
  EXPECT_EQ(values->at("uptime"), 42);
  EXPECT_EQ(values->at("\xef\xbf\xbd\xef\xbf\xbd"), 3);
}

// 400,000 lines, streamed: the later value wins and only the kept keys are held.
TEST(StatusFetcherTest, HugeNumberOfLines) {
  TestHttpServer server([](auto& c) {
    SendAll(c.fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string chunk;
    for (int block = 0; block < 20 && !c.stopping; ++block) {
      chunk.clear();
      for (int i = 0; i < 10000; ++i) {
        chunk += "Total Accesses: " + std::to_string(block * 10000 + i) + "\nOther " +
                 std::to_string(i) + ": 1\n";
      }
      if (!SendAll(c.fd, chunk)) return;
    }
  });
  util::Result<StatusValues> values = FetchStatusData(
      server.Url(), false, [](std::string_view key) { return key == "total_accesses"; },
      kFetchTimeout);
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at("total_accesses"), 199999);
}

TEST(StatusFetcherTest, ConnectionRefused) {
  testing::ClosedPort closed;
  const int port = closed.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/server-status?auto";
  util::Result<StatusValues> values = Fetch(url);
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(), StartsWith("failed to fetch data from " + url +
                                                   ": Failed to connect to 127.0.0.1 "
                                                   "port " +
                                                   std::to_string(port)));
}

TEST(StatusFetcherTest, PasswordNeverShown) {
  testing::ClosedPort closed;
  util::Result<StatusValues> values = Fetch(
      "http://admin:s3cret@127.0.0.1:" + std::to_string(closed.port()) + "/server-status?auto");
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(),
              StartsWith("failed to fetch data from http://admin:xxxxx@127.0.0.1:"));
  EXPECT_THAT(values.error().message(), Not(HasSubstr("s3cret")));
}

TEST(StatusFetcherTest, UnusableAddressFailsToCreateTheRequest) {
  for (const char* url : {"http://[::1/x", "http://a b/", "no scheme at all"}) {
    util::Result<StatusValues> values = Fetch(url);
    ASSERT_FALSE(values.ok()) << url;
    EXPECT_THAT(values.error().message(), StartsWith("failed to create request: ")) << url;
  }
  util::Result<StatusValues> ftp = Fetch("ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp.ok());
  EXPECT_THAT(ftp.error().message(), StartsWith("failed to fetch data from ftp://127.0.0.1/x: "));
}

TEST(StatusFetcherTest, ProxyEnvironmentIsIgnored) {
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  testing::ClosedPort proxy_port;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(proxy_port.port());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, dead_proxy.c_str(), 1);
  }
  util::Result<StatusValues> values = Fetch(server.Url());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("total_kbytes"), 56);
}

// The server offers to keep the connection; the fetch closes it anyway when it ends.
TEST(StatusFetcherTest, ConnectionClosedWhenTheFetchEnds) {
  std::atomic<bool> closed{false};
  TestHttpServer server([&](auto& c) {
    SendAll(c.fd, Answer("200 OK", kPage, "Connection: keep-alive\r\nKeep-Alive: timeout=30\r\n"));
    closed = c.WaitForClientClose(milliseconds(5000));
  });
  ASSERT_TRUE(Fetch(server.Url()).ok());
  for (int i = 0; i < 500 && !closed; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(closed);
}

util::Result<StatusValues> FetchWith(const std::string& url, const ScrapeOptions& options) {
  StatusParser parser(nullptr);
  return FetchStatus(url, options, parser);
}

// The password file is read at every fetch, so a rotated secret is used at once.
TEST(ScrapeOptionsFetchTest, CredentialsAndHeadersAreSent) {
  testing::TempDir dir;
  const std::string secret = dir.File("secret");
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  ScrapeOptions options;
  options.basic_auth = {"scraper", "", secret};
  options.headers = {{"Host", "status.example"}, {"X-Empty", ""}};
  std::ofstream(secret) << "first\n";
  ASSERT_TRUE(FetchWith(server.Url(), options).ok());
  std::ofstream(secret) << "second";
  ASSERT_TRUE(FetchWith(server.Url(), options).ok());
  const std::vector<std::string> heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  // "scraper:first" and "scraper:second" in base64.
  EXPECT_THAT(heads[0], HasSubstr("\r\nAuthorization: Basic c2NyYXBlcjpmaXJzdA==\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("\r\nAuthorization: Basic c2NyYXBlcjpzZWNvbmQ=\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nHost: status.example\r\n"));
  EXPECT_THAT(heads[0], Not(HasSubstr("Host: 127.0.0.1")));
  EXPECT_THAT(heads[0], HasSubstr("\r\nX-Empty:\r\n"));
}

TEST(ScrapeOptionsFetchTest, VanishedPasswordFileFailsWithoutARequest) {
  testing::TempDir dir;
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  ScrapeOptions options;
  options.basic_auth = {"scraper", "", dir.File("gone")};
  util::Result<StatusValues> values = FetchWith(server.Url(), options);
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(), "failed to fetch data from " + server.Url() +
                                          ": password_file: open " + dir.File("gone") +
                                          ": no such file or directory");
  EXPECT_EQ(server.requests(), 0);
}

TEST(ScrapeOptionsFetchTest, RedirectRefusedByTheCheckIsNotFollowed) {
  TestHttpServer elsewhere([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  const std::string next = elsewhere.Url("/server-status?auto");
  TestHttpServer server([&next](auto& c) {
    SendAll(c.fd, "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n");
  });
  std::vector<std::string> asked;
  ScrapeOptions options;
  options.redirect_check = [&asked](const std::string& url) {
    asked.push_back(url);
    return util::Error("host not allowed");
  };
  util::Result<StatusValues> values = FetchWith(server.Url(), options);
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(), "failed to fetch data from " + server.Url() +
                                          ": redirect to " + next + " refused: host not allowed");
  EXPECT_EQ(asked, std::vector<std::string>{next});
  EXPECT_EQ(elsewhere.requests(), 0);

  // A relative redirect is checked as the absolute address it stands for, and followed when
  // the check agrees.
  TestHttpServer relative([](auto& c) {
    if (c.head.starts_with("GET /moved ")) {
      SendAll(c.fd, Answer("200 OK", kPage));
    } else {
      SendAll(c.fd, "HTTP/1.1 301 Moved\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n");
    }
  });
  asked.clear();
  options.redirect_check = [&asked](const std::string& url) {
    asked.push_back(url);
    return util::Error();
  };
  values = FetchWith(relative.Url(), options);
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(asked, std::vector<std::string>{relative.Url("/moved")});
}

TEST(ScrapeOptionsFetchTest, SilentPeersAndWrongProtocolsEndAtTheBound) {
  // Accepts, reads the request and never answers.
  TestHttpServer silent([](auto& c) { c.WaitForClientClose(milliseconds(5000)); });
  ScrapeOptions options;
  options.timeout = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  util::Result<StatusValues> values = FetchWith(silent.Url(), options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(), HasSubstr("timed out"));
  EXPECT_LT(took, milliseconds(2000));

  // A TLS handshake with a server that speaks plain HTTP fails at once, with the address.
  TestHttpServer plain([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  const std::string https = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
  options.timeout = milliseconds(5000);
  values = FetchWith(https, options);
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(), StartsWith("failed to fetch data from " + https + ": "));
}

// How an answer is framed and cut into reads must not change what is parsed.
TEST(StatusFetcherTest, AnswerFramings) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // written with a pause between them
    const char* error;                // nullptr: the page parses with Uptime 42
  } cases[] = {
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nUptime\r\n",
        "5\r\n: 42\n\r\n0\r\n\r\n"},
       nullptr},
      {"head split over reads",
       {"HTTP/1.1 20", "0 OK\r\nContent-Le", "ngth: 11\r\n\r", "\nUpt", "ime: 42\n"},
       nullptr},
      {"interim answers first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
        "Link: </s>\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 11"
        "\r\n\r\nUptime: 42\n"},
       nullptr},
      {"until close", {"HTTP/1.0 200 OK\r\n\r\nUpti", "me: 42\n"}, nullptr},
      {"chunked cut short",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nUptime"},
       "failed to parse status data: transfer closed with outstanding read data remaining"},
      {"nothing at all", {}, "Empty reply from server"},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, "Invalid answer from server: "},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&c](auto& connection) {
      for (const std::string& piece : c.pieces) {
        SendAll(connection.fd, piece);
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    util::Result<StatusValues> values = Fetch(server.Url());
    if (c.error == nullptr) {
      ASSERT_TRUE(values.ok()) << c.name << ": " << values.error().message();
      EXPECT_EQ(values->at("uptime"), 42) << c.name;
    } else {
      ASSERT_FALSE(values.ok()) << c.name;
      EXPECT_THAT(values.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
}

// The credentials (basic_auth winning over the address's own) and the headers that identify
// the client follow redirects on the first host only; the other headers go everywhere.
TEST(ScrapeOptionsFetchTest, CredentialsStayWithTheFirstHost) {
  TestHttpServer other([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  const std::string elsewhere = other.Url("/elsewhere?auto");
  TestHttpServer first([&elsewhere](auto& c) {
    // A Location that is a relative path, then one on another port.
    const std::string next = c.head.starts_with("GET /server-status") ? "again?auto" : elsewhere;
    SendAll(c.fd, "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n");
  });
  ScrapeOptions options;
  options.basic_auth = {"opt", "secret", ""};
  options.headers = {{"X-Team", "ops"}, {"Cookie", "a=b"}, {"Host", "status.example"}};
  const std::string url =
      "http://url:pw@127.0.0.1:" + std::to_string(first.port()) + "/server-status?auto";
  util::Result<StatusValues> values = FetchWith(url, options);
  ASSERT_TRUE(values.ok()) << values.error().message();
  const std::vector<std::string> first_heads = first.heads();
  ASSERT_EQ(first_heads.size(), 2u);
  EXPECT_THAT(first_heads[1], StartsWith("GET /again?auto HTTP/1.1\r\n"));
  for (const std::string& head : first_heads) {
    EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Basic b3B0OnNlY3JldA==\r\n"));  // opt:secret
    EXPECT_THAT(head, HasSubstr("\r\nCookie: a=b\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nHost: status.example\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nX-Team: ops\r\n"));
  }
  ASSERT_EQ(other.heads().size(), 1u);
  const std::string moved = other.heads()[0];
  EXPECT_THAT(moved, StartsWith("GET /elsewhere?auto HTTP/1.1\r\n"));
  EXPECT_THAT(moved, Not(HasSubstr("Authorization")));
  EXPECT_THAT(moved, Not(HasSubstr("Cookie")));
  EXPECT_THAT(moved, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(other.port()) + "\r\n"));
  EXPECT_THAT(moved, HasSubstr("\r\nX-Team: ops\r\n"));

  // Without basic_auth, the address's user information is the credentials.
  util::Result<StatusValues> from_url = FetchWith(url, ScrapeOptions{});
  ASSERT_TRUE(from_url.ok()) << from_url.error().message();
  EXPECT_THAT(first.heads()[2], HasSubstr("\r\nAuthorization: Basic dXJsOnB3\r\n"));  // url:pw
}

// An IPv6 literal is connected to as it stands and sent in brackets as the Host.
TEST(StatusFetcherTest, Ipv6Literal) {
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); }, true);
  util::Result<StatusValues> values = Fetch(server.Url());
  ASSERT_TRUE(values.ok()) << values.error().message();
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_THAT(server.heads()[0], HasSubstr("\r\nHost: [::1]:" + std::to_string(server.port())));
}

// Fetches on many threads at once, through "localhost", each with its own connections.
TEST(StatusFetcherTest, ConcurrentFetches) {
  TestHttpServer server([](auto& c) { SendAll(c.fd, Answer("200 OK", kPage)); });
  const std::string url =
      "http://localhost:" + std::to_string(server.port()) + "/server-status?auto";
  std::atomic<int> parsed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        util::Result<StatusValues> values = Fetch(url);
        if (values.ok() && values->at("uptime") == 3600) ++parsed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(parsed, 40);
  EXPECT_EQ(server.requests(), 40);
}

}  // namespace
}  // namespace tarnwick::collector
