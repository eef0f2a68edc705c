#pragma once

// RFC 3339 date-times: reading one with its UTC offset as an instant in UTC,
// and writing an instant in UTC.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing_store/error.h"

namespace routing_store {

// An instant in UTC.
struct UtcDateTime {
  int32_t year = 1970;
  uint8_t month = 1;   // 1..12
  uint8_t day = 1;     // 1..31
  uint8_t hour = 0;    // 0..23
  uint8_t minute = 0;  // 0..59
  uint8_t second = 0;  // 0..60 (a leap second is kept)
  uint32_t nanosecond = 0;

  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// Parses an RFC 3339 date-time with its UTC offset, such as
// "2026-12-13T22:15:31.25+02:00", and converts it to UTC. The separator may
// also be 't' or a blank, and 'Z' may be 'z'; digits of the fraction beyond
// nanoseconds are dropped. Errors: "premature end of input", "input contains
// invalid characters", "input is out of range", "trailing input".
Result<UtcDateTime> parse_rfc3339_utc(std::string_view text);

// `t` as "YYYY-MM-DDTHH:MM:SSZ".  REQUIRES: t lies in the years 0 to 9999.
std::string format_rfc3339_utc(std::chrono::sys_seconds t);

}  // namespace routing_store
