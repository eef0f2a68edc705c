/*
 * Checks parse_grpc_timeout on each unit letter, on zero, on leading zeros and on a saturating
 * value. It also checks that malformed values are refused, including empty input, a lone unit or
 * digits, nine digits, a lowercase unit, signs, spaces, a decimal point and non-ASCII bytes.
 */
#include "grpc_server/grpc_timeout.h"

#include <gtest/gtest.h>

namespace grpc_server {
namespace {

using std::chrono::nanoseconds;

TEST(GrpcTimeoutTest, ReadsEachUnit) {
  const struct {
    const char* value;
    nanoseconds expected;
  } cases[] = {
      {"1n", nanoseconds(1)},
      {"7u", std::chrono::microseconds(7)},
      {"250m", std::chrono::milliseconds(250)},
      {"3S", std::chrono::seconds(3)},
      {"2M", std::chrono::minutes(2)},
      {"1H", std::chrono::hours(1)},
      {"0S", nanoseconds(0)},
      {"00000005m", std::chrono::milliseconds(5)},  // eight digits
      {"99999999H", nanoseconds::max()},            // saturates
  };
  for (const auto& c : cases) {
    const auto parsed = parse_grpc_timeout(c.value);
    ASSERT_TRUE(parsed.has_value()) << c.value;
    EXPECT_EQ(*parsed, c.expected) << c.value;
  }
}

TEST(GrpcTimeoutTest, RejectsMalformedValues) {
  // "000000001n" stands for 1ns but is refused on length alone, since it has nine digits.
  for (const char* value :
       {"", "S", "5", "000000001n", "123456789S", "5s", "5x", "-5S", "+5S",
        " 5S", "5 S", "5S ", "1.5S", "\xd9\xa5S"}) {
    EXPECT_FALSE(parse_grpc_timeout(value).has_value()) << value;
  }
}

}  // namespace
}  // namespace grpc_server
