/*
 * Builds, runs and stops the exporter's HTTP service. SetUp runs in a fixed order: it parses the
 * command line, loads the config file, opens the log file, reads the file's scrape and probe
 * blocks, and builds the router, middleware, web guard and HttpServer. Only after that does it
 * apply command-line overrides to the scrape target. Run executes on a thread of its own: it waits
 * until the signal handlers are installed, then serves. A signal or a serving failure calls Exit,
 * which sets ExitSignal once, and the main thread then calls Stop. After SetUp, handlers on many
 * threads read scrapes_, probes_, handlers and CommonConfig without a lock.
 */
#include "server/server.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "cli/command_line.h"
#include "collector/httpd_collector.h"
#include "collector/registry.h"
#include "config/config_file.h"
#include "config/validate_uri.h"
#include "http/favicon.h"
#include "http/healthz.h"
#include "http/landing_page.h"
#include "http/listen_address.h"
#include "http/metrics_endpoint.h"
#include "http/probe_endpoint.h"
#include "http/ratelimit_middleware.h"
#include "http/web_guard.h"
#include "logger/logger.h"
#include "logger/setup.h"
#include "probe/probe_config.h"
#include "ratelimit/rate_limiter.h"
#include "server/signals.h"
#include "tls/context_source.h"
#include "util/output.h"
#include "util/redact_url.h"
#include "util/step_threads.h"
#include "webconfig/option.h"
#include "webconfig/web_config.h"

namespace tarnwick::server {

using logger::kErrorLevel;
using logger::kInfoLevel;
using logger::kWarnLevel;
using logger::LogFormatted;

// This is the deadline Stop gives Shutdown, measured from the moment Stop calls it.
constexpr std::chrono::seconds kShutdownGrace{1};

// Never destroyed: read by scrapes while the process exits.
int64_t& maxCollectionsOption() {
  // The command-line option writes its parsed value straight into this integer. It starts at the
  // coalescer's default, so the value is usable even before Parse runs.
  static auto* value = new int64_t(static_cast<int64_t>(exposition::kDefaultMaxCollections));
  return *value;
}

std::unique_ptr<exposition::ScrapeCoalescer> newCoalescer(exposition::Gatherer& gatherer,
                                                          size_t max_collections) {
  // Collections run through util::RunStepThread. max_collections caps how many collections of
  // distinct targets are in flight at once.
  return std::make_unique<exposition::ScrapeCoalescer>(gatherer, max_collections,
                                                       util::RunStepThread);
}

void ExitEvent::Set() {
  {
    std::lock_guard lock(mu_);
    // The flag is written under the lock so that Wait's predicate sees it. The notify after the
    // lock is released wakes every waiter.
    is_set_ = true;
  }
  set_.notify_all();
}

void ExitEvent::Wait() {
  std::unique_lock lock(mu_);
  // The predicate makes Wait return at once if Set came first, and it absorbs spurious wakeups.
  set_.wait(lock, [this] { return is_set_; });
}

bool ExitEvent::IsSet() {
  std::lock_guard lock(mu_);
  return is_set_;
}

void RegisterScrapeOptions(cli::CommandLine& command_line) {
  // The value is not range-checked here: a zero or a negative value is refused later, by
  // setupHttpServer.
  command_line.Add({.name = "max_collections",
                    .help = "most collections of distinct targets in flight at once",
                    .kind = cli::OptionKind::kInteger,
                    .default_text = "64",
                    .hidden = true,
                    .target = &maxCollectionsOption()});
}

// scrapes_ gets a coalescer with the default limit so it is never null. setupHttpServer replaces
// it once the option has been parsed.
Server::Server(std::string name, std::string version, config::Config common_config)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(common_config)),
      scrapes_(newCoalescer(promReg, exposition::kDefaultMaxCollections)) {}

// For example, "/metrics" passes, while "/healthz" fails with "invalid metrics path "/healthz":
// the health check is served there". The probe path is refused separately in setupProbe, and only
// when a probe block exists.
util::Error CheckMetricsPath(const std::string& metrics_path) {
  const char* taken_by = nullptr;
  if (metrics_path.empty()) {
    return util::Error("invalid metrics path \"\": it must not be empty");
  } else if (metrics_path == "/") {
    taken_by = "the landing page";
  } else if (metrics_path == "/healthz") {
    taken_by = "the health check";
  } else if (metrics_path == "/favicon.ico") {
    taken_by = "the icon";
  }
  if (taken_by == nullptr) return {};
  return util::Error(
      fmt::format("invalid metrics path \"{}\": {} is served there", metrics_path, taken_by));
}

void Server::PrintVersion() { LogFormatted(kInfoLevel, "{} version: {}\n", Name, Version); }

void Server::Use(std::vector<http::HandlerFunc> middleware) {
  // Steps are appended after any already present, in the order given.
  for (auto& step : middleware) handlers.push_back(std::move(step));
}

void Server::Exit() {
  // Because of call_once, the signal thread and the serving thread can both call this and only the
  // first call sets ExitSignal.
  std::call_once(callback, [this] { ExitSignal.Set(); });
}

void Server::loadConfig() { config::LoadConfig(CommonConfig); }

util::Error Server::setupLog() { return logger::SetUpLogFile(CommonConfig.Logging); }

util::Error Server::SetUp() {
  // Parse comes first: loadConfig, the config path and every Given check below read what it
  // parsed.
  cli::DefaultCommandLine().Parse();
  loadConfig();
  if (util::Error error = setupLog()) {
    LogFormatted(kErrorLevel, "SetUp error: {}", error);
    return error;
  }
  // Before listening: a misconfigured secret must stop the service, not weaken its scrapes.
  if (util::Error error = setupScrapeOptions()) {
    LogFormatted(kErrorLevel, "SetUp error: {}", error);
    return error;
  }
  if (util::Error error = setupHttpServer()) {
    LogFormatted(kErrorLevel, "SetUp error: {}", error);
    return error;
  }
  // Only a failure of this step does not stop set-up: it is logged, and ExporterConfig keeps its
  // defaults.
  if (util::Error error = config::Unpack(ExporterConfig)) {
    LogFormatted(kErrorLevel, "Failed to unpack config: {}", error);
    LogFormatted(kInfoLevel, "Use default config");
  }
  // This step runs last so that its messages land in the log file opened by setupLog.
  applyScrapeSettings();
  return {};
}

// The command-line options override the file only when they were given and the file block was read
// without error. For example, --scrape_timeout=500us truncates to 0ms and is refused; that error
// carries no file prefix. scrape_options_ changes only on success.
util::Error Server::setupScrapeOptions() {
  const std::string& path = config::ConfigPathOption();
  collector::ScrapeOptions options;
  util::Error error = config::ReadConfigBlock(path, "scrape", [&options](const yaml::Node& block) {
    return collector::DecodeScrapeOptions(block, "scrape", options);
  });
  const cli::CommandLine& command_line = cli::DefaultCommandLine();
  if (!error && command_line.Given("scrape_timeout")) {
    options.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config::ScrapeTimeoutOption());
    if (options.timeout.count() <= 0) {
      return util::Error("--scrape_timeout must be at least 1ms");
    }
  }
  if (!error && command_line.Given("module_check")) {
    options.module_check = config::ModuleCheckOption();
  }
  if (!error) error = collector::ValidateScrapeOptions(options, "scrape");
  // Errors from reading, decoding or validating the block get the prefix "config file <path>: ".
  if (error) return util::Error::Wrap(fmt::format("config file {}: ", path), error);
  scrape_options_ = std::move(options);
  return {};
}

void Server::applyScrapeSettings() {
  LogFormatted(kInfoLevel, "Using command-line parameters to override configuration parameters");
  const cli::CommandLine& command_line = cli::DefaultCommandLine();
  // Only options actually given replace what the file said.
  if (command_line.Given("scrape_uri")) ExporterConfig.ScrapeUri = config::ScrapeUriOption();
  if (command_line.Given("insecure")) ExporterConfig.Insecure = config::InsecureOption();
  if (command_line.Given("extended_metrics")) {
    ExporterConfig.ExtendedMetrics = config::ExtendedMetricsOption();
  }

  const std::string default_url(collector::kDefaultStatusUrl);
  std::string url = ExporterConfig.ScrapeUri;
  // An empty ScrapeUri quietly uses the default status URL. An invalid one is warned about and
  // replaced by the same default.
  if (url.empty()) {
    url = default_url;
  } else if (util::Error invalid = config::ValidateURI(url)) {
    // The validator masks the password itself, before quoting can change it.
    LogFormatted(kWarnLevel, "Invalid scrape uri: {}", invalid.message());
    LogFormatted(kWarnLevel, "Use default scrape uri: {}", util::RedactUrl(default_url));
    url = default_url;
  }
  collector::ScrapeOptions options = scrape_options_;
  // "insecure" and tls.insecure_skip_verify say the same; --insecure / --no-insecure, when
  // given, decide for both.
  if (command_line.Given("insecure")) {
    options.tls.insecure_skip_verify = ExporterConfig.Insecure;
  } else {
    options.tls.insecure_skip_verify = options.tls.insecure_skip_verify || ExporterConfig.Insecure;
  }
  if (options.tls.insecure_skip_verify) {
    LogFormatted(kWarnLevel, "Insecure mode enabled, this is not recommended for production use.");
  }
  collector::SetScrapeTarget(url, std::move(options), ExporterConfig.ExtendedMetrics);
  // apachectl was looked up when the collector was built; the log file now shows where.
  collector::LogApachectlLocation();
}

util::Error Server::setupHttpServer() {
  // The collectors are registered before the coalescer is rebuilt on promReg.
  if (util::Error error = collector::RegisterPrometheus(promReg)) return error;
  if (maxCollectionsOption() < 1) {
    return util::Error(
        fmt::format("--max_collections must be at least 1, not {}", maxCollectionsOption()));
  }
  // The cast is exact because the value was checked to be at least 1 just above.
  scrapes_ = newCoalescer(promReg, static_cast<size_t>(maxCollectionsOption()));
  if (util::Error error = CheckMetricsPath(CommonConfig.MetricsPath)) return error;
  if (util::Error error = setupProbe()) return error;

  auto router = std::make_shared<http::Router>();
  // The health handler keeps its own copy of the name.
  const std::string name = Name;
  if (util::Error error = router->Handle(
          "/healthz",
          http::Immediate([name](http::ResponseWriter& w, const http::IncomingRequest& r) {
            http::ServeHealthz(name, w, r);
          }))) {
    return error;
  }
  if (util::Error error =
          router->Handle(CommonConfig.MetricsPath,
                         [this](http::ResponseWriter& w, const http::IncomingRequest& r) {
                           return ServeHTTP(w, r);
                         })) {
    return error;
  }

  // The probe route exists only when setupProbe found a probe block.
  if (probes_ != nullptr) {
    if (util::Error error =
            router->Handle(std::string(http::kProbePath),
                           [this](http::ResponseWriter& w, const http::IncomingRequest& r) {
                             return http::ServeProbe(*probes_, *scrapes_, handlers, w, r);
                           })) {
      return error;
    }
  }

  const http::RateLimitOptions& rate_limit = http::RateLimitOptionValues();
  // The rate limiter becomes a step in handlers, so it applies only to the metrics and probe
  // endpoints. The health check, landing page and icon do not run that chain.
  if (rate_limit.use) {
    auto limiter = ratelimit::NewRateLimiter(rate_limit.interval, rate_limit.size);
    if (!limiter.ok()) {
      LogFormatted(kErrorLevel, "ratelimit middleware init error: {}", limiter.error());
      // Without a limiter the middleware could not work: refuse to start.
      return limiter.error();
    }
    Use({http::Ratelimit(*limiter)});
  }
  http::HttpServerOptions server_options;
  // This must run before the HttpServer is built, because it fills server_options.tls_context and
  // the scheme printed below depends on it.
  if (util::Error error = setupWebConfig(*router, server_options)) return error;

  const http::ListenAddress listen_address{CommonConfig.Address, CommonConfig.Port};
  const std::string listen_text = http::ListenAddressText(listen_address);
  // This line is written before anything listens; listening starts only in Run.
  util::WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name,
                                server_options.tls_context ? "https" : "http", listen_text));
  auto http_server = std::make_unique<http::HttpServer>(listen_address, router, server_options);

  // The landing page links the configured metrics path and the health check.
  auto landing_page = http::NewLandingPage(
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!landing_page.ok()) {
    LogFormatted(kErrorLevel, "Failed to create landing page: {}", landing_page.error());
    return landing_page.error();
  }
  auto page = std::make_shared<const http::LandingPageHandler>(std::move(*landing_page));
  if (util::Error error = router->Handle(
          "/", http::Immediate([page](http::ResponseWriter& w, const http::IncomingRequest& r) {
            page->ServeHTTP(w, r);
          }))) {
    return error;
  }
  if (util::Error error = router->Handle("/favicon.ico", http::Immediate(http::ServeFavicon)))
    return error;

  // The field is set only after every step has succeeded. After any earlier error it stays null,
  // and Stop has nothing to shut down.
  server = std::move(http_server);
  LogFormatted(kInfoLevel, "Server is running on {}", listen_text);
  return {};
}

util::Error Server::setupProbe() {
  const std::string& path = config::ConfigPathOption();
  std::optional<probe::ProbeConfig> config;
  // If the file has no probe block, config stays empty and the service runs without probes_.
  util::Error error = config::ReadConfigBlock(path, "probe", [&config](const yaml::Node& block) {
    // A repeated block replaces the earlier one, as a repeated key does.
    config.emplace();
    return probe::DecodeProbeBlock(block, *config);
  });
  if (!error && config) error = probe::ValidateProbeConfig(*config);
  if (error) return util::Error::Wrap(fmt::format("config file {}: ", path), error);
  if (!config) return {};
  // This collision check happens here rather than in CheckMetricsPath because the path is taken
  // only when probes are enabled.
  if (CommonConfig.MetricsPath == http::kProbePath) {
    return util::Error(
        fmt::format("invalid metrics path \"{}\": the probe endpoint is served there",
                    CommonConfig.MetricsPath));
  }
  if (config->allowed.empty()) {
    // An empty allow list is accepted at set-up; it only warns.
    LogFormatted(kWarnLevel, "probe.allowed_targets is empty: every probe will be refused");
  }
  // The service is allocated once and never freed.
  probes_ = new probe::ProbeService(std::move(*config));
  LogFormatted(kInfoLevel, "Probe endpoint enabled on {}", http::kProbePath);
  return {};
}

util::Error Server::setupWebConfig(http::Router& router, http::HttpServerOptions& options) {
  std::string path = CommonConfig.WebConfigFile;
  // A given option replaces the file's setting, even when empty: an empty --web.config.file turns
  // the web configuration off.
  if (cli::DefaultCommandLine().Given("web.config.file")) path = webconfig::WebConfigFileOption();
  if (path.empty()) return {};
  util::Result<std::shared_ptr<const webconfig::WebConfig>> loaded = webconfig::LoadWebConfig(path);
  if (!loaded.ok()) return loaded.error();
  // One watcher feeds both the guard and the TLS context source, so both see the same reloaded
  // configuration.
  auto watcher = std::make_shared<webconfig::WebConfigWatcher>(path, *loaded);
  if ((*loaded)->tls_server_config.Enabled()) {
    // OpenSSL's server side is set up here and only here: without TLS in the file nothing of it
    // is initialised.
    auto source = tls::ContextSource::New([watcher] { return watcher->Current(); });
    if (!source.ok()) {
      return util::Error::Wrap(fmt::format("web config file {}: ", path), source.error());
    }
    // The returned function asks the source for its context each time it is called, so a reload
    // can change the certificate without a restart.
    options.tls_context = [source = *source] { return source->Get(); };
  }
  router.SetGuard(std::make_shared<http::WebGuard>(std::move(watcher)));
  LogFormatted(kInfoLevel, "Loaded web config file {}", path);
  return {};
}

http::BlockingStep Server::ServeHTTP(http::ResponseWriter& writer,
                                     const http::IncomingRequest& request) {
  // The service has one target; a probe of another would use that target as the key.
  return http::ServeMetricsEndpoint(*scrapes_, CommonConfig.MetricsPath, handlers, writer, request);
}

util::Error Server::Run() {
  // The handlers are in place before anything listens, so that from the first connection on a
  // signal stops the service cleanly.
  std::promise<void> registered;
  std::future<void> handlers_installed = registered.get_future();
  // HandleSignals calls on_registered before it blocks, and also when the pipe cannot be created.
  // The wait below therefore always ends.
  std::thread([this, &registered] {
    HandleSignals([this] { Exit(); }, [&registered] { registered.set_value(); });
  }).detach();
  handlers_installed.wait();

  // Both texts are the service's fixed interface, misspellings and doubled space included.
  LogFormatted(kInfoLevel, "{} sucessfully setup. SetUp running.", Name);
  LogFormatted(kInfoLevel, "Runing  {}", Name);
  util::Error error = server->ListenAndServe();
  // The error that Shutdown causes in ListenAndServe counts as a clean exit.
  if (!error || http::IsServerClosed(error)) return {};
  LogFormatted(kErrorLevel, "ListenAndServe Error: {}\n", error);
  return error;
}

void Server::Stop() {
  LogFormatted(kInfoLevel, "Stopping Server");
  logger::LogOutput("Shutting down server...");
  // With no HTTP server built there is nothing to shut down, and the graceful message is logged.
  if (!server) {
    LogFormatted(kInfoLevel, "Server gracefully stopped");
    return;
  }
  // For example, if Stop runs at time t, the server has until t plus 1s before the outcome is
  // kTimedOut.
  http::ShutdownResult result = server->Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
  switch (result.outcome) {
    case http::ShutdownOutcome::kGraceful:
      LogFormatted(kInfoLevel, "Server gracefully stopped");
      break;
    case http::ShutdownOutcome::kTimedOut:
      LogFormatted(kWarnLevel, "Server shutdown timed out");
      break;
    case http::ShutdownOutcome::kFailed:
      LogFormatted(kErrorLevel, "Server Shutdown Error: {}", result.error);
      break;
  }
}

}  // namespace tarnwick::server
