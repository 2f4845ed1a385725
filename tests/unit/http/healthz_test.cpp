/*
 * Checks the health endpoint, both through its plain entry point and through the variant that
 * takes the encoder as a parameter, and checks the JSON string escaper it relies on. Each test
 * builds an IncomingRequest by hand, passes a fresh ResponseWriter to the handler, and then reads
 * back the status, headers, body or on_write_error callback the handler left on it. Where the
 * handler logs, standard error is captured so the log can be searched for the error text and the
 * request's method and path.
 */
#include "http/healthz.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

// Shared GET request for the tests where the method does not change the answer.
const IncomingRequest kGet{"GET", "/healthz", "/healthz", "", 11, {}};

TEST(HealthzTest, AnswerBytes) {
  // Every method tried gets the same 200 JSON answer; none is refused.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    IncomingRequest request{method, "/healthz", "/healthz", "", 11, {}};
    ResponseWriter writer;
    ServeHealthz("tarnwick", writer, request);
    EXPECT_EQ(writer.status, 200u);
    ASSERT_NE(writer.Header("Content-Type"), nullptr);
    EXPECT_EQ(*writer.Header("Content-Type"), "application/json");
    EXPECT_EQ(writer.body, "{\"status\":\"ok\",\"message\":\"tarnwick is running normally.\"}\n");
  }
}

TEST(HealthzTest, NameIsEscapedForHtml) {
  ResponseWriter writer;
  ServeHealthz("<a&b>", writer, kGet);
  EXPECT_EQ(writer.body,
            "{\"status\":\"ok\",\"message\":\"\\u003ca\\u0026b\\u003e is running normally.\"}\n");
}

TEST(HealthzTest, JsonStringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&amp;", "\"\\u003cscript\\u003e\\u0026amp;\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\u2028b\\u2029\""},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an overlong form and an
      // encoded surrogate each become U+FFFD per byte.
      {"x\x80y", "\"x\\ufffdy\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.text);
    // PrintToString shows the input's odd bytes readably when a case fails.
    EXPECT_EQ(out, c.json) << testing::PrintToString(c.text);
  }
}

// An encoder that always fails, used to reach the 500 path.
util::Result<std::string> failingEncoder(const HealthzResponse&) {
  return util::Error("json: unsupported value");
}

TEST(HealthzTest, EncodingFailureAnswers500AndLogs) {
  IncomingRequest request{"POST", "/healthz?x", "/healthz", "x", 11, {}};
  ResponseWriter writer;
  // Capture starts before the call so the failure log is caught.
  testing::internal::CaptureStderr();
  ServeHealthzWith(&failingEncoder, "tarnwick", writer, request);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer.status, 500u);
  EXPECT_EQ(writer.body, "Internal Server Error\n");
  ASSERT_NE(writer.Header("Content-Type"), nullptr);
  EXPECT_EQ(*writer.Header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_NE(writer.Header("X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*writer.Header("X-Content-Type-Options"), "nosniff");
  // After an encoding failure the handler leaves no write-error callback on the writer.
  EXPECT_FALSE(writer.on_write_error) << "nothing to report: the error answer is the HTTP layer's";
  for (const char* text : {"Failed to encode healthz response", "json: unsupported value",
                           "method=POST", "path=/healthz"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << " in " << log;
  }
}

TEST(HealthzTest, WriteFailureIsLoggedWithTheRequest) {
  // The writer outlives the request's scope, so any callback left on it must carry its own copy of
  // the method and path for them to appear in the log.
  ResponseWriter writer;
  {
    // The request is gone by the time the HTTP layer reports the failed send.
    IncomingRequest request{"HEAD", "/healthz", "/healthz", "", 11, {}};
    ServeHealthz("tarnwick", writer, request);
  }
  ASSERT_TRUE(writer.on_write_error);
  testing::internal::CaptureStderr();
  writer.on_write_error(util::Error("write tcp: broken pipe"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to write healthz response to client"), std::string::npos) << log;
  for (const char* field : {"broken pipe", "method=HEAD", "path=/healthz"}) {
    EXPECT_NE(log.find(field), std::string::npos) << field << " in " << log;
  }
}

}  // namespace
}  // namespace tarnwick::http
