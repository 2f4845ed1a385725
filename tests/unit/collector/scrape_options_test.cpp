#include "collector/scrape_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "unit/collector/test_support.h"
#include "yaml/document.h"

namespace tarnwick::collector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

util::Error decode(const std::string& text, ScrapeOptions& options) {
  util::Result<std::optional<yaml::Document>> document = yaml::ReadFirstDocument(text);
  EXPECT_TRUE(document.ok() && document->has_value()) << text;
  if (!document.ok() || !document->has_value()) return util::Error("no document");
  return DecodeScrapeOptions((*document)->root(), "scrape", options);
}

TEST(ScrapeOptionsDecodeTest, EveryKeyLandsInItsField) {
  ScrapeOptions options;
  util::Error error = decode(R"(
tls:
  ca_file: /ca.pem
  cert_file: /c.pem
  key_file: /k.pem
  server_name: apache.internal
  insecure_skip_verify: yes
  min_version: TLS12
basic_auth: {username: scraper, password_file: /secret}
headers:
  Host: status.example
  X-Empty:
  host: later.example
timeout: 2.5s
module_check: false
)",
                             options);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(options.tls.ca_file, "/ca.pem");
  EXPECT_EQ(options.tls.cert_file, "/c.pem");
  EXPECT_EQ(options.tls.key_file, "/k.pem");
  EXPECT_EQ(options.tls.server_name, "apache.internal");
  EXPECT_TRUE(options.tls.insecure_skip_verify);
  EXPECT_EQ(options.tls.min_version, "TLS12");
  EXPECT_EQ(options.basic_auth.username, "scraper");
  EXPECT_EQ(options.basic_auth.password_file, "/secret");
  // A header named again (in any case) replaces the first, where it stood.
  ASSERT_EQ(options.headers.size(), 2u);
  EXPECT_EQ(options.headers[0].name, "Host");
  EXPECT_EQ(options.headers[0].value, "later.example");
  EXPECT_EQ(options.headers[1].name, "X-Empty");
  EXPECT_EQ(options.headers[1].value, "");
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(2500));
  EXPECT_FALSE(options.module_check);
}

// The caller's defaults stand where the block says nothing: a probe module starts with the
// module check off, the main scrape with it on.
TEST(ScrapeOptionsDecodeTest, KeysAbsentKeepTheCallersDefaults) {
  for (const char* text : {"timeout: 3s\n", "---\n~\n"}) {
    ScrapeOptions options;
    options.module_check = false;
    ASSERT_FALSE(decode(text, options)) << text;
    EXPECT_FALSE(options.module_check) << text;
    EXPECT_TRUE(options.headers.empty());
  }
  ScrapeOptions options;
  ASSERT_FALSE(decode("tls: {ca_file: /ca.pem}\n", options));
  EXPECT_TRUE(options.module_check);
  EXPECT_EQ(options.timeout, kFetchTimeout);
}

TEST(ScrapeOptionsDecodeTest, MistakesAreOneLineErrorsWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"tls:\n  ca_fil: /x\n",
       "scrape: line 2: field ca_fil not found in type collector.TlsOptions"},
      {"basic_auth:\n  username: a\n  pasword_file: /p\n",
       "scrape: line 3: field pasword_file not found in type collector.BasicAuth"},
      {"timeout: soon\nmodule_check: maybe\n",
       "scrape: line 1: cannot unmarshal !!str `soon` into time.Duration; line 2: cannot "
       "unmarshal !!str `maybe` into bool"},
      {"headers: [a, b]\n", "scrape: line 1: cannot unmarshal !!seq into map[string]string"},
      {"headers:\n  X-A: {b: c}\n", "scrape: line 2: cannot unmarshal !!map into string"},
      {"just text\n",
       "scrape: line 1: cannot unmarshal !!str `just text` into "
       "collector.ScrapeOptions"},
  };
  for (const Case& c : cases) {
    ScrapeOptions options;
    util::Error error = decode(c.text, options);
    EXPECT_EQ(error.message(), c.error) << c.text;
  }
}

// Certificates made with the openssl program, once for the whole suite.
class ScrapeOptionsValidateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const std::string d = dir_->path();
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout a.key -out a.crt -days 2 "
        "-subj /CN=a >/dev/null 2>&1"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout b.key -out b.crt -days 2 "
        "-subj /CN=b >/dev/null 2>&1"
        " && openssl genrsa -aes128 -passout pass:x -out enc.key 2048 >/dev/null 2>&1"
        " && echo not a pem > junk.txt && echo hunter2 > password";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->File(name); }
  static testing::TempDir* dir_;
};
testing::TempDir* ScrapeOptionsValidateTest::dir_ = nullptr;

TEST_F(ScrapeOptionsValidateTest, GoodOptionsPass) {
  ScrapeOptions options;
  EXPECT_FALSE(ValidateScrapeOptions(options, "scrape"));
  options.tls = {file("a.crt"), file("a.crt"), file("a.key"), "a", false, "TLS13"};
  options.basic_auth = {"u", "", file("password")};
  options.headers = {{"Host", "status.example"}, {"X-Token", ""}};
  util::Error error = ValidateScrapeOptions(options, "scrape");
  EXPECT_FALSE(error) << error.message();
}

TEST_F(ScrapeOptionsValidateTest, EachFaultNamesItsKeyAndFile) {
  struct Case {
    const char* name;
    std::function<void(ScrapeOptions&)> change;
    std::string error;
  };
  const std::string missing = file("missing.pem");
  const Case cases[] = {
      {"missing CA", [&](auto& o) { o.tls.ca_file = missing; },
       "probe.modules.m.tls.ca_file: open " + missing + ": no such file or directory"},
      {"CA not PEM", [&](auto& o) { o.tls.ca_file = file("junk.txt"); },
       "probe.modules.m.tls.ca_file: " + file("junk.txt") + ": no PEM certificate found"},
      {"CA a folder", [&](auto& o) { o.tls.ca_file = dir_->path(); },
       "probe.modules.m.tls.ca_file: read " + dir_->path() + ": is a directory"},
      {"certificate without key", [&](auto& o) { o.tls.cert_file = file("a.crt"); },
       "probe.modules.m.tls.key_file: missing: tls.cert_file is set without it"},
      {"key without certificate", [&](auto& o) { o.tls.key_file = file("a.key"); },
       "probe.modules.m.tls.cert_file: missing: tls.key_file is set without it"},
      {"missing key",
       [&](auto& o) {
         o.tls.cert_file = file("a.crt");
         o.tls.key_file = missing;
       },
       "probe.modules.m.tls.key_file: open " + missing + ": no such file or directory"},
      {"key of another certificate",
       [&](auto& o) {
         o.tls.cert_file = file("a.crt");
         o.tls.key_file = file("b.key");
       },
       "probe.modules.m.tls.key_file: " + file("b.key") + " does not match the certificate in " +
           file("a.crt")},
      {"encrypted key",
       [&](auto& o) {
         o.tls.cert_file = file("a.crt");
         o.tls.key_file = file("enc.key");
       },
       "probe.modules.m.tls.key_file: " + file("enc.key") +
           ": no unencrypted PEM private key found"},
      {"certificate file holds a key",
       [&](auto& o) {
         o.tls.cert_file = file("a.key");
         o.tls.key_file = file("a.key");
       },
       "probe.modules.m.tls.cert_file: " + file("a.key") + ": no PEM certificate found"},
      {"unknown TLS version", [&](auto& o) { o.tls.min_version = "TLS1.2"; },
       "probe.modules.m.tls.min_version: unknown TLS version \"TLS1.2\" (known: TLS10, TLS11, "
       "TLS12, TLS13)"},
      {"server name with a port", [&](auto& o) { o.tls.server_name = "a:443"; },
       "probe.modules.m.tls.server_name: \"a:443\" is not a host name"},
      {"password without user", [&](auto& o) { o.basic_auth.password = "hunter2"; },
       "probe.modules.m.basic_auth.username: missing: a password is set without it"},
      {"both passwords",
       [&](auto& o) {
         o.basic_auth = {"u", "hunter2", file("password")};
       },
       "probe.modules.m.basic_auth: password and password_file are both set; keep one"},
      {"missing password file",
       [&](auto& o) {
         o.basic_auth = {"u", "", missing};
       },
       "probe.modules.m.basic_auth.password_file: open " + missing + ": no such file or directory"},
      {"header name with a space",
       [&](auto& o) {
         o.headers = {{"X Bad", "v"}};
       },
       "probe.modules.m.headers: header name \"X Bad\" has a character HTTP does not allow in "
       "names"},
      {"header name with a colon",
       [&](auto& o) {
         o.headers = {{"Host:", "v"}};
       },
       "probe.modules.m.headers: header name \"Host:\" has a character HTTP does not allow in "
       "names"},
      {"header value with a line break",
       [&](auto& o) {
         o.headers = {{"X-A", "v\r\nX-Injected: 1"}};
       },
       "probe.modules.m.headers.X-A: the value has a line break or NUL"},
      {"zero timeout", [&](auto& o) { o.timeout = std::chrono::milliseconds(0); },
       "probe.modules.m.timeout: must be more than 0"},
  };
  for (const Case& c : cases) {
    ScrapeOptions options;
    c.change(options);
    util::Error error = ValidateScrapeOptions(options, "probe.modules.m");
    EXPECT_EQ(error.message(), c.error) << c.name;
    EXPECT_THAT(error.message(), Not(HasSubstr("hunter2"))) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::collector
