#pragma once

// Plain TCP on 127.0.0.1 for tests that speak to a server byte by byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace varnu_testing {

// A connection to 127.0.0.1:`port`: its descriptor, or -1 with errno set
// when connecting failed.
int connect_loopback(uint16_t port);

// Sends `request` on `fd` (as far as the peer takes it), reads until the
// peer closes the connection and closes `fd`. Returns what was read.
std::string exchange_until_closed(int fd, std::string_view request);

}  // namespace varnu_testing
