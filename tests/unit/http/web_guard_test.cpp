/*
 * Tests WebGuard, which stands in front of handlers. Admit checks a request's Basic credentials
 * against the configured users, and Finish adds the configured headers to every answer. The
 * fixture writes a config with one bcrypt user and two headers to a temporary file, loads it, and
 * builds the guard from a watcher of that file and a shared authenticator. Admit either answers at
 * once or returns a blocking step that finishes the bcrypt check; admit runs that step inline.
 */
#include "http/web_guard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "unit/temp_files.h"

namespace tarnwick::http {
namespace {

// "pw" at cost 4, as htpasswd -nbBC 4 writes it.
constexpr const char* kHash = "$2y$04$T11I7eEXKX36zmahHRl.DuYYByskfFkDr8DNHIdhx2f.oxX8tQ64q";

class WebGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // LoadWebConfig reads the file.
    const std::string path = dir_.File("web.yml");
    std::ofstream(path) << "basic_auth_users:\n  alice: '" << kHash
                        << "'\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                        << "    X-Content-Type-Options: nosniff\n";
    auto config = webconfig::LoadWebConfig(path);
    ASSERT_TRUE(config.ok()) << config.error().message();
    authenticator_ = std::make_shared<webconfig::BasicAuthenticator>();
    // One guard serves every admit call in a test, so whatever an earlier case leaves remembered
    // carries into the next.
    guard_ = std::make_unique<WebGuard>(
        std::make_shared<webconfig::WebConfigWatcher>(path, *config), authenticator_);
  }

  struct Outcome {
    bool blocking = false;
    ResponseWriter writer;
  };
  // A null authorization sends no header at all; the header name is stored in lower case.
  Outcome admit(const char* authorization) {
    IncomingRequest request;
    if (authorization) request.headers.emplace_back("authorization", authorization);
    Outcome out;
    // A non-empty step means the answer is not decided yet; running it fills out.writer, as a
    // worker thread would.
    if (BlockingStep step = guard_->Admit(request, out.writer)) {
      out.blocking = true;
      step();
    }
    return out;
  }

  test_files::TempDir dir_;
  std::shared_ptr<webconfig::BasicAuthenticator> authenticator_;
  std::unique_ptr<WebGuard> guard_;
};

TEST_F(WebGuardTest, RefusesWithoutValidCredentialsAndChecksBcryptOffTheIoThread) {
  struct Case {
    const char* authorization;
    bool blocking;  // needs bcrypt, so a step for a thread of its own
    unsigned status;
  };
  const Case cases[] = {
      {nullptr, false, 401},
      {"Basic !!!", false, 401},
      {"Bearer abc", false, 401},
      {"Basic YWxpY2U6d3Jvbmc=", true, 401},  // alice:wrong
      {"Basic Ym9iOnB3", true, 401},          // bob:pw, unknown: bcrypt all the same
      {"Basic YWxpY2U6cHc=", true, 0},        // alice:pw, first time
      {"Basic YWxpY2U6cHc=", false, 0},       // cached: decided on the io thread
      {"Basic YWxpY2U6d3Jvbmc=", true, 401},  // a cached success does not cover another password
  };
  // Cases run in order against one guard, so the cached row depends on the "alice:pw, first time"
  // row before it.
  for (const Case& c : cases) {
    Outcome out = admit(c.authorization);
    const char* label = c.authorization ? c.authorization : "(none)";
    EXPECT_EQ(out.blocking, c.blocking) << label;
    EXPECT_EQ(out.writer.status, c.status) << label;
    if (c.status == 401) {
      ASSERT_NE(out.writer.Header("WWW-Authenticate"), nullptr) << label;
      EXPECT_EQ(*out.writer.Header("WWW-Authenticate"), "Basic");
      EXPECT_EQ(out.writer.body, "Unauthorized\n");
    } else {
      // An admitted request leaves the writer empty: status 0 and no headers.
      EXPECT_TRUE(out.writer.headers.empty()) << label;
    }
  }
}

TEST_F(WebGuardTest, FinishAddsTheConfiguredHeadersToEveryAnswer) {
  ResponseWriter writer;
  writer.SetHeader("Content-Type", "text/plain");
  writer.SetHeader("X-Frame-Options", "sameorigin");  // the configuration wins
  // Finish replaces a header the handler already set when the configuration names it, and adds the
  // missing ones; the comparison checks the exact resulting order.
  guard_->Finish(writer);
  EXPECT_EQ(writer.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                              {"X-Content-Type-Options", "nosniff"},
                                                              {"X-Frame-Options", "deny"}}));
}

}  // namespace
}  // namespace tarnwick::http
