/*
 * parse_request_head() checks the request line, then each header line up to the blank line, and
 * fills the head with views into `text`. `error` is set to 400 first and cleared only at the very
 * end, so every early return refuses the head. The helpers check ASCII only, and field lookups go
 * through equals_ignoring_case().
 */
#include "http1/request_head.h"

namespace http1 {

namespace {

// Token characters: ASCII digits and letters and the listed punctuation. Bytes of 0x80 and above
// never qualify.
bool is_tchar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
      (b >= 'A' && b <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// A header value or request target: no control characters (tab allowed in
// values only).
bool is_field_text(std::string_view s, bool allow_tab) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && !(allow_tab && c == '\t')) || b == 0x7F) return false;
  }
  return true;
}

// Strips spaces and tabs only; other whitespace stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// ASCII-only folding, so non-ASCII bytes compare exactly.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Splits on commas and compares each trimmed element. Example: "Keep-Alive, Upgrade" with
// "upgrade" fails on "Keep-Alive", then matches " Upgrade" after trimming. Empty elements never
// match a non-empty token.
bool list_contains(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_case(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The first match, in the order sent.
std::optional<std::string_view> RequestHead::field(
    std::string_view name) const {
  for (const HeaderField& f : fields)
    if (equals_ignoring_case(f.name, name)) return f.value;
  return std::nullopt;
}

std::size_t RequestHead::count(std::string_view name) const {
  std::size_t n = 0;
  for (const HeaderField& f : fields)
    if (equals_ignoring_case(f.name, name)) ++n;
  return n;
}

ParsedHead parse_request_head(std::string_view text) {
  ParsedHead parsed;
  parsed.error = 400;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return parsed;
  const std::string_view line = text.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return parsed;
  // Exactly two spaces are allowed. A doubled space or one after the version leaves a third space
  // or an empty part, which is rejected.
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos)
    return parsed;
  RequestHead& head = parsed.head;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(head.method) || head.target.empty() ||
      !is_field_text(head.target, false))
    return parsed;
  // The shape check comes before the version check: "HTTP/2.0" has the shape and gets 505, while
  // "HTTPS/1.1" lacks it and gets 400.
  if (!version.starts_with("HTTP/") || version.size() != 8 || version[6] != '.')
    return parsed;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    parsed.error = 505;
    return parsed;
  }
  // Only '0' or '1' reach here.
  head.minor_version = version[7] - '0';

  // Header fields: name ":" value, up to the blank line.
  std::size_t pos = eol + 2;
  for (;;) {
    eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) return parsed;
    if (eol == pos) break;  // the blank line
    const std::string_view field = text.substr(pos, eol - pos);
    const std::size_t colon = field.find(':');
    // The name must be a token, so a space before the colon, or a leading space as in a folded
    // line, rejects the head. A bare LF in a value is a control character.
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon)) ||
        !is_field_text(field.substr(colon + 1), true))
      return parsed;
    head.fields.push_back(
        {field.substr(0, colon), trim(field.substr(colon + 1))});
    pos = eol + 2;
  }
  // Bytes after the blank line reject the head.
  if (eol + 2 != text.size()) return parsed;
  parsed.error = 0;
  return parsed;
}

}  // namespace http1
