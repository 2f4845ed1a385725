// Scrape options read from a YAML mapping.
#include <fmt/format.h>

#include <chrono>

#include "collector/scrape_options.h"
#include "yaml/decode.h"
#include "yaml/document.h"

namespace tarnwick::collector {
namespace {

// yaml's "yaml: unmarshal errors:\n  line N: ...\n  line M: ..." as one line under where.
util::Error oneLine(const util::Error& error, std::string_view where) {
  std::string text = error.message();
  constexpr std::string_view kList = "yaml: unmarshal errors:\n  ";
  if (text.starts_with(kList)) text.erase(0, kList.size());
  std::string joined;
  for (size_t start = 0;;) {
    const size_t end = text.find("\n  ", start);
    joined.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    joined.append("; ");
    start = end + 3;
  }
  return util::Error(fmt::format("{}: {}", where, joined));
}

}  // namespace

util::Error DecodeScrapeOptions(const yaml::Node& mapping, std::string_view where,
                                ScrapeOptions& options) {
  // An empty block ("scrape:" alone) keeps every default.
  if (mapping.kind == yaml::Node::Kind::kNull) return {};
  // The decoder writes through to plain fields; the two whose types differ go through these.
  util::Duration timeout = options.timeout;
  yaml::TextPairs headers;
  for (const Header& header : options.headers) headers.emplace_back(header.name, header.value);

  // Unknown keys are errors here, unlike the rest of the file: a misspelt "pasword_file" must
  // not become a scrape without credentials.
  const yaml::Record tls{"collector.TlsOptions",
                         {{"ca_file", &options.tls.ca_file},
                          {"cert_file", &options.tls.cert_file},
                          {"key_file", &options.tls.key_file},
                          {"server_name", &options.tls.server_name},
                          {"insecure_skip_verify", &options.tls.insecure_skip_verify},
                          {"min_version", &options.tls.min_version}},
                         true};
  const yaml::Record basic_auth{"collector.BasicAuth",
                                {{"username", &options.basic_auth.username},
                                 {"password", &options.basic_auth.password},
                                 {"password_file", &options.basic_auth.password_file}},
                                true};
  const yaml::Record scrape{"collector.ScrapeOptions",
                            {{"tls", &tls},
                             {"basic_auth", &basic_auth},
                             {"headers", &headers},
                             {"timeout", &timeout},
                             {"module_check", &options.module_check}},
                            true};
  util::Error error = yaml::DecodeNode(mapping, scrape);
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  options.headers.clear();
  for (auto& [name, value] : headers) options.headers.push_back({name, value});
  if (error) return oneLine(error, where);
  return {};
}

}  // namespace tarnwick::collector
