// The configuration file's decoding rules, each case a small YAML text and the records or the
// exact error it gives.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "config/config_file.h"
#include "config/exporter_config.h"
#include "config/settings.h"

namespace tarnwick::config {
namespace {

using namespace std::chrono_literals;

// Every field, so that a mismatch shows which one differs.
std::string Describe(const Config& c) {
  return "{level=" + c.Logging.Level + " log_path=" + c.Logging.LogPath +
         " max_size=" + c.Logging.MaxSize + " max_age=" + std::to_string(c.Logging.MaxAge.count()) +
         "ns address=" + c.Address + " port=" + std::to_string(c.Port) +
         " metricsPath=" + c.MetricsPath + "}";
}

// The defaults with some fields changed.
Config Defaults(const std::function<void(Config&)>& change = {}) {
  Config c = DefaultConfig();
  if (change) change(c);
  return c;
}

Config Emptied() {
  Config c;
  c.Logging.MaxAge = 0ns;
  return c;
}

struct ConfigCase {
  std::string name;
  std::string yaml;
  Config expected;
  std::string error;  // empty: none
};

void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

class ConfigDecodingTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigDecodingTest, GivesRecordAndError) {
  const ConfigCase& c = GetParam();
  Config config = DefaultConfig();
  const util::Error error = DecodeConfig(c.yaml, config);
  EXPECT_EQ(error.message(), c.error) << c.yaml;
  EXPECT_EQ(Describe(config), Describe(c.expected)) << c.yaml;
}

std::string PortError(int line, const std::string& tag_and_value) {
  return "yaml: unmarshal errors:\n  line " + std::to_string(line) + ": cannot unmarshal " +
         tag_and_value + " into int";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigDecodingTest,
    testing::Values(
        ConfigCase{"only_port", "port: 9100\n", Defaults([](Config& c) { c.Port = 9100; }), ""},
        ConfigCase{"empty_text_is_no_document", "", Defaults(), ""},
        ConfigCase{"comments_only_is_no_document", "# nothing here\n\n   # still nothing\n",
                   Defaults(), ""},
        ConfigCase{"document_marker_alone_empties_everything", "---\n", Emptied(), ""},
        ConfigCase{"tilde_document_empties_everything", "~\n", Emptied(), ""},
        ConfigCase{"every_key_at_default",
                   "log:\n  level: debug\n  log_path: /var/log/exporter.log\n  max_size: 10MB\n"
                   "  max_age: 168h\naddress: 127.0.0.1\nport: 8080\nmetricsPath: /metrics\n"
                   "scrape_uri: \"\"\ninsecure: false\n",
                   Defaults(), ""},
        ConfigCase{"every_key_changed",
                   "log:\n  level: info\n  log_path: /tmp/x.log\n  max_size: 1GB\n  max_age: 90m\n"
                   "address: 0.0.0.0\nport: 9100\nmetricsPath: /m\n",
                   Defaults([](Config& c) {
                     c.Logging = {"info", "/tmp/x.log", "1GB", 90min};
                     c.Address = "0.0.0.0";
                     c.Port = 9100;
                     c.MetricsPath = "/m";
                   }),
                   ""},
        ConfigCase{"log_without_value_empties_all_four", "log:\nport: 9100\n",
                   Defaults([](Config& c) {
                     c.Logging = {};
                     c.Port = 9100;
                   }),
                   ""},
        ConfigCase{"log_with_only_some_keys_keeps_the_others", "log:\n  level: warn\n",
                   Defaults([](Config& c) { c.Logging.Level = "warn"; }), ""},
        ConfigCase{"null_words_empty_fields",
                   "address: ~\nmetricsPath: null\nport: NULL\nlog:\n  level: Null\n  max_age:\n",
                   Defaults([](Config& c) {
                     c.Address = "";
                     c.MetricsPath = "";
                     c.Port = 0;
                     c.Logging.Level = "";
                     c.Logging.MaxAge = 0ns;
                   }),
                   ""},
        ConfigCase{"keys_are_case_sensitive_and_unknown_keys_skipped",
                   "Port: 1\nmetrics_path: /m\nscrape_uri: x\ninsecure: maybe\nextra: [1, 2]\n",
                   Defaults(), ""},
        ConfigCase{"repeated_key_later_wins", "port: 1\nport: 2\n",
                   Defaults([](Config& c) { c.Port = 2; }), ""},
        ConfigCase{"repeated_key_with_bad_later_value_keeps_earlier", "port: 1\nport: x\n",
                   Defaults([](Config& c) { c.Port = 1; }), PortError(2, "!!str `x`")},
        ConfigCase{"text_fields_take_the_scalar_as_written",
                   "log:\n  max_size: 1024\n  level: yes\n  log_path: 0x10\naddress: 1.50\n"
                   "metricsPath: '/metrics # not a comment'\n",
                   Defaults([](Config& c) {
                     c.Logging.MaxSize = "1024";
                     c.Logging.Level = "yes";
                     c.Logging.LogPath = "0x10";
                     c.Address = "1.50";
                     c.MetricsPath = "/metrics # not a comment";
                   }),
                   ""},
        ConfigCase{"quoted_empty_text_is_text_not_null", "address: ''\n",
                   Defaults([](Config& c) { c.Address = ""; }), ""},
        ConfigCase{"block_scalars", "address: |\n  a\n  b\nmetricsPath: >-\n  /x\n  y\n",
                   Defaults([](Config& c) {
                     c.Address = "a\nb\n";
                     c.MetricsPath = "/x y";
                   }),
                   ""},
        ConfigCase{"type_error_beside_well_typed_keys", "port: abc\naddress: 0.0.0.0\n",
                   Defaults([](Config& c) { c.Address = "0.0.0.0"; }), PortError(1, "!!str `abc`")},
        ConfigCase{"type_errors_in_order_with_their_lines",
                   "address: a\nport: [1]\nlog:\n  level: {x: 1}\n  max_age: soon\n"
                   "  max_size: 5MB\nmetricsPath:\n  - /m\n",
                   Defaults([](Config& c) {
                     c.Address = "a";
                     c.Logging.MaxSize = "5MB";
                   }),
                   "yaml: unmarshal errors:\n"
                   "  line 2: cannot unmarshal !!seq into int\n"
                   "  line 4: cannot unmarshal !!map into string\n"
                   "  line 5: cannot unmarshal !!str `soon` into time.Duration\n"
                   "  line 8: cannot unmarshal !!seq into string"},
        ConfigCase{"block_mapping_value_reported_where_it_starts", "address:\n\n  a: 1\n",
                   Defaults(),
                   "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string"},
        ConfigCase{
            "log_given_a_scalar", "log: abc\nport: 1\n", Defaults([](Config& c) { c.Port = 1; }),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into logger.Config"},
        ConfigCase{"log_given_a_sequence", "log:\n  - level: info\n", Defaults(),
                   "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into logger.Config"},
        ConfigCase{"document_that_is_a_scalar", "just text\n", Defaults(),
                   "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into "
                   "exporter.Config"},
        ConfigCase{
            "document_that_is_a_sequence", "# list\n- port: 1\n", Defaults(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into exporter.Config"},
        ConfigCase{"value_of_ten_characters_is_whole", "port: abcdefghij\n", Defaults(),
                   PortError(1, "!!str `abcdefghij`")},
        ConfigCase{"value_of_eleven_characters_is_cut", "port: abcdefghijk\n", Defaults(),
                   PortError(1, "!!str `abcdefg...`")},
        ConfigCase{"cut_counts_characters_not_bytes",
                   "port: \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n",
                   Defaults(),
                   PortError(1, "!!str `\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...`")},
        ConfigCase{"collection_used_as_key", "? [a]\n: 1\nport: 2\n",
                   Defaults([](Config& c) { c.Port = 2; }),
                   "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
        ConfigCase{"quoted_key_names_the_field", "\"port\": 9100\n",
                   Defaults([](Config& c) { c.Port = 9100; }), ""},
        ConfigCase{"alias_to_a_scalar", "x: &p 9100\nport: *p\naddress: *p\n",
                   Defaults([](Config& c) {
                     c.Port = 9100;
                     c.Address = "9100";
                   }),
                   ""},
        ConfigCase{"error_through_an_alias_has_the_anchor_line", "x: &p abc\n\nport: *p\n",
                   Defaults(), PortError(1, "!!str `abc`")},
        ConfigCase{"explicit_str_tag_makes_text", "port: !!str 8080\naddress: !!str 1\n",
                   Defaults([](Config& c) { c.Address = "1"; }), PortError(1, "!!str `8080`")},
        ConfigCase{"explicit_float_tag_on_integer", "port: !!float 9100\n",
                   Defaults([](Config& c) { c.Port = 9100; }), ""},
        ConfigCase{"standard_tag_that_does_not_fit_stops_decoding",
                   "address: a\nport: !!int abc\nmetricsPath: /m\n",
                   Defaults([](Config& c) { c.Address = "a"; }),
                   "yaml: cannot decode !!str `abc` as a !!int"},
        ConfigCase{"application_tag_shown_in_error", "port: !mine 1\naddress: !mine x\n",
                   Defaults([](Config& c) { c.Address = "x"; }), PortError(1, "!mine `1`")}),
    [](const auto& param_info) { return param_info.param.name; });

// The integer field: the resolution order of plain scalars, and what is not an integer.
struct PortCase {
  std::string value;
  int64_t port;       // when error is empty
  std::string error;  // the tag and value part of the message
};

class PortDecodingTest : public testing::TestWithParam<PortCase> {};

TEST_P(PortDecodingTest, ReadsInteger) {
  const PortCase& c = GetParam();
  Config config = DefaultConfig();
  const util::Error error = DecodeConfig("port: " + c.value + "\n", config);
  if (c.error.empty()) {
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(config.Port, c.port);
  } else {
    EXPECT_EQ(error.message(), PortError(1, c.error));
    EXPECT_EQ(config.Port, 8080);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PortDecodingTest,
    testing::Values(PortCase{"9100", 9100, ""}, PortCase{"0100", 64, ""},  // leading 0: octal
                    PortCase{"08080", 8080, ""},  // not octal: floating point
                    PortCase{"0x1F90", 8080, ""}, PortCase{"0X1f90", 8080, ""},
                    PortCase{"0o17", 15, ""}, PortCase{"0b1010", 10, ""}, PortCase{"-0b11", -3, ""},
                    PortCase{"+12", 12, ""}, PortCase{"-7", -7, ""}, PortCase{"1_000", 1000, ""},
                    PortCase{"0x_1F_90", 8080, ""}, PortCase{"80.9", 80, ""},
                    PortCase{"-80.9", -80, ""}, PortCase{"1e3", 1000, ""},
                    PortCase{"8.08e3", 8080, ""}, PortCase{".5", 0, ""}, PortCase{"0", 0, ""},
                    PortCase{"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
                    PortCase{"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
                    PortCase{"'8080'", 0, "!!str `8080`"}, PortCase{"\"8080\"", 0, "!!str `8080`"},
                    PortCase{"abc", 0, "!!str `abc`"}, PortCase{"0x", 0, "!!str `0x`"},
                    PortCase{"_1", 0, "!!str `_1`"}, PortCase{"1h", 0, "!!str `1h`"},
                    PortCase{"9223372036854775808", 0, "!!int `9223372...`"},
                    PortCase{"18446744073709551616", 0, "!!float `1844674...`"},
                    PortCase{"9.3e18", 0, "!!float `9.3e18`"},
                    PortCase{"-9.3e18", 0, "!!float `-9.3e18`"},
                    PortCase{".inf", 0, "!!float `.inf`"}, PortCase{"-.Inf", 0, "!!float `-.Inf`"},
                    PortCase{".nan", 0, "!!float `.nan`"}, PortCase{"1e999", 0, "!!str `1e999`"},
                    PortCase{"true", 0, "!!bool `true`"}, PortCase{"off", 0, "!!bool `off`"},
                    PortCase{"2001-12-14", 0, "!!timestamp `2001-12-14`"}),
    [](const auto& param_info) { return "case_" + std::to_string(param_info.index); });

// The duration field: duration text, or a count of nanoseconds.
struct MaxAgeCase {
  std::string value;
  util::Duration max_age;
  std::string error;  // the whole unmarshal line after "line 1: "
};

class MaxAgeDecodingTest : public testing::TestWithParam<MaxAgeCase> {};

TEST_P(MaxAgeDecodingTest, ReadsDuration) {
  const MaxAgeCase& c = GetParam();
  Config config = DefaultConfig();
  const util::Error error = DecodeConfig("log:\n  max_age: " + c.value + "\n", config);
  if (c.error.empty()) {
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(config.Logging.MaxAge, c.max_age);
  } else {
    EXPECT_EQ(error.message(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal " + c.error);
    EXPECT_EQ(config.Logging.MaxAge, DefaultConfig().Logging.MaxAge);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MaxAgeDecodingTest,
    testing::Values(MaxAgeCase{"24h", 24h, ""}, MaxAgeCase{"1h30m", 90min, ""},
                    MaxAgeCase{"'90m'", 90min, ""}, MaxAgeCase{"-1.5h", -90min, ""},
                    MaxAgeCase{"86400", 86400ns, ""}, MaxAgeCase{"0x10", 16ns, ""},
                    MaxAgeCase{"1.9", 1ns, ""}, MaxAgeCase{"0", 0ns, ""},
                    MaxAgeCase{"abc", {}, "!!str `abc` into time.Duration"},
                    MaxAgeCase{"'3600'", {}, "!!str `3600` into time.Duration"},
                    MaxAgeCase{"10d", {}, "!!str `10d` into time.Duration"},
                    MaxAgeCase{"yes", {}, "!!bool `yes` into time.Duration"},
                    MaxAgeCase{"1e19", {}, "!!float `1e19` into time.Duration"}),
    [](const auto& param_info) { return "case_" + std::to_string(param_info.index); });

// The merge key "<<" with anchors and aliases.
TEST(ConfigMergeKeyTest, MergedKeysFillWhatTheMappingDoesNotSet) {
  Config config = DefaultConfig();
  const util::Error error = DecodeConfig(
      "port: 9100\n"
      "base: &base\n"
      "  address: 10.0.0.1\n"
      "  port: 9000\n"
      "  metricsPath: /base\n"
      "<<: *base\n"
      "metricsPath: /own\n",
      config);
  EXPECT_FALSE(error) << error.message();
  // Explicit keys win wherever they stand relative to the merge key.
  EXPECT_EQ(config.Port, 9100);
  EXPECT_EQ(config.MetricsPath, "/own");
  EXPECT_EQ(config.Address, "10.0.0.1");
}

TEST(ConfigMergeKeyTest, EarlierMappingOfASequenceWins) {
  Config config = DefaultConfig();
  const util::Error error = DecodeConfig(
      "a: &a {port: 1}\n"
      "b: &b {port: 2, address: b}\n"
      "<<: [*a, *b, {metricsPath: /c, address: c}]\n",
      config);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(config.Port, 1);
  EXPECT_EQ(config.Address, "b");
  EXPECT_EQ(config.MetricsPath, "/c");
}

TEST(ConfigMergeKeyTest, WorksInsideLogAndThroughNestedMerges) {
  Config config = DefaultConfig();
  const util::Error error = DecodeConfig(
      "quiet: &quiet\n"
      "  level: warn\n"
      "  max_size: 5MB\n"
      "small: &small\n"
      "  <<: *quiet\n"
      "  max_age: 1h\n"
      "log:\n"
      "  <<: *small\n"
      "  level: error\n",
      config);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(config.Logging.Level, "error");
  EXPECT_EQ(config.Logging.MaxSize, "5MB");
  EXPECT_EQ(config.Logging.MaxAge, 1h);
  EXPECT_EQ(config.Logging.LogPath, "/var/log/exporter.log");
}

TEST(ConfigMergeKeyTest, TypeErrorOfAMergedValueHasItsOwnLine) {
  Config config = DefaultConfig();
  const util::Error error =
      DecodeConfig("base: &base\n  port: abc\n  address: x\n<<: *base\n", config);
  EXPECT_EQ(error.message(), PortError(2, "!!str `abc`"));
  EXPECT_EQ(config.Address, "x");
}

TEST(ConfigMergeKeyTest, QuotedMergeKeyIsAnOrdinaryKey) {
  Config config = DefaultConfig();
  EXPECT_FALSE(DecodeConfig("'<<': {port: 1}\n", config));
  EXPECT_EQ(config.Port, 8080);
}

TEST(ConfigMergeKeyTest, InvalidMergesStopBeforeAnythingIsApplied) {
  const struct {
    std::string yaml, error;
  } cases[] = {
      {"port: 1\n<<: 5\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"port: 1\n<<:\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"port: 1\n<<: [{address: a}, [1]]\n",
       "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"port: 1\nx: &x\n  a: 1\n  <<: *x\n", "yaml: line 4: anchor 'x' value contains itself"},
  };
  for (const auto& c : cases) {
    Config config = DefaultConfig();
    EXPECT_EQ(DecodeConfig(c.yaml, config).message(), c.error) << c.yaml;
    EXPECT_EQ(Describe(config), Describe(DefaultConfig())) << c.yaml;
  }
}

// Syntax errors: nothing decoded, the line and the parser's description.
TEST(ConfigSyntaxTest, SyntaxErrorDecodesNothing) {
  const struct {
    std::string yaml, error;
  } cases[] = {
      {"port: 9100\n\taddress: x\n", "yaml: line 2: illegal tab when looking for indentation"},
      {"port: 9100\naddress: [a, b\n", "yaml: line 3: end of sequence flow not found"},
      {"port: 9100\naddress: a: b\n", "yaml: line 2: illegal map value"},
      {"port: 9100\nx: *nowhere\n", "yaml: line 2: the referenced anchor is not defined"},
      {"port: 9100\naddress: 'abc", "yaml: line 2: illegal EOF in scalar"},
      // Also when a line break ends the text, which the parser would otherwise take as closing.
      {"port: 9100\naddress: 'abc\n", "yaml: line 2: illegal EOF in scalar"},
      {"port: 9100\naddress: \"abc\\\"\nmetricsPath: /m\n", "yaml: line 2: illegal EOF in scalar"},
  };
  for (const auto& c : cases) {
    Config config = DefaultConfig();
    EXPECT_EQ(DecodeConfig(c.yaml, config).message(), c.error) << c.yaml;
    EXPECT_EQ(Describe(config), Describe(DefaultConfig())) << c.yaml;
  }
}

TEST(ConfigSyntaxTest, ClosedQuotesAreNotMistakenForOpenOnes) {
  Config config = DefaultConfig();
  const util::Error error =
      DecodeConfig("address: 'it''s'\nmetricsPath: &m !!str \"/a\\\"b\"\n", config);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(config.Address, "it's");
  EXPECT_EQ(config.MetricsPath, "/a\"b");
}

TEST(ConfigSyntaxTest, OnlyTheFirstDocumentIsRead) {
  for (const std::string yaml : {"port: 1\n---\nport: 2\n", "port: 1\n---\n[\n",
                                 "port: 1\n...\n]]]\n", "--- \nport: 1\n--- {port: 2}\n"}) {
    Config config = DefaultConfig();
    EXPECT_FALSE(DecodeConfig(yaml, config)) << yaml;
    EXPECT_EQ(config.Port, 1) << yaml;
  }
}

// The scrape settings, decoded by the same rules into their own record.
TEST(SettingsDecodingTest, NoDocumentIsEof) {
  for (const std::string yaml : {"", "\n\n", "# comment only\n"}) {
    Settings settings{"http://kept", true};
    EXPECT_EQ(DecodeSettings(yaml, settings).message(), "EOF");
    EXPECT_EQ(settings.ScrapeUri, "http://kept");
    EXPECT_TRUE(settings.Insecure);
  }
}

TEST(SettingsDecodingTest, NullDocumentEmptiesBothFields) {
  for (const std::string yaml : {"---\n", "~\n", "null\n"}) {
    Settings settings{"http://kept", true};
    EXPECT_FALSE(DecodeSettings(yaml, settings)) << yaml;
    EXPECT_EQ(settings.ScrapeUri, "");
    EXPECT_FALSE(settings.Insecure);
  }
}

TEST(SettingsDecodingTest, ReadsItsKeysAndSkipsTheExporterOnes) {
  Settings settings;
  const util::Error error = DecodeSettings(
      "log: {level: x}\nport: abc\nscrape_uri: http://127.0.0.1:81/server-status?auto\n"
      "insecure: on\n",
      settings);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(settings.ScrapeUri, "http://127.0.0.1:81/server-status?auto");
  EXPECT_TRUE(settings.Insecure);
}

TEST(SettingsDecodingTest, InsecureTakesOnlyYaml11Booleans) {
  for (const std::string word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    Settings settings;
    EXPECT_FALSE(DecodeSettings("insecure: " + word, settings)) << word;
    EXPECT_TRUE(settings.Insecure) << word;
  }
  for (const std::string word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    Settings settings{"", true};
    EXPECT_FALSE(DecodeSettings("insecure: " + word, settings)) << word;
    EXPECT_FALSE(settings.Insecure) << word;
  }
  const struct {
    std::string value, error;
  } refused[] = {
      {"1", "!!int `1`"},
      {"0", "!!int `0`"},
      {"'true'", "!!str `true`"},
      {"tRUE", "!!str `tRUE`"},
      {"enabled", "!!str `enabled`"},
      {"1.0", "!!float `1.0`"},
  };
  for (const auto& c : refused) {
    Settings settings{"", true};
    EXPECT_EQ(DecodeSettings("scrape_uri: x\ninsecure: " + c.value, settings).message(),
              "yaml: unmarshal errors:\n  line 2: cannot unmarshal " + c.error + " into bool");
    EXPECT_TRUE(settings.Insecure) << c.value;
    EXPECT_EQ(settings.ScrapeUri, "x");
  }
}

TEST(SettingsDecodingTest, DocumentNotAMappingNamesTheRecord) {
  Settings settings;
  EXPECT_EQ(DecodeSettings("[a]\n", settings).message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Settings");
}

}  // namespace
}  // namespace tarnwick::config
