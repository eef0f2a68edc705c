/*
 * Tests the parser on calendar edge cases, then checks that formatted whole-second instants parse
 * back to the same instant.
 */
#include "routing_store/rfc3339.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace routing_store {
namespace {

using namespace std::chrono;

// The calendar at its edges: century leap years, the ends of the four-digit
// years, offsets that move the date across a month or year.
TEST(Rfc3339Test, CalendarEdges) {
  struct Case {
    const char* text;
    std::optional<UtcDateTime> utc;  // none: "input is out of range"
  };
  // 2000 is a leap year and 1900 and 2100 are not. The -23:59 offset adds 23h59m, which carries
  // 9999-12-31 23:59:59 into 10000-01-01 23:58:59. The year is kept as an int32 even though it has
  // five digits. Year 0 is divisible by 400, so +00:01 steps back to 0000-02-29.
  const Case cases[] = {
      {"2000-02-29T12:00:00Z", UtcDateTime{2000, 2, 29, 12, 0, 0, 0}},
      {"1900-02-29T12:00:00Z", std::nullopt},
      {"2100-02-29T12:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-00-10T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"2026-03-01T00:30:00+01:00", UtcDateTime{2026, 2, 28, 23, 30, 0, 0}},
      {"2024-03-01T00:30:00+01:00", UtcDateTime{2024, 2, 29, 23, 30, 0, 0}},
      {"9999-12-31T23:59:59-23:59", UtcDateTime{10000, 1, 1, 23, 58, 59, 0}},
      {"0000-03-01T00:00:00+00:01", UtcDateTime{0, 2, 29, 23, 59, 0, 0}},
      {"1969-12-31T23:59:60-00:01", UtcDateTime{1970, 1, 1, 0, 0, 60, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<UtcDateTime> r = parse_rfc3339_utc(c.text);
    // Every rejected case here is syntactically valid, so the error must be the range error and
    // not a syntax error.
    if (!c.utc) {
      // ASSERT ends the whole test on a mismatch, so value() and error() are never read from the
      // wrong state.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "input is out of range");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), *c.utc);
    }
  }
}

TEST(Rfc3339Test, FormatsWholeSecondsInUtcAndReadsBack) {
  const struct {
    sys_seconds t;
    const char* text;
  } cases[] = {
      {sys_seconds{}, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s,
       "2024-02-29T23:59:59Z"},
      {sys_days{1969y / December / 31} + 1s, "1969-12-31T00:00:01Z"},
      {sys_days{year{5} / January / 2} + 3h, "0005-01-02T03:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339_utc(c.t), c.text);
    const Result<UtcDateTime> back = parse_rfc3339_utc(c.text);
    ASSERT_TRUE(back.ok());
    const UtcDateTime& u = back.value();
    // Rebuilds the instant from the parsed fields; this works only because none of these cases has
    // a leap second or a fraction.
    EXPECT_EQ(sys_days{year{u.year} / u.month / u.day} + hours{u.hour} +
                  minutes{u.minute} + seconds{u.second},
              c.t);
  }
}

}  // namespace
}  // namespace routing_store
