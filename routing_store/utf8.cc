#include "routing_store/utf8.h"

namespace routing_store {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      unsigned long long word = 0;
      for (std::size_t k = 0; k < 8; ++k) word |= static_cast<unsigned long long>(static_cast<unsigned char>(s[i + k])) << (8 * k);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const std::size_t start = i;
    if (decode_utf8(s, i) == kReplacementCharacter) {
      // A literal U+FFFD (EF BF BD) is valid; anything else that decodes to it is not.
      if (i - start != 3 || static_cast<unsigned char>(s[start]) != 0xEF) return false;
    }
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8(s, i);
    if (cp == kReplacementCharacter && !(i - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF)) {
      append_utf8(out, kReplacementCharacter);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace routing_store
