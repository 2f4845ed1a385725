/*
 * Wraps each request in basic authentication and the configured answer headers, reading the
 * watcher's configuration afresh in Admit and again in Finish. Admit settles what it can on the io
 * thread: it either admits the request or writes the 401 itself, and returns an empty step. Only
 * credentials the authenticator has not cached produce a step, which runs the slower check later
 * and writes the 401 there if it fails.
 */
#include "http/web_guard.h"

#include <utility>

namespace tarnwick::http {
namespace {

void refuse(ResponseWriter& writer) {
  writer.SetHeader("WWW-Authenticate", "Basic");
  WriteStandardError(writer, "Unauthorized", 401);
}

}  // namespace

WebGuard::WebGuard(std::shared_ptr<webconfig::WebConfigWatcher> watcher,
                   std::shared_ptr<webconfig::BasicAuthenticator> authenticator)
    : watcher_(std::move(watcher)), authenticator_(std::move(authenticator)) {}

BlockingStep WebGuard::Admit(const IncomingRequest& request, ResponseWriter& writer) {
  std::shared_ptr<const webconfig::WebConfig> config = watcher_->Current();
  // With no users configured, every request is admitted without looking at its header.
  if (config->basic_auth_users.empty()) return {};
  const std::string_view* header = request.FirstHeader("Authorization");
  std::optional<webconfig::BasicCredentials> credentials;
  if (header) credentials = webconfig::ParseBasicAuthorization(*header);
  if (!credentials) {
    refuse(writer);
    return {};
  }
  if (authenticator_->IsCached(config->basic_auth_users, *credentials)) return {};
  // The configuration travels with the step: the check is against the users that were in
  // force when the request arrived.
  return [authenticator = authenticator_, config = std::move(config),
          credentials = std::move(*credentials), &writer] {
    if (!authenticator->Check(config->basic_auth_users, credentials)) refuse(writer);
  };
}

void WebGuard::Finish(ResponseWriter& writer) {
  std::shared_ptr<const webconfig::WebConfig> config = watcher_->Current();
  for (const auto& [name, value] : config->http_server_config.headers) {
    writer.SetHeader(name, value);
  }
}

}  // namespace tarnwick::http
