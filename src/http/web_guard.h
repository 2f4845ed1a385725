// The guard a web configuration puts in front of every path: basic authentication and the
// configured security headers.
#pragma once

#include <memory>

#include "http/request_guard.h"
#include "webconfig/basic_auth.h"
#include "webconfig/web_config.h"

namespace tarnwick::http {

// With users configured, a request without valid credentials is answered 401 "Unauthorized"
// with "WWW-Authenticate: Basic"; credentials checked before against the same hash pass on the
// io thread, others are checked by bcrypt off it. Every answer gets the configured headers.
// The configuration in force is the watcher's at each request, so a changed file applies from
// the next request on. Thread-safe; the watcher must outlive the guard.
class WebGuard final : public RequestGuard {
 public:
  explicit WebGuard(std::shared_ptr<webconfig::WebConfigWatcher> watcher,
                    std::shared_ptr<webconfig::BasicAuthenticator> authenticator =
                        std::make_shared<webconfig::BasicAuthenticator>());

  BlockingStep Admit(const IncomingRequest& request, ResponseWriter& writer) override;
  void Finish(ResponseWriter& writer) override;

 private:
  std::shared_ptr<webconfig::WebConfigWatcher> watcher_;
  std::shared_ptr<webconfig::BasicAuthenticator> authenticator_;
};

}  // namespace tarnwick::http
