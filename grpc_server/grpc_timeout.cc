/*
 * Turns a grpc-timeout header value into nanoseconds. The unit is picked from the last character,
 * and the decimal digits before it are accumulated. Anything else is rejected, and products too
 * large for int64 saturate.
 */
#include "grpc_server/grpc_timeout.h"

#include <cstdint>
#include <limits>

namespace grpc_server {

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(
    std::string_view value) {
  constexpr std::size_t kMaxDigits = 8;
  // Length 2..9 means a unit and one to eight digits: "5S" has size 2, while "123456789S" has size
  // 10 and is rejected.
  if (value.size() < 2 || value.size() > kMaxDigits + 1) return std::nullopt;
  int64_t unit_ns = 0;
  switch (value.back()) {
    case 'H':
      unit_ns = int64_t{3600} * 1000 * 1000 * 1000;
      break;
    case 'M':
      unit_ns = int64_t{60} * 1000 * 1000 * 1000;
      break;
    case 'S':
      unit_ns = int64_t{1000} * 1000 * 1000;
      break;
    case 'm':
      unit_ns = int64_t{1000} * 1000;
      break;
    case 'u':
      unit_ns = 1000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return std::nullopt;
  }
  int64_t count = 0;
  // Eight digits at most, so count never exceeds 99999999 and cannot overflow.
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
  }
  // Division avoids overflowing the product: for "99999999H", max / 3.6e12 is about 2562047, which
  // is less than 99999999, so the result saturates.
  if (count > std::numeric_limits<int64_t>::max() / unit_ns)
    return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(count * unit_ns);
}

}  // namespace grpc_server
