/*
 * Caches one TLS server context per web configuration object. New builds the first context at
 * once, so a bad certificate fails set-up. Get asks current_ for the configuration in force and
 * rebuilds under mu_ only when that configuration differs from seen_. On failure, or when TLS is
 * off, it keeps the previous context.
 */
#include "tls/context_source.h"

#include "logger/logger.h"

namespace tarnwick::tls {

util::Result<std::shared_ptr<ContextSource>> ContextSource::New(Current current) {
  std::shared_ptr<ContextSource> source(new ContextSource(std::move(current)));
  source->seen_ = source->current_();
  util::Result<std::shared_ptr<ServerContext>> built =
      BuildServerContext(source->seen_->tls_server_config);
  if (!built.ok()) return built.error();
  source->context_ = std::move(*built);
  return source;
}

std::shared_ptr<ServerContext> ContextSource::Get() {
  std::shared_ptr<const webconfig::WebConfig> config = current_();
  std::lock_guard lock(mu_);
  // The comparison is by pointer: every reload is a new object, so it is built once even if its
  // content is unchanged.
  if (config == seen_) return context_;
  seen_ = config;
  if (!config->tls_server_config.Enabled()) {
    logger::LogFormatted(logger::kErrorLevel,
                         "web config: TLS cannot be turned off while serving; the previous "
                         "certificate stays in force until a restart");
    return context_;
  }
  util::Result<std::shared_ptr<ServerContext>> built =
      BuildServerContext(config->tls_server_config);
  if (!built.ok()) {
    logger::LogFormatted(logger::kErrorLevel,
                         "web config: {}; the previous TLS settings stay in force", built.error());
    return context_;
  }
  context_ = std::move(*built);
  return context_;
}

}  // namespace tarnwick::tls
