/*
 * Decides which registered handler answers a request, or writes the router's own answer into the
 * writer. ParseTarget splits a target into raw path and query. Route later percent-decodes that
 * path and cleans it with CleanRequestPath. It redirects when cleaning changed the path or only
 * the slash form is registered, and otherwise looks the path up with match. Handle fills exact_
 * with every pattern and subtrees_ with pointers to its slash-ended entries, longest first, so
 * match stops at the first prefix hit. The escape helpers turn a cleaned path back into a Location
 * value and an HTML link.
 */
#include "http/router.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "util/hex.h"

namespace tarnwick::http {
namespace {

// Percent-decoding of a path ("+" stays "+"); nullopt for a "%" without two hex digits.
std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // A "%" needs two more bytes: in "a%4" the "%" sits at 1, and 1 + 2 = 3 is not below the size
    // 3, so decoding fails.
    if (i + 2 >= raw.size()) return std::nullopt;
    int high = util::HexValue(raw[i + 1]);
    int low = util::HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // high * 16 + low forms the byte, so the digits 4 and 1 give 65.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Every byte for which keep is false as "%" and two hex digits from digits ("0123456789ABCDEF"
// or its lower-case form), the rest as it is.
template <typename Keep>
std::string PercentEscape(std::string_view text, const char* digits, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble picks the first digit and the low nibble the second, so byte 0xC3 becomes
      // "%C3" with the upper-case digits.
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Escapes a decoded path for a Location header: unreserved characters and the path's reserved
// ones stay, "?" and everything else become %XX.
std::string EscapePath(std::string_view path) {
  return PercentEscape(path, util::kUpperHexDigits, [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

// Bytes outside ASCII as %xx, so a header never carries raw non-ASCII bytes.
std::string HexEscapeNonAscii(std::string_view text) {
  // A "%" is below 0x80 and stays as it is, so a path that EscapePath already escaped is not
  // escaped a second time.
  return PercentEscape(text, util::kLowerHexDigits, [](unsigned char c) { return c < 0x80; });
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string WithQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path.push_back('?');
    path.append(query);
  }
  return path;
}

// A permanent redirect to location (cleaned when it is a path). Unless a content type is set
// already, GET and HEAD get the HTML one and GET a short link body.
void WriteMovedPermanently(ResponseWriter& answer, std::string_view method,
                           std::string_view location) {
  // The location's path is cleaned once more, its trailing slash kept, as redirects always are.
  std::string url(location);
  if (!url.empty() && url.front() == '/') {
    size_t query_start = url.find('?');
    std::string query = query_start == std::string::npos ? "" : url.substr(query_start);
    std::string path = url.substr(0, query_start);
    // CleanPath drops a trailing slash, so it is remembered here and put back: "/a//b/" cleans to
    // "/a/b" and returns as "/a/b/".
    bool trailing = !path.empty() && path.back() == '/';
    path = CleanPath(path);
    if (trailing && path.back() != '/') path.push_back('/');
    url = path + query;
  }
  // Read before Location and Content-Type are set, so only a type the handler chose itself
  // suppresses the HTML type and the link body.
  const bool had_content_type = answer.Header("Content-Type") != nullptr;
  answer.SetHeader("Location", HexEscapeNonAscii(url));
  if (!had_content_type && (method == "GET" || method == "HEAD")) {
    answer.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  answer.WriteHeader(301);
  if (!had_content_type && method == "GET") {
    // The href repeats url HTML-escaped, so a quote in the path appears as &#34; inside the
    // attribute.
    answer.body += "<a href=\"" + HtmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
}

void WriteBadRequest(ResponseWriter& answer) {
  answer.SetHeader("Connection", "close");
  WriteStandardError(answer, "400 Bad Request", 400);
}

}  // namespace

RouteHandler Immediate(std::function<void(ResponseWriter&, const IncomingRequest&)> serve) {
  return [serve = std::move(serve)](ResponseWriter& writer, const IncomingRequest& request) {
    serve(writer, request);
    // An empty step tells the session the answer is already complete, so it is written at once
    // with no step thread.
    return BlockingStep();
  };
}

util::Error ParseTarget(std::string_view method, std::string_view target,
                        IncomingRequest& request) {
  // Both fields are cleared first, so an early return such as for "*" or a CONNECT authority
  // leaves an empty path and query.
  request.path.clear();
  request.query.clear();
  if (target == "*") {
    request.path = "*";
    return {};
  }
  std::string_view rest = target;
  if (rest.empty()) return util::Error("empty request target");
  if (rest.front() != '/') {
    size_t scheme_end = rest.find("://");
    bool has_scheme =
        scheme_end != std::string_view::npos && scheme_end > 0 &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(scheme_end),
                    [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                    });
    if (has_scheme) {
      rest.remove_prefix(scheme_end + 3);
      size_t path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    } else if (method == "CONNECT") {
      // An authority ("host:443"): nothing of it is a path.
      return {};
    } else {
      return util::Error("invalid URI for request");
    }
  }
  size_t query_start = rest.find('?');
  std::string_view path = rest.substr(0, query_start);
  // Decoding here only validates the escapes; the path is stored raw, and Route decodes it again.
  if (!DecodePath(path)) return util::Error("invalid URL escape in request path");
  request.path = std::string(path);
  if (query_start != std::string_view::npos)
    request.query = std::string(rest.substr(query_start + 1));
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // dotdot: the position in out below which ".." cannot back up.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      // For "/a/b/..", out is "/a/b" with dotdot 1; w walks back from 3 to the "/" at 2, and the
      // resize leaves "/a". For "/a", w stops at dotdot and leaves "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every segment except the first, which in a rooted path follows the
      // "/" already in out.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  // Reached when every segment cancels out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted.append(path);
    // path now views rooted, which lives until the return, so CleanPath and the slash check below
    // both read the rooted form.
    path = rooted;
  }
  std::string cleaned = CleanPath(path);
  // The trailing slash is checked on the rooted input: "a/b/" cleans to "/a/b" and gets its slash
  // back, while "/" and "//" stay "/".
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

util::Error Router::Handle(std::string pattern, RouteHandler handler) {
  if (pattern.empty()) return util::Error("http: invalid pattern");
  if (exact_.count(pattern) != 0) return util::Error("http: multiple registrations for " + pattern);
  auto [it, inserted] = exact_.emplace(pattern, Entry{pattern, std::move(handler)});
  if (pattern.back() == '/') {
    // std::map nodes do not move when later patterns are inserted, so this pointer into exact_
    // stays valid for the router's lifetime.
    const Entry* entry = &it->second;
    // Inserting before the first shorter pattern keeps subtrees_ longest first, with equal lengths
    // in registration order: registering "/a/" and then "/a/b/" gives "/a/b/", "/a/".
    auto position = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const Entry* e) {
      return e->pattern.size() < entry->pattern.size();
    });
    subtrees_.insert(position, entry);
  }
  return {};
}

const Router::Entry* Router::match(const std::string& path) const {
  // Because subtrees_ is longest first, "/a/b/c" with both "/a/" and "/a/b/" registered gets
  // "/a/b/"; a path equal to "/a/" itself is found by the exact lookup.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry* entry : subtrees_) {
    if (path.starts_with(entry->pattern)) return entry;
  }
  return nullptr;
}

bool Router::shouldRedirectToSlash(const std::string& path) const {
  // True only when the path itself is unregistered but its slash form is: "/docs" with only
  // "/docs/" registered redirects, and a path already ending in "/" never does.
  if (exact_.count(path) != 0 || path.empty()) return false;
  if (exact_.count(path + "/") != 0) return path.back() != '/';
  return false;
}

const RouteHandler* Router::Route(const IncomingRequest& request, ResponseWriter& answer) const {
  if (request.target == "*") {
    // The session reads this field to end the connection after the 400, and ResponseHead writes
    // the Connection field itself.
    if (request.version >= 11) answer.SetHeader("Connection", "close");
    answer.WriteHeader(400);
    return nullptr;
  }
  std::optional<std::string> decoded = DecodePath(request.path);
  if (!decoded) {
    WriteBadRequest(answer);
    return nullptr;
  }
  std::string path = std::move(*decoded);
  if (request.method != "CONNECT") {
    std::string cleaned = CleanRequestPath(path);
    // The slash check runs on the cleaned path first, so "/x/../docs" with only "/docs/"
    // registered gets one redirect straight to "/docs/" instead of two.
    if (shouldRedirectToSlash(cleaned)) {
      WriteMovedPermanently(answer, request.method,
                            WithQuery(EscapePath(cleaned + "/"), request.query));
      return nullptr;
    }
    // The comparison is with the decoded path: "/%61" decodes to "/a" and is served without a
    // redirect, while "/a/./b" is redirected to "/a/b".
    if (cleaned != path) {
      WriteMovedPermanently(answer, request.method, WithQuery(EscapePath(cleaned), request.query));
      return nullptr;
    }
  } else if (shouldRedirectToSlash(path)) {
    // CONNECT keeps its path as sent, but the subtree's slash form still applies.
    WriteMovedPermanently(answer, request.method, WithQuery(EscapePath(path + "/"), request.query));
    return nullptr;
  }
  // match sees the decoded path, so "/%61" finds the pattern "/a"; when nothing matches, the
  // router answers with its own 404.
  if (const Entry* entry = match(path)) return &entry->handler;
  WriteNotFound(answer);
  return nullptr;
}

}  // namespace tarnwick::http
