#pragma once

// Scalar JSON values as the lexers deliver them, and how each is stored into
// a C++ value: integers in range, the nearest double or float, booleans,
// strings, and null as an empty std::optional. The messages name what was
// found and what was expected.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace routing_store::json {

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

// The error of a number literal that no double can hold.
inline constexpr std::string_view kNumberOutOfRange = "number out of range";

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

}  // namespace routing_store::json
