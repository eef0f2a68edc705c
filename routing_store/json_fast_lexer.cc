#include "routing_store/json_fast_lexer.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "routing_store/json_decoder.h"
#include "routing_store/utf8.h"

namespace routing_store::json {

namespace {

using internal::Decoder;

// RapidJSON is the reader of record: every error message and position comes
// from it. For speed, input is first lexed by the strict lexer below, which
// feeds the same Decoder the same events for well-formed JSON and gives up
// (returns false) at anything else: a syntax error, a decoder error, a
// number at the edge of what the exact reader accepts. The caller then
// decodes again, from scratch, with RapidJSON. It accepts no text that
// RapidJSON refuses and yields the same events for what it accepts (both
// fuzz targets check this).

class FastLexer final {
 public:
  FastLexer(const char* begin, std::size_t size, Decoder& decoder)
      : p_(begin), end_(begin + size), decoder_(decoder) {}

  const char* const* cursor() const { return &p_; }

  // REQUIRES: at least 8 zero bytes follow the text.
  bool run() {
    bool in_object[kMaxNestingDepth + 1];
    std::size_t depth = 0;
    skip_whitespace();
  value:
    switch (*p_) {
      case '{':
        ++p_;
        if (!decoder_.StartObject()) return false;
        skip_whitespace();
        if (*p_ == '}') {
          ++p_;
          if (!decoder_.EndObject(0)) return false;
          goto after_value;
        }
        in_object[depth++] = true;
        goto key;
      case '[':
        ++p_;
        if (!decoder_.StartArray()) return false;
        skip_whitespace();
        if (*p_ == ']') {
          ++p_;
          if (!decoder_.EndArray(0)) return false;
          goto after_value;
        }
        in_object[depth++] = false;
        goto value;
      case '"': {
        std::string_view s;
        if (!string(s) ||
            !decoder_.String(
                s.data(), static_cast<rapidjson::SizeType>(s.size()), true)) {
          return false;
        }
        goto after_value;
      }
      case 't':
        if (std::memcmp(p_, "true", 4) != 0 || !decoder_.Bool(true))
          return false;
        p_ += 4;
        goto after_value;
      case 'f':
        if (std::memcmp(p_, "false", 5) != 0 || !decoder_.Bool(false))
          return false;
        p_ += 5;
        goto after_value;
      case 'n':
        if (std::memcmp(p_, "null", 4) != 0 || !decoder_.Null()) return false;
        p_ += 4;
        goto after_value;
      default: {
        const char* start = p_;
        Scalar::Digits digits;
        if (!number(digits)) return false;
        if (!decoder_.Number(
                std::string_view(start, static_cast<std::size_t>(p_ - start)),
                digits)) {
          return false;
        }
        goto after_value;
      }
    }
  key : {
    if (*p_ != '"') return false;
    std::string_view s;
    if (!string(s) ||
        !decoder_.Key(s.data(), static_cast<rapidjson::SizeType>(s.size()),
                      /*copy=*/s.data() == scratch_.data())) {
      return false;
    }
    skip_whitespace();
    if (*p_ != ':') return false;
    ++p_;
    skip_whitespace();
    goto value;
  }
  after_value:
    if (depth == 0) {
      skip_whitespace();
      return p_ == end_;
    }
    skip_whitespace();
    if (*p_ == ',') {
      ++p_;
      skip_whitespace();
      if (in_object[depth - 1]) goto key;
      goto value;
    }
    if (in_object[depth - 1]) {
      if (*p_ != '}') return false;
      ++p_;
      --depth;
      if (!decoder_.EndObject(0)) return false;
    } else {
      if (*p_ != ']') return false;
      ++p_;
      --depth;
      if (!decoder_.EndArray(0)) return false;
    }
    goto after_value;
  }

 private:
  void skip_whitespace() {
    while (is_whitespace(*p_)) ++p_;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A JSON number; literals with more than 300 characters or an exponent
  // above 280 are left to the exact reader, which refuses some of them.
  bool number(Scalar::Digits& d) {
    const char* start = p_;
    d.negative = *p_ == '-';
    if (d.negative) ++p_;
    const char* first_digit = p_;
    uint64_t value = 0;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (is_digit(*p_))
        value = value * 10 + static_cast<uint64_t>(*p_++ - '0');
    } else {
      return false;
    }
    std::ptrdiff_t fraction = 0;
    if (*p_ == '.') {
      ++p_;
      if (!is_digit(*p_)) return false;
      const char* fraction_start = p_;
      while (is_digit(*p_))
        value = value * 10 + static_cast<uint64_t>(*p_++ - '0');
      fraction = p_ - fraction_start;
    }
    const std::ptrdiff_t digit_count =
        p_ - first_digit - (fraction > 0 ? 1 : 0);
    d.value = value;
    d.digit_count =
        static_cast<int16_t>(std::min<std::ptrdiff_t>(digit_count, 1000));
    d.fraction_digits =
        static_cast<int16_t>(std::min<std::ptrdiff_t>(fraction, 1000));
    if (*p_ == 'e' || *p_ == 'E') {
      d.exponent = true;
      ++p_;
      if (*p_ == '+' || *p_ == '-') ++p_;
      if (!is_digit(*p_)) return false;
      int exponent = 0;
      while (is_digit(*p_)) {
        exponent = std::min(exponent * 10 + (*p_ - '0'), 100000);
        ++p_;
      }
      if (exponent > 280) return false;
    }
    return p_ - start <= 300;
  }

  // A string at the opening quote; `out` views the text itself or, when
  // the string has escapes, scratch_.
  bool string(std::string_view& out) {
    const char* start = ++p_;
    for (;;) {
      // Eight bytes at a time, looking for '"', '\\', a control character or
      // a byte of a multi-byte character.
      uint64_t w;
      std::memcpy(&w, p_, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL,
                         kHighs = 0x8080808080808080ULL;
      const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      const uint64_t found =
          (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
           ((w - kOnes * 0x20) & ~w) | w) &
          kHighs;
      if (found == 0) {
        p_ += 8;
        continue;
      }
      p_ += std::countr_zero(found) / 8;  // the first flagged byte is exact
      if (*p_ == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (static_cast<unsigned char>(*p_) >= 0x80) {
        if (!utf8_character()) return false;
        continue;
      }
      if (*p_ != '\\') return false;  // a control character, or the end
      return escaped_string(start, out);
    }
  }

  // Passes over one well-formed multi-byte UTF-8 character; false if there
  // is none. Outside strings such bytes are syntax errors, so the lexer
  // checks the whole text's encoding this way.
  bool utf8_character() {
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    std::size_t i = 0;
    if (!skip_utf8(rest, i)) return false;
    p_ += i;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(p_[k]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // The rest of a string with escapes, from its first backslash.
  bool escaped_string(const char* start, std::string_view& out) {
    scratch_.assign(start, p_);
    for (;;) {
      const char c = *p_;
      if (c == '"') {
        ++p_;
        out = scratch_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        const char* first = p_;
        if (!utf8_character()) return false;
        scratch_.append(first, p_);
        continue;
      }
      if (c != '\\') {
        scratch_ += c;
        ++p_;
        continue;
      }
      ++p_;
      switch (*p_++) {
        case '"':
          scratch_ += '"';
          break;
        case '\\':
          scratch_ += '\\';
          break;
        case '/':
          scratch_ += '/';
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;  // a lone trailing surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  const char* p_;
  const char* const end_;
  Decoder& decoder_;
  std::string scratch_;
};

}  // namespace

bool decode_fast(const Text& text, const FieldSpec& root, void* object) {
  Decoder decoder(root, object);
  FastLexer lexer(text.data(), text.size(), decoder);
  decoder.set_progress(lexer.cursor(), text.view());
  return lexer.run();
}

}  // namespace routing_store::json
