// The parser's reading of Apache's own text lines, the streamed scoreboard and the balancer
// lines, below the collector.
#include "collector/status_page.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "collector/process_metrics.h"
#include "collector/proxy_balancer.h"
#include "collector/status_parser.h"
#include "unit/collector/test_support.h"
#include "util/fd.h"

namespace tarnwick::collector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kFailedPrefix[] = "Warning: Failed to parse the following lines: ";

// The failed-lines list the parser logs for body ("" when it logs none), fed in pieces of
// `piece` bytes.
std::string FailedList(const std::string& body, size_t piece = 1 << 20,
                       StatusParser* parser_out = nullptr) {
  StatusParser local;
  StatusParser& parser = parser_out ? *parser_out : local;
  ::testing::internal::CaptureStderr();
  for (size_t at = 0; at < body.size(); at += piece) {
    EXPECT_FALSE(parser.Feed(std::string_view(body).substr(at, piece)));
  }
  EXPECT_TRUE(parser.Finish().ok());
  const std::string log = ::testing::internal::GetCapturedStderr();
  const size_t at = log.find(kFailedPrefix);
  if (at == std::string::npos) return "";
  // The logger quotes the message: the list ends before the closing quote.
  std::string list = log.substr(at + sizeof kFailedPrefix - 1);
  return list.substr(0, list.find("\"\n"));
}

// Which lines are Apache's own text (no failure) and which are still reported as they stand.
TEST(ApacheTextLinesTest, KnownAndUnknownLines) {
  struct Case {
    std::string body;
    std::string failed;  // the logged list, "" for no message
  };
  const Case cases[] = {
      {"127.0.0.1\nServerVersion: Apache/2.4.72 (Debian)\n", ""},
      {"www.example.org\r\nServerVersion: Apache\r\n", ""},
      {"127.0.0.1\n", "[127.0.0.1]"},  // no ServerVersion after it
      {"alpha\nTotal Accesses: 1\nBeta: x\n", "[alpha Beta: x]"},
      {"Uptime: 1\n127.0.0.1\nServerVersion: x\n", "[127.0.0.1]"},  // only the first line
      {"\nServerVersion: x\n", "[]"},                               // an empty first line
      {"ServerMPM: event\nServer Built: 2026-12-10T05:16:16\n", ""},
      {"CurrentTime: Tuesday, 15-Dec-2026 03:01:41 UTC\nRestartTime: x\n", ""},
      {"ServerUptime: 6 seconds\nServerUptime:\n", ""},
      {"TLSSessionCacheStatus\nCacheType: SHMCB\nCacheIndexUsage: 0%\nCacheUsage: 0%\n", ""},
      {"ServerUptime\n", "[ServerUptime]"},
      {"TLSSessionCacheStatus: x\nCacheTypes: y\n", "[TLSSessionCacheStatus: x CacheTypes: y]"},
      {"serverversion: x\n", "[serverversion: x]"},  // Apache's spelling only
      {"ProxyBalancer[0]Name: balancer://app\nProxyBalancer[0]Worker[0]Status: Init Ok \n", ""},
      {"ProxyBalancer[0]Worker[0]Sent: 3.9M\nProxyBalancer[0]Worker[0]Rcvd: 3105327K\n", ""},
      {"ProxyBalancer[0]Worker[0]Sent: 3.9X\n", "[ProxyBalancer[0]Worker[0]Sent: 3.9X]"},
      {"ProxyBalancer[0]Worker[0]Elected: x\n", "[ProxyBalancer[0]Worker[0]Elected: x]"},
      {"ProxyBalancer[]Name: b\n", "[ProxyBalancer[]Name: b]"},
      {"ProxyBalancer[0Name: b\n", "[ProxyBalancer[0Name: b]"},
      {"ProxyBalancer[0]Worker[0Name: w\n", "[ProxyBalancer[0]Worker[0Name: w]"},
      {"ProxyBalancer[0]Worker[x]Elected: 1\n", ""},  // a number is never a failed line
      {"Scoreboard: __W..\n", ""},
      {"Scoreboard: _x_ W\n", "[Scoreboard: <2 bytes outside the scoreboard states>]"},
      {"Key: 5 kB\nScoreboard: \xff\n",
       "[Key: 5 kB Scoreboard: <1 bytes outside the scoreboard states>]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    EXPECT_EQ(FailedList(c.body), c.failed);
    EXPECT_EQ(FailedList(c.body, 1), c.failed);  // the same when fed byte by byte
  }
}

// The scoreboard is counted as it streams in, whatever the pieces, with white space at its
// ends trimmed like any value; later lines replace earlier ones.
TEST(ScoreboardTest, CountsWhateverThePieces) {
  std::string slots;
  for (int i = 0; i < 10000; ++i) slots += "_SRWKDCLGI."[i % 11];
  struct Case {
    std::string body;
    uint64_t per_state;  // each of the eleven
    uint64_t unknown;
  };
  const Case cases[] = {
      {"Scoreboard: " + slots + "\n", 10000 / 11 + 0, 0},
      {"Uptime: 1\nScoreboard:  " + slots + " \r\n", 10000 / 11, 0},
      {"Scoreboard: " + slots, 10000 / 11, 0},  // the page ends mid-line
      {"Scoreboard: " + slots + "\r", 10000 / 11, 0},
      {"Scoreboard: W\nScoreboard: " + slots + "\n", 10000 / 11, 0},
      {"Scoreboard: " + slots + " \t?\n", 10000 / 11, 3},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{5}, size_t{13}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      StatusParser parser;
      FailedList(c.body, piece, &parser);
      const ScoreboardCounter& counter = parser.scoreboard();
      ASSERT_TRUE(counter.present());
      // 10,000 slots over eleven states: the first ten states get one more.
      for (size_t i = 0; i < kScoreboardStates.size(); ++i) {
        EXPECT_EQ(counter.counts()[i], c.per_state + (i < 10000 % 11 ? 1 : 0)) << i;
      }
      EXPECT_EQ(counter.unknown(), c.unknown);
    }
  }
  // Not a Scoreboard line: nothing counted.
  StatusParser parser;
  FailedList("Scoreboards: ___\nscoreboard: ___\n", 3, &parser);
  EXPECT_FALSE(parser.scoreboard().present());
}

// The line-length bound holds for a streamed scoreboard exactly as for any other line.
TEST(ScoreboardTest, LongerThanALineIsTooLong) {
  StatusParser parser;
  const std::string slots(70000, '_');
  util::Error fed = parser.Feed("Scoreboard: ");
  for (size_t at = 0; !fed && at < slots.size(); at += 4096) {
    fed = parser.Feed(std::string_view(slots).substr(at, 4096));
  }
  EXPECT_THAT(fed.message(), HasSubstr("line too long"));
}

TEST(ProxyBalancerTest, Keys) {
  struct Case {
    std::string_view key;
    bool ok;
    uint32_t balancer = 0;
    std::optional<uint32_t> worker;
    std::string_view field;
  };
  const Case cases[] = {
      {"ProxyBalancer[0]Name", true, 0, std::nullopt, "Name"},
      {"ProxyBalancer[12]Worker[3]Sent", true, 12, 3, "Sent"},
      {"ProxyBalancer[0]Worker[0]", false, 0, std::nullopt, ""},
      {"ProxyBalancer[]Name", false, 0, std::nullopt, ""},
      {"ProxyBalancer[0Name", false, 0, std::nullopt, ""},
      {"ProxyBalancer[0]]Name", false, 0, std::nullopt, ""},
      {"ProxyBalancer[0]Worker[]Name", false, 0, std::nullopt, ""},
      {"ProxyBalancer[0]Worker[1Name", false, 0, std::nullopt, ""},
      {"ProxyBalancer[-1]Name", false, 0, std::nullopt, ""},
      {"ProxyBalancer[99999999999]Name", false, 0, std::nullopt, ""},
      {"ProxyBalancer[0]", false, 0, std::nullopt, ""},
      {"proxybalancer[0]Name", false, 0, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::optional<BalancerKey> key = ParseBalancerKey(c.key);
    ASSERT_EQ(key.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(key->balancer, c.balancer);
    EXPECT_EQ(key->worker, c.worker);
    EXPECT_EQ(key->field, c.field);
  }
}

TEST(ProxyBalancerTest, Sizes) {
  struct Case {
    std::string text;
    std::optional<double> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"600", 600},
      {"0K", 0},
      {"1K", 1024},
      {"1.8K", 1.8 * 1024},
      {"3105327K", 3105327.0 * 1024},
      {"3.9M", 3.9 * 1024 * 1024},
      {"2G", 2.0 * 1024 * 1024 * 1024},
      {"1T", 1099511627776.0},
      {"1E", 1152921504606846976.0},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"1k", std::nullopt},
      {"1X", std::nullopt},
      {"1KB", std::nullopt},
      {"1.K", std::nullopt},
      {".5K", std::nullopt},
      {"1.2.3K", std::nullopt},
      {"-1K", std::nullopt},
      {"1 K", std::nullopt},
      {"1" + std::string(400, '0') + "K", std::nullopt},  // too large for a double
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseApacheSize(c.text), c.bytes);
  }
}

// The process family from a folder laid out like /proc: the command name may hold spaces and
// parentheses, and what cannot be read is left out.
TEST(ProcessMetricsTest, ReadsAProcLikeFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.File("self/fd"));
  for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(dir.File("self/fd/") + fd) << "";
  // Fields 14/15 (utime/stime) 300 and 200 ticks, 22 starttime 1000, 23 vsize, 24 rss pages.
  std::ofstream(dir.File("self/stat"))
      << "42 (a b) (c)) S 1 42 42 0 -1 0 0 0 0 0 300 200 0 0 20 0 1 0 1000 123456789 50 "
         "18446744073709551615 0 0\n";
  std::ofstream(dir.File("self/limits"))
      << "Limit                     Soft Limit           Hard Limit           Units\n"
         "Max open files            1024                 4096                 files\n";
  std::ofstream(dir.File("stat")) << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const ProcessStats stats = ReadProcessStats(dir.path());
  EXPECT_EQ(stats.cpu_seconds, 500 / ticks);
  EXPECT_EQ(stats.virtual_bytes, 123456789);
  EXPECT_EQ(stats.resident_bytes, 50 * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(stats.start_time_seconds, 1700000000 + 1000 / ticks);
  EXPECT_EQ(stats.open_fds, 4);
  EXPECT_EQ(stats.max_fds, 1024);

  std::ofstream(dir.File("self/stat")) << "42 (broken";
  std::ofstream(dir.File("self/limits")) << "Max open files            unlimited\n";
  const ProcessStats broken = ReadProcessStats(dir.path());
  EXPECT_FALSE(broken.cpu_seconds || broken.virtual_bytes || broken.resident_bytes ||
               broken.start_time_seconds || broken.max_fds);
  EXPECT_EQ(broken.open_fds, 4);

  // The real /proc of this process.
  const ProcessStats real = ReadProcessStats();
  EXPECT_GT(real.resident_bytes.value_or(0), 0);
  EXPECT_GT(real.open_fds.value_or(0), 2);
  EXPECT_GT(real.max_fds.value_or(0), 0);
  EXPECT_GT(real.start_time_seconds.value_or(0), 1.6e9);
}

// However the count is taken, it is the one a listing of self/fd gives (the listing's own
// descriptor included, as the Go client counts), also after descriptors come and go.
TEST(ProcessMetricsTest, OpenFdsMatchesAListing) {
  auto listed = [] {
    double count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++count;
    return count;
  };
  EXPECT_EQ(ReadProcessStats().open_fds, listed());
  std::vector<util::UniqueFd> extra;
  for (int i = 0; i < 5; ++i) extra.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadProcessStats().open_fds, listed());
  extra.clear();
  EXPECT_EQ(ReadProcessStats().open_fds, listed());
}

}  // namespace
}  // namespace tarnwick::collector
