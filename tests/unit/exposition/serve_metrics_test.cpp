/*
 * Tests ServeMetrics, which turns what a Gatherer collects into an HttpAnswer. The tests cover
 * content negotiation, compression, empty gathers and gather errors, and include a reuse test of
 * the gzip BodySink. Compressed bodies are decoded in process with zlib and zstd and, through
 * runTool, by the gzip and zstd command-line tools, so both a streaming decoder and an external
 * tool must accept the output. ServeMetricsTest registers a FakeCollector with three gauges; its
 * serve helper passes an Accept line, or null when none is given, plus the accepted encodings.
 * Delimited protobuf bodies are parsed back by parseDelimited and compared against a direct
 * Gather.
 */
#include "exposition/serve_metrics.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "exposition/body_sink.h"
#include "fake_collector.h"

namespace tarnwick::exposition {
namespace {

using ::testing::ElementsAre;
using testing::FakeCollector;
using testing::Gauge;
using ::testing::Pair;
namespace client = io::prometheus::client;

// Content-Type expected for the text format, with or without compression.
constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
// Accept value with no spaces; the Content-Type answered for it is expected to add spaces after
// the semicolons and an escaping parameter.
constexpr const char* kDelimitedAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

std::string gunzip(const std::string& data) {
  z_stream stream{};
  // Window bits 15 plus 16 tells zlib to expect a gzip header and trailer rather than a raw zlib
  // stream.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int status = Z_OK;
  // Each pass appends however much of the 4096-byte chunk inflate filled. The loop stops once
  // inflate returns anything but Z_OK, such as the end of the stream or an error.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  // Z_STREAM_END comes only after the gzip trailer, so a stream that was never finished fails
  // here.
  EXPECT_EQ(status, Z_STREAM_END) << "truncated or corrupt gzip stream";
  // No bytes may follow the end of the gzip stream.
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

std::string unzstd(const std::string& data) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  char chunk[4096];
  // An empty input never enters the loop, so hint stays 1 and the check below reports an
  // incomplete frame.
  size_t hint = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer buffer{chunk, sizeof chunk, 0};
    // Returns 0 once a frame is fully decoded and flushed; otherwise it returns a nonzero size
    // hint or an error code.
    hint = ZSTD_decompressStream(stream, &buffer, &in);
    EXPECT_FALSE(ZSTD_isError(hint)) << ZSTD_getErrorName(hint);
    if (ZSTD_isError(hint)) break;
    out.append(chunk, buffer.pos);
  }
  EXPECT_EQ(hint, 0u) << "zstd frame not complete";
  ZSTD_freeDStream(stream);
  return out;
}

// Runs a decompression tool on the data and returns what it printed; the exit status must be 0.
std::string runTool(const std::string& tool, const std::string& data) {
  // The file name combines the process id and the tool name, so separate processes or tools get
  // separate files. Two threads in one process using the same tool would share one.
  auto path = std::filesystem::temp_directory_path() /
              ("tarnwick-exposition-" + std::to_string(getpid()) + "-" + tool);
  // The temporary stream is flushed and closed at the end of this statement, before the tool reads
  // the file.
  std::ofstream(path, std::ios::binary) << data;
  // -dc makes gzip and zstd decompress to standard output, which the pipe collects.
  std::string command = tool + " -dc " + path.string();
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int status = pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return out;
}

// Each family is preceded by its byte length as a varint. PushLimit confines parsing to that many
// bytes, so ParseFromCodedStream stops at the message's end. The loop ends when no further length
// can be read, and the position check then requires the whole body to have been used. An empty
// body yields an empty vector.
std::vector<client::MetricFamily> parseDelimited(const std::string& body) {
  std::vector<client::MetricFamily> families;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(body.data()),
                                               static_cast<int>(body.size()));
  uint32_t length = 0;
  while (input.ReadVarint32(&length)) {
    auto limit = input.PushLimit(static_cast<int>(length));
    client::MetricFamily family;
    EXPECT_TRUE(family.ParseFromCodedStream(&input));
    EXPECT_TRUE(input.ConsumedEntireMessage());
    input.PopLimit(limit);
    families.push_back(std::move(family));
  }
  EXPECT_EQ(input.CurrentPosition(), static_cast<int>(body.size()));
  return families;
}

class ServeMetricsTest : public ::testing::Test {
 protected:
  ServeMetricsTest()
      : collector_(
            {Gauge("apache_total_accesses", "Total number of requests served by Apache", 1234),
             Gauge("apache_cpu_load",
                   "The current percentage CPU used by each worker "
                   "and in total by all workers combined",
                   16.5964),
             Gauge("apache_uptime_seconds", "Current uptime in seconds", 1234567)}) {
    // The test expects registration to return a false value.
    EXPECT_FALSE(registry_.Register(collector_));
  }

  // A null accept means no Accept line was sent. Otherwise the text is copied into accept_line,
  // which lives until ServeMetrics returns.
  HttpAnswer serve(const char* accept, std::vector<std::string_view> encodings = {}) {
    std::string accept_line = accept ? accept : "";
    return ServeMetrics(registry_, accept ? &accept_line : nullptr, encodings);
  }

  // Families appear sorted by name rather than in registration order, and 1234567 is written as
  // 1.234567e+06 in this format.
  static constexpr const char* kText =
      "# HELP apache_cpu_load The current percentage CPU used by each worker and in total by "
      "all workers combined\n"
      "# TYPE apache_cpu_load gauge\n"
      "apache_cpu_load 16.5964\n"
      "# HELP apache_total_accesses Total number of requests served by Apache\n"
      "# TYPE apache_total_accesses gauge\n"
      "apache_total_accesses 1234\n"
      "# HELP apache_uptime_seconds Current uptime in seconds\n"
      "# TYPE apache_uptime_seconds gauge\n"
      "apache_uptime_seconds 1.234567e+06\n";

  FakeCollector collector_;
  Gatherer registry_;
};

TEST_F(ServeMetricsTest, PlainTextByDefault) {
  HttpAnswer answer = serve(nullptr);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_THAT(answer.headers, ElementsAre(Pair("Content-Type", kTextType)));
  EXPECT_EQ(answer.body, kText);
}

TEST_F(ServeMetricsTest, CompressedBodiesDecodeToTheText) {
  // The answer for gzip must decode the same way through zlib and through the gzip tool.
  HttpAnswer gzip = serve(nullptr, {"gzip"});
  EXPECT_EQ(gzip.status, 200u);
  EXPECT_THAT(gzip.headers,
              ElementsAre(Pair("Content-Type", kTextType), Pair("Content-Encoding", "gzip")));
  EXPECT_EQ(gunzip(gzip.body), kText);
  EXPECT_EQ(runTool("gzip", gzip.body), kText);

  // With both br and zstd offered, zstd is expected to be the one chosen.
  HttpAnswer zstd = serve(nullptr, {"br", "zstd"});
  EXPECT_THAT(zstd.headers,
              ElementsAre(Pair("Content-Type", kTextType), Pair("Content-Encoding", "zstd")));
  EXPECT_EQ(unzstd(zstd.body), kText);
  EXPECT_EQ(runTool("zstd", zstd.body), kText);

  // q=0 refuses gzip, so the body is expected uncompressed and without a Content-Encoding header.
  HttpAnswer refused = serve(nullptr, {"gzip;q=0"});
  EXPECT_THAT(refused.headers, ElementsAre(Pair("Content-Type", kTextType)));
  EXPECT_EQ(refused.body, kText);
}

TEST_F(ServeMetricsTest, ProtobufBodyParsesBackIntoTheGatheredFamilies) {
  // Gathered directly, as the reference each encoding's body must round-trip to.
  GatherResult gathered = registry_.Gather();
  ASSERT_FALSE(gathered.error);
  for (std::vector<std::string_view> encoding :
       {std::vector<std::string_view>{}, {"gzip"}, {"zstd"}}) {
    HttpAnswer answer = serve(kDelimitedAccept, encoding);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers[0].second,
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=delimited; escaping=underscores");
    std::string body = answer.body;
    // Each list here holds at most one encoding, so its first entry picks the decoder.
    if (!encoding.empty()) body = encoding[0] == "gzip" ? gunzip(body) : unzstd(body);
    std::vector<client::MetricFamily> parsed = parseDelimited(body);
    ASSERT_EQ(parsed.size(), gathered.families.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_TRUE(
          google::protobuf::util::MessageDifferencer::Equals(parsed[i], gathered.families[i]))
          << parsed[i].ShortDebugString();
    }
    // Pins both the name-sorted order and the exact value text of the first family.
    EXPECT_EQ(parsed[0].ShortDebugString(),
              "name: \"apache_cpu_load\" help: \"The current percentage CPU used by each worker "
              "and in total by all workers combined\" type: GAUGE metric { gauge { value: "
              "16.5964 } }");
  }
}

TEST_F(ServeMetricsTest, CompactTextHasOneLinePerFamily) {
  // compact-text is expected to give each family's short debug string followed by a newline.
  HttpAnswer answer = serve(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=compact-text");
  EXPECT_EQ(answer.body,
            "name: \"apache_cpu_load\" help: \"The current percentage CPU used by each worker and "
            "in total by all workers combined\" type: GAUGE metric { gauge { value: 16.5964 } }\n"
            "name: \"apache_total_accesses\" help: \"Total number of requests served by Apache\" "
            "type: GAUGE metric { gauge { value: 1234 } }\n"
            "name: \"apache_uptime_seconds\" help: \"Current uptime in seconds\" type: GAUGE "
            "metric { gauge { value: 1234567 } }\n");
}

// promtool parses and lints what a scrape of all nine Apache gauges gives.
TEST(ServeMetricsPromtoolTest, NineGaugesPassPromtool) {
  FakeCollector apache({
      Gauge("apache_total_accesses", "Total number of requests served by Apache", 40213),
      Gauge("apache_total_kbytes", "Total kilobytes transferred by Apache", 1.5e7),
      Gauge("apache_cpu_load", "Current CPU load of Apache", 0.0123457),
      Gauge("apache_uptime_seconds", "Uptime of the Apache server in seconds", 86400),
      Gauge("apache_requests_per_second", "Number of requests per second", 0.465428),
      Gauge("apache_bytes_per_second", "Number of bytes transferred per second", 177.78),
      Gauge("apache_bytes_per_request", "Average number of bytes per request", 381.969),
      Gauge("apache_busy_workers", "Number of busy workers", 1),
      Gauge("apache_idle_workers", "Number of idle workers", 49),
  });
  Gatherer registry;
  ASSERT_FALSE(registry.Register(apache));
  // No Accept line and no encodings gives the plain text format that promtool reads.
  HttpAnswer answer = ServeMetrics(registry, nullptr, {});
  ASSERT_EQ(answer.status, 200u);
  auto path = std::filesystem::temp_directory_path() /
              ("tarnwick-exposition-" + std::to_string(getpid()) + ".prom");
  std::ofstream(path, std::ios::binary) << answer.body;
  // Standard error is merged into the pipe, so promtool's report appears in the failure message.
  std::string command = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string report;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) report.append(chunk, n);
  int status = pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report << answer.body;
}

// The deflate stream is kept per thread and reset between answers: whatever the previous answer
// on the thread left behind (a long body past the window, an empty one, an unfinished one, one
// still alive beside the next), every answer must decode to exactly its own bytes.
TEST(GzipSinkReuseTest, EveryAnswerOnAThreadDecodesToItsOwnBytes) {
  // A fixed seed gives the same 200000 random letters on every run.
  std::mt19937 random(7);
  std::string long_body(200000, '\0');
  for (char& c : long_body) c = static_cast<char>('a' + random() % 26);
  const std::string short_body = "apache_busy_workers 1\napache_idle_workers 49\n";
  // Writes the text in two halves so every answer spans more than one Write. With finish false,
  // the sink is destroyed unfinished when the lambda returns.
  auto compressed = [](const std::string& text, bool finish = true) {
    std::string body;
    std::unique_ptr<BodySink> sink = MakeBodySink(Compression::kGzip, body);
    EXPECT_EQ(sink->compression(), Compression::kGzip);
    EXPECT_TRUE(sink->Write(std::string_view(text).substr(0, text.size() / 2)));
    EXPECT_TRUE(sink->Write(std::string_view(text).substr(text.size() / 2)));
    if (finish) {
      EXPECT_TRUE(sink->Finish());
    }
    return body;
  };
  auto run = [&](bool with_tool) {
    EXPECT_EQ(gunzip(compressed(long_body)), long_body);
    EXPECT_EQ(gunzip(compressed(short_body)), short_body);
    compressed(long_body, /*finish=*/false);  // dropped half way: the next must not notice
    // Even an empty text must yield a complete gzip stream that decodes to nothing.
    EXPECT_EQ(gunzip(compressed("")), "");
    // runTool's file is named per process, so only one thread may use it.
    if (with_tool) {
      EXPECT_EQ(runTool("gzip", compressed(short_body)), short_body);
    }

    // Two answers alive at once on one thread, written in turns.
    std::string first_body, second_body;
    std::unique_ptr<BodySink> first = MakeBodySink(Compression::kGzip, first_body);
    std::unique_ptr<BodySink> second = MakeBodySink(Compression::kGzip, second_body);
    EXPECT_TRUE(first->Write(short_body));
    EXPECT_TRUE(second->Write(long_body));
    EXPECT_TRUE(first->Write(long_body));
    // Finishing second before first checks that finishing one stream leaves the other intact.
    EXPECT_TRUE(second->Finish());
    EXPECT_TRUE(first->Finish());
    EXPECT_EQ(gunzip(first_body), short_body + long_body);
    EXPECT_EQ(gunzip(second_body), long_body);
  };
  // The first run has this thread to itself and uses the tool. The next two runs overlap, one on
  // each thread, so the per-thread state is used from two threads at once.
  run(true);
  std::thread other(run, false);
  run(false);
  other.join();
}

TEST(ServeMetricsEmptyTest, EmptyGatherGivesAnEmptyBodyOrAnEmptyCompressedStream) {
  Gatherer registry;
  FakeCollector silent;
  ASSERT_FALSE(registry.Register(silent));
  HttpAnswer plain = ServeMetrics(registry, nullptr, {});
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body, "");
  EXPECT_THAT(plain.headers, ElementsAre(Pair("Content-Type", kTextType)));

  HttpAnswer gzip = ServeMetrics(registry, nullptr, {"gzip"});
  EXPECT_EQ(gzip.status, 200u);
  EXPECT_THAT(gzip.headers,
              ElementsAre(Pair("Content-Type", kTextType), Pair("Content-Encoding", "gzip")));
  // The body is not empty, because a gzip stream carries a header and trailer even around no data.
  EXPECT_FALSE(gzip.body.empty());
  EXPECT_EQ(gunzip(gzip.body), "");
  EXPECT_EQ(runTool("gzip", gzip.body), "");

  HttpAnswer zstd = ServeMetrics(registry, nullptr, {"zstd"});
  // Likewise, a complete zstd frame is expected even for no data.
  EXPECT_FALSE(zstd.body.empty());
  EXPECT_EQ(unzstd(zstd.body), "");
  EXPECT_EQ(runTool("zstd", zstd.body), "");

  // A Gatherer with nothing registered is expected to serve an empty body as well.
  Gatherer no_collectors;
  EXPECT_EQ(ServeMetrics(no_collectors, nullptr, {}).body, "");
}

TEST(ServeMetricsErrorTest, GatherErrorIsA500EvenWithFamiliesAndNeverCompressed) {
  // twice sends the same unlabelled gauge twice, a duplicate; other sends x twice with different
  // help texts.
  FakeCollector twice({Gauge("apache_cpu_load", "CPU", 1), Gauge("apache_cpu_load", "CPU", 1)});
  FakeCollector other({Gauge("x", "h", 1), Gauge("x", "other help", 2)});
  Gatherer registry;
  ASSERT_FALSE(registry.Register(twice));
  const std::string accept = kDelimitedAccept;
  // The error is expected to override both the protobuf format asked for and the offered
  // encodings, giving plain text with no Content-Encoding.
  HttpAnswer one = ServeMetrics(registry, &accept, {"gzip", "zstd"});
  EXPECT_EQ(one.status, 500u);
  EXPECT_THAT(one.headers, ElementsAre(Pair("Content-Type", "text/plain; charset=utf-8"),
                                       Pair("X-Content-Type-Options", "nosniff")));
  EXPECT_EQ(one.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"apache_cpu_load\" { gauge { value: 1 }} was collected before with "
            "the same name and label values\n");

  // With both collectors registered there are two errors, which the body lists under a count line
  // with one bulleted entry each.
  ASSERT_FALSE(registry.Register(other));
  HttpAnswer two = ServeMetrics(registry, nullptr, {"zstd"});
  EXPECT_EQ(two.status, 500u);
  EXPECT_EQ(two.headers.size(), 2u);
  // The two collectors run at the same time, so their errors come in either order.
  const std::string duplicate =
      "* collected metric \"apache_cpu_load\" { gauge { value: 1 }} was collected before "
      "with the same name and label values\n";
  const std::string other_help =
      "* collected metric x gauge { value: 2 } has help \"other help\" but should have "
      "\"h\"\n";
  const std::string head = "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n";
  EXPECT_THAT(two.body, ::testing::AnyOf(::testing::Eq(head + duplicate + other_help),
                                         ::testing::Eq(head + other_help + duplicate)));
}

}  // namespace
}  // namespace tarnwick::exposition
