#include "routing_store/json.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// SSE2 is part of x86-64; the lexer then skips whitespace and scans strings
// sixteen bytes at a time, reading whole aligned blocks (Text pads for them).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "routing_store/utf8.h"

namespace routing_store::json {

// ---- Text -------------------------------------------------------------------

Text Text::copy_of(std::string_view bytes) {
  Text t;
  t.bytes_.reset(new char[bytes.size() + kPadding]);
  std::memcpy(t.bytes_.get(), bytes.data(), bytes.size());
  std::memset(t.bytes_.get() + bytes.size(), 0, kPadding);
  t.size_ = bytes.size();
  return t;
}

namespace {

class FileDescriptor final {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

Result<Text> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::os(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);

  // One byte more than the file claims, so that a single read normally both
  // fills the buffer and sees the end of the file.
  std::size_t capacity =
      st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  std::unique_ptr<char[]> bytes(new char[capacity + Text::kPadding]);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {  // the file is longer than it was: grow
      const std::size_t grown = capacity * 2;
      std::unique_ptr<char[]> larger(new char[grown + Text::kPadding]);
      std::memcpy(larger.get(), bytes.get(), size);
      bytes = std::move(larger);
      capacity = grown;
    }
    const ssize_t n = ::read(fd.get(), bytes.get() + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  std::memset(bytes.get() + size, 0, Text::kPadding);

  Text t;
  t.bytes_ = std::move(bytes);
  t.size_ = size;
  return t;
}

Result<Text> read_text_file(const std::filesystem::path& path) {
  Result<Text> text = read_file(path);
  if (text.ok() && !is_valid_utf8(text.value().view())) {
    return Error(std::string(kNotUtf8));
  }
  return text;
}

TextPosition position_after(std::string_view text, std::size_t index) {
  const std::string_view before = text.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start =
      last_newline == std::string_view::npos ? 0 : last_newline + 1;
  return {1 + static_cast<std::size_t>(
                  std::count(before.begin(), before.end(), '\n')),
          index - line_start};
}

// ---- Scalars ----------------------------------------------------------------

namespace {

bool is_integer_literal(std::string_view literal) {
  for (char c : literal) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

// Fast path for a decimal without exponent whose digits, as one integer,
// are at most 2^53 and of which at most 22 follow the point: integer and
// power of ten are then exact doubles, and one correctly rounded division
// gives the nearest double.
bool simple_decimal(const Scalar::Digits& d, double& out) {
  static constexpr double kPow10[] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (d.digit_count < 0 || d.digit_count > 19 || d.exponent ||
      d.fraction_digits > 22 || d.value > (uint64_t{1} << 53)) {
    return false;
  }
  double v = static_cast<double>(d.value);
  if (d.fraction_digits > 0) v /= kPow10[d.fraction_digits];
  out = d.negative ? -v : v;
  return true;
}

// The digits of a literal known to be a JSON number.
Scalar::Digits read_digits(std::string_view literal) {
  Scalar::Digits d;
  d.digit_count = 0;
  std::size_t i = 0;
  d.negative = !literal.empty() && literal[0] == '-';
  if (d.negative) ++i;
  bool fraction = false;
  for (; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c >= '0' && c <= '9') {
      d.value = d.value * 10 + static_cast<uint64_t>(c - '0');
      d.digit_count = static_cast<int16_t>(std::min(d.digit_count + 1, 1000));
      if (fraction)
        d.fraction_digits =
            static_cast<int16_t>(std::min(d.fraction_digits + 1, 1000));
    } else if (c == '.') {
      fraction = true;
    } else {
      d.exponent = true;
      break;
    }
  }
  return d;
}

// The literal's value as the nearest double; false when it is beyond the
// double range. A literal too small for a double becomes a zero of its sign.
bool literal_to_double(std::string_view literal, double& out) {
  if (simple_decimal(read_digits(literal), out)) return true;
  const char* first = literal.data();
  const char* last = first + literal.size();
  const auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec == std::errc()) return ptr == last;
  if (ec != std::errc::result_out_of_range) return false;

  // Out of range: overflow or underflow? Find the decimal magnitude of the
  // first significant digit.
  const bool negative = *first == '-';
  std::size_t i = negative ? 1 : 0;
  int64_t magnitude = 0;  // digits before the point, less leading zeros
  bool significant = false;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    significant |= literal[i] != '0';
    if (significant) ++magnitude;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9';
         ++i) {
      if (significant) continue;
      if (literal[i] != '0') {
        significant = true;
      } else {
        --magnitude;
      }
    }
  }
  int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    const bool exponent_negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    for (; i < literal.size(); ++i) {
      exponent = std::min<int64_t>(exponent * 10 + (literal[i] - '0'),
                                   int64_t{1} << 40);
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (magnitude + exponent > 0) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

// `d` as its shortest round-trip decimal digits, written out without an
// exponent, always with a decimal point: 1.0, 0.1, 1e22 as
// 10000000000000000000000.0.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = s.find('e');
  std::string mantissa(s.substr(0, e_pos));
  int exponent = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// A string as a quoted literal: quotes, backslashes and control characters
// escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u{%x}", u);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view kNumberOutOfRange = "number out of range";

// What a scalar is, for "invalid type" messages; false when it is a number
// beyond the double range.
bool describe(const Scalar& v, std::string& out) {
  switch (v.kind) {
    case Scalar::Kind::kNull:
      out = "null";
      return true;
    case Scalar::Kind::kBool:
      out = v.boolean ? "boolean `true`" : "boolean `false`";
      return true;
    case Scalar::Kind::kString:
      out = "string " + quote(v.text);
      return true;
    case Scalar::Kind::kNumber:
      break;
  }
  if (is_integer_literal(v.text)) {
    out = "integer `";
    out += v.text == "-0" ? std::string_view("0") : v.text;
    out += '`';
    return true;
  }
  double d;
  if (!literal_to_double(v.text, d)) return false;
  out = "floating point `" + format_float(d) + "`";
  return true;
}

}  // namespace

std::string invalid_type(const Scalar& found, std::string_view expected) {
  std::string what;
  if (!describe(found, what)) return std::string(kNumberOutOfRange);
  std::string out = "invalid type: " + what + ", expected ";
  out += expected;
  return out;
}

bool read_integer(const Scalar& v, std::string_view expected, uint64_t max,
                  uint64_t max_negative, uint64_t& magnitude, bool& negative,
                  std::string& error) {
  const bool integer =
      v.kind == Scalar::Kind::kNumber &&
      (v.digits.digit_count >= 0
           ? v.digits.fraction_digits == 0 && !v.digits.exponent
           : is_integer_literal(v.text));
  if (!integer) {
    error = invalid_type(v, expected);
    return false;
  }
  // The lexer may have read the digits already.
  if (v.digits.digit_count >= 0 && v.digits.digit_count <= 19) {
    magnitude = v.digits.value;
    negative = v.digits.negative && magnitude != 0;  // -0 is 0
    if (magnitude <= (negative ? max_negative : max)) return true;
  }
  std::string_view digits = v.text;
  negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (magnitude == 0 && !overflow) negative = false;  // -0 is 0
  if (overflow || magnitude > (negative ? max_negative : max)) {
    error = "invalid value: integer `";
    error += v.text;
    error += "`, expected ";
    error += expected;
    return false;
  }
  return true;
}

bool read_double(const Scalar& v, std::string_view expected, double& out,
                 std::string& error) {
  if (v.kind != Scalar::Kind::kNumber) {
    error = invalid_type(v, expected);
    return false;
  }
  if (simple_decimal(v.digits, out)) return true;  // read by the lexer
  if (!literal_to_double(v.text, out)) {
    error = kNumberOutOfRange;
    return false;
  }
  return true;
}

float round_to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: from here
  // on, rounding to nearest gives an infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(d) <= kMax) return static_cast<float>(d);
  if (std::fabs(d) < kOverflow)
    return d < 0 ? -std::numeric_limits<float>::max()
                 : std::numeric_limits<float>::max();
  return d < 0 ? -std::numeric_limits<float>::infinity()
               : std::numeric_limits<float>::infinity();
}

// ---- Decoding ---------------------------------------------------------------

namespace {

constexpr uint32_t kNoField = std::numeric_limits<uint32_t>::max();

// The lexer event during which decoding failed; with the lexer's offset it
// locates the value.
enum class Event : uint8_t {
  kNull,
  kTrue,
  kFalse,
  kNumber,
  kString,
  kKey,
  kOpen,
  kClose
};

// Where an error lies, relative to the value of the failed event.
enum class Anchor : uint8_t {
  kEnd,     // after the value's last character
  kBefore,  // before its first character (a container that was not entered)
  kStart,   // on its first character
};

static_assert(std::endian::native == std::endian::little,
              "FieldSpec::KeyWords");

// Whether `key` is field.key. With `padded`, at least 24 bytes can be read
// from key.data(), and the first 24 are compared as three words.
inline bool same_key(const FieldSpec& field, std::string_view key,
                     bool padded) {
  const std::size_t n = key.size();
  if (n != field.key.size()) return false;
  if (!padded)
    return n == 0 || std::memcmp(key.data(), field.key.data(), n) == 0;
  const FieldSpec::KeyWords& k = field.key_words;
  uint64_t w[3];
  std::memcpy(w, key.data(), sizeof w);
  if ((((w[0] ^ k.word[0]) & k.mask[0]) | ((w[1] ^ k.word[1]) & k.mask[1]) |
       ((w[2] ^ k.word[2]) & k.mask[2])) != 0) {
    return false;
  }
  return n <= 24 ||
         std::memcmp(key.data() + 24, field.key.data() + 24, n - 24) == 0;
}

struct Frame {
  enum class Kind : uint8_t { kRoot, kKeyed, kPositional, kSeq, kSkip };
  Kind kind = Kind::kRoot;
  // kKeyed: the field whose value comes next (kNoField: an unknown key's);
  // kPositional: the next field; kSeq: the elements so far; kSkip:
  // containers open within the skipped value.
  uint32_t index = 0;
  uint32_t hint = 0;  // kKeyed: where to look for the next key first
  uint64_t seen = 0;  // kKeyed: the fields given so far
  const RecordSpec* record = nullptr;
  const SeqSpec* seq = nullptr;
  void* object = nullptr;
};

// The RapidJSON SAX handler: turns lexer events into stores into typed
// records and stops at the first error. A skipped value is still lexed, and
// so fully checked, by the lexer.
class Decoder final {
 public:
  // `exact`: the lexer is RapidJSON, which lets a lone trailing surrogate
  // escape (\uDC00) through as invalid UTF-8; the decoder refuses it in keys
  // and in the values it keeps.
  Decoder(const FieldSpec& root, void* object, bool exact = false)
      : root_(&root), exact_(exact) {
    frames_[0].object = object;
  }

  // Lets the decoder size the top-level sequence from how far into the text
  // its first elements reach: `*cursor` is the lexer's place in `text`.
  void set_progress(const char* const* cursor, std::string_view text) {
    cursor_ = cursor;
    text_ = text;
  }

  const std::string& error() const { return error_; }
  Event event() const { return event_; }
  Anchor anchor() const { return anchor_; }

  bool Null() {
    event_ = Event::kNull;
    return scalar(Scalar{Scalar::Kind::kNull, false, {}, {}});
  }
  bool Bool(bool b) {
    event_ = b ? Event::kTrue : Event::kFalse;
    return scalar(Scalar{Scalar::Kind::kBool, b, {}, {}});
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    event_ = Event::kNumber;
    return scalar(
        Scalar{Scalar::Kind::kNumber, false, std::string_view(s, n), {}});
  }
  // A number whose digits the lexer has read.
  bool Number(std::string_view literal, const Scalar::Digits& digits) {
    event_ = Event::kNumber;
    return scalar(Scalar{Scalar::Kind::kNumber, false, literal, digits});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    event_ = Event::kString;
    return scalar(
        Scalar{Scalar::Kind::kString, false, std::string_view(s, n), {}});
  }
  // Numbers arrive as literals only (kParseNumbersAsStringsFlag).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool StartObject() { return open(/*is_object=*/true); }
  bool StartArray() { return open(/*is_object=*/false); }

  // `copy` is false when the key stands in the text itself, which padding
  // follows (both lexers; the fast one copies keys with escapes).
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) return true;
    const std::string_view key(s, n);
    if (exact_ && has_surrogate(key)) {
      event_ = Event::kString;
      return lone_surrogate();
    }
    const std::span<const FieldSpec> fields = f.record->fields;
    const bool padded = !copy;
    uint32_t i = f.hint;  // keys mostly come in field order
    if (i >= fields.size() || !same_key(fields[i], key, padded)) {
      for (i = 0; i < fields.size() && !same_key(fields[i], key, padded); ++i) {
      }
    }
    if (i == fields.size()) {
      f.index = kNoField;
      return true;
    }
    const uint64_t bit = uint64_t{1} << i;
    if (f.seen & bit) {
      event_ = Event::kKey;
      return fail("duplicate field `" + std::string(key) + "`", Anchor::kEnd);
    }
    f.seen |= bit;
    f.index = i;
    f.hint = i + 1;
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    --depth_;
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) {
      if (--f.index == 0) --top_;
      return true;
    }
    const uint64_t missing = f.record->required & ~f.seen;
    if (missing != 0) {
      event_ = Event::kClose;
      return fail(
          "missing field `" +
              std::string(f.record->fields[std::countr_zero(missing)].key) +
              "`",
          Anchor::kEnd);
    }
    --top_;
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    --depth_;
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) {
      if (--f.index == 0) --top_;
      return true;
    }
    if (f.kind == Frame::Kind::kPositional &&
        f.index < f.record->fields.size()) {
      event_ = Event::kClose;
      return fail("invalid length " + std::to_string(f.index) +
                      ", expected struct " + std::string(f.record->name) +
                      " with " + std::to_string(f.record->fields.size()) +
                      " elements",
                  Anchor::kEnd);
    }
    --top_;
    return true;
  }

 private:
  // A UTF-16 surrogate encoded as UTF-8 (ED A0..BF xx), which only an
  // escape can produce here: the text itself is valid UTF-8.
  static bool has_surrogate(std::string_view s) {
    for (std::size_t i = s.find('\xED'); i != std::string_view::npos;
         i = s.find('\xED', i + 1)) {
      if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0)
        return true;
    }
    return false;
  }

  // Reserves room for the whole top-level sequence, estimated from the
  // text its first kSampleElements took, so that a large file's records are
  // neither moved nor held twice while the vector grows. Called before the
  // next element is appended, when no frame refers to an element.
  void reserve_top_level(const Frame& f) {
    const auto used = static_cast<std::size_t>(*cursor_ - text_.data());
    if (used == 0) return;
    const double estimate = static_cast<double>(kSampleElements) *
                            static_cast<double>(text_.size()) /
                            static_cast<double>(used) * 1.05;
    // A text padded after its first elements must not make the estimate
    // absurd: never more elements than take twice the text's size.
    const double most = 2.0 * static_cast<double>(text_.size()) /
                        static_cast<double>(f.seq->element_size);
    f.seq->reserve(f.object,
                   static_cast<std::size_t>(std::min(estimate, most)) + 16);
  }

  bool lone_surrogate() {
    return fail("invalid unicode code point", Anchor::kEnd);
  }

  bool fail(std::string message, Anchor anchor) {
    error_ = std::move(message);
    anchor_ = anchor;
    return false;
  }

  static std::string expected_of(const FieldSpec& field) {
    if (field.record != nullptr)
      return "struct " + std::string(field.record->name);
    return std::string(field.expected);
  }

  // The field that the next value of frame `f` belongs to and the object
  // holding it; `field` is null when the value is to be skipped. False on
  // error.
  bool target(Frame& f, const FieldSpec*& field, void*& object) {
    object = f.object;
    switch (f.kind) {
      case Frame::Kind::kRoot:
        field = root_;
        return true;
      case Frame::Kind::kKeyed:
        field = f.index == kNoField ? nullptr : &f.record->fields[f.index];
        return true;
      case Frame::Kind::kPositional:
        if (f.index == f.record->fields.size()) {
          return fail("trailing characters", Anchor::kStart);
        }
        field = &f.record->fields[f.index++];
        return true;
      case Frame::Kind::kSeq:
        element_.record = f.seq->element;
        field = &element_;
        return true;
      case Frame::Kind::kSkip:
        field = nullptr;
        return true;
    }
    return false;
  }

  bool scalar(const Scalar& v) {
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) return true;
    const FieldSpec* field;
    void* object;
    if (!target(f, field, object)) return false;
    if (field == nullptr) return true;
    if (exact_ && v.kind == Scalar::Kind::kString && has_surrogate(v.text)) {
      return lone_surrogate();
    }
    if (field->store == nullptr)
      return fail(invalid_type(v, expected_of(*field)), Anchor::kEnd);
    if (!field->store(field->slot(object), v, error_)) {
      anchor_ = Anchor::kEnd;
      return false;
    }
    return true;
  }

  bool open(bool is_object) {
    event_ = Event::kOpen;
    if (++depth_ > kMaxNestingDepth)
      return fail("recursion limit exceeded", Anchor::kStart);
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) {
      ++f.index;
      return true;
    }
    const FieldSpec* field;
    void* object;
    if (!target(f, field, object)) return false;
    Frame child;
    if (field == nullptr) {
      child.kind = Frame::Kind::kSkip;
      child.index = 1;
    } else if (field == &element_) {
      if (f.index++ == kSampleElements && top_ == frames_ + 1 &&
          cursor_ != nullptr) {
        reserve_top_level(f);
      }
      child.kind = is_object ? Frame::Kind::kKeyed : Frame::Kind::kPositional;
      child.record = field->record;
      child.object = f.seq->append(object);
    } else if (field->record != nullptr) {
      child.kind = is_object ? Frame::Kind::kKeyed : Frame::Kind::kPositional;
      child.record = field->record;
      child.object = field->slot(object);
    } else if (field->seq != nullptr && !is_object) {
      child.kind = Frame::Kind::kSeq;
      child.seq = field->seq;
      child.object = field->slot(object);
    } else {
      return fail(std::string("invalid type: ") +
                      (is_object ? "map" : "sequence") + ", expected " +
                      expected_of(*field),
                  Anchor::kBefore);
    }
    *++top_ = child;
    return true;
  }

  // The root frame, then one frame per open container, except that one
  // frame stands for a whole skipped value.
  Frame frames_[kMaxNestingDepth + 1];
  Frame* top_ = frames_;
  static constexpr uint32_t kSampleElements = 4096;

  const FieldSpec* root_;
  const bool exact_;
  const char* const* cursor_ = nullptr;
  std::string_view text_;
  FieldSpec element_{};  // stands for "an element of the sequence on top"
  uint32_t depth_ = 0;
  Event event_ = Event::kNull;
  Anchor anchor_ = Anchor::kEnd;
  std::string error_;
};

bool is_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// ---- The common-case lexer --------------------------------------------------
//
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

// The opening quote of the string whose closing quote is at text[close].
std::size_t opening_quote(std::string_view text, std::size_t close) {
  for (std::size_t p = std::min(close, text.size()); p-- > 0;) {
    if (text[p] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < p && text[p - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return p;
  }
  return 0;
}

struct Located {
  std::string message;
  std::size_t index;  // the message's place: position_after(text, index)
};

// Where a decoder error lies: `offset` is where the lexer stopped for it.
std::size_t field_error_index(std::string_view text, std::size_t offset,
                              Event event, Anchor anchor) {
  std::size_t start = offset, end = offset;
  switch (event) {
    case Event::kNull:
    case Event::kTrue:
      start = offset - std::min<std::size_t>(offset, 4);
      break;
    case Event::kFalse:
      start = offset - std::min<std::size_t>(offset, 5);
      break;
    case Event::kNumber:  // the lexer stops at the start of a number
      while (end < text.size() &&
             std::strchr("+-.0123456789eE", text[end]) != nullptr &&
             text[end] != '\0') {
        ++end;
      }
      break;
    case Event::kString:
      start = opening_quote(text, offset - std::min<std::size_t>(offset, 1));
      break;
    case Event::kKey:  // the reader has also passed the whitespace after a key
      while (end < text.size() && is_whitespace(text[end])) ++end;
      break;
    case Event::kOpen:
      start = offset - std::min<std::size_t>(offset, 1);
      break;
    case Event::kClose:
      break;
  }
  switch (anchor) {
    case Anchor::kEnd:
      return end;
    case Anchor::kBefore:
      return start;
    case Anchor::kStart:
      return start + 1;
  }
  return end;
}

// The message and place of a syntax error the lexer found at `offset`.
Located syntax_error(std::string_view text, rapidjson::ParseErrorCode code,
                     std::size_t offset) {
  const std::size_t n = text.size();
  const bool eof = offset >= n;
  const char c = eof ? '\0' : text[offset];
  const std::size_t at = std::min(offset + 1, n);  // on the offending character
  auto previous_token = [&]() -> char {
    for (std::size_t p = std::min(offset, n); p-- > 0;) {
      if (!is_whitespace(text[p])) return text[p];
    }
    return '\0';
  };
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return {eof ? "EOF while parsing a value" : "expected value", at};
    case rapidjson::kParseErrorValueInvalid: {
      if (eof) {
        // After "[" or "," the reader is inside a list (after a "," in an
        // object it reports a missing name instead).
        const char before = previous_token();
        return {before == '[' || before == ',' ? "EOF while parsing a list"
                                               : "EOF while parsing a value",
                n};
      }
      if (c == ']' && previous_token() == ',') return {"trailing comma", at};
      if (offset > 0 && text[offset - 1] == '-') return {"invalid number", at};
      // Inside a literal such as nul?
      for (std::string_view literal : {"null", "true", "false"}) {
        for (std::size_t len = 1; len < literal.size() && len <= offset;
             ++len) {
          if (text.substr(offset - len, len) == literal.substr(0, len)) {
            return {"expected ident", at};
          }
        }
      }
      return {"expected value", at};
    }
    case rapidjson::kParseErrorObjectMissName:
      if (eof) return {"EOF while parsing an object", n};
      return {c == '}' ? "trailing comma" : "key must be a string", at};
    case rapidjson::kParseErrorObjectMissColon:
      return {eof ? "EOF while parsing an object" : "expected `:`", at};
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return {eof ? "EOF while parsing an object" : "expected `,` or `}`", at};
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return {eof ? "EOF while parsing a list" : "expected `,` or `]`", at};
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
      // `offset` is the backslash of \uXXXX
      std::size_t p = offset + 2;
      for (int k = 0;
           k < 4 && p < n && std::isxdigit(static_cast<unsigned char>(text[p]));
           ++k) {
        ++p;
      }
      if (p >= n) return {"EOF while parsing a string", n};
      return {"invalid escape", p + 1};
    }
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return {"lone leading surrogate in hex escape", std::min(offset + 6, n)};
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (c == '\\') {
        if (offset + 1 >= n) return {"EOF while parsing a string", n};
        return {"invalid escape", offset + 2};
      }
      return {
          "control character (\\u0000-\\u001F) found while parsing a string",
          at};
    case rapidjson::kParseErrorStringMissQuotationMark:
      if (eof) return {"EOF while parsing a string", n};
      return {
          "control character (\\u0000-\\u001F) found while parsing a string",
          at};
    case rapidjson::kParseErrorStringInvalidEncoding:
      return {"invalid unicode code point", at};
    case rapidjson::kParseErrorNumberTooBig:
      return {std::string(kNumberOutOfRange), at};
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return {eof ? "EOF while parsing a value" : "invalid number", at};
    default:
      return {"expected value", at};
  }
}

}  // namespace

bool decode_fast(const Text& text, const FieldSpec& root, void* object) {
  Decoder decoder(root, object);
  FastLexer lexer(text.data(), text.size(), decoder);
  decoder.set_progress(lexer.cursor(), text.view());
  return lexer.run();
}

Result<void> decode_exact(const Text& text, const FieldSpec& root,
                          void* object) {
  // In situ, on a copy: strings are unescaped over the copy's own bytes and
  // numbers handed over as they stand, and RapidJSON's internal stack is
  // never used. Recursive descent is safe: the decoder refuses to open a
  // container beyond kMaxNestingDepth before the lexer descends into it.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  Text work = Text::copy_of(text.view());
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(work.data());
  Decoder decoder(root, object, /*exact=*/true);
  const rapidjson::ParseResult r = reader.Parse<kFlags>(in, decoder);
  const std::string_view view = text.view();  // the original places errors
  Located e{{}, 0};
  if (r.IsError() && r.Code() == rapidjson::kParseErrorTermination) {
    e = {decoder.error(), field_error_index(view, r.Offset(), decoder.event(),
                                            decoder.anchor())};
  } else if (r.IsError()) {
    e = syntax_error(view, r.Code(), r.Offset());
  } else {
    std::size_t i = in.Tell();
    while (i < view.size() && is_whitespace(view[i])) ++i;
    if (i == view.size()) return {};
    e = {"trailing characters", i + 1};
  }
  const TextPosition p = position_after(view, std::min(e.index, view.size()));
  return Error(e.message + " at line " + std::to_string(p.line) + " column " +
               std::to_string(p.column));
}

}  // namespace routing_store::json
