#pragma once

// UTF-8 decoding that never reads past its input. Invalid input decodes as
// U+FFFD, one replacement per maximal invalid subsequence, as the Unicode
// Standard recommends.

#include <cstddef>
#include <string>
#include <string_view>

namespace routing_store {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the scalar value that starts at s[i] and advances i past it.
// REQUIRES: i < s.size()
inline char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacementCharacter;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    if (k >= s.size() || byte(k) < lo || byte(k) > hi) {
      i = k;  // skip the valid prefix, keep the offending byte
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  i = k;
  return cp;
}

// Advances i past the character that starts at s[i]; false iff that is
// invalid UTF-8. U+FFFD is decoded from invalid input and from its own
// encoding EF BF BD, which is valid.  REQUIRES: i < s.size()
inline bool skip_utf8(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  return decode_utf8(s, i) != kReplacementCharacter ||
         (i - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF);
}

// Writes the UTF-8 encoding of scalar value cp at p, which has room for four
// bytes; returns its length.
inline std::size_t put_utf8(char* p, char32_t cp) {
  if (cp < 0x80) {
    p[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    p[0] = static_cast<char>(0xC0 | (cp >> 6));
    p[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (cp >> 12));
    p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (cp >> 18));
  p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 encoding of scalar value cp.
inline void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, put_utf8(bytes, cp));
}

// True iff s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// s with each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace routing_store
