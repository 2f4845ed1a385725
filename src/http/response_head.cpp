/*
 * Builds the bytes that go ahead of an answer's body, from the request and the writer a handler
 * filled. ResponseHead writes the status line and copies the handler's fields, dropping the
 * framing ones it derives itself. It then adds a cached Date, plus Content-Length and Connection
 * as the status, method, version and keep_alive require. SendsBody decides whether writer.body
 * follows that head, and ErrorAnswer is a complete answer on its own.
 */
#include "http/response_head.h"

#include <fmt/format.h>
#include <time.h>

#include "http/status_text.h"

namespace tarnwick::http {
namespace {

std::string DateHeader() {
  // Made once a second per io thread: every answer carries it.
  thread_local time_t made_for = -1;
  thread_local std::string text;
  const time_t now = time(nullptr);
  if (now != made_for) {
    char buffer[64] = "";
    struct tm utc {};
    // If gmtime_r fails, the buffer stays empty and the cached text is an empty string for that
    // second.
    if (gmtime_r(&now, &utc) != nullptr) {
      strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    }
    text = buffer;
    made_for = now;
  }
  return text;
}

unsigned StatusOf(const ResponseWriter& writer) { return writer.status == 0 ? 200 : writer.status; }

}  // namespace

std::string ResponseHead(const IncomingRequest& request, const ResponseWriter& writer,
                         bool keep_alive) {
  const unsigned status = StatusOf(writer);
  // The status line prints version % 10 as the minor digit: 11 gives "HTTP/1.1", while 10 and
  // anything lower, such as 9, give "HTTP/1.0".
  const unsigned version = request.version >= 11 ? 11 : 10;
  const bool head = request.method == "HEAD";

  std::string text = fmt::format("HTTP/1.{} {} {}\r\n", version % 10, status, ReasonPhrase(status));
  bool has_date = false;
  for (const auto& [name, value] : writer.headers) {
    if (SameName(name, "Content-Length") || SameName(name, "Connection") ||
        SameName(name, "Transfer-Encoding")) {
      continue;
    }
    if (SameName(name, "Date")) has_date = true;
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  if (!has_date) text += "Date: " + DateHeader() + "\r\n";
  // A HEAD answer whose handler wrote no body gets no Content-Length, rather than a misleading
  // "0".
  if (BodyAllowed(status) && (!head || !writer.body.empty())) {
    text += fmt::format("Content-Length: {}\r\n", writer.body.size());
  }
  // HTTP/1.1 keeps a connection open by default and 1.0 closes it, so a Connection field is
  // written only to depart from that default.
  if (!keep_alive && version >= 11) text += "Connection: close\r\n";
  if (keep_alive && version < 11) text += "Connection: keep-alive\r\n";
  text += "\r\n";
  return text;
}

bool SendsBody(const IncomingRequest& request, const ResponseWriter& writer) {
  return BodyAllowed(StatusOf(writer)) && request.method != "HEAD";
}

std::string ErrorAnswer(std::string_view status_text) {
  return fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}",
      status_text);
}

}  // namespace tarnwick::http
