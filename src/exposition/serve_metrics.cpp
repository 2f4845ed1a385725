/*
 * Turns a gather result into an HTTP answer. An error becomes a plain-text 500; otherwise the
 * families are encoded one at a time in the negotiated format and written through a sink chosen by
 * the negotiated compression. ServeMetrics gathers first, while EncodeMetrics serves a result that
 * was already gathered.
 */
#include "exposition/serve_metrics.h"

#include "exposition/body_sink.h"
#include "exposition/encoder.h"
#include "exposition/negotiation.h"

namespace tarnwick::exposition {

HttpAnswer ServeMetrics(Gatherer& gatherer, const std::string* accept_first_line,
                        const std::vector<std::string_view>& accept_encoding_lines) {
  return EncodeMetrics(gatherer.Gather(), accept_first_line, accept_encoding_lines);
}

HttpAnswer EncodeMetrics(const GatherResult& gathered, const std::string* accept_first_line,
                         const std::vector<std::string_view>& accept_encoding_lines) {
  HttpAnswer answer;
  if (gathered.error) {
    // Whatever was gathered besides, an error is the whole answer, and never compressed.
    answer.status = 500;
    answer.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
    answer.body =
        "An error has occurred while serving metrics:\n\n" + gathered.error.message() + "\n";
    return answer;
  }

  FormatChoice choice = NegotiateFormat(accept_first_line);
  std::unique_ptr<BodySink> sink =
      MakeBodySink(NegotiateCompression(accept_encoding_lines), answer.body);
  answer.headers.emplace_back("Content-Type", ContentType(choice));
  // Identity adds no Content-Encoding header.
  if (sink->compression() == Compression::kGzip) {
    answer.headers.emplace_back("Content-Encoding", "gzip");
  } else if (sink->compression() == Compression::kZstd) {
    answer.headers.emplace_back("Content-Encoding", "zstd");
  }
  // Families are compressed one by one, so the uncompressed body never exists whole.
  std::string encoded;
  for (const auto& family : gathered.families) {
    encoded.clear();
    // A true result from AppendFamily, or a failed write, stops encoding; the families already
    // written stay in the body.
    if (AppendFamily(encoded, family, choice)) break;
    if (!sink->Write(encoded)) break;
  }
  // Finish runs even after an early stop.
  sink->Finish();
  return answer;
}

}  // namespace tarnwick::exposition
