#include "logger/setup.h"

#include <limits>

#include "logger/byte_size.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"

namespace tarnwick::logger {

util::Error SetUpLogFile(const Config& config) {
  const util::Result<uint64_t> size = ParseByteSize(config.MaxSize);
  if (!size.ok()) {
    LogFormatted(kErrorLevel, "Parsing log size failed: {}", size.error());
    return size.error();
  }
  // The rotator counts in a signed 64-bit number; a limit it could never reach is no limit.
  constexpr auto kNoLimit = std::numeric_limits<int64_t>::max();
  const int64_t max_size =
      *size > static_cast<uint64_t>(kNoLimit) ? kNoLimit : static_cast<int64_t>(*size);
  Init(NewConfig(config.LogPath, max_size, config.MaxAge), config.Level);
  return {};
}

}  // namespace tarnwick::logger
