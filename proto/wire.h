#pragma once

// Protobuf wire format primitives: base-128 varints, little-endian fixed-width
// values, keys and length-delimited fields.
//
// A key is (field number << 3) | wire type, written as a varint. Varints hold
// at most 64 bits in at most 10 bytes, seven bits per byte, least significant
// group first, the high bit of each byte set when another byte follows.
// Fixed-width values (doubles, wire types 1 and 5) are little-endian.
//
// Encoders write into memory the caller has sized (see the *_length
// functions) and return the end of what they wrote. Decoders read from the
// front of a view and advance it past what they read only when they succeed;
// they never read past the end of the view.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proto::wire {

enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup",
// "ThirtyTwoBit".
std::string_view wire_type_name(WireType type);

// Groups nested deeper than this fail to skip.
inline constexpr int kRecursionLimit = 100;

// ---- Encoding ----

// Bytes the varint of `value` takes: 1 to 10.
constexpr std::size_t varint_length(uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

// The key byte of a field; every field of this service's messages has a
// number below 16, so its key is one byte.
constexpr char key_byte(uint32_t field, WireType type) {
  return static_cast<char>((field << 3) | static_cast<uint32_t>(type));
}

// REQUIRES: dst has room for varint_length(value) bytes.
inline char* put_varint(char* dst, uint64_t value) {
  while (value >= 0x80) {
    *dst++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *dst++ = static_cast<char>(value);
  return dst;
}

// REQUIRES: dst has room for 8 bytes.
inline char* put_fixed64(char* dst, uint64_t value) {
  // Spelled out so that the compiler merges it into one store.
  dst[0] = static_cast<char>(value);
  dst[1] = static_cast<char>(value >> 8);
  dst[2] = static_cast<char>(value >> 16);
  dst[3] = static_cast<char>(value >> 24);
  dst[4] = static_cast<char>(value >> 32);
  dst[5] = static_cast<char>(value >> 40);
  dst[6] = static_cast<char>(value >> 48);
  dst[7] = static_cast<char>(value >> 56);
  return dst + 8;
}

inline char* put_double(char* dst, double value) {
  return put_fixed64(dst, std::bit_cast<uint64_t>(value));
}

// ---- Decoding ----

// Why decoding failed.
enum class DecodeStatus : uint8_t {
  kOk,
  kInvalidVarint,    // more than 10 bytes, a tenth byte above 1, or cut short
  kBufferUnderflow,  // fewer bytes left than a value or length needs
  kInvalidKeyValue,  // a key above 4294967295
  kInvalidWireTypeValue,   // a wire type above 5
  kInvalidTagValue,        // field number 0
  kRecursionLimitReached,  // groups nested deeper than kRecursionLimit
  kUnexpectedEndGroupTag,  // an end-group key that closes no open group
  kInvalidWireType,        // a known field sent with another wire type
  kInvalidUtf8,            // a string field that is not UTF-8
};

// A key as read from the wire. `raw` is the whole key, so that a rejected key
// can be named in the error.
struct Key {
  uint64_t raw = 0;
  uint32_t field = 0;
  WireType type = WireType::kVarint;
};

// A decode failure, as data: the key involved and, for kInvalidWireType, the
// wire type the field needed.
struct DecodeError {
  DecodeStatus status = DecodeStatus::kOk;
  Key key;
  WireType expected = WireType::kVarint;

  // "invalid varint", "buffer underflow", "invalid key value: 4294967296",
  // "invalid wire type: Varint (expected SixtyFourBit)", ...
  void append_description(std::string& out) const;
};

// The bytes the varint at p[0..n) takes, or 0 if it is invalid. Takes no
// view by address, so that callers' views can stay in registers.
std::size_t parse_varint_slow(const char* p, std::size_t n, uint64_t* value);

inline DecodeStatus get_varint(std::string_view* in, uint64_t* value) {
  if (!in->empty() && static_cast<unsigned char>(in->front()) < 0x80) {
    *value = static_cast<unsigned char>(in->front());
    in->remove_prefix(1);
    return DecodeStatus::kOk;
  }
  const std::size_t used = parse_varint_slow(in->data(), in->size(), value);
  if (used == 0) return DecodeStatus::kInvalidVarint;
  in->remove_prefix(used);
  return DecodeStatus::kOk;
}

inline DecodeStatus get_fixed64(std::string_view* in, uint64_t* value) {
  if (in->size() < 8) return DecodeStatus::kBufferUnderflow;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= uint64_t{static_cast<unsigned char>((*in)[i])} << (8 * i);
  *value = v;
  in->remove_prefix(8);
  return DecodeStatus::kOk;
}

inline DecodeStatus get_double(std::string_view* in, double* value) {
  uint64_t bits;
  const DecodeStatus s = get_fixed64(in, &bits);
  if (s == DecodeStatus::kOk) *value = std::bit_cast<double>(bits);
  return s;
}

// Reads a varint length and that many bytes; `bytes` views them inside *in.
inline DecodeStatus get_length_delimited(std::string_view* in,
                                         std::string_view* bytes) {
  std::string_view rest = *in;
  uint64_t length;
  if (const DecodeStatus s = get_varint(&rest, &length);
      s != DecodeStatus::kOk) {
    return s;
  }
  if (length > rest.size()) return DecodeStatus::kBufferUnderflow;
  *bytes = rest.substr(0, length);
  rest.remove_prefix(length);
  *in = rest;
  return DecodeStatus::kOk;
}

// Reads a key and checks it, in this order: at most 4294967295 (else
// kInvalidKeyValue), wire type at most 5 (kInvalidWireTypeValue), field
// number not 0 (kInvalidTagValue). key->raw is set whenever the varint itself
// was read, even if a check then fails.
inline DecodeStatus get_key(std::string_view* in, Key* key) {
  std::string_view rest = *in;
  uint64_t raw;
  if (const DecodeStatus s = get_varint(&rest, &raw); s != DecodeStatus::kOk) {
    return s;
  }
  key->raw = raw;
  if (raw > 0xFFFFFFFFu) return DecodeStatus::kInvalidKeyValue;
  if ((raw & 7) > 5) return DecodeStatus::kInvalidWireTypeValue;
  key->type = static_cast<WireType>(raw & 7);
  key->field = static_cast<uint32_t>(raw >> 3);
  if (key->field == 0) return DecodeStatus::kInvalidTagValue;
  *in = rest;
  return DecodeStatus::kOk;
}

// Skips the value of a field whose key has just been read. A start group is
// skipped field by field up to the end-group key of the same field number;
// `depth_budget` is how many more group levels may be opened. When a key
// inside a group is rejected, *rejected is set to it.
DecodeStatus skip_field(std::string_view* in, const Key& key, Key* rejected,
                        int depth_budget = kRecursionLimit);

}  // namespace proto::wire
