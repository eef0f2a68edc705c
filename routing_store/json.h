#pragma once

// The typed JSON reading layer under the manifest and charger overlay readers.
//
// A JSON text is decoded straight into typed records while it is read; there
// is no document tree. A record type declares its fields once, in format
// order, with a json::Schema<T> specialisation, and that one declaration
// serves both forms of a record: the keyed form (an object; unknown keys are
// skipped, a repeated key is an error, the first missing required key is
// reported) and the positional form (an array of all the values in field
// order). Errors are messages ending in " at line L column C".
//
// Two lexers feed the decoder the same events: a strict one written for the
// common case, which gives up at anything irregular, and RapidJSON's SAX
// reader, the reader of record, which then decodes again from the start and
// names the error.
//
// Example:
//   template <> struct json::Schema<ConnectorOffer> {
//     static constexpr std::string_view kName = "ConnectorOffer";
//     static constexpr json::FieldSpec kFields[] = {
//         json::field<&ConnectorOffer::plug>("plug"), ...};
//   };
//   Result<std::vector<ConnectorOffer>> offers =
//       json::decode<std::vector<ConnectorOffer>>(text);

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "routing_store/error.h"
#include "routing_store/utf8.h"

namespace routing_store::json {

// Containers may nest this deep; one more level fails with "recursion limit
// exceeded".
inline constexpr uint32_t kMaxNestingDepth = 128;

// A JSON text in memory. Zero bytes follow its end, so the lexer may read
// whole aligned blocks past it. Move-only.
class Text final {
 public:
  Text() = default;

  // A copy of `bytes`.
  static Text copy_of(std::string_view bytes);

  std::string_view view() const { return {bytes_.get(), size_}; }
  const char* data() const { return bytes_.get(); }
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  friend Result<Text> read_file(const std::filesystem::path& path);
  static constexpr std::size_t kPadding = 64;

  std::unique_ptr<char[]> bytes_;  // size_ + kPadding bytes
  std::size_t size_ = 0;
};

// Reads the whole file at `path`. Errors: the operating system's
// ("... (os error N)").
Result<Text> read_file(const std::filesystem::path& path);

// read_file, then checks that the file is UTF-8 (a byte order mark is kept).
// Errors: the operating system's, or "stream did not contain valid UTF-8".
Result<Text> read_text_file(const std::filesystem::path& path);

// 1-based line and column of a place in a text. The column counts the bytes
// of the line up to and including the character where reading stopped (0
// when it stopped before the line's first character).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// The position after text[0, index).  REQUIRES: index <= text.size()
TextPosition position_after(std::string_view text, std::size_t index);

// A scalar JSON value as the lexer delivers it: for a number the literal as
// written, for a string its value with the escapes resolved. `text` is valid
// only during the call it is passed to.
struct Scalar {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString };

  // A number literal as the lexer may have read it already: all its digits
  // as one integer (exact when there are at most 19), how many follow the
  // point, and whether an exponent follows. digit_count < 0: not read.
  struct Digits {
    int16_t digit_count = -1;
    int16_t fraction_digits = 0;
    bool exponent = false;
    bool negative = false;
    uint64_t value = 0;
  };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string_view text;
  Digits digits;
};

// "invalid type: <what was found>, expected <expected>", or the number error
// when `found` is a number that no double can hold.
std::string invalid_type(const Scalar& found, std::string_view expected);

// Reads the number literal `v` as an integer no larger than `max` and, when
// negative, with a magnitude no larger than `max_negative`. Literals with a
// fraction or exponent are refused ("invalid type: floating point ..."),
// integers out of range too ("invalid value: integer ..."). Returns false
// with `error` set.
bool read_integer(const Scalar& v, std::string_view expected, uint64_t max,
                  uint64_t max_negative, uint64_t& magnitude, bool& negative,
                  std::string& error);

// Reads the number `v` (integer or not) as the nearest double.
bool read_double(const Scalar& v, std::string_view expected, double& out,
                 std::string& error);

// `d` rounded to the nearest single-precision value (ties to even); beyond
// the float range it becomes an infinity, as IEEE 754 conversion does.
float round_to_float(double d);

// How a value of type T is stored from a scalar. Specialised below for the
// scalar types; a record type's own specialisations may add more (for example
// a date-time read from a string).
template <typename T>
struct ValueTraits;

template <std::integral Int>
requires(!std::same_as<Int, bool>) struct ValueTraits<Int> {
  static_assert(sizeof(Int) <= 8);
  static constexpr std::string_view kExpected =
      std::is_signed_v<Int> ? (sizeof(Int) == 8   ? "i64"
                               : sizeof(Int) == 4 ? "i32"
                               : sizeof(Int) == 2 ? "i16"
                                                  : "i8")
                            : (sizeof(Int) == 8   ? "u64"
                               : sizeof(Int) == 4 ? "u32"
                               : sizeof(Int) == 2 ? "u16"
                                                  : "u8");
  static bool store(Int& out, const Scalar& v, std::string& error) {
    constexpr uint64_t kMax =
        static_cast<uint64_t>(std::numeric_limits<Int>::max());
    constexpr uint64_t kMaxNegative = std::is_signed_v<Int> ? kMax + 1 : 0;
    uint64_t magnitude;
    bool negative;
    if (!read_integer(v, kExpected, kMax, kMaxNegative, magnitude, negative,
                      error))
      return false;
    out = static_cast<Int>(negative ? uint64_t{0} - magnitude : magnitude);
    return true;
  }
};

template <>
struct ValueTraits<double> {
  static constexpr std::string_view kExpected = "f64";
  static bool store(double& out, const Scalar& v, std::string& error) {
    return read_double(v, kExpected, out, error);
  }
};

// Read as a double, then rounded to single precision.
template <>
struct ValueTraits<float> {
  static constexpr std::string_view kExpected = "f32";
  static bool store(float& out, const Scalar& v, std::string& error) {
    double d;
    if (!read_double(v, kExpected, d, error)) return false;
    out = round_to_float(d);
    return true;
  }
};

template <>
struct ValueTraits<bool> {
  static constexpr std::string_view kExpected = "a boolean";
  static bool store(bool& out, const Scalar& v, std::string& error) {
    if (v.kind != Scalar::Kind::kBool) {
      error = invalid_type(v, kExpected);
      return false;
    }
    out = v.boolean;
    return true;
  }
};

template <>
struct ValueTraits<std::string> {
  static constexpr std::string_view kExpected = "a string";
  static bool store(std::string& out, const Scalar& v, std::string& error) {
    if (v.kind != Scalar::Kind::kString) {
      error = invalid_type(v, kExpected);
      return false;
    }
    out.assign(v.text);
    return true;
  }
};

// Null or absent: none.
template <typename T>
struct ValueTraits<std::optional<T>> {
  static constexpr std::string_view kExpected = ValueTraits<T>::kExpected;
  static bool store(std::optional<T>& out, const Scalar& v,
                    std::string& error) {
    if (v.kind == Scalar::Kind::kNull) {
      out.reset();
      return true;
    }
    return ValueTraits<T>::store(out.emplace(), v, error);
  }
};

// A record type's field list, in format order. Specialise with
//   static constexpr std::string_view kName;    // messages say "struct
//   <kName>" static constexpr FieldSpec kFields[] = {...};  // at most 64
template <typename T>
struct Schema;

template <typename T>
concept Record = requires {
  { Schema<T>::kName } -> std::convertible_to<std::string_view>;
  Schema<T>::kFields;
};

struct FieldSpec;

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  uint64_t required;  // bit i set iff fields[i] must be present
};

// A sequence of records (a std::vector).
struct SeqSpec {
  const RecordSpec* element;
  void* (*append)(void* seq);  // appends a default element and returns it
  void (*reserve)(void* seq, std::size_t n);
  std::size_t element_size;  // sizeof an element
};

// One field: its key and how its value is stored. Exactly one of `store`,
// `record` and `seq` is set.
struct FieldSpec {
  std::string_view key;
  // The key's first 24 bytes as little-endian words, zero past its end, and
  // masks of the bytes that belong to it: keys are compared word by word.
  struct KeyWords {
    uint64_t word[3];
    uint64_t mask[3];
  } key_words;
  std::string_view expected;  // what a scalar field takes, for messages
  bool required;
  void* (*slot)(void* object);  // the field's member within its record
  bool (*store)(void* slot, const Scalar& v, std::string& error);
  const RecordSpec* record;
  const SeqSpec* seq;
};

namespace internal {

template <typename M>
struct MemberPointer;
template <typename C, typename T>
struct MemberPointer<T C::*> {
  using Owner = C;
  using Type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <auto Member>
void* member_slot(void* object) {
  using Owner = typename MemberPointer<decltype(Member)>::Owner;
  return &(static_cast<Owner*>(object)->*Member);
}

inline void* identity_slot(void* object) { return object; }

template <typename T>
bool store_scalar(void* slot, const Scalar& v, std::string& error) {
  return ValueTraits<T>::store(*static_cast<T*>(slot), v, error);
}

template <typename T>
void* append_default(void* seq) {
  return &static_cast<std::vector<T>*>(seq)->emplace_back();
}

template <typename T>
void reserve(void* seq, std::size_t n) {
  static_cast<std::vector<T>*>(seq)->reserve(n);
}

constexpr uint64_t required_mask(std::span<const FieldSpec> fields);

constexpr FieldSpec::KeyWords key_words(std::string_view key) {
  FieldSpec::KeyWords k{};
  for (std::size_t i = 0; i < 24 && i < key.size(); ++i) {
    k.word[i / 8] |= uint64_t{static_cast<unsigned char>(key[i])}
                     << (8 * (i % 8));
    k.mask[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
  }
  return k;
}

}  // namespace internal

template <Record T>
inline constexpr RecordSpec kRecordSpec{
    Schema<T>::kName, Schema<T>::kFields,
    internal::required_mask(std::span<const FieldSpec>(Schema<T>::kFields))};

template <Record T>
inline constexpr SeqSpec kSeqSpec{&kRecordSpec<T>, &internal::append_default<T>,
                                  &internal::reserve<T>, sizeof(T)};

// The FieldSpec of a value of type T held at `slot`: a scalar type with
// ValueTraits, a record, or a std::vector of records.
template <typename T>
constexpr FieldSpec value_spec(std::string_view key, bool required,
                               void* (*slot)(void*)) {
  const FieldSpec::KeyWords words = internal::key_words(key);
  if constexpr (Record<T>) {
    return {key, words, {}, required, slot, nullptr, &kRecordSpec<T>, nullptr};
  } else if constexpr (internal::IsVector<T>::value) {
    static_assert(Record<typename T::value_type>,
                  "only sequences of records are supported");
    return {key,  words,   "a sequence", required,
            slot, nullptr, nullptr,      &kSeqSpec<typename T::value_type>};
  } else {
    return {key,      words,  ValueTraits<T>::kExpected,
            required, slot,   &internal::store_scalar<T>,
            nullptr,  nullptr};
  }
}

// A field held in `Member`. It is required unless the member is a
// std::optional (absent and null are both none).
template <auto Member>
constexpr FieldSpec field(std::string_view key) {
  using T = typename internal::MemberPointer<decltype(Member)>::Type;
  return value_spec<T>(key, !internal::IsOptional<T>::value,
                       &internal::member_slot<Member>);
}

// A field that keeps its default value when absent; null is still an error
// unless the member is a std::optional.
template <auto Member>
constexpr FieldSpec field_or_default(std::string_view key) {
  using T = typename internal::MemberPointer<decltype(Member)>::Type;
  return value_spec<T>(key, false, &internal::member_slot<Member>);
}

constexpr uint64_t internal::required_mask(std::span<const FieldSpec> fields) {
  uint64_t mask = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required) mask |= uint64_t{1} << i;
  }
  return fields.size() <= 64 ? mask : throw "a record has at most 64 fields";
}

// Decodes `text` as exactly one JSON value, followed by nothing but
// whitespace, into `*object`, whose type `root` describes, with the lexer for
// the common case. Returns true only if the text is UTF-8 too. Returns false
// when that lexer gives up: at any syntax, encoding or field error, and at
// rare valid input it leaves to decode_exact (numbers with exponents beyond
// 280). The object may then be partly filled.
bool decode_fast(const Text& text, const FieldSpec& root, void* object);

// As decode_fast, with RapidJSON as the lexer. Errors are the reader's
// messages followed by " at line L column C"; the object may then be partly
// filled. Works on a copy of the text.  REQUIRES: `text` is UTF-8.
Result<void> decode_exact(const Text& text, const FieldSpec& root,
                          void* object);

template <typename T>
inline constexpr FieldSpec kRootSpec = value_spec<T>({}, true,
                                                     &internal::identity_slot);

inline constexpr std::string_view kNotUtf8 =
    "stream did not contain valid UTF-8";

// Decodes `text`, any bytes, as one value of type T: a record, or a
// std::vector of records. Nothing is returned on error: kNotUtf8 (then
// `*not_utf8` is set, if given) or the JSON reader's message.
template <typename T>
Result<T> decode(const Text& text, bool* not_utf8 = nullptr) {
  T value{};
  if (decode_fast(text, kRootSpec<T>, &value)) return value;
  // Name the error: the encoding first, as if checked while reading.
  if (!is_valid_utf8(text.view())) {
    if (not_utf8 != nullptr) *not_utf8 = true;
    return Error(std::string(kNotUtf8));
  }
  value = T{};
  Result<void> r = decode_exact(text, kRootSpec<T>, &value);
  if (!r.ok()) return std::move(r).error();
  return value;
}

// Reads the file at `path` and decodes it as one value of type T. A read
// error (I/O, UTF-8) gets the context `read_context` + path, a JSON error
// `parse_context` + path, with the path shown by display_path.
template <typename T>
Result<T> load_file(const std::filesystem::path& path,
                    std::string_view read_context,
                    std::string_view parse_context) {
  Result<Text> text = read_file(path);
  if (!text.ok()) {
    return std::move(text).error().context(std::string(read_context) +
                                           display_path(path));
  }
  bool not_utf8 = false;
  Result<T> value = decode<T>(text.value(), &not_utf8);
  if (!value.ok()) {
    return std::move(value).error().context(
        std::string(not_utf8 ? read_context : parse_context) +
        display_path(path));
  }
  return value;
}

}  // namespace routing_store::json
