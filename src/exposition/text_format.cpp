/*
 * Writes a metric family in the text exposition format: an optional HELP line, a TYPE line, then
 * one line per sample. Names that are not classic are quoted and escaped, and the metric name then
 * moves inside the braces along with the labels. Summaries expand into quantile lines plus _sum
 * and _count, and histograms into _bucket lines plus _sum and _count. Malformed families are
 * answered with an error.
 */
#include "exposition/text_format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string_view>

#include "exposition/format_value.h"
#include "exposition/names.h"

namespace tarnwick::exposition {
namespace client = io::prometheus::client;
namespace {

// Backslash and line feed always; the double quote too inside quotes.
void appendEscaped(std::string& out, std::string_view text, bool in_quotes) {
  // The quote is special only inside quotes, so help text keeps its quotes as they are.
  const auto special = [in_quotes](char c) {
    return c == '\\' || c == '\n' || (c == '"' && in_quotes);
  };
  for (;;) {
    // Help texts and label values rarely hold a special character: the runs between them are
    // copied whole, a long run found with memchr, a short one (most label values) by a loop.
    const char* const begin = text.data();
    const char* next = begin + text.size();
    if (text.size() < 32) {
      next = begin;
      while (next != begin + text.size() && !special(*next)) ++next;
    } else {
      // Each memchr searches only up to the earliest special character found so far, so next ends
      // at the first one overall; the quote is skipped outside quotes.
      for (const char c : {'\\', '\n', '"'}) {
        if (!special(c)) continue;
        if (const void* found = std::memchr(begin, c, static_cast<size_t>(next - begin))) {
          next = static_cast<const char*>(found);
        }
      }
    }
    const auto run = static_cast<size_t>(next - begin);
    out.append(begin, run);
    // No special character was left: the rest has been copied whole.
    if (run == text.size()) return;
    switch (text[run]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      // Only the double quote can reach here, since special admits nothing else.
      default:
        out += "\\\"";
        break;
    }
    // Example: "a\nb" appends "a", then backslash-n, then loops on "b".
    text.remove_prefix(run + 1);
  }
}

// Classic names are written bare; others are quoted and escaped, so my.metric becomes "my.metric".
void appendName(std::string& out, std::string_view name, bool classic) {
  if (classic) {
    out += name;
    return;
  }
  out += '"';
  appendEscaped(out, name, true);
  out += '"';
}

// The label a sample line adds beyond the metric's own (quantile or le), holding a number
// formatted like a value.
struct ExtraLabel {
  std::string_view name;  // empty: none
  double value = 0;
};

// `classic` tells whether the family's name is a classic one; a suffix never changes that.
// labels_classic: every label name is known to be a classic one.
void appendSample(std::string& out, const std::string& name, bool classic, bool labels_classic,
                  std::string_view suffix, const client::Metric& metric, ExtraLabel extra,
                  double value) {
  std::string with_suffix;
  std::string_view full = name;
  // with_suffix keeps the joined string alive for as long as full views it.
  if (!suffix.empty()) full = with_suffix = name + std::string(suffix);
  char separator = '{';
  // A non-classic name goes inside the braces as their first element, giving {"my.metric",a="1"}
  // 2, whereas a classic name gives my_metric{a="1"} 2.
  bool name_inside_braces = !classic;
  if (name_inside_braces) {
    out += separator;
    separator = ',';
  }
  appendName(out, full, classic);
  // With no labels, a classic name stands alone and a non-classic one is closed as {"my.metric"}.
  if (metric.label_size() == 0 && extra.name.empty()) {
    if (name_inside_braces) out += '}';
  } else {
    for (const client::LabelPair& pair : metric.label()) {
      out += separator;
      // Each label name is checked on its own unless the caller vouches for all of them.
      appendName(out, pair.name(), labels_classic || IsValidClassicName(pair.name()));
      out += "=\"";
      appendEscaped(out, pair.value(), true);
      out += '"';
      separator = ',';
    }
    if (!extra.name.empty()) {
      out += separator;
      // The extra label's name is written bare.
      out += extra.name;
      out += "=\"";
      AppendValue(out, extra.value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  // The timestamp, when present, follows the value as integer milliseconds.
  if (metric.has_timestamp_ms()) {
    out += ' ';
    out += std::to_string(metric.timestamp_ms());
  }
  out += '\n';
}

}  // namespace

util::Error AppendTextFamily(std::string& out, const client::MetricFamily& family,
                             bool names_classic) {
  // Empty and nameless families are refused before anything is appended.
  if (family.metric_size() == 0) {
    return util::Error(fmt::format("MetricFamily has no metrics: {}", family.ShortDebugString()));
  }
  const std::string& name = family.name();
  if (name.empty()) {
    return util::Error(fmt::format("MetricFamily has no name: {}", family.ShortDebugString()));
  }
  std::string_view type_text;
  switch (family.type()) {
    case client::COUNTER:
      type_text = " counter\n";
      break;
    case client::GAUGE:
      type_text = " gauge\n";
      break;
    case client::SUMMARY:
      type_text = " summary\n";
      break;
    case client::UNTYPED:
      type_text = " untyped\n";
      break;
    case client::HISTOGRAM:
      type_text = " histogram\n";
      break;
    // Gauge histograms get no type text and are refused just below.
    case client::GAUGE_HISTOGRAM:
      break;
  }
  if (type_text.empty()) {
    return util::Error(
        fmt::format("unknown metric type {}", client::MetricType_Name(family.type())));
  }
  // The name counts as classic when the caller says so or when the name itself passes the check.
  const bool classic = names_classic || IsValidClassicName(name);
  if (family.has_help()) {
    out += "# HELP ";
    appendName(out, name, classic);
    out += ' ';
    appendEscaped(out, family.help(), false);
    out += '\n';
  }
  out += "# TYPE ";
  appendName(out, name, classic);
  out += type_text;

  for (const client::Metric& metric : family.metric()) {
    const auto missing = [&](std::string_view what) {
      return util::Error(
          fmt::format("expected {} in metric {} {}", what, name, metric.ShortDebugString()));
    };
    switch (family.type()) {
      case client::COUNTER:
        if (!metric.has_counter()) return missing("counter");
        appendSample(out, name, classic, names_classic, "", metric, {}, metric.counter().value());
        break;
      case client::GAUGE:
        if (!metric.has_gauge()) return missing("gauge");
        appendSample(out, name, classic, names_classic, "", metric, {}, metric.gauge().value());
        break;
      case client::UNTYPED:
        if (!metric.has_untyped()) return missing("untyped");
        appendSample(out, name, classic, names_classic, "", metric, {}, metric.untyped().value());
        break;
      case client::SUMMARY: {
        if (!metric.has_summary()) return missing("summary");
        const client::Summary& summary = metric.summary();
        for (const client::Quantile& q : summary.quantile()) {
          appendSample(out, name, classic, names_classic, "", metric, {"quantile", q.quantile()},
                       q.value());
        }
        appendSample(out, name, classic, names_classic, "_sum", metric, {}, summary.sample_sum());
        appendSample(out, name, classic, names_classic, "_count", metric, {},
                     static_cast<double>(summary.sample_count()));
        break;
      }
      case client::HISTOGRAM: {
        if (!metric.has_histogram()) return missing("histogram");
        const client::Histogram& histogram = metric.histogram();
        bool inf_seen = false;
        for (const client::Bucket& bucket : histogram.bucket()) {
          appendSample(out, name, classic, names_classic, "_bucket", metric,
                       {"le", bucket.upper_bound()},
                       static_cast<double>(bucket.cumulative_count()));
          // Only a bucket at positive infinity counts; negative infinity does not.
          if (std::isinf(bucket.upper_bound()) && bucket.upper_bound() > 0) inf_seen = true;
        }
        // Without an infinite bucket, one is added carrying the total sample count: buckets le=1
        // and le=5 are followed by an infinite le bucket holding sample_count.
        if (!inf_seen) {
          appendSample(out, name, classic, names_classic, "_bucket", metric, {"le", HUGE_VAL},
                       static_cast<double>(histogram.sample_count()));
        }
        appendSample(out, name, classic, names_classic, "_sum", metric, {}, histogram.sample_sum());
        appendSample(out, name, classic, names_classic, "_count", metric, {},
                     static_cast<double>(histogram.sample_count()));
        break;
      }
      case client::GAUGE_HISTOGRAM:
        break;
    }
  }
  return {};
}

}  // namespace tarnwick::exposition
