#include "http/healthz.h"

#include <fmt/format.h>

#include <cstdint>

#include "logger/logger.h"

namespace tarnwick::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Length of the well-formed UTF-8 sequence at the start of text, or 0.
size_t utf8SequenceLength(std::string_view text, uint32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  uint32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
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
    uint32_t code = 0;
    const size_t length = utf8SequenceLength(text.substr(i), code);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

util::Result<std::string> EncodeHealthzResponse(const HealthzResponse& response) {
  std::string out = "{\"status\":";
  AppendJsonString(out, response.Status);
  out += ",\"message\":";
  AppendJsonString(out, response.Message);
  out += "}\n";
  return out;
}

void ServeHealthzWith(HealthzEncoder encode, std::string_view name, ResponseWriter& writer,
                      const IncomingRequest& request) {
  const HealthzResponse response{"ok", fmt::format("{} is running normally.", name)};
  writer.SetHeader("Content-Type", "application/json");
  util::Result<std::string> body = encode(response);
  if (!body.ok()) {
    logHealthzError("Failed to encode healthz response", request.method, request.path,
                    body.error());
    WriteStandardError(writer, "Internal Server Error", 500);
    return;
  }
  // The HTTP layer sends the answer after this handler has returned, and reports a failed send
  // through this callback; the request may be gone by then, so keep copies.
  writer.on_write_error = [method = request.method, path = request.path](const util::Error& error) {
    logHealthzError("Failed to write healthz response to client", method, path, error);
  };
  writer.WriteHeader(200);
  writer.Write(*body);
}

void ServeHealthz(std::string_view name, ResponseWriter& writer, const IncomingRequest& request) {
  ServeHealthzWith(&EncodeHealthzResponse, name, writer, request);
}

}  // namespace tarnwick::http
