// The service record and its lifecycle: set-up in a fixed order, serving, stop and exit.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/exporter_config.h"
#include "config/settings.h"
#include "exposition/gatherer.h"
#include "exposition/scrape_coalescer.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/router.h"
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
  exposition::Gatherer promReg;  // name deliberate and fixed: the interface's own
  std::vector<http::HandlerFunc> handlers;
  ExitEvent ExitSignal;
  util::Error Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<http::HttpServer> server;

  // Command line, config file, log file, HTTP front, scrape settings, in that order.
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

  // The metrics endpoint: runs the middleware chain on the calling io thread; unless a
  // middleware answered, the scrape joins the collection in flight or starts one (see
  // ScrapeCoalescer) as a deferred step, and returns no blocking step. Past the cap of
  // collections in flight it is answered 503 at once.
  http::BlockingStep ServeHTTP(http::ResponseWriter& writer, const http::IncomingRequest& request);

  // The address Run listens on, as set-up built it; empty before set-up.
  const std::string& ListenAddress() const { return listen_address_; }

 private:
  void loadConfig();
  util::Error setupLog();
  util::Error setupHttpServer();
  void applyScrapeSettings();

  std::string listen_address_;
  std::unique_ptr<exposition::ScrapeCoalescer> scrapes_;
};

// Registers the scrape options (hidden: a safety limit, not a tuning knob most users need).
void RegisterScrapeOptions(config::CommandLine& command_line);

// "%s:%d" of address and port, with an IPv6 literal put in brackets so it can listen.
std::string BuildListenAddress(const std::string& address, int64_t port);

// Refuses a metrics path that would take the place of another route.
util::Error CheckMetricsPath(const std::string& metrics_path);

}  // namespace tarnwick::server
