#pragma once

// Internal: the one pass over a text that the token functions and scoring
// share. It writes the text's alphanumeric runs (lower-cased or not) into a
// caller's buffer, joined by single spaces, and reports each run. A run of two
// or more scalar values is a token.

#include <string.h>  // memmem

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "routing_store/core_search/unicode_tables.h"
#include "routing_store/utf8.h"

namespace routing_store::core_search::detail {

// A reusable output buffer. One per thread and purpose; never shared.
class ScanBuffer final {
 public:
  // A buffer with the room scan_pieces needs for a text of text_size bytes.
  char* reserve_for(std::size_t text_size) {
    const std::size_t need = text_size * 2 + 1;
    if (need > capacity_) {
      data_ = std::make_unique<char[]>(need);
      capacity_ = need;
    }
    return data_.get();
  }

  // Gives large buffers back so one huge text does not pin memory.
  void release_if_large() {
    if (capacity_ > kKeepLimit) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr std::size_t kKeepLimit = std::size_t{1} << 20;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// ASCII: the lower-cased byte of an alphanumeric character, 0 for a separator.
inline constexpr auto kAsciiLower = [] {
  struct Table {
    char v[128];
  } t{};
  for (int c = 0; c < 128; ++c) {
    if (c >= '0' && c <= '9') t.v[c] = static_cast<char>(c);
    if (c >= 'a' && c <= 'z') t.v[c] = static_cast<char>(c);
    if (c >= 'A' && c <= 'Z') t.v[c] = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}();

#if defined(__SSE2__)
// The ASCII letters and alphanumerics among sixteen bytes: `letter` has 0xFF
// in the lanes of A-Z and a-z, `alnum` a bit per lane of those and 0-9.
// Bytes outside ASCII are neither.
struct AsciiClasses {
  __m128i letter;
  unsigned alnum;
};

inline AsciiClasses classify_ascii(__m128i v) {
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                    _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                    _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  return {letter, static_cast<unsigned>(
                      _mm_movemask_epi8(_mm_or_si128(letter, digit)))};
}
#endif

// Walks `text`, lower-casing it first when kLower (full mapping, Final_Sigma),
// and writes its alphanumeric runs into `out`, joined by single spaces: the
// result is normalize_token_gaps of the (lower-cased) text. Separation is
// decided on the lower-cased characters. After each run is complete it calls
// on_piece(begin, end, chars) with the run's byte range in `out` and its
// number of scalar values; a false return stops the walk. Returns the number
// of bytes written. If the walk ran to the end and `scalar_count` is given, it
// receives the number of scalar values of `text`.
// REQUIRES: out has room for 2 * text.size() + 1 bytes (text.size() bytes
// when !kLower: then each space stands for at least one separator byte).
template <bool kLower, typename OnPiece>
std::size_t scan_pieces(std::string_view text, char* out, OnPiece&& on_piece,
                        std::size_t* scalar_count = nullptr) {
  using namespace unicode_data;
  std::size_t len = 0;    // bytes written
  std::size_t begin = 0;  // start of the current run in out
  std::size_t chars = 0;  // scalar values in the current run
  CasedBefore before;     // Final_Sigma context, kLower only

  // Called before an alphanumeric character is written.
  const auto start_run = [&] {
    if (chars == 0) {
      if (len != 0) out[len++] = ' ';
      begin = len;
    }
    ++chars;
  };
  // Ends the current run at a separator; false to stop.
  const auto end_run = [&] {
    if (chars == 0) return true;
    const std::size_t n = chars;
    chars = 0;
    return on_piece(begin, len, n);
  };

  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  std::size_t multibyte_extra = 0;  // bytes beyond the first of each sequence
  while (i < size) {
    // A run of ASCII characters. The Final_Sigma state is brought up to date
    // only when the run ends at a non-ASCII character, below.
    const std::size_t ascii_start = i;
    {
      // Local copies keep the hot loop in registers.
      std::size_t l = len, bg = begin, n = chars;
#if defined(__SSE2__)
      // Sixteen ASCII bytes at a time while the output has room for a
      // whole block past its end (a block writes at most 17 bytes, and each
      // run is stored as a 16-byte vector); the bytewise loop below takes
      // the rest and every block with a non-ASCII byte.
      const std::size_t room = kLower ? 2 * size + 1 : size;
      while (i + 16 <= size && l + 33 <= room) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        if (_mm_movemask_epi8(v) != 0) break;
        const AsciiClasses classes = classify_ascii(v);
        const __m128i letter = classes.letter;
        const unsigned alnum = classes.alnum;
        alignas(16) char bytes[32];
        _mm_store_si128(
            reinterpret_cast<__m128i*>(bytes),
            kLower ? _mm_or_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20)))
                   : v);
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes + 16),
                        _mm_setzero_si128());
        unsigned pos = 0;
        for (;;) {
          unsigned rest = alnum >> pos;
          if (n == 0) {  // between runs: pass over the separators
            if (rest == 0) break;
            const auto skip = static_cast<unsigned>(std::countr_zero(rest));
            pos += skip;
            rest >>= skip;
            if (l != 0) out[l++] = ' ';
            bg = l;
          }
          const auto run = static_cast<unsigned>(std::countr_one(rest));
          _mm_storeu_si128(
              reinterpret_cast<__m128i*>(out + l),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos)));
          l += run;
          n += run;
          pos += run;
          if (pos == 16) break;  // the run may go on in the next block
          if (!on_piece(bg, l, n)) return l;
          n = 0;
        }
        i += 16;
      }
#endif
      for (; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b >= 0x80) break;
        const char lower = kAsciiLower.v[b];
        if (lower != 0) {
          if (n == 0) {
            if (l != 0) out[l++] = ' ';
            bg = l;
          }
          ++n;
          out[l++] = kLower ? lower : static_cast<char>(b);
        } else if (n != 0) {
          if (!on_piece(bg, l, n)) return l;
          n = 0;
        }
      }
      len = l;
      begin = bg;
      chars = n;
    }
    if (i == size) break;
    if constexpr (kLower) {
      // The last ASCII character that is not Case_Ignorable (' . : ^ `)
      // decides: a letter is Cased, anything else is not.
      for (std::size_t k = i; k-- > ascii_start;) {
        const char c = data[k];
        if (c != '\'' && c != '.' && c != ':' && c != '^' && c != '`') {
          before.value = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
          break;
        }
      }
    }

    const std::size_t start = i;
    const char32_t cp = decode_utf8(text, i);
    multibyte_extra += i - start - 1;
    const CharClass& cls = char_class(cp);
    if (!kLower || (cls.lower_delta == 0 && cp != kCapitalSigma &&
                    !(cls.flags & kSpecialLower))) {
      // Unchanged by lower-casing: copy the bytes. U+FFFD from invalid input
      // is a separator, so only well-formed sequences are copied.
      if (cls.flags & kAlphanumeric) {
        start_run();
        for (std::size_t k = start; k < i; ++k) out[len++] = data[k];
      } else if (!end_run()) {
        return len;
      }
    } else {
      bool go_on = true;
      lower_case(cp, cls, before, text, i, [&](char32_t lower) {
        if (!go_on) return;
        if (char_class(lower).flags & kAlphanumeric) {
          start_run();
          len += put_utf8(out + len, lower);
        } else {
          go_on = end_run();
        }
      });
      if (!go_on) return len;
    }
    if constexpr (kLower) before.after(cls.flags);
  }
  end_run();
  if (scalar_count != nullptr) *scalar_count = size - multibyte_extra;
  return len;
}

// Q of a text: lower-cased, separators reduced to single spaces, written to
// `out`, which has room for 2 * text.size() + 1 bytes.
inline std::string_view normalize_lowered(std::string_view text, char* out) {
  const auto ignore = [](std::size_t, std::size_t, std::size_t) {
    return true;
  };
  return {out, scan_pieces<true>(text, out, ignore)};
}

// Q of a text as a string of its own.
inline std::string normalize_lowered(std::string_view text) {
  std::string q(text.size() * 2 + 1, '\0');
  q.resize(normalize_lowered(text, q.data()).size());
  return q;
}

// Whether `needle` occurs in `haystack`, as bytes. A short needle is found
// fastest by the plain search; glibc's memmem keeps long ones linear in the
// worst case.
inline bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.size() <= 32)
    return haystack.find(needle) != std::string_view::npos;
  return ::memmem(haystack.data(), haystack.size(), needle.data(),
                  needle.size()) != nullptr;
}

}  // namespace routing_store::core_search::detail
