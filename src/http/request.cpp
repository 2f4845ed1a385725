/*
 * Implements header lookup on requests and header editing on answers, all with
 * ASCII-case-insensitive names, plus the standard plain-text error reply built on them.
 */
#include "http/request.h"

#include <strings.h>

#include <algorithm>

namespace tarnwick::http {

bool SameName(std::string_view a, std::string_view b) {
  // Lengths are compared first, so "Accept" never matches "Accept-Encoding" through its prefix.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const std::string_view* IncomingRequest::FirstHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The pointer refers into headers and stays valid only while that vector is unchanged.
    if (SameName(key, name)) return &value;
  }
  return nullptr;
}

std::vector<std::string_view> IncomingRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) values.emplace_back(value);
  }
  return values;
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  // Deleting first removes every line of the name in any case, so "content-type" and
  // "Content-Type" both give way to the one new line.
  DelHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
}

const std::string* ResponseWriter::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return &value;
  }
  return nullptr;
}

void WriteStandardError(ResponseWriter& writer, std::string_view text, unsigned code) {
  // The body is about to carry new text, so a length set earlier no longer holds.
  writer.DelHeader("Content-Length");
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  // A status set earlier wins: after Write set 200, this code is ignored and only the text is
  // appended.
  writer.WriteHeader(code);
  writer.body.append(text);
  writer.body.push_back('\n');
}

}  // namespace tarnwick::http
