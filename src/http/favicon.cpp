/*
 * Serves the service icon from a byte table compiled into the program, with its length checked at
 * build time.
 */
#include "http/favicon.h"

namespace tarnwick::http {
namespace {

constexpr unsigned char kFavicon[] = {
#include "http/favicon_data.inc"
};
// Regenerated data of another length stops the build.
static_assert(sizeof(kFavicon) == 4286, "run scripts/make-favicon.py");

}  // namespace

std::string_view FaviconBytes() {
  return {reinterpret_cast<const char*>(kFavicon), sizeof(kFavicon)};
}

void ServeFavicon(ResponseWriter& writer, const IncomingRequest& /*request*/) {
  writer.SetHeader("Content-Type", "image/x-icon");
  writer.Write(FaviconBytes());
}

}  // namespace tarnwick::http
