#include "http/connection.h"

#include <fmt/format.h>
#include <time.h>

#include "util/output.h"
#include "util/sys_error.h"

namespace tarnwick::http {

Connection::Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {
  boost::system::error_code ec;
  auto remote_endpoint = socket.remote_endpoint(ec);
  if (!ec) remote = EndpointText(remote_endpoint);
  auto local_endpoint = socket.local_endpoint(ec);
  if (!ec) local = EndpointText(local_endpoint);
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::ErrnoText(ec.value());
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void LogServerError(std::string_view text) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr)
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  util::WriteStderr(line);
}

}  // namespace tarnwick::http
