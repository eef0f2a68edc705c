// Feeds arbitrary bytes to both request decoders and checks them against a
// small reference decoder written differently (indices and an explicit group
// stack instead of views and recursion): the same success, the same values,
// the same error text. A decoded request must also survive re-encoding.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/codec.h"
#include "proto/wire.h"
#include "routing_store/utf8.h"

namespace {

// The four value kinds a reference field can have; wire_type() maps kDouble to wire type 1,
// kString to 2, and both kInt32 and kBool to 0.
enum Kind { kInt32, kDouble, kString, kBool };

// A known field; `late` fields, sent with another wire type than their own,
// are skipped as unknown fields instead of failing the message.
struct RefField {
  const char* name = nullptr;  // nullptr: no such field
  Kind kind = kInt32;
  bool late = false;
};

// Field values by number, 1 to 13; value[n] holds doubles, ints and bools as
// bits.
struct RefMessage {
  // Indexed by field number, with entry 0 unused: ints keep their low 32 bits, bools are 0 or 1,
  // and doubles keep their raw bits, so same() compares NaN and -0.0 bit for bit.
  uint64_t value[14] = {};
  std::string text;
};

// Fields by number; entry 0 and the numbers without a field have no name.
using RefFields = std::span<const RefField>;

class RefDecoder {
 public:
  RefDecoder(std::string_view data, const char* message, RefFields fields)
      : d_(data), message_(message), fields_(fields) {}

  // Empty on success, else the error text.
  std::string run(RefMessage& out) {
    std::vector<uint32_t> open_groups;
    // The loop stops only when the input is used up with no group open; input that ends inside a
    // group goes round again and fails in varint() as "invalid varint".
    while (!(open_groups.empty() && pos_ == d_.size())) {
      uint64_t key;
      if (!varint(key)) return fail("invalid varint");
      // A key over 32 bits is refused, for example a five-byte varint worth 2^32.
      if (key > 0xFFFFFFFFu)
        return fail("invalid key value: " + std::to_string(key));
      const unsigned wt = key & 7;
      if (wt > 5) return fail("invalid wire type value: " + std::to_string(wt));
      const uint64_t field = key >> 3;
      if (field == 0) return fail("invalid tag value: 0");

      // Inside a group every field counts as unknown, even a known number, so it is skipped rather
      // than stored in `out`.
      const RefField* f = open_groups.empty() && field < fields_.size()
                              ? &fields_[field]
                              : nullptr;
      // A late field with another wire type falls through to the skipping path. A field that is
      // not late fails with its name, e.g. "SearchLocationsRequest.limit: invalid wire type:
      // SixtyFourBit (expected Varint)".
      if (f != nullptr && f->name != nullptr &&
          !(f->late && wt != wire_type(f->kind))) {
        const std::string pair = std::string(message_) + "." + f->name + ": ";
        const unsigned want = wire_type(f->kind);
        if (wt != want) {
          return fail(pair + "invalid wire type: " + kNames[wt] +
                      " (expected " + kNames[want] + ")");
        }
        if (f->kind == kInt32 || f->kind == kBool) {
          uint64_t v;
          if (!varint(v)) return fail(pair + "invalid varint");
          // An int32 keeps the low 32 bits of the varint, so the ten-byte varint for -1 gives
          // 0xFFFFFFFF; a bool is 1 for any nonzero varint.
          out.value[field] =
              f->kind == kBool ? v != 0 : static_cast<uint32_t>(v);
        } else if (f->kind == kDouble) {
          if (d_.size() - pos_ < 8) return fail(pair + "buffer underflow");
          uint64_t v = 0;
          // The bytes are read little-endian, last byte first, so 01 followed by seven zero bytes
          // gives 1.
          for (int i = 7; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(d_[pos_ + i]);
          pos_ += 8;
          out.value[field] = v;
        } else {
          uint64_t n;
          if (!varint(n)) return fail(pair + "invalid varint");
          // Comparing n with the bytes left, rather than pos_ + n with the size, keeps a huge
          // length from wrapping around.
          if (n > d_.size() - pos_) return fail(pair + "buffer underflow");
          const std::string_view s = d_.substr(pos_, n);
          if (!routing_store::is_valid_utf8(s)) {
            return fail(pair +
                        "invalid string value: data is not UTF-8 encoded");
          }
          // Each occurrence of the string field overwrites the last, so the last one wins.
          out.text = std::string(s);
          pos_ += n;
        }
        continue;
      }

      if (wt == 4) {
        // An end tag must close the innermost open group with the same field number; at top level
        // it always fails.
        if (open_groups.empty() || open_groups.back() != field) {
          return fail("unexpected end group tag");
        }
        open_groups.pop_back();
        continue;
      }
      // The check runs before any skipping, so with 100 groups open any further unknown field
      // fails, not just another start group.
      if (open_groups.size() >= 100) return fail("recursion limit reached");
      uint64_t skip = 0;
      if (wt == 0) {
        uint64_t v;
        if (!varint(v)) return fail("invalid varint");
      } else if (wt == 1) {
        skip = 8;
      } else if (wt == 5) {
        skip = 4;
      } else if (wt == 2) {
        if (!varint(skip)) return fail("invalid varint");
      } else {
        open_groups.push_back(static_cast<uint32_t>(field));
      }
      if (skip > d_.size() - pos_) return fail("buffer underflow");
      pos_ += skip;
    }
    return "";
  }

 private:
  static unsigned wire_type(Kind kind) {
    return kind == kDouble ? 1 : kind == kString ? 2 : 0;
  }

  static constexpr const char* kNames[] = {"Varint",          "SixtyFourBit",
                                           "LengthDelimited", "StartGroup",
                                           "EndGroup",        "ThirtyTwoBit"};

  bool varint(uint64_t& v) {
    v = 0;
    // A varint takes at most ten bytes, and the tenth may carry only bit 63 of the value, so a
    // tenth byte above 1 fails.
    for (int i = 0; i < 10; ++i) {
      if (pos_ == d_.size()) return false;
      const uint64_t b = static_cast<unsigned char>(d_[pos_++]);
      if (i == 9 && b > 1) return false;
      v |= (b & 0x7F) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }

  // Every error, whether or not it names a field, gets this same lead, so the whole text can be
  // compared with the decoders' messages.
  static std::string fail(const std::string& text) {
    return "failed to decode Protobuf message: " + text;
  }

  std::string_view d_;
  std::size_t pos_ = 0;
  const char* message_;
  RefFields fields_;
};

// The table is indexed by field number: 6 to 9 have no field, and 10 to 13 are late.
constexpr RefField kSearchFields[] = {{},
                                      {"query", kString},
                                      {"limit", kInt32},
                                      {"near_latitude", kDouble},
                                      {"near_longitude", kDouble},
                                      {"near_radius_m", kDouble},
                                      {},
                                      {},
                                      {},
                                      {},
                                      {"complete_last_token", kBool, true},
                                      {"max_typos", kInt32, true},
                                      {"fold_accents", kBool, true},
                                      {"rank_by_importance", kBool, true}};
constexpr RefField kBoxFields[] = {{},
                                   {"min_longitude", kDouble},
                                   {"min_latitude", kDouble},
                                   {"max_longitude", kDouble},
                                   {"max_latitude", kDouble},
                                   {"max_results", kInt32}};

void check(bool ok) {
  if (!ok) std::abort();
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// This fills the fields in the same form RefDecoder stores them, so same() can compare the two
// directly.
RefMessage values(const proto::SearchLocationsRequest& m) {
  RefMessage r;
  r.text = m.query;
  r.value[2] = static_cast<uint32_t>(m.limit);
  r.value[3] = bits(m.near_latitude);
  r.value[4] = bits(m.near_longitude);
  r.value[5] = bits(m.near_radius_m);
  r.value[10] = m.complete_last_token;
  r.value[11] = static_cast<uint32_t>(m.max_typos);
  r.value[12] = m.fold_accents;
  r.value[13] = m.rank_by_importance;
  return r;
}

RefMessage values(const proto::ChargingStationBoxRequest& m) {
  RefMessage r;
  r.value[1] = bits(m.min_longitude);
  r.value[2] = bits(m.min_latitude);
  r.value[3] = bits(m.max_longitude);
  r.value[4] = bits(m.max_latitude);
  r.value[5] = static_cast<uint32_t>(m.max_results);
  return r;
}

// Fields 1 to 13 are compared for both message types; a box request leaves 6 to 13 at zero on both
// sides.
bool same(const RefMessage& a, const RefMessage& b) {
  for (int i = 1; i <= 13; ++i) {
    if (a.value[i] != b.value[i]) return false;
  }
  return a.text == b.text;
}

// Every field written, in number order, whatever its value.
std::string encode_all(const RefMessage& m, RefFields fields) {
  std::string out;
  char buf[16];
  // The loop starts at 1 because entry 0 is never a field.
  for (uint32_t n = 1; n < fields.size(); ++n) {
    if (fields[n].name == nullptr) continue;
    const Kind kind = fields[n].kind;
    const proto::wire::WireType wt =
        kind == kDouble   ? proto::wire::WireType::kSixtyFourBit
        : kind == kString ? proto::wire::WireType::kLengthDelimited
                          : proto::wire::WireType::kVarint;
    // With field numbers up to 13 the key stays below 128 (13 << 3 | 2 is 106), so it fits in one
    // byte.
    out += proto::wire::key_byte(n, wt);
    char* end = buf;
    if (kind == kInt32) {
      // An int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes; `buf` has
      // room for the longest varint.
      end = proto::wire::put_varint(
          buf, static_cast<uint64_t>(
                   static_cast<int64_t>(static_cast<int32_t>(m.value[n]))));
    } else if (kind == kBool) {
      end = proto::wire::put_varint(buf, m.value[n]);
    } else if (kind == kDouble) {
      end = proto::wire::put_fixed64(buf, m.value[n]);
    } else {
      // For a string only the length prefix goes into `buf`; the text itself is appended after it.
      end = proto::wire::put_varint(buf, m.text.size());
    }
    out.append(buf, end);
    if (kind == kString) out += m.text;
  }
  return out;
}

template <typename Decode>
void check_decoder(std::string_view data, const char* message, RefFields fields,
                   Decode decode) {
  RefMessage want;
  // The reference runs first; `want` means something only when `ref_error` is empty.
  const std::string ref_error = RefDecoder(data, message, fields).run(want);
  auto got = decode(data);
  check(got.ok() == ref_error.empty());
  if (!got.ok()) {
    // The decoder's error text must match the reference's text exactly.
    check(got.error().message() == ref_error);
    return;
  }
  const RefMessage have = values(got.value());
  check(same(have, want));

  // Canonical re-encoding, with every field present, decodes to the same.
  auto again = decode(encode_all(have, fields));
  check(again.ok() && same(values(again.value()), have));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The same bytes go to both decoders, each checked with its own field table and message name.
  check_decoder(bytes, "SearchLocationsRequest", kSearchFields,
                proto::decode_search_locations_request);
  check_decoder(bytes, "ChargingStationBoxRequest", kBoxFields,
                proto::decode_charging_station_box_request);
  return 0;
}
