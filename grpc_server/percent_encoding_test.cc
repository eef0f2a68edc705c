/*
 * Checks the grpc-message escaping on text, '%', UTF-8, control bytes, NUL, 0x7F and 0xFF.
 */
#include "grpc_server/percent_encoding.h"

#include <gtest/gtest.h>

namespace grpc_server {
namespace {

TEST(PercentEncodingTest, EncodesOnlyWhatGrpcRequires) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain text: ~!@#$&*()[]{}'\"<>?/\\",
       "plain text: ~!@#$&*()[]{}'\"<>?/\\"},
      {"100%", "100%25"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf%C3%A9 %E2%9C%93"},
      {"line\nbreak\ttab\r", "line%0Abreak%09tab%0D"},
      {std::string_view("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
  };
  // Each byte of a multi-byte UTF-8 character is escaped separately, and 0x7F and 0xFF fall
  // outside the copied range.
  for (const auto& c : cases)
    EXPECT_EQ(percent_encode_grpc_message(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace grpc_server
