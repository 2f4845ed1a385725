// The two readers of the configuration file on real files, with the messages they log, and the
// options that name the file and the scrape settings.
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "config/exporter_config.h"
#include "config/settings.h"
#include "fakes/logger_hooks.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "logger/text_form.h"
#include "unit/logger/test_support.h"
#include "unit/temp_files.h"

namespace tarnwick::config {
namespace {

// A temporary folder, and standard error captured while the logger writes to it in its plain
// text form.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    logger::SetStderrTerminalForTesting(false);
    stderr_.emplace(2);
  }

  void TearDown() override {
    stderr_.reset();
    logger::Init(nullptr, "info");
    logger::SetStderrTerminalForTesting(std::nullopt);
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // What was written to standard error since set-up or the last call.
  std::string Logged() {
    std::string text = stderr_->Take();
    stderr_.emplace(2);
    return text;
  }

  // The text-form line of one message.
  static std::string Line(std::string_view level, std::string_view message) {
    return "level=" + std::string(level) + " msg=" + logger::TextFormValue(message) + "\n";
  }

  test_files::TempDir dir_;
  std::optional<logger::testing::CapturedFd> stderr_;
};

TEST_F(ConfigFileTest, LoadConfigReadsTheFile) {
  const std::string path = Write("a.yaml", "port: 9100\nlog:\n  level: info\n");
  Config config = DefaultConfig();
  LoadConfigFile(path, config);
  EXPECT_EQ(config.Port, 9100);
  EXPECT_EQ(config.Logging.Level, "info");
  EXPECT_EQ(config.Address, "127.0.0.1");
  EXPECT_EQ(Logged(), Line("info", "Loaded config file from: " + path) +
                          Line("info", "CommonConfig file loaded"));
}

TEST_F(ConfigFileTest, LoadConfigOfAnEmptyFileKeepsDefaultsAndSucceeds) {
  const std::string path = Write("empty.yaml", "");
  Config config = DefaultConfig();
  LoadConfigFile(path, config);
  EXPECT_EQ(config.Port, 8080);
  EXPECT_EQ(config.Logging.MaxAge, std::chrono::hours(168));
  EXPECT_EQ(Logged(), Line("info", "Loaded config file from: " + path) +
                          Line("info", "CommonConfig file loaded"));
}

TEST_F(ConfigFileTest, LoadConfigLogsReadFailures) {
  const std::string missing = dir_.File("missing.yaml");
  const std::string directory = dir_.File("sub");
  std::filesystem::create_directory(directory);
  for (const auto& [path, error] :
       {std::pair{missing, "open " + missing + ": no such file or directory"},
        std::pair{directory, "read " + directory + ": is a directory"},
        std::pair{std::string(), std::string("open : no such file or directory")}}) {
    Logged();  // only this round's lines
    Config config = DefaultConfig();
    config.Port = 1;
    LoadConfigFile(path, config);
    EXPECT_EQ(config.Port, 1);
    EXPECT_EQ(Logged(), Line("error", "Failed to read config file: " + error) +
                            Line("info", "Use default config"));
  }
}

TEST_F(ConfigFileTest, LoadConfigKeepsWellTypedValuesDespiteTypeErrors) {
  const std::string path = Write("bad.yaml", "address: 0.0.0.0\nport: abc\n");
  Config config = DefaultConfig();
  LoadConfigFile(path, config);
  EXPECT_EQ(config.Address, "0.0.0.0");
  EXPECT_EQ(config.Port, 8080);
  EXPECT_EQ(Logged(), Line("error",
                           "Failed to parse config file: yaml: unmarshal errors:\n"
                           "  line 2: cannot unmarshal !!str `abc` into int") +
                          Line("info", "Use default config"));
}

TEST_F(ConfigFileTest, LoadConfigSyntaxErrorKeepsEverything) {
  const std::string path = Write("syntax.yaml", "port: 9100\naddress: [\n");
  Config config = DefaultConfig();
  LoadConfigFile(path, config);
  EXPECT_EQ(config.Port, 8080);
  EXPECT_EQ(Logged(), Line("error",
                           "Failed to parse config file: yaml: line 3: end of sequence flow not "
                           "found") +
                          Line("info", "Use default config"));
}

TEST_F(ConfigFileTest, UnpackOfAMissingFileIsNoError) {
  logger::Init(nullptr, "debug");
  const std::string path = dir_.File("missing.yaml");
  Settings settings{"kept", true};
  EXPECT_FALSE(UnpackFile(path, settings));
  EXPECT_EQ(settings.ScrapeUri, "kept");
  EXPECT_TRUE(settings.Insecure);
  EXPECT_EQ(Logged(),
            Line("error", path + " file not found") + Line("debug", "Use default config"));
}

TEST_F(ConfigFileTest, UnpackReadsTheFirstDocumentOfTheFile) {
  const std::string path =
      Write("s.yaml", "scrape_uri: https://a/server-status?auto\ninsecure: yes\n---\n[\n");
  Settings settings;
  const util::Error error = UnpackFile(path, settings);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(settings.ScrapeUri, "https://a/server-status?auto");
  EXPECT_TRUE(settings.Insecure);
  EXPECT_EQ(Logged(), "");
}

TEST_F(ConfigFileTest, UnpackReturnsDecodingErrors) {
  const struct {
    std::string yaml, error;
  } cases[] = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"insecure: 1\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"insecure: [\n", "yaml: line 2: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    const std::string path = Write("u.yaml", c.yaml);
    Settings settings;
    EXPECT_EQ(UnpackFile(path, settings).message(), c.error) << c.yaml;
  }
  EXPECT_EQ(Logged(), "");
}

TEST_F(ConfigFileTest, UnpackOfADirectoryIsAnInputError) {
  const std::string path = dir_.path();
  Settings settings{"kept", false};
  EXPECT_EQ(UnpackFile(path, settings).message(),
            "yaml: input error: read " + path + ": is a directory");
  EXPECT_EQ(settings.ScrapeUri, "kept");
  EXPECT_EQ(Logged(), "");
}

TEST_F(ConfigFileTest, UnpackLogsAndReturnsAnOpenFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens files whatever their mode";
  const std::string path = Write("closed.yaml", "insecure: true\n");
  ::chmod(path.c_str(), 0);
  Settings settings;
  const std::string expected = "open " + path + ": permission denied";
  EXPECT_EQ(UnpackFile(path, settings).message(), expected);
  EXPECT_FALSE(settings.Insecure);
  EXPECT_EQ(Logged(), Line("error", "Failed to open config file: " + expected));
}

// The options, registered as the program registers them, read the path and the settings.
class ConfigOptionsTest : public ConfigFileTest {
 protected:
  void Parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tarnwick");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    cli::CommandLine command_line;
    RegisterSettingsOptions(command_line);
    RegisterConfigOption(command_line);
    command_line.SetArguments(static_cast<int>(argv.size()), argv.data());
    command_line.Parse();
  }
};

TEST_F(ConfigOptionsTest, DefaultsWithoutArguments) {
  Parse({});
  EXPECT_EQ(ConfigPathOption(), "/etc/kelda-exporter/tarnwick.yaml");
  EXPECT_EQ(ScrapeUriOption(), "");
  EXPECT_FALSE(InsecureOption());
}

TEST_F(ConfigOptionsTest, ReadersTakeThePathFromTheOption) {
  const std::string path =
      Write("o.yaml", "port: 9100\nscrape_uri: http://file/server-status\ninsecure: on\n");
  Parse({"-c", path, "-s", "http://cli/server-status", "--insecure"});
  EXPECT_EQ(ConfigPathOption(), path);
  EXPECT_EQ(ScrapeUriOption(), "http://cli/server-status");
  EXPECT_TRUE(InsecureOption());

  Config config = DefaultConfig();
  LoadConfig(config);
  EXPECT_EQ(config.Port, 9100);
  Settings settings;
  EXPECT_FALSE(Unpack(settings));
  EXPECT_EQ(settings.ScrapeUri, "http://file/server-status");
  EXPECT_TRUE(settings.Insecure);
}

TEST_F(ConfigOptionsTest, HelpHasTheShortFormH) {
  EXPECT_EXIT(Parse({"-h"}), testing::ExitedWithCode(0), "-h, --help");
}

}  // namespace
}  // namespace tarnwick::config
