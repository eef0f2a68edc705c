#pragma once

// The writer of HTTP/1.1 responses: a status line, header fields in the
// order given, a blank line and the body.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http1 {

// The reason phrase of `status` ("OK", "Not Found", ...); "Error" for a status
// this server never sends.
std::string_view reason_phrase(int status);

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Appends to `out` the status line and `fields`, each "Name: value", and the
// blank line.
void write_response_head(std::string& out, int status,
                         const HeaderFields& fields);

}  // namespace http1
