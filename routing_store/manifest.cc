#include "routing_store/manifest.h"

#include <utility>

#include "routing_store/json.h"
#include "routing_store/json_schemas.h"

namespace routing_store {

// ---- RFC 3339 date-times ----------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

class DateCursor {
 public:
  explicit DateCursor(std::string_view s) : s_(s) {}

  // Reads exactly `width` digits.
  bool digits(int width, unsigned& out) {
    out = 0;
    for (int k = 0; k < width; ++k) {
      if (!peek_digit()) return false;
      out = out * 10 + static_cast<unsigned>(s_[i_++] - '0');
    }
    return true;
  }

  bool expect(std::string_view one_of) {
    if (at_end()) return fail("premature end of input");
    if (one_of.find(s_[i_]) == std::string_view::npos)
      return fail("input contains invalid characters");
    ++i_;
    return true;
  }

  bool peek_digit() {
    if (at_end()) return fail("premature end of input");
    if (s_[i_] < '0' || s_[i_] > '9')
      return fail("input contains invalid characters");
    return true;
  }

  bool at_end() const { return i_ >= s_.size(); }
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
  DateCursor c(text);
  unsigned year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.expect("-") || !c.digits(2, month) ||
      !c.expect("-") || !c.digits(2, day) || !c.expect("Tt ") ||
      !c.digits(2, hour) || !c.expect(":") || !c.digits(2, minute) ||
      !c.expect(":") || !c.digits(2, second)) {
    return Error(c.error());
  }
  uint32_t nanosecond = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.skip();
    if (!c.peek_digit()) return Error(c.error());
    uint32_t scale = 100000000;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      nanosecond += static_cast<uint32_t>(c.peek() - '0') * scale;
      scale /= 10;
      c.skip();
    }
  }
  int offset_minutes = 0;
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
    offset_minutes =
        static_cast<int>(offset_hour * 60 + offset_minute) * (west ? -1 : 1);
  }
  if (!c.at_end()) return Error("trailing input");
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60) {
    return Error("input is out of range");
  }

  // A leap second stays the 60th second of the (shifted) minute.
  const bool leap_second = second == 60;
  const int64_t local = days_from_civil(year, month, day) * 86400 +
                        hour * 3600 + minute * 60 + (leap_second ? 59 : second);
  const int64_t utc = local - int64_t{offset_minutes} * 60;
  int64_t days = utc / 86400;
  int64_t seconds = utc % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int64_t utc_year;
  unsigned utc_month, utc_day;
  civil_from_days(days, utc_year, utc_month, utc_day);
  UtcDateTime out;
  out.year = static_cast<int32_t>(utc_year);
  out.month = static_cast<uint8_t>(utc_month);
  out.day = static_cast<uint8_t>(utc_day);
  out.hour = static_cast<uint8_t>(seconds / 3600);
  out.minute = static_cast<uint8_t>(seconds % 3600 / 60);
  out.second = leap_second ? 60 : static_cast<uint8_t>(seconds % 60);
  out.nanosecond = nanosecond;
  return out;
}

Result<CoreSearchManifest> parse_core_search_manifest(std::string_view json) {
  return json::decode<CoreSearchManifest>(json::Text::copy_of(json));
}

Result<CoreSearchManifest> load_core_search_manifest(
    const std::filesystem::path& path) {
  return json::load_file<CoreSearchManifest>(
      path, "Failed to read core search manifest: ",
      "Failed to parse core search manifest: ");
}

}  // namespace routing_store
