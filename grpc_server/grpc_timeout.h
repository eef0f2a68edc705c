#pragma once

// The "grpc-timeout" request header: one to eight ASCII digits and a unit
// letter, H (hours), M (minutes), S (seconds), m (milliseconds),
// u (microseconds) or n (nanoseconds).

#include <chrono>
#include <optional>
#include <string_view>

namespace grpc_server {

// The timeout `value` stands for, or nullopt when it is malformed. Values too
// large for the result saturate at nanoseconds::max().
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(
    std::string_view value);

}  // namespace grpc_server
