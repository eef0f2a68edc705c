/*
 * Parses an RFC 3339 date-time by walking a cursor over its fixed-width fields, then turns the
 * local time and its offset into a UTC calendar date through std::chrono, and formats a UTC
 * instant the other way. DateCursor consumes input left to right and records the message of the
 * most recent failure, which the parser hands back as its error. Syntax is checked in full before
 * any range check, so "2026-13-40X" reports invalid characters rather than a range error. A leap
 * second is converted as second 59 and restored to 60 afterwards.
 */
#include "routing_store/rfc3339.h"

#include <cstdio>

namespace routing_store {

namespace {

// Reads a date-time left to right and keeps the message of the first
// failure.
class DateCursor {
 public:
  explicit DateCursor(std::string_view s) : s_(s) {}

  // Reads exactly `width` digits.
  bool digits(int width, unsigned& out) {
    // Only a full run of `width` digits succeeds; on failure `out` holds the digits read so far
    // and the cursor stays past them.
    out = 0;
    for (int k = 0; k < width; ++k) {
      if (!peek_digit()) return false;
      // peek_digit has already checked bounds and the digit, so this read and advance stay inside
      // the input.
      out = out * 10 + static_cast<unsigned>(s_[i_++] - '0');
    }
    return true;
  }

  // Consumes one character, which must be one of `one_of`; the end of input and a wrong character
  // fail with different messages.
  bool expect(std::string_view one_of) {
    if (at_end()) return fail("premature end of input");
    if (one_of.find(s_[i_]) == std::string_view::npos)
      return fail("input contains invalid characters");
    ++i_;
    return true;
  }

  // Checks without consuming, so the fraction loop can test for a first digit and then read it.
  bool peek_digit() {
    if (at_end()) return fail("premature end of input");
    if (s_[i_] < '0' || s_[i_] > '9')
      return fail("input contains invalid characters");
    return true;
  }

  bool at_end() const { return i_ >= s_.size(); }
  // Unchecked: every caller tests at_end() first.
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  bool fail(const char* message) {
    error_ = message;
    return false;
  }
  const char* error() const { return error_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  const char* error_ = "input contains invalid characters";
};

}  // namespace

Result<UtcDateTime> parse_rfc3339_utc(std::string_view text) {
  using namespace std::chrono;
  DateCursor c(text);
  unsigned year_digits, month_digits, day_digits, hour, minute, second;
  // The || chain stops at the first failing field, so c.error() is that field's message.
  if (!c.digits(4, year_digits) || !c.expect("-") ||
      !c.digits(2, month_digits) || !c.expect("-") ||
      !c.digits(2, day_digits) || !c.expect("Tt ") || !c.digits(2, hour) ||
      !c.expect(":") || !c.digits(2, minute) || !c.expect(":") ||
      !c.digits(2, second)) {
    return Error(c.error());
  }
  uint32_t nanosecond = 0;
  // The fraction is optional, but a '.' must be followed by at least one digit.
  if (!c.at_end() && c.peek() == '.') {
    c.skip();
    if (!c.peek_digit()) return Error(c.error());
    // The first fraction digit is worth 10^8 ns: ".25" gives 2*100000000 + 5*10000000 = 250000000.
    // After nine digits scale reaches 0, so any further digits are read but add nothing.
    uint32_t scale = 100000000;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      nanosecond += static_cast<uint32_t>(c.peek() - '0') * scale;
      scale /= 10;
      c.skip();
    }
  }
  minutes offset{0};
  // A zone ('Z' or an offset) is required after the seconds.
  if (c.at_end()) return Error("premature end of input");
  if (c.peek() == 'Z' || c.peek() == 'z') {
    c.skip();
  } else {
    const bool west = c.peek() == '-';
    unsigned offset_hour, offset_minute;
    if (!c.expect("+-") || !c.digits(2, offset_hour) || !c.expect(":") ||
        !c.digits(2, offset_minute)) {
      return Error(c.error());
    }
    if (offset_hour > 23 || offset_minute > 59)
      return Error("input is out of range");
    offset = hours{offset_hour} + minutes{offset_minute};
    // UTC is local time minus the offset, so "-05:00" becomes -5h here and the subtraction below
    // adds five hours.
    if (west) offset = -offset;
  }
  if (!c.at_end()) return Error("trailing input");
  const year_month_day date{year{static_cast<int>(year_digits)},
                            month{month_digits}, day{day_digits}};
  // year_month_day::ok() rejects month 0 or 13 and days past the month's end, including 29
  // February outside leap years.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60)
    return Error("input is out of range");

  // A leap second stays the 60th second of the (shifted) minute.
  const bool leap_second = second == 60;
  // "2026-03-01T00:30:00+01:00" gives 2026-03-01 + 30min - 60min = 2026-02-28 23:30. Using 59 for
  // a leap second keeps it inside its minute, because 60 would roll into the next one. For
  // "1969-12-31T23:59:60-00:01" the value is 23:59:59 + 1min = 1970-01-01 00:00:59, and the 59 is
  // then shown as 60.
  const sys_seconds utc = sys_days{date} + hours{hour} + minutes{minute} +
                          seconds{leap_second ? 59 : second} - offset;
  // floor rather than truncation, so instants before 1970 land on their own day and not on the
  // next one.
  const sys_days utc_day = floor<days>(utc);
  const year_month_day utc_date{utc_day};
  const hh_mm_ss<seconds> time{utc - utc_day};
  UtcDateTime out;
  out.year = static_cast<int32_t>(static_cast<int>(utc_date.year()));
  out.month = static_cast<uint8_t>(static_cast<unsigned>(utc_date.month()));
  out.day = static_cast<uint8_t>(static_cast<unsigned>(utc_date.day()));
  out.hour = static_cast<uint8_t>(time.hours().count());
  out.minute = static_cast<uint8_t>(time.minutes().count());
  out.second = leap_second ? 60 : static_cast<uint8_t>(time.seconds().count());
  out.nanosecond = nanosecond;
  return out;
}

// Drops the fraction and writes whole seconds only. floor keeps times before 1970 on their day:
// 1969-12-31 plus 1s prints as "1969-12-31T00:00:01Z".
std::string format_rfc3339_utc(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{t - day};
  // 32 bytes hold the 20 characters written for years 0 to 9999.
  char text[32];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace routing_store
