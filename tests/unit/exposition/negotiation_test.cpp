/*
 * Checks content negotiation. NegotiateFormat picks an output format and name escaping from an
 * optional Accept header, ContentType renders that choice as a Content-Type value with an escaping
 * parameter, and NegotiateCompression picks gzip, zstd or identity from any number of
 * Accept-Encoding lines. The tables pin the parsing rules case by case, and the huge-header tests
 * check that very long or repetitive headers still give the expected answer.
 */
#include "exposition/negotiation.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarnwick::exposition {
namespace {

// The Accept form of the delimited protobuf type, with no spaces; kDelimitedType is the spaced
// form that ContentType writes back.
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kDelimitedType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// A missing header is passed as a null pointer, and the cases show it answered the same way as an
// empty header.
std::string negotiate(const std::optional<std::string>& accept) {
  return ContentType(NegotiateFormat(accept ? &*accept : nullptr));
}

std::string text(const char* scheme) { return std::string(kTextType) + "; escaping=" + scheme; }
std::string delimited(const char* scheme) {
  return std::string(kDelimitedType) + "; escaping=" + scheme;
}

// When nothing acceptable is named, the answer falls back to text with underscores escaping, as
// the missing, empty and unknown-type cases show; text/plain is accepted whatever its version
// parameter.
TEST(NegotiateFormatTest, FollowsTheAcceptHeader) {
  struct Case {
    std::optional<std::string> accept;
    std::string content_type;
  };
  const std::string delim = kDelimited;
  // The walk stops at the first element naming text/plain or a complete protobuf type, and
  // wildcards and other types are passed over. An escaping seen on an element walked before that
  // carries over, so "a/b;escaping=dots, c/d;escaping=bogus, text/plain" yields dots, while the
  // last case stops at the first text/plain before its twin's escaping=values. Types and parameter
  // names match case-sensitively, so "TEXT/PLAIN;escaping=dots" only lends its escaping to the
  // protobuf choice. A quality with a space after "=" is read as not a number.
  const Case cases[] = {
      {std::nullopt, text("underscores")},
      {"", text("underscores")},
      {delim + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2", delimited("underscores")},
      {"text/plain;version=0.0.4;escaping=allow-utf-8", text("allow-utf-8")},
      {"application/json;escaping=dots, text/plain", text("dots")},
      {"text/plain;version=1.0.0", text("underscores")},
      {"application/openmetrics-text;version=1.0.0", text("underscores")},
      // What Prometheus 2.42 sends, as shipped and with native histograms.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       text("underscores")},
      {delim + ",application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;"
               "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       delimited("underscores")},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text;escaping=values",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values"},
      // Protobuf needs both the proto and a known encoding.
      {"application/vnd.google.protobuf;encoding=delimited", text("underscores")},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       text("underscores")},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       text("underscores")},
      // Quality first, then type and subtype specificity; ties keep header order.
      {"text/plain;q=0.5, " + delim, delimited("underscores")},
      {delim + ";q=0.5, text/plain", text("underscores")},
      {"*/*;escaping=dots, text/plain;escaping=values", text("values")},
      {"text/*;escaping=dots, text/plain;escaping=values", text("values")},
      {"*/plain;escaping=dots, text/plain;escaping=values", text("values")},
      {"text/plain;version=9;escaping=values, " + delim + ";escaping=dots", delimited("dots")},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text, " +
           delim,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=underscores"},
      // Quality 0 does not exclude; a quality that is not a number counts as 0.
      {delim + ";q=0", delimited("underscores")},
      {"text/plain;q=abc, " + delim + ";q=0.1", delimited("underscores")},
      {"text/plain;q=, " + delim + ";q=0.1", delimited("underscores")},
      {"text/plain;q= 0.9, " + delim + ";q=0.1", delimited("underscores")},
      {"text/plain;q=nan, " + delim + ";q=0.1", delimited("underscores")},
      {"text/plain;q=0.5, " + delim + ";q=1e400", delimited("underscores")},
      {"text/plain;q=0x1p-1, " + delim + ";q=0.4", text("underscores")},
      {"text/plain;q=0.1, " + delim + ";q=-1", text("underscores")},
      // "*" alone is "*/*"; other ranges need exactly one "/".
      {"*;escaping=values", text("values")},
      {"text;escaping=values", text("underscores")},
      {"*/*/*;escaping=values", text("underscores")},
      {"application/vnd.google.protobuf/x;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       text("underscores")},
      // Unknown escaping values are ignored; the last known one walked wins.
      {"text/plain;escaping=bogus", text("underscores")},
      {"a/b;escaping=dots, c/d;escaping=bogus, text/plain", text("dots")},
      // Parameters without "=" or with a second "=" are ignored.
      {"text/plain;escaping", text("underscores")},
      {"text/plain;escaping=dots=x", text("underscores")},
      {delim + "=x", text("underscores")},
      {"text/plain;;escaping=dots;", text("dots")},
      {"text/plain;=;escaping=dots", text("dots")},
      {"text/plain;version=0.0.4=;escaping=dots", text("dots")},
      // Spaces are trimmed around elements, types, names and values; tabs are not.
      {"  application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; "
       "encoding = delimited  ",
       delimited("underscores")},
      {std::string("\t") + delim, text("underscores")},
      {delim + "\t", text("underscores")},
      {"text/plain;escaping=dots\t", text("underscores")},
      // Empty elements and letter case.
      {",,, ,text/plain;escaping=dots,,", text("dots")},
      {"TEXT/PLAIN;escaping=dots, " + delim + ";q=0.5", delimited("dots")},
      {"text/plain;Escaping=dots", text("underscores")},
      {"text/plain;version=0.0.4, text/plain;version=0.0.4;escaping=values", text("underscores")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(negotiate(c.accept), c.content_type) << "Accept: " << c.accept.value_or("<none>");
  }
}

// Each of the thousands of a/b elements carries escaping=dots, which reaches the delimited range
// at the very end; with no acceptable element at all, the text fallback still takes that escaping.
TEST(NegotiateFormatTest, HugeHeadersAreWalkedToTheEnd) {
  std::string long_header;
  while (long_header.size() < 100 * 1024)
    long_header += "a/b;escaping=dots;x=" + std::string(50, 'y') + ",";
  EXPECT_EQ(negotiate(long_header + kDelimited), delimited("dots"));
  EXPECT_EQ(negotiate(long_header + ";;;==,,"), text("dots"));

  // The wildcard and x/y ranges outrank text/plain, 0.5 against 0.4, yet they do not end the walk,
  // so text/plain's escaping=values still wins; a 0.6 protobuf range at the end sorts ahead of all
  // of them.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += (i % 2 ? "x/y;q=0.5," : "*/*;q=0.5,");
  EXPECT_EQ(negotiate(many + "text/plain;q=0.4;escaping=values"), text("values"));
  EXPECT_EQ(negotiate(many + kDelimited + ";q=0.6"), delimited("underscores"));

  // Headers made of one separator repeated, with no type at all, fall back to text with
  // underscores.
  EXPECT_EQ(negotiate(std::string(100 * 1024, ';')), text("underscores"));
  EXPECT_EQ(negotiate(std::string(100 * 1024, '=')), text("underscores"));
  EXPECT_EQ(negotiate(std::string(100 * 1024, ',')), text("underscores"));
  EXPECT_EQ(negotiate(std::string(100 * 1024, '/')), text("underscores"));
}

// Equal qualities go to gzip whichever coding comes first, and a "*" at a higher quality than the
// codings keeps identity. Quality 0 rules a coding out; with every coding excluded, the answer is
// still identity. Coding names must match exactly and in lowercase.
TEST(NegotiateCompressionTest, FollowsAcceptEncoding) {
  struct Case {
    std::vector<std::string_view> lines;
    Compression expected;
  };
  using enum Compression;
  // An element counts once its coding and any q value are read: "zstd;q=0.5x" keeps zstd at 0.5,
  // but "zstd;" and "zstd;level=3" end the line before zstd counts. A q above 1 or one starting
  // with "." is also a misfit, as are an uppercase Q and a space before "=". A misfit stops only
  // the line it is on.
  const Case cases[] = {
      {{}, kIdentity},
      {{"gzip"}, kGzip},
      {{"gzip, zstd"}, kGzip},
      {{"zstd"}, kZstd},
      {{"gzip;q=0.5, zstd"}, kZstd},
      {{"*"}, kIdentity},
      {{"gzip;q=0"}, kIdentity},
      {{"GZIP"}, kIdentity},
      {{"br"}, kIdentity},
      {{"x-gzip"}, kIdentity},
      {{""}, kIdentity},
      // Every line counts, in order.
      {{"br", "zstd"}, kZstd},
      {{"gzip;q=0.5", "zstd;q=0.6"}, kZstd},
      {{"zstd;q=0.6", "gzip;q=0.6"}, kGzip},
      // "*" and quality 0.
      {{"*;q=0.5, gzip;q=0"}, kIdentity},
      {{"gzip;q=0.5, *;q=0.8"}, kIdentity},
      {{"identity;q=0, gzip;q=0, zstd;q=0"}, kIdentity},
      {{"identity;q=0, zstd;q=0.001"}, kZstd},
      {{"zstd;q=1.0, gzip;q=0.999"}, kZstd},
      {{"zstd;q=0.5, gzip;q=0.50"}, kGzip},
      {{"identity;q=0.1, zstd;q=0.2"}, kZstd},
      // Reading a line stops at the first misfit; what came before counts.
      {{"zstd;level=3, gzip"}, kIdentity},
      {{"gzip;q=0.5;x=y, zstd"}, kGzip},
      {{"gzip zstd"}, kGzip},
      {{"zstd;q=2, gzip"}, kIdentity},
      {{"gzip;q=abc"}, kIdentity},
      {{"gzip;q="}, kIdentity},
      {{"gzip;q=.5"}, kIdentity},
      {{"gzip;Q=1"}, kIdentity},
      {{",gzip"}, kIdentity},
      {{"zstd,,gzip"}, kZstd},
      {{"zstd;", "gzip;q=0.5"}, kGzip},
      {{"gzip=1, zstd"}, kGzip},
      {{"zstd;q=0.5x, gzip"}, kZstd},
      {{"zstd;q=1.00000000000000000000000000000000000000001, gzip;q=0.9"}, kZstd},
      // Spaces and tabs around separators.
      {{"zstd\t;\tq=1\t,\tgzip;q=0.5"}, kZstd},
      {{"  gzip ;  q=0.2 ,  zstd ; q=0.3"}, kZstd},
      {{"gzip; q =1"}, kIdentity},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto line : c.lines) shown += "[" + std::string(line) + "]";
    EXPECT_EQ(NegotiateCompression(c.lines), c.expected) << "Accept-Encoding: " << shown;
  }
}

// A long run of br elements, ten thousand unknown codings and a quality with over a hundred
// thousand digits each still give a result; in the digit case gzip is chosen over the later zstd
// at 0.5.
TEST(NegotiateCompressionTest, HugeHeaders) {
  std::string long_line;
  while (long_line.size() < 100 * 1024) long_line += "br;q=0.9, ";
  EXPECT_EQ(NegotiateCompression({long_line + "zstd"}), Compression::kZstd);

  std::string many;
  for (int i = 0; i < 10000; ++i) many += "x" + std::to_string(i) + ",";
  EXPECT_EQ(NegotiateCompression({many + "gzip;q=0.1"}), Compression::kGzip);

  // Only the last of ten thousand lines names zstd, so every line must be read.
  std::vector<std::string> lines(10000, "br");
  lines.back() = "zstd";
  std::vector<std::string_view> views(lines.begin(), lines.end());
  EXPECT_EQ(NegotiateCompression(views), Compression::kZstd);

  std::string digits = "gzip;q=0." + std::string(100 * 1024, '9') + ", zstd;q=0.5";
  EXPECT_EQ(NegotiateCompression({digits}), Compression::kGzip);
  EXPECT_EQ(NegotiateCompression({std::string(100 * 1024, ',')}), Compression::kIdentity);
}

}  // namespace
}  // namespace tarnwick::exposition
