// The Authorization header's parsing on arbitrary bytes. Beyond not crashing: base64 is read
// in its one canonical form (what decodes re-encodes to the same text), and parsed credentials
// are exactly what a client would have sent for them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "webconfig/basic_auth.h"

namespace {

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    unsigned bits = 0;
    for (size_t j = 0; j < 3; ++j) {
      bits = (bits << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(bits >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<std::string> decoded = webconfig::DecodeBase64(text)) {
    Check(encodeBase64(*decoded) == text, "base64 that is not canonical was accepted",
          std::string(text));
  }
  std::optional<webconfig::BasicCredentials> credentials = webconfig::ParseBasicAuthorization(text);
  if (credentials) {
    Check(credentials->user.find(':') == std::string::npos, "a user name with a colon",
          credentials->user);
    const std::string sent =
        "Basic " + encodeBase64(credentials->user + ":" + credentials->password);
    Check(text.substr(6) == std::string_view(sent).substr(6),
          "credentials that a client would have sent otherwise", std::string(text));
  }
  return 0;
}
