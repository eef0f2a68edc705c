/*
 * Writes a protobuf message in wire format as JSON, straight from its bytes, for message types
 * whose fields are only scalars, strings, bytes and such messages. add() walks every type a root
 * reaches and builds one table per type: each field's number, wire type, kind, and JSON key
 * already quoted with its colon. A root reaching any enum, group, map or google.protobuf type is
 * marked uncovered, and write() refuses it. write() reads the bytes tag by tag, skips numbers
 * missing from the table, and formats each value; fields absent from the bytes are absent from the
 * JSON. Malformed input makes write() fail and restore `out`.
 */
#include "json_gateway/json_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "routing_store/utf8.h"

namespace json_gateway {

namespace {

namespace pb = google::protobuf;

// Deeper messages are left to libprotobuf, well before its own limit of
// nesting.
constexpr int kMaxDepth = 32;

// Wire types.
constexpr uint32_t kVarint = 0;
// Protobuf wire types: 1 is eight fixed bytes, 2 is a length prefix and payload, and 5 is four
// fixed bytes. The group types 3 and 4 fall to skip()'s default and fail.
constexpr uint32_t kFixed64Wire = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32Wire = 5;

constexpr char kHex[] = "0123456789abcdef";

// Decoders over the wire bytes; each advances `in` only on success.
bool read_varint(std::string_view& in, uint64_t& value) {
  // Seven bits per byte, lowest first, with the high bit marking that more follow: 0xAC 0x02 gives
  // 0x2C | 2 << 7 = 300. Input that is truncated or longer than ten bytes fails with `in`
  // untouched.
  uint64_t result = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte carries a single bit.
      if (i == 9 && byte > 1) return false;
      in.remove_prefix(i + 1);
      value = result;
      return true;
    }
  }
  return false;
}

template <typename T>
bool read_fixed(std::string_view& in, T& value) {
  // Little-endian: byte i supplies bits 8i to 8i+7.
  if (in.size() < sizeof(T)) return false;
  uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  if constexpr (sizeof(T) == 4) {
    // Narrowing before the copy makes the four bytes copied the value's low half on any host byte
    // order, not just the first four bytes of the 64-bit word.
    const auto narrow = static_cast<uint32_t>(bits);
    std::memcpy(&value, &narrow, sizeof(T));
  } else {
    std::memcpy(&value, &bits, sizeof(T));
  }
  in.remove_prefix(sizeof(T));
  return true;
}

bool read_length_delimited(std::string_view& in, std::string_view& bytes) {
  // Works on a copy, so a bad or too-long length leaves `in` untouched. `bytes` points into the
  // caller's buffer.
  std::string_view rest = in;
  uint64_t length = 0;
  if (!read_varint(rest, length) || length > rest.size()) return false;
  bytes = rest.substr(0, length);
  in = rest.substr(length);
  return true;
}

// Steps over the value of an unknown field by its wire type alone; wire types 3, 4, 6 and 7 fail.
bool skip(std::string_view& in, uint32_t wire_type) {
  uint64_t varint = 0;
  uint64_t fixed64 = 0;
  uint32_t fixed32 = 0;
  std::string_view bytes;
  switch (wire_type) {
    case kVarint:
      return read_varint(in, varint);
    case kFixed64Wire:
      return read_fixed(in, fixed64);
    case kLengthDelimited:
      return read_length_delimited(in, bytes);
    case kFixed32Wire:
      return read_fixed(in, fixed32);
    default:
      return false;
  }
}

template <typename T>
void append_integer(T value, std::string& out) {
  // Twenty digits and a sign fit any 64-bit integer.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

template <typename T>
void append_quoted_integer(T value, std::string& out) {
  // Used for 64-bit kinds, which keeps values such as 18446744073709551615 exact for JSON readers
  // that parse numbers as doubles.
  out += '"';
  append_integer(value, out);
  out += '"';
}

void append_special(double value, std::string& out) {
  // JSON has no literal for these, so they are written as quoted strings.
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  }
}

// `digits` (no leading or trailing zeros, "0" for zero) times ten to the
// power `exponent` for the first digit, as "%.<precision>g" writes a number
// whose digits they are: fixed when -4 <= exponent < precision, else
// scientific; no trailing zeros.
void append_general(bool negative, std::string_view digits, int exponent,
                    int precision, std::string& out) {
  // Examples with digits "125": exponent 2 gives "125", 0 gives "1.25", 3 gives "1250", -3 gives
  // "0.00125", -5 gives "1.25e-05", and 20 at precision 15 gives "1.25e+20".
  if (negative) out += '-';
  const auto k = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < precision) {
    if (exponent < 0) {
      out += "0.";
      // For exponent -3: "0." followed by two zeros, then the digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (k <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - k), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return;
  }
  out += digits[0];
  if (k > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits, as printf writes it.
  if (magnitude < 10) out += '0';
  append_integer(magnitude, out);
}

// `value` as "%.15g" writes it when that reads back as `value`, else as
// "%.17g". Fifteen digits read back exactly iff the shortest digits that do
// are no more than fifteen; those digits are then the fifteen rounded
// (a double's half unit in the last place is less than half a unit in its
// fifteenth digit). Seventeen shortest digits are the seventeen rounded,
// the nearest of that length; sixteen need the number printed again, and
// so do subnormal numbers, whose half unit in the last place is larger.
void append_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    append_special(value, out);
    return;
  }
  char buffer[32];
  // The shortest digits, in scientific form ("-1.25e+02", "3e-05"): the
  // plain one writes the exact digits of large whole numbers.
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value,
                            std::chars_format::scientific)
                  .ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // From "-1.25e+02", sign removed: digits "125" and exponent 2. The exponent's digits begin two
  // characters after 'e', past its sign.
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  // The shortest form of a double has at most seventeen digits.
  char digits[20];
  std::size_t k = 0;
  for (const char c : text.substr(0, e))
    if (c != '.') digits[k++] = c;
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;
  // Shortest digits of fifteen or fewer use precision 15, for example 0.1 → "1e-01" → "0.1".
  // Seventeen digits use 17 and need no reprint.
  const int precision = k <= 15 ? 15 : 17;
  // Subnormal numbers have fewer bits than digits: theirs are printed.
  if (k == 16 ||
      (value != 0 && std::fabs(value) < std::numeric_limits<double>::min())) {
    end = std::to_chars(buffer, buffer + sizeof buffer, value,
                        std::chars_format::general, precision)
              .ptr;
    out.append(buffer, end);
    return;
  }
  append_general(negative, std::string_view(digits, k), exponent, precision,
                 out);
}

// `value` as "%.6g" writes it when strtof reads that back as `value` without
// an error, else as "%.9g": subnormal values, which strtof reports as an
// underflow, take nine digits.
void append_float(float value, std::string& out) {
  if (!std::isfinite(value)) {
    append_special(value, out);
    return;
  }
  char buffer[32];
  // One byte is held back for the terminator that strtof needs.
  auto end = std::to_chars(buffer, buffer + sizeof buffer - 1, value,
                           std::chars_format::general, 6)
                 .ptr;
  *end = '\0';
  // strtof reports underflow through errno, so errno is cleared before the call; this is how
  // subnormal values are caught and given nine digits.
  errno = 0;
  const float back = std::strtof(buffer, nullptr);
  // For example, 0.1f prints as "0.1" at six digits and reads back equal, so it stays "0.1".
  if (errno != 0 || back != value) {
    end = std::to_chars(buffer, buffer + sizeof buffer, value,
                        std::chars_format::general, 9)
              .ptr;
  }
  out.append(buffer, end);
}

// True iff libprotobuf's printer writes code point `c` as an escape.
bool escaped(char32_t c) {
  // ASCII: controls below space, DEL, quote, backslash and the angle brackets.
  if (c < 0x80) {
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' ||
           c == 0x7F;
  }
  if (c <= 0x9F) return true;
  if (c < 0xAD) return false;
  if (c < 0x10000) {
    return c == 0xAD || (c >= 0x600 && c <= 0x603) || c == 0x6DD ||
           c == 0x70F || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
  }
  return (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

void append_unit(uint32_t unit, std::string& out) {
  // Four lowercase hex digits of one UTF-16 unit.
  out += "\\u";
  out += kHex[(unit >> 12) & 15];
  out += kHex[(unit >> 8) & 15];
  out += kHex[(unit >> 4) & 15];
  out += kHex[unit & 15];
}

void append_escape(char32_t c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x10000) {
    append_unit(c, out);
  } else {
    // Code points above 0xFFFF become a surrogate pair: U+1D173 gives v = 0xD173, so the units are
    // 0xD834 and 0xDD73.
    const char32_t v = c - 0x10000;
    append_unit(0xD800 + (v >> 10), out);
    append_unit(0xDC00 + (v & 0x3FF), out);
  }
}

// `text` as a JSON string; false for text that is no valid UTF-8.
bool append_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  // Runs of bytes that need no escape are copied in one append when an escape or the end is
  // reached.
  std::size_t plain = 0;  // start of the bytes not yet copied
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (escaped(byte)) {
        out.append(text, plain, i - plain);
        append_escape(byte, out);
        plain = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = routing_store::decode_utf8(text, i);
    // The decoder also returns the replacement character for bad bytes, so it counts as valid only
    // when the input held that character's own three-byte encoding. On failure `out` keeps a
    // partial string; write() truncates it.
    if (c == routing_store::kReplacementCharacter &&
        text.substr(start, i - start) != "\xEF\xBF\xBD")
      return false;
    if (escaped(c)) {
      out.append(text, plain, start - plain);
      append_escape(c, out);
      plain = i;
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
  return true;
}

void append_base64(std::string_view bytes, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  // Each three bytes become four characters, six bits each.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded with "==" or "=": "hi" becomes "aGk=".
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// The wire type a field of `kind` is written with, unpacked.
uint32_t wire_type_of(int kind) {
  // Varint covers the remaining integer kinds, bool and enum. Packed repeated fields arrive as
  // length-delimited instead, which write_message allows.
  switch (kind) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kFixed64Wire;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kFixed32Wire;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    default:
      return kVarint;
  }
}

// True iff no field of `message` is of a kind the writer leaves out.
bool plain_fields(const pb::Descriptor* message) {
  // Map entries and google.protobuf types have JSON forms of their own, and enums, groups and maps
  // are not handled here, so any of them makes a type uncovered.
  if (message->options().map_entry() ||
      message->file()->package() == "google.protobuf")
    return false;
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* field = message->field(i);
    if (field->type() == pb::FieldDescriptor::TYPE_ENUM ||
        field->type() == pb::FieldDescriptor::TYPE_GROUP || field->is_map())
      return false;
  }
  return true;
}

}  // namespace

// Each root is tried on its own; a root that is not covered does not stop the others.
JsonWriter::JsonWriter(const std::vector<const pb::Descriptor*>& roots) {
  for (const pb::Descriptor* root : roots) add(root);
}

int JsonWriter::add(const pb::Descriptor* root) {
  // A root seen before returns its cached result, which is -1 when it was uncovered.
  if (const auto found = index_.find(root); found != index_.end())
    return found->second;
  // The types `root` reaches that have no table yet; the writer covers
  // `root` iff each of them is plain.
  std::vector<const pb::Descriptor*> reached = {root};
  // Marking the root first means a field of the root's own type is taken as already reached and
  // not queued again.
  index_[root] = -1;
  // Breadth-first over `reached`, which grows as new message types turn up.
  for (std::size_t i = 0; i < reached.size(); ++i) {
    const pb::Descriptor* message = reached[i];
    if (!plain_fields(message)) {
      // Every type reached in this walk is forgotten so that it can still be tried later as a root
      // of its own, but the root stays cached as uncovered.
      for (const pb::Descriptor* m : reached) index_.erase(m);
      index_[root] = -1;
      return -1;
    }
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::Descriptor* sub = message->field(f)->message_type();
      if (sub == nullptr) continue;
      const auto known = index_.find(sub);
      if (known == index_.end()) {
        index_[sub] = -1;
        reached.push_back(sub);
      } else if (known->second < 0 && sub != root &&
                 std::find(reached.begin(), reached.end(), sub) ==
                     reached.end()) {
        // Known not to be covered.
        for (const pb::Descriptor* m : reached) index_.erase(m);
        index_[root] = -1;
        return -1;
      }
    }
  }
  // All indexes are given out before any table is filled, because message fields need the index of
  // a type that may come later in `reached`. Filling only after every emplace_back also keeps the
  // `type` references valid.
  for (const pb::Descriptor* message : reached) {
    index_[message] = static_cast<int>(types_.size());
    types_.emplace_back();
  }
  for (const pb::Descriptor* message : reached) {
    Type& type = types_[index_[message]];
    uint32_t highest = 0;
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::FieldDescriptor* field = message->field(f);
      Field entry;
      entry.number = static_cast<uint32_t>(field->number());
      entry.repeated = field->is_repeated();
      entry.wire_type = static_cast<uint8_t>(wire_type_of(field->type()));
      std::string key;
      // The key is prepared once as quoted JSON with its colon, for example doc_key → "docKey":.
      append_string(field->json_name(), key);
      entry.key = key + ":";
      switch (field->type()) {
        case pb::FieldDescriptor::TYPE_DOUBLE:
          entry.kind = Kind::kDouble;
          break;
        case pb::FieldDescriptor::TYPE_FLOAT:
          entry.kind = Kind::kFloat;
          break;
        case pb::FieldDescriptor::TYPE_INT32:
          entry.kind = Kind::kInt32;
          break;
        case pb::FieldDescriptor::TYPE_SINT32:
          entry.kind = Kind::kSInt32;
          break;
        case pb::FieldDescriptor::TYPE_SFIXED32:
          entry.kind = Kind::kSFixed32;
          break;
        case pb::FieldDescriptor::TYPE_UINT32:
          entry.kind = Kind::kUInt32;
          break;
        case pb::FieldDescriptor::TYPE_FIXED32:
          entry.kind = Kind::kFixed32;
          break;
        case pb::FieldDescriptor::TYPE_INT64:
          entry.kind = Kind::kInt64;
          break;
        case pb::FieldDescriptor::TYPE_SINT64:
          entry.kind = Kind::kSInt64;
          break;
        case pb::FieldDescriptor::TYPE_SFIXED64:
          entry.kind = Kind::kSFixed64;
          break;
        case pb::FieldDescriptor::TYPE_UINT64:
          entry.kind = Kind::kUInt64;
          break;
        case pb::FieldDescriptor::TYPE_FIXED64:
          entry.kind = Kind::kFixed64;
          break;
        case pb::FieldDescriptor::TYPE_BOOL:
          entry.kind = Kind::kBool;
          break;
        case pb::FieldDescriptor::TYPE_STRING:
          entry.kind = Kind::kString;
          break;
        case pb::FieldDescriptor::TYPE_BYTES:
          entry.kind = Kind::kBytes;
          break;
        default:  // TYPE_MESSAGE; the rest are not plain
          entry.kind = Kind::kMessage;
          entry.message = index_[field->message_type()];
          break;
      }
      highest = std::max(highest, entry.number);
      type.fields.push_back(std::move(entry));
    }
    // Numbers up to 1024 get a direct table slot, and higher numbers are found by find()'s linear
    // scan, which keeps sparse numbering from allocating large tables.
    constexpr uint32_t kMaxTable = 1024;
    type.by_number.assign(std::min(highest, kMaxTable) + 1, -1);
    for (std::size_t f = 0; f < type.fields.size(); ++f) {
      if (type.fields[f].number <= kMaxTable)
        type.by_number[type.fields[f].number] = static_cast<int16_t>(f);
    }
  }
  return index_[root];
}

bool JsonWriter::covers(const pb::Descriptor* message) const {
  // True for roots and for every type reached from a covered root.
  const auto found = index_.find(message);
  return found != index_.end() && found->second >= 0;
}

const JsonWriter::Field* JsonWriter::find(const Type& type,
                                          uint32_t number) const {
  // by_number spans 0 through min(highest, 1024), so any number beyond it takes the scan.
  if (number < type.by_number.size()) {
    const int16_t f = type.by_number[number];
    return f < 0 ? nullptr : &type.fields[f];
  }
  for (const Field& field : type.fields)
    if (field.number == number) return &field;
  return nullptr;
}

bool JsonWriter::write(const pb::Descriptor* message, std::string_view binary,
                       std::string& out) const {
  const auto found = index_.find(message);
  // Uncovered and unknown types both fail before any output.
  if (found == index_.end() || found->second < 0) return false;
  const std::size_t size = out.size();
  if (!write_message(types_[found->second], binary, out, 0)) {
    // Truncating to the old size gives the caller back `out` unchanged after any failure partway
    // through.
    out.resize(size);
    return false;
  }
  return true;
}

bool JsonWriter::write_value(const Field& field, std::string_view& in,
                             std::string& out, int depth) const {
  uint64_t varint = 0;
  switch (field.kind) {
    case Kind::kDouble: {
      double v = 0;
      if (!read_fixed(in, v)) return false;
      append_double(v, out);
      return true;
    }
    case Kind::kFloat: {
      float v = 0;
      if (!read_fixed(in, v)) return false;
      append_float(v, out);
      return true;
    }
    // Fixed 32-bit values are written bare and fixed 64-bit values quoted, matching the varint
    // kinds below.
    case Kind::kSFixed32: {
      int32_t v = 0;
      if (!read_fixed(in, v)) return false;
      append_integer(v, out);
      return true;
    }
    case Kind::kFixed32: {
      uint32_t v = 0;
      if (!read_fixed(in, v)) return false;
      append_integer(v, out);
      return true;
    }
    case Kind::kSFixed64: {
      int64_t v = 0;
      if (!read_fixed(in, v)) return false;
      append_quoted_integer(v, out);
      return true;
    }
    case Kind::kFixed64: {
      uint64_t v = 0;
      if (!read_fixed(in, v)) return false;
      append_quoted_integer(v, out);
      return true;
    }
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMessage: {
      std::string_view bytes;
      if (!read_length_delimited(in, bytes)) return false;
      // Strings must be valid UTF-8, bytes are written as base64, and messages recurse one level
      // deeper.
      if (field.kind == Kind::kString) return append_string(bytes, out);
      if (field.kind == Kind::kBytes) {
        append_base64(bytes, out);
        return true;
      }
      return write_message(types_[field.message], bytes, out, depth + 1);
    }
    default:
      break;
  }
  if (!read_varint(in, varint)) return false;
  switch (field.kind) {
    case Kind::kInt32: {
      // Written sign-extended to 64 bits; other values are not canonical.
      const auto v = static_cast<int64_t>(varint);
      if (v < std::numeric_limits<int32_t>::min() ||
          v > std::numeric_limits<int32_t>::max())
        return false;
      append_integer(v, out);
      return true;
    }
    case Kind::kSInt32: {
      if (varint > std::numeric_limits<uint32_t>::max()) return false;
      const auto u = static_cast<uint32_t>(varint);
      // Zigzag decoding: ~(u & 1) + 1 is -(u & 1), so u = 3 gives 1 ^ -1 = -2, and u = 4 gives 2.
      append_integer(static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1)), out);
      return true;
    }
    case Kind::kUInt32:
      if (varint > std::numeric_limits<uint32_t>::max()) return false;
      append_integer(static_cast<uint32_t>(varint), out);
      return true;
    case Kind::kInt64:
      append_quoted_integer(static_cast<int64_t>(varint), out);
      return true;
    case Kind::kSInt64:
      append_quoted_integer(
          static_cast<int64_t>((varint >> 1) ^ (~(varint & 1) + 1)), out);
      return true;
    case Kind::kUInt64:
      append_quoted_integer(varint, out);
      return true;
    case Kind::kBool:
      // Only 0 and 1 are accepted as bools.
      if (varint > 1) return false;
      out += varint != 0 ? "true" : "false";
      return true;
    default:
      return false;
  }
}

bool JsonWriter::write_message(const Type& type, std::string_view in,
                               std::string& out, int depth) const {
  // Each nested message adds one level, so messages nested more than kMaxDepth deep fail.
  if (depth > kMaxDepth) return false;
  out += '{';
  bool first = true;
  // The repeated field whose list is open, and its tag: consecutive entries
  // of one tag make one list.
  const Field* list = nullptr;
  uint64_t list_tag = 0;
  const auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!read_varint(in, tag)) return false;
    const uint64_t number = tag >> 3;
    const auto wire_type = static_cast<uint32_t>(tag & 7);
    // Field numbers run from 1 through 2^29 - 1; zero and larger numbers are malformed.
    if (number == 0 || number > 0x1FFFFFFF) return false;
    // Any different tag ends the open list, including the tag of an unknown field.
    if (list != nullptr && tag != list_tag) {
      out += ']';
      list = nullptr;
    }
    const Field* field = find(type, static_cast<uint32_t>(number));
    if (field == nullptr) {
      // Unknown numbers are stepped over, and a value that cannot be stepped over fails the write.
      if (!skip(in, wire_type)) return false;
      continue;
    }
    // Repeated numbers may come packed: one length-delimited run.
    const bool packed = field->repeated &&
                        field->wire_type != kLengthDelimited &&
                        wire_type == kLengthDelimited;
    // A wire type that differs from the field's type, other than a packed run, fails rather than
    // being skipped.
    if (wire_type != field->wire_type && !packed) return false;
    if (!field->repeated) {
      separate();
      out += field->key;
      if (!write_value(*field, in, out, depth)) return false;
      continue;
    }
    // The first entry of a run writes the key and opens the bracket; later entries with the same
    // tag only add a comma.
    if (list == nullptr) {
      separate();
      out += field->key;
      out += '[';
      list = field;
      list_tag = tag;
    } else {
      out += ',';
    }
    // A packed run's tag differs from the same field's unpacked tag, so the list check above has
    // already closed any open list before the run.
    if (!packed) {
      if (!write_value(*field, in, out, depth)) return false;
      continue;
    }
    // A packed run is a list of its own.
    std::string_view run;
    // An empty packed run is rejected, so the list opened for it never stays empty.
    if (!read_length_delimited(in, run) || run.empty()) return false;
    for (bool first_value = true; !run.empty(); first_value = false) {
      if (!first_value) out += ',';
      if (!write_value(*field, run, out, depth)) return false;
    }
    out += ']';
    list = nullptr;
  }
  // A list still open at the end of the bytes is closed here.
  if (list != nullptr) out += ']';
  out += '}';
  return true;
}

}  // namespace json_gateway
