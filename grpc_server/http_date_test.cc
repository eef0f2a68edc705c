/*
 * Checks format_http_date against fixed instants, including the epoch, a leap day and the last
 * second of 2099. Also checks that http_date_now has the same shape.
 */
#include "grpc_server/http_date.h"

#include <regex>

#include <gtest/gtest.h>

namespace grpc_server {
namespace {

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(format_http_date(784111777).view(),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0).view(), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(951782400).view(),
            "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format_http_date(4102444799).view(),
            "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(HttpDateTest, NowHasTheSameForm) {
  const std::string now(http_date_now().view());
  // The pattern checks only the form, because the current time cannot be predicted.
  EXPECT_TRUE(std::regex_match(
      now,
      std::regex(
          "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z]{2} [0-9]{4} "
          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << now;
}

}  // namespace
}  // namespace grpc_server
