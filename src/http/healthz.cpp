/*
 * Encodes the health record as compact JSON with HTML-safe string escaping and serves it. ASCII
 * bytes are escaped one by one. Other bytes are decoded as UTF-8 code points and copied unchanged,
 * except line separators and invalid sequences. The handler takes its encoder as a parameter, logs
 * an encoding failure and answers 500, and otherwise installs a logger for send failures before
 * writing 200.
 */
#include "http/healthz.h"

#include <fmt/format.h>

#include <cstdint>

#include "logger/logger.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace tarnwick::http {
namespace {

void appendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  util::AppendHex(out, code, 4);
}

void logHealthzError(std::string_view message, std::string_view method, std::string_view path,
                     const util::Error& error) {
  const logger::Fields fields{
      {"method", std::string(method)}, {"path", std::string(path)}, {"error", error}};
  logger::LogWithFields(fields, logger::kErrorLevel, message);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // Safe to embed in an HTML page or script.
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t start = i;
    // The loop relies on NextCodePoint moving i past the sequence even when it fails, because the
    // failure branch continues without advancing i.
    const int32_t code = util::NextCodePoint(text, i);
    if (code < 0) {
      out += "\\ufffd";
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, static_cast<uint32_t>(code));
    } else {
      // The original bytes from start to i are copied as they came, not re-encoded.
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
}

util::Result<std::string> EncodeHealthzResponse(const HealthzResponse& response) {
  std::string out = "{\"status\":";
  AppendJsonString(out, response.Status);
  out += ",\"message\":";
  AppendJsonString(out, response.Message);
  // The trailing line break is part of the body.
  out += "}\n";
  return out;
}

void ServeHealthzWith(HealthzEncoder encode, std::string_view name, ResponseWriter& writer,
                      const IncomingRequest& request) {
  // For the name "svc", the message is "svc is running normally.".
  const HealthzResponse response{"ok", fmt::format("{} is running normally.", name)};
  writer.SetHeader("Content-Type", "application/json");
  util::Result<std::string> body = encode(response);
  if (!body.ok()) {
    logHealthzError("Failed to encode healthz response", request.method, request.path,
                    body.error());
    // On this path no on_write_error is installed and the record is not sent.
    WriteStandardError(writer, "Internal Server Error", 500);
    return;
  }
  // The HTTP layer sends the answer after this handler has returned, and reports a failed send
  // through this callback; the request may be gone by then, so keep copies.
  writer.on_write_error = [method = request.method, path = request.path](const util::Error& error) {
    logHealthzError("Failed to write healthz response to client", method, path, error);
  };
  // The status goes first, then the encoded body.
  writer.WriteHeader(200);
  writer.Write(*body);
}

void ServeHealthz(std::string_view name, ResponseWriter& writer, const IncomingRequest& request) {
  // The built-in encoder always returns a body, so this path never takes the 500 branch.
  ServeHealthzWith(&EncodeHealthzResponse, name, writer, request);
}

}  // namespace tarnwick::http
