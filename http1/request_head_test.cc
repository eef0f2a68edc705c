/*
 * Checks the error code parse_request_head() gives for good and bad heads, and what RequestHead's
 * accessors and list_contains() return for a parsed head.
 */
#include "http1/request_head.h"

#include <string>

#include <gtest/gtest.h>

namespace http1 {
namespace {

TEST(RequestHeadTest, AcceptsOnlyStrictHeads) {
  struct Case {
    std::string text;
    int error;
  };
  // The cases cover, apart from well-formed heads: an unknown version against a malformed one,
  // extra spaces, non-token bytes, control bytes in the target and values, bare LF, bytes after
  // the blank line and a missing blank line.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"GET /a?b=c HTTP/1.0\r\n\r\n", 0},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n", 0},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\n\r\n", 505},
      {"GET / HTTPS/1.1\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET /\x7f HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", 400},
      {"GET / HTTP/1.1\nHost: x\n\n", 400},
      {"GET / HTTP/1.1\r\n\r\nextra", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 400},
      {"\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_request_head(c.text).error, c.error);
  }
}

// The lookups ignore case and take the first of two same-named fields, with spaces and a tab
// trimmed. The query splits at the first '?', and list_contains() reads the Connection list.
TEST(RequestHeadTest, FieldsAndTarget) {
  const std::string text =
      "GET /v/x?a=1&b=%20 HTTP/1.0\r\nhost: h\r\nX-A:  one \t\r\n"
      "x-a: two\r\nConnection: Keep-Alive, Upgrade\r\n\r\n";
  const ParsedHead parsed = parse_request_head(text);
  ASSERT_EQ(parsed.error, 0);
  const RequestHead& head = parsed.head;
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.minor_version, 0);
  EXPECT_EQ(head.path(), "/v/x");
  EXPECT_EQ(head.query(), "a=1&b=%20");
  EXPECT_EQ(head.field("HOST"), "h");
  EXPECT_EQ(head.field("x-a"), "one");  // the first, trimmed
  EXPECT_EQ(head.count("X-A"), 2u);
  EXPECT_FALSE(head.field("Cookie"));
  EXPECT_TRUE(list_contains(*head.field("connection"), "keep-alive"));
  EXPECT_FALSE(list_contains(*head.field("connection"), "close"));
}

}  // namespace
}  // namespace http1
