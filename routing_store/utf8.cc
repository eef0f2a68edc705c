/*
 * Checks UTF-8 validity with an ASCII fast path and falls back to skip_utf8 for each non-ASCII
 * character. lossy_utf8 copies valid input whole, and otherwise rebuilds it character by
 * character, putting U+FFFD in place of each invalid subsequence.
 */
#include "routing_store/utf8.h"

#include <cstdint>
#include <cstring>

namespace routing_store {

bool is_valid_utf8(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    // ASCII sixteen bytes at a time.
    while (end - p >= 16) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      // The mask catches any byte of 0x80 or more among the 16. memcpy allows the loads to be
      // unaligned.
      if ((a | b) & 0x8080808080808080ULL) break;
      p += 16;
    }
    // Fewer than 16 bytes left, or a byte above 0x7F among the next 16.
    while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) break;
    std::size_t i = static_cast<std::size_t>(p - s.data());
    // skip_utf8 works on indices, so the pointer is turned into an index and back.
    if (!skip_utf8(s, i)) return false;
    p = s.data() + i;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // An invalid single byte grows to three bytes of U+FFFD, so the output can be longer than the
  // input.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    // Even when it fails, skip_utf8 moves i past the maximal invalid subsequence, always by at
    // least one byte, so the loop makes progress.
    if (skip_utf8(s, i)) {
      out.append(s.substr(start, i - start));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

}  // namespace routing_store
