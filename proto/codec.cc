/*
 * Decodes a fixed set of request messages from the Protobuf wire format by hand and encodes their
 * responses. A request's known fields sit in a FieldInfo table indexed by field number.
 * decode_message() handles flat requests and merge_message() handles requests that hold messages:
 * each reads every key, checks the wire type against the table, hands the value to a per-message
 * lambda and skips unknown fields. Nested failures build a stack of "<Message>.<field>: " entries,
 * which finish() turns into the error text. Encoding runs in two passes: the *_length helpers give
 * the exact byte count, extend() grows the output once, and the put_* helpers fill it.
 */
#include "proto/codec.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "proto/wire.h"
#include "routing_store/utf8.h"

namespace proto {

using wire::DecodeError;
using wire::DecodeStatus;
using wire::Key;
using wire::WireType;

namespace {

// ---- Decoding ----

constexpr std::string_view kDecodeErrorPrefix =
    "failed to decode Protobuf message: ";

// A known field of a request message; fields are indexed by number.
struct FieldInfo {
  // Index 0 and gaps between field numbers stay default, so an unused number finds a null name and
  // is skipped as unknown.
  const char* name = nullptr;  // nullptr: no such field
  // The wire type the field must arrive with; a mismatch fails the message unless `added` is set
  // and decode_message() is the reader.
  WireType type = WireType::kVarint;
  // A field added after the first clients: sent with another wire type it is
  // skipped as an unknown field, as it was before it existed, instead of
  // failing the message.
  bool added = false;
};

// Keeps the low 32 bits of the varint, so a negative int32 sent as its 64-bit sign extension reads
// back intact: -1 arrives as 0xFFFFFFFFFFFFFFFF, keeps 0xFFFFFFFF and becomes -1. Larger values
// wrap instead of failing.
DecodeStatus read_int32(std::string_view* in, int32_t* value) {
  uint64_t v;
  const DecodeStatus s = wire::get_varint(in, &v);
  if (s == DecodeStatus::kOk)
    *value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return s;
}

// Any nonzero varint reads as true, so 2 gives true just as 1 does.
DecodeStatus read_bool(std::string_view* in, bool* value) {
  uint64_t v;
  const DecodeStatus s = wire::get_varint(in, &v);
  if (s == DecodeStatus::kOk) *value = v != 0;
  return s;
}

// Works on a copy of the input so that, on a bad length or invalid UTF-8, neither `in` nor `value`
// is changed.
DecodeStatus read_string(std::string_view* in, std::string* value) {
  std::string_view rest = *in;
  std::string_view bytes;
  if (const DecodeStatus s = wire::get_length_delimited(&rest, &bytes);
      s != DecodeStatus::kOk) {
    return s;
  }
  if (!routing_store::is_valid_utf8(bytes)) return DecodeStatus::kInvalidUtf8;
  value->assign(bytes);
  *in = rest;
  return DecodeStatus::kOk;
}

// Builds the error text from the fixed prefix, then "<message>.<field>: " only when a field is
// known, then the wire-level description. A bad key or a failed skip passes no field name.
routing_store::Error decode_failure(const char* message_name,
                                    const char* field_name,
                                    const DecodeError& error) {
  std::string text(kDecodeErrorPrefix);
  if (field_name != nullptr) {
    text += message_name;
    text += '.';
    text += field_name;
    text += ": ";
  }
  error.append_description(text);
  return routing_store::Error(std::move(text));
}

// Decodes `bytes` into a fresh Message. `fields` describes the known fields;
// `merge(message, field, in)` reads the value of a known field whose wire type
// has been checked.
template <typename Message, std::size_t N, typename Merge>
routing_store::Result<Message> decode_message(std::string_view bytes,
                                              const char* message_name,
                                              const FieldInfo (&fields)[N],
                                              Merge merge) {
  // Fields absent from the bytes keep the Message's defaults. A field seen twice is read again by
  // `merge`, and every flat reader overwrites, so the last value wins.
  Message message;
  std::string_view in = bytes;
  while (!in.empty()) {
    Key key;
    if (const DecodeStatus s = wire::get_key(&in, &key);
        s != DecodeStatus::kOk) {
      return decode_failure(message_name, nullptr, {s, key});
    }
    // A field is handled when its number is inside the table and has a name. An `added` field sent
    // with another wire type drops to the skip branch instead; for example, complete_last_token
    // (10) sent length-delimited is skipped rather than refused.
    if (key.field < N && fields[key.field].name != nullptr &&
        !(fields[key.field].added && key.type != fields[key.field].type)) {
      const FieldInfo& field = fields[key.field];
      // Only fields without `added` reach this mismatch; the error also carries the expected wire
      // type.
      if (key.type != field.type) {
        return decode_failure(
            message_name, field.name,
            {DecodeStatus::kInvalidWireType, key, field.type});
      }
      // `merge` receives only the field number. Its switch does no checking of its own, since
      // unnamed numbers never get here.
      if (const DecodeStatus s = merge(message, key.field, &in);
          s != DecodeStatus::kOk) {
        return decode_failure(message_name, field.name, {s, key});
      }
    } else {
      // Skipping is rare: keep `in` itself out of memory on the hot path.
      std::string_view rest = in;
      Key rejected = key;
      // skip_field may write to `rejected`, and that key is what the error reports.
      if (const DecodeStatus s = wire::skip_field(&rest, key, &rejected);
          s != DecodeStatus::kOk) {
        return decode_failure(message_name, nullptr, {s, rejected});
      }
      in = rest;
    }
  }
  return message;
}

// Numbers 6 to 9 are unused, and 10 to 13 are marked added, so only those later fields are skipped
// on a wire-type mismatch.
constexpr FieldInfo kSearchLocationsRequestFields[] = {
    {},
    {"query", WireType::kLengthDelimited},
    {"limit", WireType::kVarint},
    {"near_latitude", WireType::kSixtyFourBit},
    {"near_longitude", WireType::kSixtyFourBit},
    {"near_radius_m", WireType::kSixtyFourBit},
    {},
    {},
    {},
    {},
    {"complete_last_token", WireType::kVarint, true},
    {"max_typos", WireType::kVarint, true},
    {"fold_accents", WireType::kVarint, true},
    {"rank_by_importance", WireType::kVarint, true},
};

// There are no added fields here, so every known field must match its wire type.
constexpr FieldInfo kChargingStationBoxRequestFields[] = {
    {},
    {"min_longitude", WireType::kSixtyFourBit},
    {"min_latitude", WireType::kSixtyFourBit},
    {"max_longitude", WireType::kSixtyFourBit},
    {"max_latitude", WireType::kSixtyFourBit},
    {"max_results", WireType::kVarint},
};

// ---- Decoding messages that hold messages ----

// Where decoding failed: the "<Message>.<field>: " entries of the fields it
// was inside, innermost first, and what went wrong.
struct Failure {
  // Filled on the way out of nested calls: each level appends its own entry after the inner ones,
  // so the innermost field comes first.
  std::string stack;
  DecodeError error;
};
using Outcome = std::optional<Failure>;  // none: decoded

// Turns a plain status into an Outcome with an empty stack, to which the calling levels append
// their entries.
Outcome check(DecodeStatus s, const Key& key) {
  if (s == DecodeStatus::kOk) return std::nullopt;
  return Failure{{}, {s, key}};
}

// Merges the fields of `bytes` into `message`, as decode_message() reads
// them; merge(message, key, in) reads the value of a known field whose wire
// type has been checked.
template <typename Message, std::size_t N, typename Merge>
Outcome merge_message(Message& message, std::string_view in,
                      const char* message_name, const FieldInfo (&fields)[N],
                      Merge merge) {
  // Formats this message's entry, such as "LatLng.latitude: ".
  const auto entry = [message_name](const char* field) {
    return std::string(message_name) + '.' + field + ": ";
  };
  while (!in.empty()) {
    Key key;
    if (const DecodeStatus s = wire::get_key(&in, &key);
        s != DecodeStatus::kOk) {
      return Failure{{}, {s, key}};
    }
    // Unlike decode_message(), this ignores `added`. No table read here marks a field as added, so
    // a mismatched wire type on a named field fails.
    if (key.field < N && fields[key.field].name != nullptr) {
      const FieldInfo& field = fields[key.field];
      if (key.type != field.type) {
        return Failure{entry(field.name),
                       {DecodeStatus::kInvalidWireType, key, field.type}};
      }
      // A nested failure gets this field's entry after the inner ones. A bad wire type on latitude
      // inside point yields "LatLng.latitude: NearestChargingStationsRequest.point: ".
      if (Outcome failed = merge(message, key, &in)) {
        failed->stack += entry(field.name);
        return failed;
      }
    } else {
      // Unknown numbers are skipped directly on `in`, without the copy that decode_message()
      // keeps.
      Key rejected = key;
      if (const DecodeStatus s = wire::skip_field(&in, key, &rejected);
          s != DecodeStatus::kOk) {
        return Failure{{}, {s, rejected}};
      }
    }
  }
  return std::nullopt;
}

// Returns the message when nothing failed. Otherwise the message is discarded and the text is the
// prefix, the entry stack, then the wire-level description.
template <typename Message>
routing_store::Result<Message> finish(Message message, Outcome failed) {
  if (!failed) return message;
  std::string text(kDecodeErrorPrefix);
  text += failed->stack;
  failed->error.append_description(text);
  return routing_store::Error(std::move(text));
}

// Reads a length-delimited field's bytes and merges them with
// merge_inner(bytes).
template <typename MergeInner>
Outcome read_message(std::string_view* in, const Key& key,
                     MergeInner merge_inner) {
  // The inner merge sees only the field's own bytes, so it cannot read past the nested message. A
  // bad length is reported with the outer key and no entry of its own.
  std::string_view bytes;
  if (const DecodeStatus s = wire::get_length_delimited(in, &bytes);
      s != DecodeStatus::kOk) {
    return check(s, key);
  }
  return merge_inner(bytes);
}

constexpr FieldInfo kLatLngFields[] = {
    {},
    {"latitude", WireType::kSixtyFourBit},
    {"longitude", WireType::kSixtyFourBit},
};

// Repeated coordinates inside the same bytes overwrite each other, so the last value wins.
Outcome merge_lat_lng(LatLng& m, std::string_view bytes) {
  return merge_message(
      m, bytes, "LatLng", kLatLngFields,
      [](LatLng& p, const Key& key, std::string_view* in) {
        // Only 1 and 2 are named in the table and other numbers were skipped, so any field other
        // than 1 is longitude.
        return check(
            wire::get_double(in, key.field == 1 ? &p.latitude : &p.longitude),
            key);
      });
}

constexpr FieldInfo kFilterFields[] = {
    {},
    {"min_power_kw", WireType::kSixtyFourBit},
    {"plugs", WireType::kLengthDelimited},
    {"fast_dc", WireType::kVarint},
    {"fast_ac", WireType::kVarint},
    {"operators", WireType::kLengthDelimited},
    {"excluded_operators", WireType::kLengthDelimited},
};

Outcome merge_filter(ChargingStationFilter& m, std::string_view bytes) {
  return merge_message(
      m, bytes, "ChargingStationFilter", kFilterFields,
      [](ChargingStationFilter& f, const Key& key, std::string_view* in) {
        // Appends one string to the given repeated list; on failure nothing is appended, and the
        // status becomes an Outcome.
        const auto add = [&](std::vector<std::string>& list) {
          std::string value;
          const DecodeStatus s = read_string(in, &value);
          if (s == DecodeStatus::kOk) list.push_back(std::move(value));
          return check(s, key);
        };
        switch (key.field) {
          case 1:
            return check(wire::get_double(in, &f.min_power_kw), key);
          case 2:
            return add(f.plugs);
          case 3:
            return check(read_bool(in, &f.fast_dc), key);
          case 4:
            return check(read_bool(in, &f.fast_ac), key);
          case 5:
            return add(f.operators);
          // default stands for field 6, excluded_operators, the last named number. A new entry in
          // kFilterFields needs its own case above this line.
          default:
            return add(f.excluded_operators);
        }
      });
}

// Fields 1 and 4 are nested messages; their bytes go through read_message().
constexpr FieldInfo kNearestRequestFields[] = {
    {},
    {"point", WireType::kLengthDelimited},
    {"max_results", WireType::kVarint},
    {"max_distance_m", WireType::kSixtyFourBit},
    {"filter", WireType::kLengthDelimited},
};

// points (1) is repeated, and each record adds one LatLng.
constexpr FieldInfo kRouteRequestFields[] = {
    {},
    {"points", WireType::kLengthDelimited},
    {"encoded_polyline", WireType::kLengthDelimited},
    {"polyline_precision", WireType::kVarint},
    {"corridor_m", WireType::kSixtyFourBit},
    {"max_results", WireType::kVarint},
    {"filter", WireType::kLengthDelimited},
};

constexpr FieldInfo kWhatIsHereRequestFields[] = {
    {},
    {"point", WireType::kLengthDelimited},
    {"radius_m", WireType::kSixtyFourBit},
    {"limit", WireType::kVarint},
};

// ---- Encoding ----

// int32 values go on the wire as their sign-extended 64-bit pattern.
constexpr uint64_t int32_bits(int32_t v) {
  // For example, -1 becomes 0xFFFFFFFFFFFFFFFF, which takes 10 varint bytes, while 5 takes 1.
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// Bytes a singular field takes with its one-byte key; 0 when it is left out.
constexpr std::size_t varint_field_length(uint64_t v) {
  // A zero scalar is left out, so it costs nothing. The key takes one byte because every field
  // number written in this file is at most 14, and (14 << 3) | 2 = 114 is below 128.
  return v == 0 ? 0 : 1 + wire::varint_length(v);
}
constexpr std::size_t double_field_length(double v) {
  // The comparison treats 0.0 and -0.0 as zero and NaN as nonzero, just as put_double_field()
  // does.
  return v != 0 ? 1 + 8 : 0;
}
constexpr std::size_t string_field_length(std::size_t size) {
  // A 3-byte string costs 1 key byte + 1 length byte + 3 = 5.
  return size == 0 ? 0 : 1 + wire::varint_length(size) + size;
}

// Bytes of a list element with its key byte and length prefix.
constexpr std::size_t element_record_length(std::size_t length) {
  // Unlike singular fields, a list element is written even when empty: an empty hit takes 2 bytes,
  // so the element count is kept.
  return 1 + wire::varint_length(length) + length;
}

inline char* put_varint_field(char* p, char key, uint64_t v) {
  // Writes nothing exactly when varint_field_length() counts 0. The two must stay in step, or the
  // space made by extend() is overrun or left partly unwritten.
  if (v == 0) return p;
  *p++ = key;
  return wire::put_varint(p, v);
}

inline char* put_double_field(char* p, char key, double v) {
  if (v == 0) return p;  // 0.0 and -0.0; NaN is written
  *p++ = key;
  return wire::put_double(p, v);
}

inline char* put_string_field(char* p, char key, std::string_view s) {
  if (s.empty()) return p;
  *p++ = key;
  p = wire::put_varint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Size of a hit's body, not counting its own key and length prefix, which element_record_length()
// adds.
inline std::size_t hit_length(const SearchHit& hit) {
  return varint_field_length(hit.doc_key) +
         varint_field_length(int32_bits(hit.code_a)) +
         varint_field_length(int32_bits(hit.code_b)) +
         varint_field_length(int32_bits(hit.ref_index)) +
         double_field_length(hit.latitude) +
         double_field_length(hit.longitude) +
         string_field_length(hit.text.size()) + double_field_length(hit.score);
}

// A MapChargingStation or a MapChargingStationView.
template <typename Station>
std::size_t station_length(const Station& station) {
  // The id is cast to uint64 before its size is taken, as put_station() does when writing it.
  return varint_field_length(static_cast<uint64_t>(station.id)) +
         double_field_length(station.latitude) +
         double_field_length(station.longitude) +
         string_field_length(station.name.size()) +
         double_field_length(station.power_kw);
}

// Every response here lists its elements under field 1, length-delimited.
constexpr char kListKey = wire::key_byte(1, WireType::kLengthDelimited);

// Writes one list element: the key, the body length from hit_length(), then fields 1 to 8 in
// order. The length written must equal the bytes that follow.
char* put_hit(char* p, const SearchHit& hit) {
  *p++ = kListKey;
  p = wire::put_varint(p, hit_length(hit));
  p = put_varint_field(p, wire::key_byte(1, WireType::kVarint), hit.doc_key);
  p = put_varint_field(p, wire::key_byte(2, WireType::kVarint),
                       int32_bits(hit.code_a));
  p = put_varint_field(p, wire::key_byte(3, WireType::kVarint),
                       int32_bits(hit.code_b));
  p = put_varint_field(p, wire::key_byte(4, WireType::kVarint),
                       int32_bits(hit.ref_index));
  p = put_double_field(p, wire::key_byte(5, WireType::kSixtyFourBit),
                       hit.latitude);
  p = put_double_field(p, wire::key_byte(6, WireType::kSixtyFourBit),
                       hit.longitude);
  p = put_string_field(p, wire::key_byte(7, WireType::kLengthDelimited),
                       hit.text);
  p = put_double_field(p, wire::key_byte(8, WireType::kSixtyFourBit),
                       hit.score);
  return p;
}

// `length` is station_length(station).
template <typename Station>
char* put_station(char* p, const Station& station, std::size_t length) {
  *p++ = kListKey;
  // `length` is passed in, so encode_stations() can reuse the length it already computed.
  p = wire::put_varint(p, length);
  p = put_varint_field(p, wire::key_byte(1, WireType::kVarint),
                       static_cast<uint64_t>(station.id));
  p = put_double_field(p, wire::key_byte(2, WireType::kSixtyFourBit),
                       station.latitude);
  p = put_double_field(p, wire::key_byte(3, WireType::kSixtyFourBit),
                       station.longitude);
  p = put_string_field(p, wire::key_byte(4, WireType::kLengthDelimited),
                       station.name);
  p = put_double_field(p, wire::key_byte(5, WireType::kSixtyFourBit),
                       station.power_kw);
  return p;
}

// The lengths encode_stations() keeps room for between calls, at most.
constexpr std::size_t kKeptLengths = 1 << 16;

// Grows `out` by `length` bytes and returns where they start.
char* extend(std::string& out, std::size_t length) {
  // Appends rather than replaces, so encode() adds to whatever `out` already holds. The returned
  // pointer is valid only until `out` is resized again.
  const std::size_t old_size = out.size();
  out.resize(old_size + length);
  return out.data() + old_size;
}

// ---- Encoding the geography answers ----

inline std::size_t offer_length(const ConnectorOffer& offer) {
  // A ConnectorOffer body holds plug (1), count (2) and power_kw (3).
  return string_field_length(offer.plug.size()) +
         varint_field_length(offer.count) + double_field_length(offer.power_kw);
}

// A NearbyPlace is laid out as a SearchHit with its distance for the score.
inline std::size_t place_length(const NearbyPlace& place) {
  return varint_field_length(place.doc_key) +
         varint_field_length(int32_bits(place.code_a)) +
         varint_field_length(int32_bits(place.code_b)) +
         varint_field_length(int32_bits(place.ref_index)) +
         double_field_length(place.latitude) +
         double_field_length(place.longitude) +
         string_field_length(place.text.size()) +
         double_field_length(place.distance_m);
}

// Writes the same layout as put_hit(), with distance_m in field 8.
char* put_place(char* p, const NearbyPlace& place) {
  *p++ = kListKey;
  p = wire::put_varint(p, place_length(place));
  p = put_varint_field(p, wire::key_byte(1, WireType::kVarint), place.doc_key);
  p = put_varint_field(p, wire::key_byte(2, WireType::kVarint),
                       int32_bits(place.code_a));
  p = put_varint_field(p, wire::key_byte(3, WireType::kVarint),
                       int32_bits(place.code_b));
  p = put_varint_field(p, wire::key_byte(4, WireType::kVarint),
                       int32_bits(place.ref_index));
  p = put_double_field(p, wire::key_byte(5, WireType::kSixtyFourBit),
                       place.latitude);
  p = put_double_field(p, wire::key_byte(6, WireType::kSixtyFourBit),
                       place.longitude);
  p = put_string_field(p, wire::key_byte(7, WireType::kLengthDelimited),
                       place.text);
  p = put_double_field(p, wire::key_byte(8, WireType::kSixtyFourBit),
                       place.distance_m);
  return p;
}

}  // namespace

// Declared here because put_nearby_station() below uses it, while its definition comes later,
// outside the unnamed namespace.
std::size_t encoded_length(const NearbyChargingStation& station);

namespace {

char* put_nearby_station(char* p, const NearbyChargingStation& s) {
  using wire::key_byte;
  *p++ = kListKey;
  // The body length comes from encoded_length(), which must count every field written below.
  p = wire::put_varint(p, encoded_length(s));
  p = put_varint_field(p, key_byte(1, WireType::kVarint),
                       static_cast<uint64_t>(s.id));
  p = put_double_field(p, key_byte(2, WireType::kSixtyFourBit), s.latitude);
  p = put_double_field(p, key_byte(3, WireType::kSixtyFourBit), s.longitude);
  p = put_string_field(p, key_byte(4, WireType::kLengthDelimited), s.name);
  p = put_double_field(p, key_byte(5, WireType::kSixtyFourBit), s.power_kw);
  p = put_double_field(p, key_byte(6, WireType::kSixtyFourBit), s.distance_m);
  p = put_double_field(p, key_byte(7, WireType::kSixtyFourBit),
                       s.route_offset_m);
  p = put_string_field(p, key_byte(8, WireType::kLengthDelimited), s.operator_);
  p = put_string_field(p, key_byte(9, WireType::kLengthDelimited), s.network);
  // Each offer is its own field 10 record with a length prefix, written even when empty, matching
  // how encoded_length() counts offers.
  for (const ConnectorOffer& offer : s.connector_offers) {
    *p++ = key_byte(10, WireType::kLengthDelimited);
    p = wire::put_varint(p, offer_length(offer));
    p = put_string_field(p, key_byte(1, WireType::kLengthDelimited),
                         offer.plug);
    p = put_varint_field(p, key_byte(2, WireType::kVarint), offer.count);
    p = put_double_field(p, key_byte(3, WireType::kSixtyFourBit),
                         offer.power_kw);
  }
  p = put_string_field(p, key_byte(11, WireType::kLengthDelimited),
                       s.plug_types);
  // A bool converts to 1 or 0, so true takes a key and one byte and false takes nothing, matching
  // the ?: in encoded_length().
  p = put_varint_field(p, key_byte(12, WireType::kVarint), s.is_fast_ac);
  p = put_varint_field(p, key_byte(13, WireType::kVarint), s.is_fast_dc);
  p = put_string_field(p, key_byte(14, WireType::kLengthDelimited), s.source);
  return p;
}
}  // namespace

// Missing fields keep their defaults, unknown numbers are skipped, and added fields with the wrong
// wire type are skipped too.
routing_store::Result<SearchLocationsRequest> decode_search_locations_request(
    std::string_view bytes) {
  return decode_message<SearchLocationsRequest>(
      bytes, "SearchLocationsRequest", kSearchLocationsRequestFields,
      [](SearchLocationsRequest& m, uint32_t field, std::string_view* in) {
        // The default case is field 13, rank_by_importance. No other number reaches it, since 6 to
        // 9 and anything past 13 have no name in the table.
        switch (field) {
          case 1:
            return read_string(in, &m.query);
          case 2:
            return read_int32(in, &m.limit);
          case 3:
            return wire::get_double(in, &m.near_latitude);
          case 4:
            return wire::get_double(in, &m.near_longitude);
          case 5:
            return wire::get_double(in, &m.near_radius_m);
          case 10:
            return read_bool(in, &m.complete_last_token);
          case 11:
            return read_int32(in, &m.max_typos);
          case 12:
            return read_bool(in, &m.fold_accents);
          default:
            return read_bool(in, &m.rank_by_importance);
        }
      });
}

// A flat request decoded like the search request, with no added fields.
routing_store::Result<ChargingStationBoxRequest>
decode_charging_station_box_request(std::string_view bytes) {
  return decode_message<ChargingStationBoxRequest>(
      bytes, "ChargingStationBoxRequest", kChargingStationBoxRequestFields,
      [](ChargingStationBoxRequest& m, uint32_t field, std::string_view* in) {
        switch (field) {
          case 1:
            return wire::get_double(in, &m.min_longitude);
          case 2:
            return wire::get_double(in, &m.min_latitude);
          case 3:
            return wire::get_double(in, &m.max_longitude);
          case 4:
            return wire::get_double(in, &m.max_latitude);
          // The default case is field 5, max_results, the last named number.
          default:
            return read_int32(in, &m.max_results);
        }
      });
}

// Body size of one hit, without its list key and length prefix.
std::size_t encoded_length(const SearchHit& hit) { return hit_length(hit); }

std::size_t encoded_length(const MapChargingStation& station) {
  return station_length(station);
}

// Only the hit records are counted, and encode() writes exactly these records.
std::size_t encoded_length(const SearchLocationsResponse& response) {
  std::size_t total = 0;
  for (const SearchHit& hit : response.hits)
    total += element_record_length(hit_length(hit));
  return total;
}

std::size_t encoded_length(const ChargingStationBoxResponse& response) {
  std::size_t total = 0;
  for (const MapChargingStation& station : response.stations) {
    total += element_record_length(station_length(station));
  }
  return total;
}

void encode(const SearchLocationsResponse& response, std::string& out) {
  // Sizes first, then writes into the space made by extend(); the put_hit() calls must produce
  // exactly encoded_length(response) bytes.
  char* p = extend(out, encoded_length(response));
  for (const SearchHit& hit : response.hits) p = put_hit(p, hit);
}

void encode(const ChargingStationBoxResponse& response, std::string& out) {
  char* p = extend(out, encoded_length(response));
  for (const MapChargingStation& station : response.stations)
    p = put_station(p, station, station_length(station));
}

// Writes the same records as encode() for stations, but for views, and computes each element
// length only once, keeping it for the writing pass.
void encode_stations(std::span<const MapChargingStationView> stations,
                     std::string& out) {
  // Each length is worked out once.
  thread_local std::vector<std::size_t> lengths;
  // The vector is thread_local, so calls on different threads do not share it, and its storage is
  // reused from call to call.
  lengths.clear();
  std::size_t total = 0;
  for (const MapChargingStationView& station : stations) {
    lengths.push_back(station_length(station));
    total += element_record_length(lengths.back());
  }
  char* p = extend(out, total);
  // lengths[i] lines up with stations[i] because the first loop pushed one length per station, in
  // order.
  for (std::size_t i = 0; i < stations.size(); ++i)
    p = put_station(p, stations[i], lengths[i]);
  // Once the capacity passes kKeptLengths (65536) entries, the storage is freed, so one very large
  // list does not hold memory for the rest of the thread's life.
  if (lengths.capacity() > kKeptLengths) {
    lengths.clear();
    lengths.shrink_to_fit();
  }
}

// This request holds messages, so it uses merge_message() and finish(), and errors name the path
// through the nested fields.
routing_store::Result<NearestChargingStationsRequest>
decode_nearest_charging_stations_request(std::string_view bytes) {
  NearestChargingStationsRequest m;
  Outcome failed = merge_message(
      m, bytes, "NearestChargingStationsRequest", kNearestRequestFields,
      [](NearestChargingStationsRequest& r, const Key& key,
         std::string_view* in) -> Outcome {
        // Field 1 and the default case (4, filter) are nested messages read through
        // read_message(). Repeated point or filter records merge into the same member.
        switch (key.field) {
          case 1:
            return read_message(in, key, [&r](std::string_view b) {
              return merge_lat_lng(r.point, b);
            });
          case 2:
            return check(read_int32(in, &r.max_results), key);
          case 3:
            return check(wire::get_double(in, &r.max_distance_m), key);
          default:
            return read_message(in, key, [&r](std::string_view b) {
              return merge_filter(r.filter, b);
            });
        }
      });
  return finish(std::move(m), std::move(failed));
}

routing_store::Result<RouteChargingStationsRequest>
decode_route_charging_stations_request(std::string_view bytes) {
  RouteChargingStationsRequest m;
  Outcome failed = merge_message(
      m, bytes, "RouteChargingStationsRequest", kRouteRequestFields,
      [](RouteChargingStationsRequest& r, const Key& key,
         std::string_view* in) -> Outcome {
        switch (key.field) {
          case 1:
            return read_message(in, key, [&r](std::string_view b) {
              // Each points record adds a new LatLng. If its merge fails, the partial element
              // stays in `m`, but finish() then returns the error and drops `m`.
              return merge_lat_lng(r.points.emplace_back(), b);
            });
          case 2:
            return check(read_string(in, &r.encoded_polyline), key);
          case 3:
            return check(read_int32(in, &r.polyline_precision), key);
          case 4:
            return check(wire::get_double(in, &r.corridor_m), key);
          case 5:
            return check(read_int32(in, &r.max_results), key);
          // The default case is field 6, filter; repeated filter records merge into one.
          default:
            return read_message(in, key, [&r](std::string_view b) {
              return merge_filter(r.filter, b);
            });
        }
      });
  return finish(std::move(m), std::move(failed));
}

// point is merged like the nearest request's point, and the default case is field 3, limit.
routing_store::Result<WhatIsHereRequest> decode_what_is_here_request(
    std::string_view bytes) {
  WhatIsHereRequest m;
  Outcome failed = merge_message(
      m, bytes, "WhatIsHereRequest", kWhatIsHereRequestFields,
      [](WhatIsHereRequest& r, const Key& key,
         std::string_view* in) -> Outcome {
        switch (key.field) {
          case 1:
            return read_message(in, key, [&r](std::string_view b) {
              return merge_lat_lng(r.point, b);
            });
          case 2:
            return check(wire::get_double(in, &r.radius_m), key);
          default:
            return check(read_int32(in, &r.limit), key);
        }
      });
  return finish(m, std::move(failed));
}

// Mirrors put_nearby_station() field by field, so any field added to one must be added to the
// other.
std::size_t encoded_length(const NearbyChargingStation& station) {
  std::size_t offers = 0;
  for (const ConnectorOffer& offer : station.connector_offers)
    offers += element_record_length(offer_length(offer));
  return varint_field_length(static_cast<uint64_t>(station.id)) +
         double_field_length(station.latitude) +
         double_field_length(station.longitude) +
         string_field_length(station.name.size()) +
         double_field_length(station.power_kw) +
         double_field_length(station.distance_m) +
         double_field_length(station.route_offset_m) +
         string_field_length(station.operator_.size()) +
         string_field_length(station.network.size()) + offers +
         string_field_length(station.plug_types.size()) +
         varint_field_length(station.is_fast_ac ? 1 : 0) +
         varint_field_length(station.is_fast_dc ? 1 : 0) +
         string_field_length(station.source.size());
}

// Sums one length-prefixed record per station, as encode() writes them.
std::size_t encoded_length(const NearbyChargingStationsResponse& response) {
  std::size_t total = 0;
  for (const NearbyChargingStation& station : response.stations)
    total += element_record_length(encoded_length(station));
  return total;
}

// Each place is counted with place_length(), the size that put_place() writes as its prefix.
std::size_t encoded_length(const WhatIsHereResponse& response) {
  std::size_t total = 0;
  for (const NearbyPlace& place : response.places)
    total += element_record_length(place_length(place));
  return total;
}

// Sizes, grows `out` once, then writes each station with put_nearby_station().
void encode(const NearbyChargingStationsResponse& response, std::string& out) {
  char* p = extend(out, encoded_length(response));
  for (const NearbyChargingStation& station : response.stations)
    p = put_nearby_station(p, station);
}

// Same two passes for places: size with encoded_length(), then write with put_place().
void encode(const WhatIsHereResponse& response, std::string& out) {
  char* p = extend(out, encoded_length(response));
  for (const NearbyPlace& place : response.places) p = put_place(p, place);
}

}  // namespace proto
