#pragma once

// A strict reader of HTTP/1.1 request heads: the request line and the header
// fields up to the blank line that ends them. Only "HTTP/1.0" and "HTTP/1.1"
// are spoken; the request line must be METHOD SP TARGET SP VERSION CRLF and
// each header line a name of token characters, a colon and a value without
// control characters (tab allowed). No obsolete line folding, no bare LF.
//
// The parsed head holds views into the text it was parsed from.

#include <optional>
#include <string_view>
#include <vector>

namespace http1 {

struct HeaderField {
  std::string_view name;   // as sent
  std::string_view value;  // without leading and trailing spaces and tabs
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.<minor_version>
  std::vector<HeaderField> fields;

  // The value of the first field named `name` (compared without regard to
  // ASCII case), or nullopt.
  std::optional<std::string_view> field(std::string_view name) const;
  // How many fields are named `name`.
  std::size_t count(std::string_view name) const;
  // The target's path: up to the first '?'.
  std::string_view path() const { return target.substr(0, target.find('?')); }
  // The target's query, without its '?'; empty when there is none.
  std::string_view query() const {
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view()
                                       : target.substr(q + 1);
  }
};

// The head, or the status that refuses it: 400 for a malformed head, 505 for
// a well-formed request line of another HTTP version.
struct ParsedHead {
  int error = 0;  // 0, 400 or 505
  RequestHead head;
};

// Parses `text`, which must end with the blank line (CRLF CRLF) and hold
// nothing after it.
ParsedHead parse_request_head(std::string_view text);

// True iff `a` and `b` are equal without regard to ASCII case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// True iff the comma-separated list `value` holds `token` (compared without
// regard to ASCII case; spaces around the elements ignored).
bool list_contains(std::string_view value, std::string_view token);

}  // namespace http1
