#include "exposition/encoder.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "exposition/text_format.h"

namespace tarnwick::exposition {
namespace client = io::prometheus::client;
namespace {

bool needsEscaping(const client::Metric& metric) {
  for (const client::LabelPair& pair : metric.label()) {
    if (pair.name() == "__name__" ? !IsValidClassicName(pair.value())
                                  : !IsValidClassicName(pair.name())) {
      return true;
    }
  }
  return false;
}

// False when EscapeFamily would hand back an equal family, so the writers can take the family
// as it is instead of a copy: the common case, where every name is a classic one.
bool familyNeedsEscaping(const client::MetricFamily& family, EscapingScheme scheme) {
  if (scheme == EscapingScheme::kAllowUtf8) return false;
  if (family.has_name() && !IsValidClassicName(family.name())) return true;
  for (const client::Metric& metric : family.metric()) {
    if (needsEscaping(metric)) return true;
  }
  return false;
}

// Calls `write` with the family as the chosen scheme shows it, copying only when a name
// changes, and with whether every name of what it shows is known to be a classic one.
template <typename Write>
auto withEscapedNames(const client::MetricFamily& family, EscapingScheme scheme, Write write) {
  if (!familyNeedsEscaping(family, scheme)) {
    // Under an escaping scheme, a family that needs none has classic names only.
    return write(family, scheme != EscapingScheme::kAllowUtf8);
  }
  // Escaping cannot make every name classic (an empty one stays empty): the writer looks again.
  return write(EscapeFamily(family, scheme), false);
}

}  // namespace

client::MetricFamily EscapeFamily(const client::MetricFamily& family, EscapingScheme scheme) {
  client::MetricFamily out = family;
  if (scheme == EscapingScheme::kAllowUtf8) return out;
  if (family.has_name() && !IsValidClassicName(family.name())) {
    out.set_name(EscapeName(family.name(), scheme));
  }
  for (client::Metric& metric : *out.mutable_metric()) {
    if (!needsEscaping(metric)) continue;
    for (client::LabelPair& pair : *metric.mutable_label()) {
      if (pair.name() == "__name__") {
        if (pair.has_value() && !IsValidClassicName(pair.value())) {
          pair.set_value(EscapeName(pair.value(), scheme));
        }
      } else if (pair.has_name() && !IsValidClassicName(pair.name())) {
        pair.set_name(EscapeName(pair.name(), scheme));
      }
    }
  }
  return out;
}

util::Error AppendFamily(std::string& out, const client::MetricFamily& family,
                         const FormatChoice& choice) {
  switch (choice.format) {
    case Format::kText:
      return withEscapedNames(family, choice.escaping,
                              [&out](const client::MetricFamily& shown, bool names_classic) {
                                return AppendTextFamily(out, shown, names_classic);
                              });
    case Format::kProtoDelimited: {
      google::protobuf::io::StringOutputStream stream(&out);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.WriteVarint32(static_cast<uint32_t>(family.ByteSizeLong()));
      family.SerializeWithCachedSizes(&coded);
      return {};
    }
    case Format::kProtoText: {
      withEscapedNames(family, choice.escaping, [&out](const client::MetricFamily& shown, bool) {
        std::string text;
        google::protobuf::TextFormat::PrintToString(shown, &text);
        out += text;
      });
      out += '\n';
      return {};
    }
    case Format::kProtoCompactText:
      withEscapedNames(family, choice.escaping, [&out](const client::MetricFamily& shown, bool) {
        out += shown.ShortDebugString();
      });
      out += '\n';
      return {};
  }
  return {};
}

}  // namespace tarnwick::exposition
