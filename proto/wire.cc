/*
 * Holds the out-of-line parts of the wire format: names for wire types and decode errors, the
 * multi-byte varint path that get_varint falls back to, and skipping of fields a decoder does not
 * know, including nested groups. skip_field reads from a copy of the caller's view and writes it
 * back only on success, so a failed skip leaves the view where it was, as the header's decoder
 * contract requires. Groups are skipped by recursing with a depth budget that shrinks by one per
 * level.
 */
#include "proto/wire.h"

namespace proto::wire {

// Values outside the six enumerators fall through to "Unknown"; get_key never builds such a type,
// because it rejects wire types above 5 first.
std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

// kOk appends nothing. Invalid key values print the whole raw key, and invalid wire type values
// print only its low three bits, so raw 0x0E prints 6. Invalid tag values always print 0, because
// get_key returns that status only when the field number is 0.
void DecodeError::append_description(std::string& out) const {
  switch (status) {
    case DecodeStatus::kOk:
      return;
    case DecodeStatus::kInvalidVarint:
      out += "invalid varint";
      return;
    case DecodeStatus::kBufferUnderflow:
      out += "buffer underflow";
      return;
    case DecodeStatus::kInvalidKeyValue:
      out += "invalid key value: ";
      out += std::to_string(key.raw);
      return;
    case DecodeStatus::kInvalidWireTypeValue:
      out += "invalid wire type value: ";
      out += std::to_string(key.raw & 7);
      return;
    case DecodeStatus::kInvalidTagValue:
      out += "invalid tag value: 0";
      return;
    case DecodeStatus::kRecursionLimitReached:
      out += "recursion limit reached";
      return;
    case DecodeStatus::kUnexpectedEndGroupTag:
      out += "unexpected end group tag";
      return;
    case DecodeStatus::kInvalidWireType:
      out += "invalid wire type: ";
      out += wire_type_name(key.type);
      out += " (expected ";
      out += wire_type_name(expected);
      out += ")";
      return;
    case DecodeStatus::kInvalidUtf8:
      out += "invalid string value: data is not UTF-8 encoded";
      return;
  }
}

// Works seven bits at a time, least significant group first. For bytes AC 02: i=0 gives v=0x2C
// with the high bit set, so it continues; i=1 ORs 2<<7=256, giving 300, and returns 2 used bytes.
std::size_t parse_varint_slow(const char* p, std::size_t n, uint64_t* value) {
  // Clamping to 10 means an eleventh byte is never read. Ten bytes that all carry the continuation
  // bit run off the loop and return 0.
  if (n > 10) n = 10;
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t b = static_cast<unsigned char>(p[i]);
    // The tenth byte may only contribute bit 63. Anything above 1 would need bits past 64, so it
    // is rejected before the shift.
    if (i == 9 && b > 1) return 0;
    v |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *value = v;
      return i + 1;
    }
  }
  // Ten bytes with the continuation bit still set, or the input ended first.
  return 0;
}

// The budget is checked before the wire type, so at a budget of 0 even a plain varint field fails
// with kRecursionLimitReached.
DecodeStatus skip_field(std::string_view* in, const Key& key, Key* rejected,
                        int depth_budget) {
  if (depth_budget <= 0) return DecodeStatus::kRecursionLimitReached;
  // Everything below advances `rest`, not *in, so each early return leaves the caller's view
  // untouched.
  std::string_view rest = *in;
  std::size_t length = 0;
  switch (key.type) {
    case WireType::kVarint: {
      uint64_t ignored;
      if (const DecodeStatus s = get_varint(&rest, &ignored);
          s != DecodeStatus::kOk)
        return s;
      break;
    }
    // Fixed-width values only record their length here; the shared bounds check at the end rejects
    // a view too short to hold them.
    case WireType::kSixtyFourBit:
      length = 8;
      break;
    case WireType::kThirtyTwoBit:
      length = 4;
      break;
    case WireType::kLengthDelimited: {
      std::string_view ignored;
      if (const DecodeStatus s = get_length_delimited(&rest, &ignored);
          s != DecodeStatus::kOk) {
        return s;
      }
      break;
    }
    // Reads keys until an end-group key appears. That key must carry the opening key's field
    // number, so an end-group key for any other field fails instead of closing this group.
    case WireType::kStartGroup:
      for (;;) {
        Key inner;
        if (const DecodeStatus s = get_key(&rest, &inner);
            s != DecodeStatus::kOk) {
          *rejected = inner;
          return s;
        }
        if (inner.type == WireType::kEndGroup) {
          if (inner.field != key.field)
            return DecodeStatus::kUnexpectedEndGroupTag;
          break;
        }
        // Each nested group costs one level of budget, so nesting past kRecursionLimit stops with
        // kRecursionLimitReached instead of exhausting the stack.
        if (const DecodeStatus s =
                skip_field(&rest, inner, rejected, depth_budget - 1);
            s != DecodeStatus::kOk) {
          return s;
        }
      }
      break;
    // An end-group key met here, outside any group this call opened, closes nothing.
    case WireType::kEndGroup:
      return DecodeStatus::kUnexpectedEndGroupTag;
  }
  // length stays 0 for varint, length-delimited and group fields, whose bytes are already consumed
  // from `rest`, so this check only matters for the fixed widths.
  if (length > rest.size()) return DecodeStatus::kBufferUnderflow;
  rest.remove_prefix(length);
  *in = rest;
  return DecodeStatus::kOk;
}

}  // namespace proto::wire
