/*
 * Reads an "@" argument file in fixed-size chunks and splits it into one word per line. Bytes
 * accumulate in line across chunk boundaries; each complete line goes to finish_line, which drops
 * a final "\r", skips "#" lines and enforces the word bound. Open and read failures become the
 * messages described with the declarations, and the descriptor is held by UniqueFd, so every
 * return closes it.
 */
#include "cli/arg_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "util/fd.h"
#include "util/quote.h"
#include "util/sys_error.h"

namespace tarnwick::cli {

util::Error ArgumentsReadError(const std::string& path, std::string_view cause) {
  std::string message = "failed to read arguments from " + util::Quote(path) + ": ";
  message.append(cause);
  return util::Error(std::move(message));
}

util::Result<std::vector<std::string>> ReadArgumentsFile(const std::string& path,
                                                         size_t max_words) {
  const util::UniqueFd fd(
      util::RetryOnEintr([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    return util::Error("failed to open arguments file " + util::Quote(path) + ": " +
                       util::SysError("open", path, errno).message());
  }

  std::vector<std::string> words;
  std::string line;  // the current line, without its "\n"
  bool too_many = false;
  // The "#" test runs after the "\r" is dropped, so a line of just "\r" becomes an empty word.
  // Once words holds max_words, the next kept line sets too_many instead of being pushed; with
  // max_words 0 any non-comment line fails.
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() != '#') {
      if (words.size() == max_words) {
        too_many = true;
      } else {
        words.push_back(line);
      }
    }
    line.clear();
  };

  char buffer[16384];
  for (;;) {
    const ssize_t n =
        util::RetryOnEintr([&fd, &buffer] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return ArgumentsReadError(path, util::SysError("read", path, errno).message());
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t newline = chunk.find('\n');
      // With no newline, substr takes the rest of the chunk. The check comes before the break is
      // found, so a last line without one is bounded too: 65535 bytes pass, 65536 fail.
      line.append(chunk.substr(0, newline));
      // The line's bytes plus its line break must fit the limit.
      if (line.size() + 1 > kMaxArgumentFileLine) {
        return ArgumentsReadError(path, "read " + path + ": line too long (the limit is " +
                                            std::to_string(kMaxArgumentFileLine) +
                                            " bytes with the line break)");
      }
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      finish_line();
      if (too_many) break;
    }
    if (too_many) break;
  }
  // A last line without a trailing "\n" still counts, while a file ending in "\n" or an empty file
  // adds no extra empty word.
  if (!too_many && !line.empty()) finish_line();
  if (too_many) {
    return ArgumentsReadError(
        path, "@ files hold more than " + std::to_string(kMaxArgumentFileWords) + " words in all");
  }
  return words;
}

}  // namespace tarnwick::cli
