// The service record and its lifecycle: set-up in a fixed order, serving, stop and exit.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "collector/scrape_options.h"
#include "config/exporter_config.h"
#include "config/settings.h"
#include "exposition/gatherer.h"
#include "exposition/scrape_coalescer.h"
#include "http/http_server.h"
#include "http/middleware.h"
#include "http/request.h"
#include "http/router.h"
#include "probe/probe_service.h"
#include "util/error.h"

namespace tarnwick::server {

// An event that is set once and never reset; any number of threads may wait for it.
class ExitEvent {
 public:
  void Set();
  void Wait();
  bool IsSet();

 private:
  std::mutex mu_;
  std::condition_variable set_;
  bool is_set_ = false;
};

// The one service record of the process.
//
// Thread-safety: every field except ExitSignal, Error and callback is written only on the main
// thread during SetUp and read without a lock afterwards (by the handlers on many threads).
// Error is written only by the serving thread before it calls Exit, and read by the main thread
// only after ExitSignal is set. Exit may be called from any thread, any number of times.
//
// Lifetime: created once by Run and never destroyed, since io threads, scrape threads and the
// signal thread may still use it while the process exits.
class Server {
 public:
  Server(std::string name, std::string version, config::Config common_config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Name;
  std::string Version;
  config::Config CommonConfig;
  // The field names are the service's interface and deliberate: promReg is the gather
  // the metrics endpoint serves, handlers the middleware chain run before it.
  exposition::Gatherer promReg;
  std::vector<http::HandlerFunc> handlers;
  ExitEvent ExitSignal;
  util::Error Error;
  // The run-once guard of Exit, not a function: the name is the interface's and fixed.
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<http::HttpServer> server;

  // Command line, config file, log file, scrape options, HTTP front, scrape settings, in that
  // order.
  util::Error SetUp();
  // On the serving thread: starts signal handling, then listens and serves until Stop or a
  // serving failure. Returns no error when Stop closed the server.
  util::Error Run();
  // Graceful shutdown of the HTTP server within one second; logs its outcome.
  void Stop();
  // Sets ExitSignal the first time; later calls do nothing.
  void Exit();
  // Logs "<name> version: <version>" at info.
  void PrintVersion();
  // Appends middleware to the chain run before the metrics endpoint.
  void Use(std::vector<http::HandlerFunc> middleware);

  // The metrics endpoint (http::ServeMetricsEndpoint over the shared collections and
  // handlers): runs the middleware chain on the calling io thread; unless a middleware
  // answered, the scrape joins the collection in flight or starts one as a deferred step.
  http::BlockingStep ServeHTTP(http::ResponseWriter& writer, const http::IncomingRequest& request);

 private:
  void loadConfig();
  util::Error setupLog();
  util::Error setupHttpServer();
  util::Error setupScrapeOptions();
  // Loads the web configuration (the option, else the file's web_config_file) and puts its
  // guard in front of every path; nothing when neither names a file. With TLS in the file, the
  // server's options get the source of its contexts.
  util::Error setupWebConfig(http::Router& router, http::HttpServerOptions& options);
  void applyScrapeSettings();
  // Reads the probe block of the configuration file, if any, and validates its modules.
  util::Error setupProbe();

  // The file's "scrape:" block, checked; defaults when there is none.
  collector::ScrapeOptions scrape_options_;

  std::unique_ptr<exposition::ScrapeCoalescer> scrapes_;
  // Set only when the configuration file has a probe block; never destroyed (scrape threads
  // may use it while the process exits).
  const probe::ProbeService* probes_ = nullptr;
};

// Registers the scrape options (hidden: a safety limit, not a tuning knob most users need).
void RegisterScrapeOptions(cli::CommandLine& command_line);

// Refuses a metrics path that would take the place of another route.
util::Error CheckMetricsPath(const std::string& metrics_path);

}  // namespace tarnwick::server
