#pragma once

// Percent-encoding of the "grpc-message" response header.

#include <string>
#include <string_view>

namespace grpc_server {

// `message` with every byte outside the printable ASCII range 0x20..0x7E, and
// every '%', written as '%' and two upper-case hex digits.
std::string percent_encode_grpc_message(std::string_view message);

}  // namespace grpc_server
