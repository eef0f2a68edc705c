/*
 * Turns each finished server call into one INFO access line. The call path is percent-escaped, the
 * duration is printed in milliseconds, and an empty path or peer becomes "-".
 */
#include "access_log.h"

#include <cstdio>

#include "routing_store/log.h"

namespace varnu_search {

std::string escape_log_field(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (0x20) is below 0x21, so it is escaped too. A newline, 0x0A, becomes "%0A" from
    // kHex[0] and kHex[10].
    if (byte < 0x21 || byte > 0x7E || c == '%' || c == '"') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

void AccessLog::call_finished(const grpc_server::CallRecord& call) {
  using routing_store::LogLevel;
  // Returns before any formatting when the line would be dropped.
  if (!routing_store::log_enabled(LogLevel::kInfo, kAccessLogTarget)) return;
  char duration[32];
  std::snprintf(
      duration, sizeof duration, "%.3f",
      std::chrono::duration<double, std::milli>(call.duration).count());
  routing_store::log(
      LogLevel::kInfo, kAccessLogTarget, "call",
      {{"method", call.path.empty() ? "-" : escape_log_field(call.path)},
       {"status", std::to_string(static_cast<int>(call.code))},
       {"duration_ms", duration},
       {"peer", call.peer.empty() ? "-" : std::string(call.peer)},
       {"request_bytes", std::to_string(call.request_bytes)},
       {"response_bytes", std::to_string(call.response_bytes)}});
}

}  // namespace varnu_search
