/*
 * Performs the HTTP(S) GET of the status page. It takes credentials from the options or from the
 * address, builds each request head by hand and opens the exchange. It follows redirects up to
 * kMaxRedirects and streams a 200 body into the caller's StatusParser. Credentials and configured
 * Host, Authorization and Cookie headers go only to the origin first asked. Both FetchStatusData
 * overloads reduce to FetchStatus with default options apart from insecure and timeout, and
 * ReadPasswordFile is also what the set-up check uses, so both read the secret the same way.
 */
#include "collector/status_fetcher.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <optional>
#include <utility>

#include "collector/fetch_exchange.h"
#include "collector/fetch_tls.h"
#include "collector/fetch_url.h"
#include "util/ascii.h"
#include "util/redact_url.h"
#include "util/small_file.h"

namespace tarnwick::collector {
namespace {

constexpr int kMaxRedirects = 10;

struct Credentials {
  std::string user;
  std::string password;
};

// Sized for padded base64, four characters per started three bytes (3 bytes give 4, 4 give 8),
// then cut to the length EVP_EncodeBlock reports.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Names compare ASCII case-insensitively, so a configured "host" or "ACCEPT" replaces the default
// header.
bool hasHeader(const ScrapeOptions& options, std::string_view name) {
  for (const Header& header : options.headers) {
    if (util::EqualFoldAscii(header.name, name)) return true;
  }
  return false;
}

// What identifies or authenticates the client goes to the address first asked only, as the
// earlier client did: a redirect elsewhere gets neither the credentials nor these headers.
bool isPrivateHeader(std::string_view name) {
  return util::EqualFoldAscii(name, "Host") || util::EqualFoldAscii(name, "Authorization") ||
         util::EqualFoldAscii(name, "Cookie");
}

// At the first origin a configured Host or Authorization replaces the generated one; elsewhere the
// address's own Host is sent, and credentials and private headers are not. An empty value is
// written as "Name:".
std::string requestHead(const FetchUrl& url, const ScrapeOptions& options,
                        const std::optional<Credentials>& credentials, bool first_origin) {
  std::string head = fmt::format("GET {} HTTP/1.1\r\n", url.target);
  if (!first_origin || !hasHeader(options, "Host")) {
    head += fmt::format("Host: {}\r\n", url.HostHeader());
  }
  if (credentials && first_origin && !hasHeader(options, "Authorization")) {
    head +=
        "Authorization: Basic " + base64(credentials->user + ":" + credentials->password) + "\r\n";
  }
  if (!hasHeader(options, "Accept")) head += "Accept: */*\r\n";
  for (const Header& header : options.headers) {
    if (!first_origin && isPrivateHeader(header.name)) continue;
    head +=
        header.value.empty() ? header.name + ":\r\n" : header.name + ": " + header.value + "\r\n";
  }
  // Never kept: a kept connection would hold one of Apache's workers (and show in its busy
  // count) until Apache times it out.
  if (!hasHeader(options, "Connection")) head += "Connection: close\r\n";
  return head + "\r\n";
}

// Only these five codes are followed; 300, 304 and every other status end the fetch as an
// unexpected status.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Servers put raw spaces and UTF-8 in Location now and then; the request line cannot carry
// them as they stand.
std::string percentEncodeUnsafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Controls, space, DEL and every byte of a multi-byte character are encoded, e.g. "a b"
    // becomes "a%20b"; an existing '%' is kept, so an already encoded Location is not encoded
    // twice.
    if (byte <= 0x20 || byte >= 0x7f) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

util::Result<std::string> ReadPasswordFile(const std::string& path) {
  util::Result<std::string> text = util::ReadSmallFile(path, kMaxPasswordFileSize);
  if (!text.ok()) return text;
  // An editor's or echo's final line break is not part of the secret.
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

util::Result<StatusValues> FetchStatusData(const std::string& url, bool insecure,
                                           std::function<bool(std::string_view)> keep,
                                           std::chrono::milliseconds timeout,
                                           util::CancelToken* cancel) {
  StatusParser parser(std::move(keep));
  return FetchStatusData(url, insecure, parser, timeout, cancel);
}

util::Result<StatusValues> FetchStatusData(const std::string& url, bool insecure,
                                           StatusParser& parser, std::chrono::milliseconds timeout,
                                           util::CancelToken* cancel) {
  ScrapeOptions options;
  options.tls.insecure_skip_verify = insecure;
  options.timeout = timeout;
  return FetchStatus(url, options, parser, cancel);
}

util::Result<StatusValues> FetchStatus(const std::string& url, const ScrapeOptions& options,
                                       StatusParser& parser, util::CancelToken* cancel) {
  const std::string shown_url = util::RedactUrl(url);
  auto fetchError = [&shown_url](const util::Error& cause) {
    return util::Error::Wrap(fmt::format("failed to fetch data from {}: ", shown_url), cause);
  };
  util::Result<FetchUrl> first = ParseFetchUrl(url);
  if (!first.ok()) {
    return util::Error::Wrap(fmt::format("failed to create request: parse \"{}\": ", shown_url),
                             first.error());
  }

  std::optional<Credentials> credentials;
  // A username in options wins over user-info in the address, and without one an options password
  // is not used; password_file, when set, replaces password.
  if (!options.basic_auth.username.empty()) {
    credentials = Credentials{options.basic_auth.username, options.basic_auth.password};
    if (!options.basic_auth.password_file.empty()) {
      // Read at every fetch, so that a rotated secret takes effect without a restart.
      util::Result<std::string> read = ReadPasswordFile(options.basic_auth.password_file);
      if (!read.ok()) return fetchError(util::Error::Wrap("password_file: ", read.error()));
      credentials->password = std::move(*read);
    }
  } else if (first->has_userinfo) {
    credentials = Credentials{first->user, first->password};
  }

  FetchExchange exchange(options.timeout, cancel);
  FetchUrl current = *first;
  // redirects counts those followed so far: a redirect answer reached with redirects at 10 fails
  // instead of being followed.
  for (int redirects = 0;; ++redirects) {
    if (current.scheme != "http" && current.scheme != "https") {
      return fetchError(util::Error(fmt::format("Protocol \"{}\" not supported", current.scheme)));
    }
    // Recomputed at each hop, so a redirect back to the first origin gets the private headers,
    // server_name and credentials again.
    const bool first_origin = current.SameOrigin(*first);
    ClientTlsContext tls;
    std::string tls_name = current.host;
    if (current.scheme == "https") {
      util::Result<ClientTlsContext> made = MakeClientTlsContext(options.tls);
      if (!made.ok()) return fetchError(made.error());
      tls = std::move(*made);
      // server_name stands for the host first asked, whose certificate names another.
      if (!options.tls.server_name.empty() && first_origin) tls_name = options.tls.server_name;
    }
    ResponseHead head;
    if (util::Error error =
            exchange.Open(current, requestHead(current, options, credentials, first_origin),
                          std::move(tls), tls_name, !options.tls.insecure_skip_verify, head)) {
      // A cancelled exchange reports "fetch cancelled" instead of the connection error the
      // cancellation caused.
      if (exchange.Cancelled()) return util::Error("fetch cancelled");
      return fetchError(error);
    }

    // The exchange stays open after a 200 so that its body is read below.
    if (head.status == 200) break;
    if (!isRedirect(head.status) || !head.location) {
      return util::Error(fmt::format("unexpected status code: {}", head.status));
    }
    exchange.Close();
    if (redirects == kMaxRedirects) {
      return fetchError(util::Error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
    }
    // Location may be relative; it is resolved against the current address after its unsafe bytes
    // are encoded.
    const std::string next_text =
        ResolveReference(current.Text(), percentEncodeUnsafe(*head.location));
    util::Result<FetchUrl> next = ParseFetchUrl(next_text);
    // A Location that does not parse is shown through RedactUnparsedUrl, since it never became a
    // FetchUrl.
    if (!next.ok()) {
      return fetchError(util::Error::Wrap(
          fmt::format("redirect to {} refused: ", util::RedactUnparsedUrl(next_text)),
          next.error()));
    }
    if (options.redirect_check) {
      // The check is given the full address, password included; only the error text is redacted.
      if (util::Error refused = options.redirect_check(next->Text())) {
        return fetchError(util::Error::Wrap(
            fmt::format("redirect to {} refused: ", util::RedactUrl(next->Text())), refused));
      }
    }
    current = std::move(*next);
  }

  util::Error read =
      exchange.ReadBody([&parser](std::string_view bytes) { return parser.Feed(bytes); });
  // The connection is closed before the parser is finished, on success and on failure alike.
  exchange.Close();
  if (read) {
    if (exchange.Cancelled()) return util::Error("fetch cancelled");
    // After a failed read that was not a cancellation, the message comes from the parser's Finish
    // given that read error.
    return util::Error::Wrap("failed to parse status data: ", parser.Finish(read).error());
  }
  util::Result<StatusValues> values = parser.Finish();
  if (!values.ok()) return util::Error::Wrap("failed to parse status data: ", values.error());
  return values;
}

}  // namespace tarnwick::collector
