/*
 * Turns table lookups into property tests and walks UTF-8 text three ways: lower-casing, trimming
 * and counting. Each walk calls decode_utf8, which moves the index past one sequence.
 */
#include "routing_store/core_search/unicode.h"

#include <cstdint>
#include <cstring>

#include "routing_store/core_search/unicode_tables.h"
#include "routing_store/utf8.h"

namespace routing_store::core_search {

namespace {

using unicode_data::char_class;

bool has_flag(char32_t c, std::uint8_t flag) {
  return (char_class(c).flags & flag) != 0;
}

// True iff the eight bytes at p are all ASCII.
inline bool ascii8(const char* p) {
  std::uint64_t word;
  // memcpy reads the eight bytes at any alignment; the mask tests the high bit of each byte.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_alphanumeric(char32_t c) {
  return has_flag(c, unicode_data::kAlphanumeric);
}
bool is_white_space(char32_t c) {
  return has_flag(c, unicode_data::kWhiteSpace);
}
bool is_cased(char32_t c) { return has_flag(c, unicode_data::kCased); }
bool is_case_ignorable(char32_t c) {
  return has_flag(c, unicode_data::kCaseIgnorable);
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  unicode_data::CasedBefore before;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = decode_utf8(text, i);
    const unicode_data::CharClass& cls = char_class(cp);
    unicode_data::lower_case(cp, cls, before, text, i,
                             [&](char32_t lower) { append_utf8(out, lower); });
    // Updated after the mapping, so a capital sigma's Final_Sigma test sees only the characters
    // before it.
    before.after(cls.flags);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // begin == size means no non-white character yet; end is the byte after the last one. For "  ab
  // " this gives begin 2, end 4, so "ab".
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (!is_white_space(decode_utf8(text, i))) {
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  // Empty or all-white text keeps begin at size and end at 0.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && ascii8(text.data() + i)) {
      i += 8;
      count += 8;
      continue;
    }
    // Each call counts one, even for a maximal invalid subsequence.
    decode_utf8(text, i);
    ++count;
  }
  return count;
}

}  // namespace routing_store::core_search
