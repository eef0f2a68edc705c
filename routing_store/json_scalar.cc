#include "routing_store/json_scalar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace routing_store::json {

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

}  // namespace routing_store::json
