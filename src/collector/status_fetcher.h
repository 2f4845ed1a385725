// One fetch of Apache's status page, streamed into the status parser.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "collector/scrape_options.h"
#include "collector/status_parser.h"
#include "util/cancel.h"
#include "util/error.h"

namespace tarnwick::collector {

// GETs url with a client of its own (no proxy, no compression asked for, at most 10 redirects,
// http and https only, the connection closed at the end) and parses the body as it arrives.
// timeout bounds the whole fetch, body included. insecure turns off certificate checks.
// keep selects the keys stored (all when empty). Errors, with the address's password masked:
//   "failed to create request: ..."           the address cannot be used for a request
//   "failed to fetch data from <url>: ..."    the exchange failed before a 200 answer
//   "unexpected status code: N"               the final answer was not 200 (body not read)
//   "failed to parse status data: ..."        the body broke off, timed out or had a line
//                                             too long
//   "fetch cancelled"                         cancel was tripped (noticed at once)
// Blocks for up to timeout: never call it on an io thread. Thread-safe.
util::Result<StatusValues> FetchStatusData(const std::string& url, bool insecure,
                                           std::function<bool(std::string_view)> keep = nullptr,
                                           std::chrono::milliseconds timeout = kFetchTimeout,
                                           util::CancelToken* cancel = nullptr);

// The same with a parser of the caller's, which keeps what it read beyond the values. Both are
// FetchStatus (scrape_options.h) with default options but for insecure and timeout.
util::Result<StatusValues> FetchStatusData(const std::string& url, bool insecure,
                                           StatusParser& parser,
                                           std::chrono::milliseconds timeout = kFetchTimeout,
                                           util::CancelToken* cancel = nullptr);

// A password file's content without its final line breaks. Errors name the file ("open <path>:
// no such file or directory"), never its content; a file over 64 KiB is refused.
inline constexpr size_t kMaxPasswordFileSize = 65536;
util::Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace tarnwick::collector
