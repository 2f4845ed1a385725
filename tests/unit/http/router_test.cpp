#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::http {
namespace {

// The service's four routes with a configurable metrics path; each handler answers with its
// own name so a case can tell which one was chosen.
Router ServiceRoutes(const std::string& metrics_path) {
  Router router;
  auto named = [](std::string name) {
    return Immediate([name](ResponseWriter& w, const IncomingRequest&) { w.Write(name); });
  };
  EXPECT_FALSE(router.Handle("/healthz", named("healthz")));
  EXPECT_FALSE(router.Handle(metrics_path, named("metrics")));
  EXPECT_FALSE(router.Handle("/", named("landing")));
  EXPECT_FALSE(router.Handle("/favicon.ico", named("favicon")));
  return router;
}

IncomingRequest MakeRequest(std::string method, std::string target, unsigned version = 11) {
  IncomingRequest request;
  request.method = std::move(method);
  request.target = target;
  request.version = version;
  EXPECT_FALSE(ParseTarget(request.method, target, request)) << target;
  return request;
}

struct Outcome {
  std::string handler;  // the route chosen, or "" when the router answered
  unsigned status = 0;
  std::string location;
  std::string content_type;
  std::string body;
  std::string connection;
};

Outcome RouteOnce(const Router& router, const IncomingRequest& request) {
  ResponseWriter answer;
  Outcome out;
  if (const RouteHandler* handler = router.Route(request, answer)) {
    ResponseWriter writer;
    EXPECT_FALSE((*handler)(writer, request));
    out.handler = writer.body;
    return out;
  }
  out.status = answer.status;
  auto text = [&](const char* name) {
    const std::string* value = answer.Header(name);
    return value ? *value : std::string();
  };
  out.location = text("Location");
  out.content_type = text("Content-Type");
  out.connection = text("Connection");
  out.body = answer.body;
  return out;
}

struct Case {
  std::string metrics_path;
  std::string method;
  std::string target;
  std::string handler;  // expected route, or "" for a router answer
  unsigned status;
  std::string location;
};

TEST(RouterTest, ChoosesRouteOrRedirects) {
  const std::vector<Case> cases = {
      // Exact patterns.
      {"/metrics", "GET", "/metrics", "metrics", 0, ""},
      {"/metrics", "GET", "/metrics?x=1", "metrics", 0, ""},
      {"/metrics", "GET", "/healthz", "healthz", 0, ""},
      {"/metrics", "GET", "/favicon.ico", "favicon", 0, ""},
      {"/metrics", "GET", "/", "landing", 0, ""},
      // Every method reaches the same handler.
      {"/metrics", "POST", "/metrics", "metrics", 0, ""},
      {"/metrics", "HEAD", "/metrics", "metrics", 0, ""},
      {"/metrics", "DELETE", "/metrics", "metrics", 0, ""},
      {"/metrics", "BREW", "/metrics", "metrics", 0, ""},
      // "/" claims whatever nothing else does, including the exact path's slash form.
      {"/metrics", "GET", "/metrics/", "landing", 0, ""},
      {"/metrics", "GET", "/metricsx", "landing", 0, ""},
      {"/metrics", "GET", "/healthz/x", "landing", 0, ""},
      // Cleaning: repeated slashes, dot segments; the trailing slash stays; query kept.
      {"/metrics", "GET", "//metrics", "", 301, "/metrics"},
      {"/metrics", "GET", "/x/../metrics", "", 301, "/metrics"},
      {"/metrics", "GET", "/./metrics", "", 301, "/metrics"},
      {"/metrics", "GET", "/../metrics?a=1&b", "", 301, "/metrics?a=1&b"},
      {"/metrics", "GET", "/a//b/", "", 301, "/a/b/"},
      {"/metrics", "POST", "/metrics/.", "", 301, "/metrics"},
      {"/metrics", "GET", "/metrics/..", "", 301, "/"},
      {"/metrics", "GET", "/x/..?", "", 301, "/"},
      // Absolute-form targets are routed by their path; an empty path is "/".
      {"/metrics", "GET", "http://example.com/metrics", "metrics", 0, ""},
      {"/metrics", "GET", "http://example.com", "", 301, "/"},
      // Percent escapes are decoded before cleaning and matching, and escaped again in the
      // location.
      {"/metrics", "GET", "/%6detrics", "metrics", 0, ""},
      {"/metrics", "GET", "/%2E%2E/metrics", "", 301, "/metrics"},
      {"/metrics", "GET", "//a%20b?q", "", 301, "/a%20b?q"},
      {"/metrics", "GET", "//%3F", "", 301, "/%3F"},
      // CONNECT is matched without cleaning, and an authority has no path at all.
      {"/metrics", "CONNECT", "//metrics", "landing", 0, ""},
      {"/metrics", "CONNECT", "/metrics", "metrics", 0, ""},
      {"/metrics", "CONNECT", "example.com:443", "", 404, ""},
      // A subtree metrics path serves its subtree; the bare path goes to the slash form,
      // also straight from an uncleaned path and for CONNECT.
      {"/metrics/", "GET", "/metrics/", "metrics", 0, ""},
      {"/metrics/", "GET", "/metrics/a/b", "metrics", 0, ""},
      {"/metrics/", "GET", "/metrics", "", 301, "/metrics/"},
      {"/metrics/", "GET", "/metrics?x=1", "", 301, "/metrics/?x=1"},
      {"/metrics/", "GET", "//metrics", "", 301, "/metrics/"},
      {"/metrics/", "CONNECT", "/metrics", "", 301, "/metrics/"},
      {"/metrics/", "GET", "/metrics/../healthz", "", 301, "/healthz"},
      // The longest subtree wins over "/".
      {"/a/b/", "GET", "/a/b/c", "metrics", 0, ""},
      {"/a/b/", "GET", "/a/c", "landing", 0, ""},
      // A path that does not start with "/" can never be matched.
      {"metrics", "GET", "/metrics", "landing", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics_path + " " + c.method + " " + c.target);
    Router router = ServiceRoutes(c.metrics_path);
    Outcome out = RouteOnce(router, MakeRequest(c.method, c.target));
    EXPECT_EQ(out.handler, c.handler);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.location, c.location);
  }
}

TEST(RouterTest, RedirectBodyAndTypeDependOnMethod) {
  Router router = ServiceRoutes("/metrics");
  Outcome get = RouteOnce(router, MakeRequest("GET", "//metrics"));
  EXPECT_EQ(get.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/metrics\">Moved Permanently</a>.\n\n");

  Outcome head = RouteOnce(router, MakeRequest("HEAD", "//metrics"));
  EXPECT_EQ(head.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Outcome post = RouteOnce(router, MakeRequest("POST", "//metrics"));
  EXPECT_EQ(post.status, 301u);
  EXPECT_EQ(post.content_type, "");
  EXPECT_EQ(post.body, "");
}

TEST(RouterTest, RedirectEscapesHtmlAndNonAsciiQuery) {
  Router router = ServiceRoutes("/metrics");
  Outcome out = RouteOnce(router, MakeRequest("GET", "//m?a=\"<x>\"&b='\xc3\xa9'"));
  EXPECT_EQ(out.location, "/m?a=\"<x>\"&b='%c3%a9'");
  EXPECT_EQ(
      out.body,
      "<a href=\"/m?a=&#34;&lt;x&gt;&#34;&amp;b=&#39;\xc3\xa9&#39;\">Moved Permanently</a>.\n\n");
}

TEST(RouterTest, AsteriskTargetIsRefusedWhateverTheMethod) {
  Router router = ServiceRoutes("/metrics");
  for (const char* method : {"OPTIONS", "GET"}) {
    SCOPED_TRACE(method);
    Outcome http11 = RouteOnce(router, MakeRequest(method, "*", 11));
    EXPECT_EQ(http11.status, 400u);
    EXPECT_EQ(http11.body, "");
    EXPECT_EQ(http11.connection, "close");
    Outcome http10 = RouteOnce(router, MakeRequest(method, "*", 10));
    EXPECT_EQ(http10.status, 400u);
    EXPECT_EQ(http10.connection, "");
  }
}

TEST(RouterTest, RefusesEmptyAndDuplicatePatterns) {
  Router router;
  auto noop = Immediate([](ResponseWriter&, const IncomingRequest&) {});
  EXPECT_EQ(router.Handle("", noop).message(), "http: invalid pattern");
  EXPECT_FALSE(router.Handle("/", noop));
  EXPECT_EQ(router.Handle("/", noop).message(), "http: multiple registrations for /");
}

TEST(RouterTest, MalformedTargets) {
  IncomingRequest request;
  EXPECT_TRUE(ParseTarget("GET", "metrics", request));
  EXPECT_TRUE(ParseTarget("GET", "/a%zz", request));
  EXPECT_TRUE(ParseTarget("GET", "/a%4", request));
  EXPECT_TRUE(ParseTarget("GET", "", request));
  EXPECT_FALSE(ParseTarget("GET", "/a%4F?%zz", request));  // the query is not decoded
  EXPECT_EQ(request.path, "/a%4F");
  EXPECT_EQ(request.query, "%zz");
}

TEST(RouterTest, CleanPathFollowsLexicalRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"a/b", "a/b"},
      {"a//b", "a/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../../..", "/"},
      {"a/b/", "a/b"},
      {"/..", "/"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(CleanRequestPath(""), "/");
  EXPECT_EQ(CleanRequestPath("a/"), "/a/");
  EXPECT_EQ(CleanRequestPath("/a/b/"), "/a/b/");
  EXPECT_EQ(CleanRequestPath("/a/..//"), "/");
}

}  // namespace
}  // namespace tarnwick::http
