/*
 * Checks the exposition encoders: AppendTextFamily, which writes one MetricFamily in the text
 * exposition format or returns an error; EscapeName under each EscapingScheme; and AppendFamily,
 * which takes its output form and name escaping from a {Format, EscapingScheme} pair. Most cases
 * build a family with gaugeFamily, adjust it through the protobuf setters and compare the exact
 * bytes written. Errors are util::Error values that read false on success.
 */
#include "exposition/encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "exposition/names.h"
#include "exposition/text_format.h"

namespace tarnwick::exposition {
namespace {
namespace client = io::prometheus::client;

// Builds a family with exactly one unlabelled gauge metric; tests reach that metric through
// mutable_metric(0) to add labels or to swap the value kind.
client::MetricFamily gaugeFamily(const std::string& name, const std::string& help, double value) {
  client::MetricFamily family;
  family.set_name(name);
  family.set_help(help);
  family.set_type(client::GAUGE);
  family.add_metric()->mutable_gauge()->set_value(value);
  return family;
}

// An encoder error is reported as a test failure, but whatever was written is still returned, so a
// failing case shows both the message and the partial output.
std::string text(const client::MetricFamily& family) {
  std::string out;
  util::Error error = AppendTextFamily(out, family);
  EXPECT_FALSE(error) << error.message();
  return out;
}

TEST(TextFormatTest, UnlabelledGauge) {
  EXPECT_EQ(
      text(gaugeFamily("apache_total_accesses", "Total number of requests served by Apache", 1234)),
      "# HELP apache_total_accesses Total number of requests served by Apache\n"
      "# TYPE apache_total_accesses gauge\n"
      "apache_total_accesses 1234\n");
}

// Help text escapes backslash and newline but leaves double quotes alone, while label values
// escape all three. An empty label value is still written as an empty quoted pair, and the
// timestamp follows the value after a space, negative or not.
TEST(TextFormatTest, EscapesHelpAndLabelValues) {
  client::MetricFamily family = gaugeFamily("m", "a \\ back\nslash \"quoted\"", 2.5);
  client::Metric* metric = family.mutable_metric(0);
  auto* pair = metric->add_label();
  pair->set_name("path");
  pair->set_value("C:\\dir\n\"x\"");
  pair = metric->add_label();
  pair->set_name("z");
  pair->set_value("");
  metric->set_timestamp_ms(-5);
  EXPECT_EQ(text(family),
            "# HELP m a \\\\ back\\nslash \"quoted\"\n"
            "# TYPE m gauge\n"
            "m{path=\"C:\\\\dir\\n\\\"x\\\"\",z=\"\"} 2.5 -5\n");
}

TEST(TextFormatTest, EveryType) {
  // gaugeFamily sets an empty help explicitly, so unlike the untyped family below, the HELP line
  // is still written and ends right after the name's trailing space.
  client::MetricFamily counter = gaugeFamily("c_total", "", 0);
  counter.set_type(client::COUNTER);
  // Clearing the gauge leaves the counter as the metric's only value, which matches the COUNTER
  // type; the value 1e21 then prints in exponent form.
  counter.mutable_metric(0)->clear_gauge();
  counter.mutable_metric(0)->mutable_counter()->set_value(1e21);
  EXPECT_EQ(text(counter), "# HELP c_total \n# TYPE c_total counter\nc_total 1e+21\n");

  client::MetricFamily untyped;
  untyped.set_name("u");
  untyped.set_type(client::UNTYPED);
  untyped.add_metric()->mutable_untyped()->set_value(-1);
  EXPECT_EQ(text(untyped), "# TYPE u untyped\nu -1\n");  // no help: no HELP line

  client::MetricFamily summary;
  summary.set_name("s");
  summary.set_help("h");
  summary.set_type(client::SUMMARY);
  client::Metric* m = summary.add_metric();
  auto* label = m->add_label();
  label->set_name("l");
  label->set_value("v");
  auto* s = m->mutable_summary();
  s->set_sample_count(3);
  s->set_sample_sum(4.5);
  auto* q = s->add_quantile();
  q->set_quantile(0.99);
  q->set_value(NAN);
  // The quantile label is appended after the metric's own labels, the _sum and _count lines repeat
  // those labels without it, and a NaN value prints as NaN.
  EXPECT_EQ(text(summary),
            "# HELP s h\n# TYPE s summary\n"
            "s{l=\"v\",quantile=\"0.99\"} NaN\ns_sum{l=\"v\"} 4.5\ns_count{l=\"v\"} 3\n");

  client::MetricFamily histogram;
  histogram.set_name("h");
  histogram.set_help("h");
  histogram.set_type(client::HISTOGRAM);
  auto* hist = histogram.add_metric()->mutable_histogram();
  hist->set_sample_count(7);
  hist->set_sample_sum(0.00001);
  auto* bucket = hist->add_bucket();
  bucket->set_upper_bound(0.5);
  bucket->set_cumulative_count(2);
  // Only one finite bucket is given, so the encoder adds the +Inf bucket itself and takes its
  // count, 7, from sample_count.
  EXPECT_EQ(text(histogram),
            "# HELP h h\n# TYPE h histogram\n"
            "h_bucket{le=\"0.5\"} 2\nh_bucket{le=\"+Inf\"} 7\nh_sum 1e-05\nh_count 7\n");
  // Now that an explicit +Inf bucket is present, the expected output is byte for byte the same as
  // above: the encoder writes no second +Inf line.
  bucket = hist->add_bucket();
  bucket->set_upper_bound(HUGE_VAL);
  bucket->set_cumulative_count(7);
  EXPECT_EQ(text(histogram),
            "# HELP h h\n# TYPE h histogram\n"
            "h_bucket{le=\"0.5\"} 2\nh_bucket{le=\"+Inf\"} 7\nh_sum 1e-05\nh_count 7\n");
}

// Refusals are checked by their message alone. The empty and nameless cases quote the whole
// family's debug text; the type mismatch quotes only the metric.
TEST(TextFormatTest, RefusesWhatItCannotExpress) {
  std::string out;
  client::MetricFamily empty;
  empty.set_name("e");
  EXPECT_EQ(AppendTextFamily(out, empty).message(), "MetricFamily has no metrics: name: \"e\"");
  client::MetricFamily nameless = gaugeFamily("", "h", 1);
  EXPECT_EQ(AppendTextFamily(out, nameless).message(),
            "MetricFamily has no name: name: \"\" help: \"h\" type: GAUGE metric { gauge { value: "
            "1 } }");
  client::MetricFamily mismatched = gaugeFamily("g", "h", 1);
  mismatched.set_type(client::COUNTER);
  EXPECT_EQ(AppendTextFamily(out, mismatched).message(),
            "expected counter in metric g gauge { value: 1 }");
  // GAUGE_HISTOGRAM is a valid enum value that the text encoder still refuses, and the message
  // names it by its enum name.
  client::MetricFamily gauge_histogram = gaugeFamily("g", "h", 1);
  gauge_histogram.set_type(client::GAUGE_HISTOGRAM);
  EXPECT_EQ(AppendTextFamily(out, gauge_histogram).message(),
            "unknown metric type GAUGE_HISTOGRAM");
}

// Under underscores, each misfit becomes one underscore, including a leading digit and a whole
// multi-byte character. Dots writes a dot as _dot_, doubles existing underscores and turns other
// misfits into a double underscore. Values prefixes U__, doubles underscores and writes each
// misfit as its code point in hex between underscores, with an invalid byte shown as fffd.
TEST(EscapeNameTest, Schemes) {
  struct Case {
    const char* name;
    EscapingScheme scheme;
    const char* escaped;
  };
  using enum EscapingScheme;
  const Case cases[] = {
      {"my.metric-name", kUnderscores, "my_metric_name"},
      {"1abc", kUnderscores, "_abc"},
      {"caf\xc3\xa9", kUnderscores, "caf_"},
      {"bad\xff", kUnderscores, "bad_"},
      {"my.metric_name", kDots, "my_dot_metric__name"},
      {"a-b", kDots, "a__b"},
      {"my.metric_name", kValues, "U__my_2e_metric__name"},
      {"caf\xc3\xa9", kValues, "U__caf_e9_"},
      {"1a", kValues, "U___31_a"},
      {"bad\xff", kValues, "U__bad_fffd_"},
      {"\xf0\x9f\x98\x80", kValues, "U___1f600_"},
      {"my.metric", kAllowUtf8, "my.metric"},
      {"", kValues, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeName(c.name, c.scheme), c.escaped) << c.name;
  }
}

// A name that is not classic is escaped according to the scheme, and so are label names, while
// label values such as "v.w" stay as given. Under allow-utf-8 the names are quoted instead, and
// the metric name moves inside the braces as their first item.
TEST(EncoderTest, EscapesOnlyNamesThatAreNotClassic) {
  client::MetricFamily family = gaugeFamily("my.metric", "h", 1);
  auto* pair = family.mutable_metric(0)->add_label();
  pair->set_name("label.name");
  pair->set_value("v.w");
  client::MetricFamily classic = gaugeFamily("apache_cpu_load", "h", 1);

  struct Case {
    EscapingScheme scheme;
    const client::MetricFamily* family;
    const char* body;
  };
  using enum EscapingScheme;
  const Case cases[] = {
      {kUnderscores, &family,
       "# HELP my_metric h\n# TYPE my_metric gauge\nmy_metric{label_name=\"v.w\"} 1\n"},
      {kDots, &family,
       "# HELP my_dot_metric h\n# TYPE my_dot_metric gauge\nmy_dot_metric{label_dot_name=\"v.w\"} "
       "1\n"},
      {kValues, &family,
       "# HELP U__my_2e_metric h\n# TYPE U__my_2e_metric gauge\n"
       "U__my_2e_metric{U__label_2e_name=\"v.w\"} 1\n"},
      {kAllowUtf8, &family,
       "# HELP \"my.metric\" h\n# TYPE \"my.metric\" gauge\n{\"my.metric\",\"label.name\"=\"v.w\"} "
       "1\n"},
      // A classic name keeps its underscores under every scheme.
      {kDots, &classic,
       "# HELP apache_cpu_load h\n# TYPE apache_cpu_load gauge\napache_cpu_load 1\n"},
      {kValues, &classic,
       "# HELP apache_cpu_load h\n# TYPE apache_cpu_load gauge\napache_cpu_load 1\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(AppendFamily(out, *c.family, {Format::kText, c.scheme}));
    EXPECT_EQ(out, c.body) << EscapingSchemeName(c.scheme);
  }

  // Even with no labels, a quoted allow-utf-8 name still sits inside braces, so the sample line is
  // just the braced name followed by its value.
  client::MetricFamily unlabelled = gaugeFamily("my.metric", "h", 1);
  std::string out;
  ASSERT_FALSE(AppendFamily(out, unlabelled, {Format::kText, kAllowUtf8}));
  EXPECT_EQ(out, "# HELP \"my.metric\" h\n# TYPE \"my.metric\" gauge\n{\"my.metric\"} 1\n");

  // The protobuf text forms are escaped too; the length-delimited form never.
  out.clear();
  ASSERT_FALSE(AppendFamily(out, family, {Format::kProtoCompactText, kUnderscores}));
  EXPECT_EQ(out,
            "name: \"my_metric\" help: \"h\" type: GAUGE metric { label { name: \"label_name\" "
            "value: \"v.w\" } gauge { value: 1 } }\n");
  out.clear();
  // The delimited form starts with a varint length. The test reads only the first byte as that
  // length, which holds as long as the message stays under 128 bytes; the parsed names keep their
  // dots.
  ASSERT_FALSE(AppendFamily(out, family, {Format::kProtoDelimited, kUnderscores}));
  client::MetricFamily parsed;
  ASSERT_TRUE(parsed.ParseFromString(out.substr(1)));
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(out[0])), out.size() - 1);
  EXPECT_EQ(parsed.name(), "my.metric");
  EXPECT_EQ(parsed.metric(0).label(0).name(), "label.name");
}

// The full protobuf text form spreads the message over indented lines and ends with a blank line,
// while the compact form puts it on one line ended by a newline.
TEST(EncoderTest, ProtobufTextForms) {
  client::MetricFamily family = gaugeFamily("apache_cpu_load", "CPU", 0.25);
  std::string out;
  ASSERT_FALSE(AppendFamily(out, family, {Format::kProtoText, EscapingScheme::kUnderscores}));
  EXPECT_EQ(out,
            "name: \"apache_cpu_load\"\nhelp: \"CPU\"\ntype: GAUGE\nmetric {\n  gauge {\n"
            "    value: 0.25\n  }\n}\n\n");
  out.clear();
  ASSERT_FALSE(
      AppendFamily(out, family, {Format::kProtoCompactText, EscapingScheme::kUnderscores}));
  EXPECT_EQ(
      out,
      "name: \"apache_cpu_load\" help: \"CPU\" type: GAUGE metric { gauge { value: 0.25 } }\n");
}

}  // namespace
}  // namespace tarnwick::exposition
