// The TLS context of the web configuration in force, rebuilt when the configuration changes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "tls/server_context.h"
#include "util/error.h"
#include "webconfig/web_config.h"

namespace tarnwick::tls {

// Gives each new connection the context of the latest good configuration. A configuration is
// built into a context once, on the first Get that sees it; one that cannot be built, or that
// turns TLS off (the listener cannot change its protocol under its clients), is logged at error
// level once and the previous context stays in force.
//
// Thread-safe: Get may be called from any thread; mu_ guards the cache.
class ContextSource {
 public:
  using Current = std::function<std::shared_ptr<const webconfig::WebConfig>()>;

  // Builds the context of current()'s configuration, which must have TLS on; its error (a
  // set-up failure) otherwise.
  static util::Result<std::shared_ptr<ContextSource>> New(Current current);

  std::shared_ptr<ServerContext> Get();

 private:
  explicit ContextSource(Current current) : current_(std::move(current)) {}

  const Current current_;
  std::mutex mu_;
  std::shared_ptr<const webconfig::WebConfig> seen_;  // the configuration last looked at
  std::shared_ptr<ServerContext> context_;
};

}  // namespace tarnwick::tls
