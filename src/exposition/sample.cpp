/*
 * Builds descriptors and constant samples, validating names, label names and label values. A
 * descriptor's validation failure is stored inside it rather than returned, and it surfaces as the
 * error of any NewConstMetric call made with that descriptor.
 */
#include "exposition/sample.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "exposition/names.h"
#include "util/quote.h"

namespace tarnwick::exposition {

std::shared_ptr<const Desc> NewDesc(std::string name, std::string help,
                                    std::vector<std::string> variable_labels) {
  auto desc = std::make_shared<Desc>();
  desc->name = std::move(name);
  desc->help = std::move(help);
  desc->variable_labels = std::move(variable_labels);
  // The name is checked first; if it fails, the labels are not examined.
  if (!IsValidMetricName(desc->name)) {
    desc->error =
        util::Error(fmt::format("{} is not a valid metric name", util::Quote(desc->name)));
    return desc;
  }
  std::set<std::string_view> seen;
  // Stops at the first invalid label name, so only that one is reported.
  for (const std::string& label : desc->variable_labels) {
    if (!IsValidLabelName(label)) {
      desc->error = util::Error(fmt::format("{} is not a valid label name for metric {}",
                                            util::Quote(label), util::Quote(desc->name)));
      return desc;
    }
    seen.insert(label);
  }
  // Repeats are found by count: ["a","b","a"] puts two names in the set against three labels.
  if (seen.size() != desc->variable_labels.size()) {
    desc->error = util::Error(
        fmt::format("duplicate label names in constant and variable labels for metric {}",
                    util::Quote(desc->name)));
  }
  return desc;
}

util::Result<Sample> NewConstMetric(std::shared_ptr<const Desc> desc, MetricType type, double value,
                                    std::vector<std::string> label_values) {
  // Checks run in order (missing descriptor, its stored error, label count, then each value's
  // UTF-8), and the first failure is returned.
  if (!desc) return util::Error("metric has no descriptor");
  if (desc->error) return desc->error;
  if (label_values.size() != desc->variable_labels.size()) {
    std::vector<std::string> quoted;
    for (const auto& v : label_values) quoted.push_back(util::Quote(v));
    std::vector<std::string> names;
    for (const auto& n : desc->variable_labels) names.push_back(util::Quote(n));
    return util::Error(fmt::format(
        "inconsistent label cardinality: {} has {} variable labels named [{}] but {} values "
        "[{}] were provided",
        util::Quote(desc->name), desc->variable_labels.size(), fmt::join(names, " "),
        label_values.size(), fmt::join(quoted, " ")));
  }
  for (const auto& v : label_values) {
    if (!IsValidUtf8(v)) {
      return util::Error(fmt::format("label value {} is not valid UTF-8", util::Quote(v)));
    }
  }
  // count is left at its default of 0.
  return Sample{std::move(desc), type, value, std::move(label_values)};
}

}  // namespace tarnwick::exposition
