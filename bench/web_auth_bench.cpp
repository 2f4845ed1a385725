// What basic authentication adds to every request once the credentials are cached: the guard's
// admission (header parse, cache digest, lookup) and the security headers on the answer. The
// rest of a scrape is the same with and without it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/web_guard.h"

namespace {

using namespace tarnwick;

// "pw" at cost 4, as htpasswd -nbBC 4 writes it; the cost does not matter once cached.
constexpr const char* kHash = "$2y$04$T11I7eEXKX36zmahHRl.DuYYByskfFkDr8DNHIdhx2f.oxX8tQ64q";

struct Fixture {
  std::string dir;
  std::unique_ptr<http::WebGuard> guard;

  Fixture() {
    dir = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    const std::string path = dir + "/web.yml";
    std::ofstream(path) << "basic_auth_users:\n  prometheus: '" << kHash
                        << "'\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                        << "    Strict-Transport-Security: max-age=31536000\n";
    auto config = webconfig::LoadWebConfig(path);
    if (!config.ok()) std::abort();
    guard = std::make_unique<http::WebGuard>(
        std::make_shared<webconfig::WebConfigWatcher>(path, *config));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_WebGuardCachedRequest(benchmark::State& state) {
  Fixture fixture;
  http::IncomingRequest request;
  request.method = "GET";
  request.target = request.path = "/metrics";
  // "prometheus:pw", and the headers Prometheus sends with it.
  request.headers = {{"Host", "127.0.0.1:9117"},
                     {"User-Agent", "Prometheus/2.42.0"},
                     {"Accept", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"},
                     {"Accept-Encoding", "gzip"},
                     {"Authorization", "Basic cHJvbWV0aGV1czpwdw=="}};
  {
    http::ResponseWriter warm;
    if (http::BlockingStep step = fixture.guard->Admit(request, warm)) step();
    if (warm.status != 0) state.SkipWithError("credentials refused");
  }
  for (auto _ : state) {
    http::ResponseWriter writer;
    http::BlockingStep step = fixture.guard->Admit(request, writer);
    if (step || writer.status != 0) state.SkipWithError("not cached");
    writer.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    fixture.guard->Finish(writer);
    benchmark::DoNotOptimize(writer.headers.data());
  }
}
BENCHMARK(BM_WebGuardCachedRequest);

}  // namespace
