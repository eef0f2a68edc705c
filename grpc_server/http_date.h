#pragma once

// The HTTP "date" header value, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".

#include <array>
#include <ctime>
#include <string_view>

namespace grpc_server {

// A formatted date; always kSize characters.
struct HttpDate {
  static constexpr std::size_t kSize = 29;
  std::array<char, kSize> text;

  std::string_view view() const { return {text.data(), text.size()}; }
};

// Formats `seconds` since the epoch (UTC).
HttpDate format_http_date(std::time_t seconds);

// The current time, formatted at most once per second per thread.
HttpDate http_date_now();

}  // namespace grpc_server
