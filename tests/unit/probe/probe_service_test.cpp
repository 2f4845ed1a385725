/*
 * Tests the probe configuration decoder and ProbeService. ProbeService picks a module's scrape
 * options by name, builds a redirect check from the allow list, and collects one target's metrics
 * through a CollectorEnv. FakeEnv stands in for that environment: it answers every program run
 * alike, feeds a saved status page to the parser or fails on request, and records each call.
 * Decode reads the first YAML document and hands the root's child at index 1 to DecodeProbeBlock.
 */
#include "probe/probe_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "probe/probe_config.h"
#include "yaml/document.h"

namespace tarnwick::probe {
namespace {

using collector::ScrapeOptions;

// The system behind the probe: the module check answers as told, and the fetch feeds the
// parser a real status page or fails, recording what it was asked.
class FakeEnv : public collector::CollectorEnv {
 public:
  // When set, FetchStatusPage returns a refusal error instead of reading the page.
  bool fetch_fails = false;
  // Program names and "fetch <url>" entries in call order. Both methods append here, so their
  // relative order shows.
  std::vector<std::string> calls;
  // The timeout taken from the options of each fetch, in call order.
  std::vector<std::chrono::milliseconds> timeouts;

  // Every program is reported under /fake/bin, so a module check always reaches RunProgram.
  collector::ProgramLocation FindProgram(const std::string& name) override {
    return {"/fake/bin/" + name, "/fake/bin"};
  }
  util::Result<std::string> RunProgram(const std::string& program, const std::vector<std::string>&,
                                       std::chrono::milliseconds, util::CancelToken*,
                                       const std::string&) override {
    calls.push_back(program);
    // Every command returns this same output whatever its arguments; the tests only check that the
    // call was made.
    return std::string(" status_module (shared)\n");
  }
  util::Result<collector::StatusValues> FetchStatusData(const std::string&, const ScrapeOptions&,
                                                        std::function<bool(std::string_view)>,
                                                        util::CancelToken*) override {
    // This path only returns an error, so a probe that used it would show as a failed collection.
    return util::Error("not used by probes");
  }
  util::Result<collector::StatusValues> FetchStatusPage(const std::string& url,
                                                        const ScrapeOptions& options,
                                                        collector::StatusParser& parser,
                                                        util::CancelToken*) override {
    calls.push_back("fetch " + url);
    timeouts.push_back(options.timeout);
    if (fetch_fails) return util::Error("failed to fetch data from " + url + ": refused");
    // TARNWICK_TESTDATA is a macro naming the test data folder. The page is read whole and fed to
    // the parser in one piece.
    std::ifstream file(std::string(TARNWICK_TESTDATA) + "/apache-2.4-event-extended.txt");
    std::stringstream text;
    text << file.rdbuf();
    // A parse error ends the fetch with that error; otherwise Finish turns the fed page into
    // values.
    if (util::Error error = parser.Feed(text.str())) return error;
    return parser.Finish();
  }
};

util::Result<ProbeConfig> Decode(const std::string& text) {
  util::Result<std::optional<yaml::Document>> document = yaml::ReadFirstDocument(text);
  if (!document.ok()) return document.error();
  const yaml::Node& root = (*document)->root();
  ProbeConfig config;
  if (util::Error error = DecodeProbeBlock(*root.children.at(1), config)) return error;
  return config;
}

// Keeps the result's family order, which later checks rely on when they expect apache_up first.
std::vector<std::string> FamilyNames(const exposition::GatherResult& result) {
  std::vector<std::string> names;
  for (const auto& family : result.families) names.push_back(family.name());
  return names;
}

TEST(ProbeConfig, DecodesModulesAndPatterns) {
  util::Result<ProbeConfig> config = Decode(
      "probe:\n"
      "  modules:\n"
      "    default: {}\n"
      "    slow:\n"
      "      timeout: 30s\n"
      "      module_check: true\n"
      "    bare:\n"
      "  allowed_targets: ['127.0.0.1:80', '10.0.0.0/8']\n");
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_EQ(config->modules.size(), 3u);
  EXPECT_FALSE(config->modules.at("default").module_check);  // a probe's default
  EXPECT_FALSE(config->modules.at("bare").module_check);
  EXPECT_TRUE(config->modules.at("slow").module_check);
  EXPECT_EQ(config->modules.at("slow").timeout, std::chrono::seconds(30));
  // This only checks that the patterns parsed into something; matching is covered by the allow
  // list tests.
  EXPECT_FALSE(config->allowed.empty());
}

// Each message names the config path and the line. Only its start is compared, so the reason may
// change without breaking these rows.
TEST(ProbeConfig, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* error;  // the start of the message
  } cases[] = {
      {"probe: [a]\n", "probe: line 1: expected a mapping"},
      {"probe:\n  allowed: []\n", "probe: line 2: unknown key \"allowed\""},
      {"probe:\n  modules: [a]\n", "probe.modules: line 2: expected a mapping"},
      {"probe:\n  modules:\n    x: 3\n", "probe.modules.x: line 3: expected a mapping"},
      {"probe:\n  allowed_targets: '127.0.0.1:80'\n",
       "probe.allowed_targets: line 2: expected a list"},
      {"probe:\n  allowed_targets: [[a]]\n", "probe.allowed_targets: line 2: each pattern"},
      {"probe:\n  allowed_targets: ['nohost']\n", "probe.allowed_targets[0]: \"nohost\""},
      {"probe:\n  modules:\n    x:\n      nope: 1\n", "probe.modules.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    util::Result<ProbeConfig> config = Decode(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.error().message().starts_with(c.error)) << config.error().message();
  }
}

TEST(ProbeService, ModulesByName) {
  ProbeConfig config;
  config.modules["default"].timeout = std::chrono::seconds(3);
  FakeEnv env;
  ProbeService with_default(std::move(config), env);
  // With no name given, the module configured as "default" is returned, with its own 3-second
  // timeout.
  ASSERT_NE(with_default.Module(std::nullopt), nullptr);
  EXPECT_EQ(with_default.Module(std::nullopt)->timeout, std::chrono::seconds(3));
  EXPECT_EQ(with_default.Module("nope"), nullptr);

  // A config without modules still yields a default module, reached by no name or by "default",
  // with the module check off. Any other name gives null.
  ProbeService without(ProbeConfig{}, env);
  ASSERT_NE(without.Module(std::nullopt), nullptr);
  EXPECT_FALSE(without.Module(std::nullopt)->module_check);
  EXPECT_EQ(without.Module("default"), without.Module(std::nullopt));
  EXPECT_EQ(without.Module("tls"), nullptr);
}

TEST(ProbeService, RedirectsOnlyToAllowedTargets) {
  util::Result<AllowList> allowed = AllowList::Parse({"127.0.0.1:*"});
  ASSERT_TRUE(allowed.ok());
  ProbeConfig config;
  config.allowed = std::move(*allowed);
  FakeEnv env;
  ProbeService probes(std::move(config), env);
  // The check returns no error for an http(s) URL whose host and port the list admits. Otherwise
  // it returns an error naming host:port. A non-http scheme such as ftp is refused even for an
  // allowed host.
  const collector::RedirectCheck& check = probes.Module(std::nullopt)->redirect_check;
  ASSERT_TRUE(check);
  EXPECT_FALSE(check("http://127.0.0.1:9/server-status?auto"));
  util::Error outside = check("http://127.0.0.2:9/server-status?auto");
  EXPECT_EQ(outside.message(), "127.0.0.2:9 is not in probe.allowed_targets");
  EXPECT_TRUE(check("ftp://127.0.0.1/"));
}

TEST(ProbeService, AnswersWithTheTargetsFamiliesOnly) {
  FakeEnv env;
  ProbeService probes(ProbeConfig{}, env);
  util::Result<ProbeTarget> target = ParseProbeTarget("127.0.0.1:8080");
  ASSERT_TRUE(target.ok());

  // A null cancel token is passed. The result must hold only the target's apache_ families and the
  // probe duration, with apache_up first at 1.
  exposition::GatherResult up = probes.Collect(*target, *probes.Module(std::nullopt), nullptr);
  EXPECT_FALSE(up.error) << up.error.message();
  std::vector<std::string> names = FamilyNames(up);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "apache_up");
  EXPECT_EQ(up.families.front().metric(0).gauge().value(), 1);
  EXPECT_NE(std::find(names.begin(), names.end(), "apache_scoreboard"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "tarnwick_probe_duration_seconds"), names.end());
  for (const std::string& name : names) {
    EXPECT_FALSE(name.starts_with("process_")) << name;
    EXPECT_TRUE(name.starts_with("apache_") || name == "tarnwick_probe_duration_seconds") << name;
  }
  // The module check is off for probes unless a module turns it on.
  EXPECT_EQ(env.calls, std::vector<std::string>{"fetch http://127.0.0.1:8080/server-status?auto"});

  env.fetch_fails = true;
  // A copy of the default options with the module check forced on, so the check runs before the
  // failing fetch.
  ScrapeOptions checked = *probes.Module(std::nullopt);
  checked.module_check = true;
  exposition::GatherResult down = probes.Collect(*target, checked, nullptr);
  // On a failed fetch only apache_up, now 0, and the duration family remain.
  EXPECT_EQ(FamilyNames(down),
            (std::vector<std::string>{"apache_up", "tarnwick_probe_duration_seconds"}));
  EXPECT_EQ(down.families.front().metric(0).gauge().value(), 0);
  // calls[0] is the earlier successful fetch, so the check's program is the next call recorded.
  EXPECT_EQ(env.calls.at(1), "apachectl");
}

}  // namespace
}  // namespace tarnwick::probe
