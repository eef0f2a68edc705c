// Checks the hand-written codec against libprotobuf and the classes protoc
// generates from varnu_search.proto and varnu_geo.proto, on many random
// messages.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "proto/codec.h"
#include "routing_store/utf8.h"
#include "varnu_geo.pb.h"
#include "varnu_search.pb.h"

namespace proto {
namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// What a double reads back as after our encoding: -0.0 is not written.
double written(double v) { return v == 0 ? 0.0 : v; }

// Every value comes from one seeded mt19937_64, so a test's messages depend only on its seed and
// on the order of the calls made on this object.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // A quarter of draws come from the edge list, a quarter are raw 64-bit patterns (any NaN,
  // infinity or denormal can appear), and half are uniform in [-180, 180).
  double coordinate_or_special() {
    static const double kSpecial[] = {
        0.0,
        -0.0,
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::bit_cast<double>(uint64_t{0x7FF0000000000001}),  // signalling NaN
        std::bit_cast<double>(
            uint64_t{0x7FF8DEADBEEF0000}),  // NaN with a payload
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(),
        -180.0,
        90.0,
        static_cast<double>(7.4f),
    };
    // pick(4) yields 0 to 3; values 2 and 3 both reach the default branch, which gives the uniform
    // range its half share.
    switch (pick(4)) {
      case 0:
        return kSpecial[pick(std::size(kSpecial))];
      case 1:
        return std::bit_cast<double>(rng_());
      default:
        return std::uniform_real_distribution<double>(-180, 180)(rng_);
    }
  }

  // Half of the draws come from this list, which brackets varint boundaries: 127 takes one byte
  // and 128 takes two, while a negative int32 is sign-extended to a ten-byte varint.
  int32_t int32() {
    static const int32_t kSpecial[] = {0,
                                       1,
                                       -1,
                                       -5,
                                       127,
                                       128,
                                       255,
                                       65534,
                                       16384,
                                       std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()};
    if (pick(2) == 0) return kSpecial[pick(std::size(kSpecial))];
    // Takes the low 32 bits of the draw after shifting it right by 0 to 32 bits.
    return static_cast<int32_t>(static_cast<uint32_t>(rng_() >> pick(33)));
  }

  uint64_t uint64() {
    static const uint64_t kSpecial[] = {0,
                                        1,
                                        127,
                                        128,
                                        uint64_t{1} << 63,
                                        std::numeric_limits<uint64_t>::max()};
    // One draw in three comes from the list; 1 << 63 and the maximum value both take ten-byte
    // varints.
    if (pick(3) == 0) return kSpecial[pick(std::size(kSpecial))];
    return rng_() >> pick(64);  // every varint length
  }

  // Valid UTF-8: empty, short or long, with one- to four-byte characters.
  std::string text() {
    // These are counts of characters, not bytes. 20000 characters of one to four bytes each give
    // 20000 to 80000 bytes, so the length prefix needs three bytes because the length is above
    // 16383.
    static const std::size_t kLengths[] = {0, 1, 5, 40, 127, 128, 300, 20000};
    const std::size_t chars = kLengths[pick(std::size(kLengths))];
    std::string out;
    for (std::size_t i = 0; i < chars; ++i) {
      char32_t cp;
      // The ranges are 0x20 to 0x7E (one byte), 0x80 to 0x7FF (two), 0xE000 to 0xFFFD (three) and
      // 0x10000 to 0x10FFFF (four). The three-byte range starts above the surrogates D800 to DFFF,
      // so every code point can be written as UTF-8.
      switch (pick(4)) {
        case 0:
          cp = 0x20 + static_cast<char32_t>(pick(0x5F));
          break;
        case 1:
          cp = 0x80 + static_cast<char32_t>(pick(0x780));
          break;
        case 2:
          cp = 0xE000 + static_cast<char32_t>(pick(0x1FFE));
          break;
        default:
          cp = 0x10000 + static_cast<char32_t>(pick(0x100000));
      }
      routing_store::append_utf8(out, cp);
    }
    return out;
  }

  // Uniform in [0, n-1], so n must be at least 1, since n == 0 would make n - 1 wrap around. Each
  // call builds a new distribution, but every call advances rng_.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937_64 rng_;
};

// Each integer field stays zero when pick(4) returns 0 (one time in four), which exercises the
// rule that default fields are left out. The doubles and text can also land on defaults through
// 0.0, -0.0 and the zero length.
SearchHit random_hit(RandomValues& r) {
  SearchHit h;
  if (r.pick(4)) h.doc_key = r.uint64();
  if (r.pick(4)) h.code_a = r.int32();
  if (r.pick(4)) h.code_b = r.int32();
  if (r.pick(4)) h.ref_index = r.int32();
  h.latitude = r.coordinate_or_special();
  h.longitude = r.coordinate_or_special();
  h.text = r.text();
  h.score = r.coordinate_or_special();
  return h;
}

MapChargingStation random_station(RandomValues& r) {
  MapChargingStation s;
  // Casting a uint64 of 2^63 or more gives a negative id, so negative ten-byte varints are covered
  // as well.
  if (r.pick(4)) s.id = static_cast<int64_t>(r.uint64());
  s.latitude = r.coordinate_or_special();
  s.longitude = r.coordinate_or_special();
  s.name = r.text();
  s.power_kw = r.coordinate_or_special();
  return s;
}

// Zero gives an empty list, whose encoding takes zero bytes. 100 elements make the output long
// enough for any mistake in a per-element length to add up.
std::size_t random_count(RandomValues& r) {
  static const std::size_t kCounts[] = {0, 1, 2, 3, 7, 100};
  return kCounts[r.pick(std::size(kCounts))];
}

// The message as libprotobuf should serialise what we encode.
varnu_search::SearchLocationsResponse to_pb(const SearchLocationsResponse& m) {
  // Each double goes through written(), so -0.0 becomes 0.0, which libprotobuf also leaves out.
  // Without that step, libprotobuf would write -0.0 and the byte comparison in check_response
  // would fail.
  varnu_search::SearchLocationsResponse pb;
  for (const SearchHit& h : m.hits) {
    auto* p = pb.add_hits();
    p->set_doc_key(h.doc_key);
    p->set_code_a(h.code_a);
    p->set_code_b(h.code_b);
    p->set_ref_index(h.ref_index);
    p->set_latitude(written(h.latitude));
    p->set_longitude(written(h.longitude));
    p->set_text(h.text);
    p->set_score(written(h.score));
  }
  return pb;
}

varnu_search::ChargingStationBoxResponse to_pb(
    const ChargingStationBoxResponse& m) {
  varnu_search::ChargingStationBoxResponse pb;
  for (const MapChargingStation& s : m.stations) {
    auto* p = pb.add_stations();
    p->set_id(s.id);
    p->set_latitude(written(s.latitude));
    p->set_longitude(written(s.longitude));
    p->set_name(s.name);
    p->set_power_kw(written(s.power_kw));
  }
  return pb;
}

void expect_same(const varnu_search::SearchLocationsResponse& pb,
                 const SearchLocationsResponse& m) {
  // ASSERT rather than EXPECT, so that a count mismatch stops the loop before it indexes past the
  // shorter list.
  ASSERT_EQ(static_cast<std::size_t>(pb.hits_size()), m.hits.size());
  for (std::size_t i = 0; i < m.hits.size(); ++i) {
    const auto& p = pb.hits(static_cast<int>(i));
    const SearchHit& h = m.hits[i];
    EXPECT_EQ(p.doc_key(), h.doc_key);
    EXPECT_EQ(p.code_a(), h.code_a);
    EXPECT_EQ(p.code_b(), h.code_b);
    EXPECT_EQ(p.ref_index(), h.ref_index);
    // The expected side also goes through written(), because a -0.0 we left out parses back as
    // +0.0.
    EXPECT_EQ(bits(p.latitude()), bits(written(h.latitude)));
    EXPECT_EQ(bits(p.longitude()), bits(written(h.longitude)));
    EXPECT_EQ(p.text(), h.text);
    EXPECT_EQ(bits(p.score()), bits(written(h.score)));
  }
}

void expect_same(const varnu_search::ChargingStationBoxResponse& pb,
                 const ChargingStationBoxResponse& m) {
  ASSERT_EQ(static_cast<std::size_t>(pb.stations_size()), m.stations.size());
  for (std::size_t i = 0; i < m.stations.size(); ++i) {
    const auto& p = pb.stations(static_cast<int>(i));
    const MapChargingStation& s = m.stations[i];
    EXPECT_EQ(p.id(), s.id);
    EXPECT_EQ(bits(p.latitude()), bits(written(s.latitude)));
    EXPECT_EQ(bits(p.longitude()), bits(written(s.longitude)));
    EXPECT_EQ(p.name(), s.name);
    EXPECT_EQ(bits(p.power_kw()), bits(written(s.power_kw)));
  }
}

// ---- varnu_geo.proto ----

varnu_search::NearbyChargingStationsResponse to_pb(
    const NearbyChargingStationsResponse& m) {
  // Nests each connector offer as its own submessage, applying the same written() rule to every
  // double inside it.
  varnu_search::NearbyChargingStationsResponse pb;
  for (const NearbyChargingStation& s : m.stations) {
    auto* p = pb.add_stations();
    p->set_id(s.id);
    p->set_latitude(written(s.latitude));
    p->set_longitude(written(s.longitude));
    p->set_name(s.name);
    p->set_power_kw(written(s.power_kw));
    p->set_distance_m(written(s.distance_m));
    p->set_route_offset_m(written(s.route_offset_m));
    p->set_operator_(s.operator_);
    p->set_network(s.network);
    for (const ConnectorOffer& o : s.connector_offers) {
      auto* q = p->add_connector_offers();
      q->set_plug(o.plug);
      q->set_count(o.count);
      q->set_power_kw(written(o.power_kw));
    }
    p->set_plug_types(s.plug_types);
    p->set_is_fast_ac(s.is_fast_ac);
    p->set_is_fast_dc(s.is_fast_dc);
    p->set_source(s.source);
  }
  return pb;
}

// Shaped like the SearchHit conversion, except that the last field is distance_m instead of score.
varnu_search::WhatIsHereResponse to_pb(const WhatIsHereResponse& m) {
  varnu_search::WhatIsHereResponse pb;
  for (const NearbyPlace& h : m.places) {
    auto* p = pb.add_places();
    p->set_doc_key(h.doc_key);
    p->set_code_a(h.code_a);
    p->set_code_b(h.code_b);
    p->set_ref_index(h.ref_index);
    p->set_latitude(written(h.latitude));
    p->set_longitude(written(h.longitude));
    p->set_text(h.text);
    p->set_distance_m(written(h.distance_m));
  }
  return pb;
}

// Our request messages as libprotobuf would hold them.
varnu_search::LatLng to_pb(const LatLng& p) {
  // No written() here: these conversions are used only for comparing requests, both sides of which
  // are serialised by libprotobuf, so -0.0 is kept on both sides.
  varnu_search::LatLng pb;
  pb.set_latitude(p.latitude);
  pb.set_longitude(p.longitude);
  return pb;
}

varnu_search::ChargingStationFilter to_pb(const ChargingStationFilter& f) {
  varnu_search::ChargingStationFilter pb;
  pb.set_min_power_kw(f.min_power_kw);
  for (const auto& s : f.plugs) pb.add_plugs(s);
  pb.set_fast_dc(f.fast_dc);
  pb.set_fast_ac(f.fast_ac);
  for (const auto& s : f.operators) pb.add_operators(s);
  for (const auto& s : f.excluded_operators) pb.add_excluded_operators(s);
  return pb;
}

varnu_search::NearestChargingStationsRequest to_pb(
    const NearestChargingStationsRequest& m) {
  // Assigning through mutable_point() marks the point as present even when it holds only defaults;
  // normalized() removes that difference.
  varnu_search::NearestChargingStationsRequest pb;
  *pb.mutable_point() = to_pb(m.point);
  pb.set_max_results(m.max_results);
  pb.set_max_distance_m(m.max_distance_m);
  *pb.mutable_filter() = to_pb(m.filter);
  return pb;
}

varnu_search::RouteChargingStationsRequest to_pb(
    const RouteChargingStationsRequest& m) {
  varnu_search::RouteChargingStationsRequest pb;
  for (const LatLng& p : m.points) *pb.add_points() = to_pb(p);
  pb.set_encoded_polyline(m.encoded_polyline);
  pb.set_polyline_precision(m.polyline_precision);
  pb.set_corridor_m(m.corridor_m);
  pb.set_max_results(m.max_results);
  *pb.mutable_filter() = to_pb(m.filter);
  return pb;
}

varnu_search::WhatIsHereRequest to_pb(const WhatIsHereRequest& m) {
  varnu_search::WhatIsHereRequest pb;
  *pb.mutable_point() = to_pb(m.point);
  pb.set_radius_m(m.radius_m);
  pb.set_limit(m.limit);
  return pb;
}

// Compared through libprotobuf's serialisation of both, without unknown
// fields and without message fields that hold only defaults (which a
// decoder cannot tell from absent ones).
template <typename Pb>
std::string normalized(Pb pb) {
  // pb is taken by value, so the caller's message is left unchanged. Unknown fields are discarded
  // because a decoder skips them and so cannot reproduce them.
  pb.DiscardUnknownFields();
  // The requires-expression keeps this step only for messages that have a point field, so the same
  // template also works for responses.
  if constexpr (requires { pb.has_point(); }) {
    // For example, a point that held only unknown fields is empty after the discard, and the
    // decoder cannot tell it from an absent point, so both are cleared.
    if (pb.has_point() && pb.point().ByteSizeLong() == 0) pb.clear_point();
  }
  if constexpr (requires { pb.has_filter(); }) {
    if (pb.has_filter() && pb.filter().ByteSizeLong() == 0) pb.clear_filter();
  }
  return pb.SerializeAsString();
}

template <typename Pb, typename M>
requires requires(const M& m) { to_pb(m); }
// A non-template expect_same with an exact match is chosen first, so this template serves the geo
// messages. Comparing serialised bytes compares doubles bit for bit, NaN payloads included.
void expect_same(const Pb& pb, const M& m) {
  EXPECT_TRUE(normalized(pb) == normalized(to_pb(m)));
}

// libprotobuf parses what we encode to the same values, its serialisation of
// those values is byte for byte ours, and its size is our encoded length.
template <typename Message>
void check_response(const Message& m) {
  // Starting from a non-empty string shows that encode appends after existing bytes and leaves
  // them untouched. The prefix is then removed so that what remains is measured and parsed on its
  // own.
  std::string ours = "abc";  // encoding appends
  encode(m, ours);
  ASSERT_EQ(ours.substr(0, 3), "abc");
  ours.erase(0, 3);
  // Checks the length promise made in the header: the buffer grew by exactly encoded_length(m).
  EXPECT_EQ(ours.size(), encoded_length(m));

  // decltype picks the generated class that to_pb returns for this message type.
  decltype(to_pb(m)) parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours));
  expect_same(parsed, m);

  const auto pb = to_pb(m);
  // Our encoder writes fields in number order and leaves out defaults, as libprotobuf does, so the
  // sizes and the bytes must match exactly, not just the parsed values.
  EXPECT_EQ(pb.ByteSizeLong(), encoded_length(m));
  EXPECT_TRUE(pb.SerializeAsString() == ours)
      << "bytes differ from libprotobuf";
}

TEST(CodecCompatTest, SearchLocationsResponseMatchesLibprotobuf) {
  RandomValues r(1);
  // Each test uses its own seed, so its 400 messages are the same on every run. The loop returns
  // after the first failing message.
  for (int i = 0; i < 400; ++i) {
    SearchLocationsResponse m;
    for (std::size_t n = random_count(r); n > 0; --n)
      m.hits.push_back(random_hit(r));
    check_response(m);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CodecCompatTest, ChargingStationBoxResponseMatchesLibprotobuf) {
  RandomValues r(2);
  for (int i = 0; i < 400; ++i) {
    ChargingStationBoxResponse m;
    for (std::size_t n = random_count(r); n > 0; --n)
      m.stations.push_back(random_station(r));
    check_response(m);
    if (::testing::Test::HasFailure()) return;
  }
}

// Unknown fields of every wire type, nested groups included, as libprotobuf
// writes them after the known fields.
void add_unknown_fields(RandomValues& r, google::protobuf::UnknownFieldSet* set,
                        int depth = 0, int first_field = 6) {
  // Adds 0 to 3 fields, numbered from first_field up to first_field + 999.
  for (std::size_t n = r.pick(4); n > 0; --n) {
    const int field = first_field + static_cast<int>(r.pick(1000));
    // Groups (the default branch) are possible only while depth < 3; at depth 3, pick(4) never
    // reaches the default, so nesting stops there.
    switch (r.pick(depth < 3 ? 5 : 4)) {
      case 0:
        set->AddVarint(field, r.uint64());
        break;
      case 1:
        set->AddFixed32(field, static_cast<uint32_t>(r.uint64()));
        break;
      case 2:
        set->AddFixed64(field, r.uint64());
        break;
      case 3:
        // The payload is 0 to 299 bytes of 0xFF, a byte that never occurs in UTF-8.
        set->AddLengthDelimited(field, std::string(r.pick(300), '\xFF'));
        break;
      default:
        // Nested groups use the default first_field of 6, not the caller's value.
        add_unknown_fields(r, set->AddGroup(field), depth + 1);
    }
  }
}

template <typename Pb>
void add_unknown_fields(RandomValues& r, Pb* pb, int first_field = 6) {
  // Reaches the message's unknown field set through reflection, so the same helper works for every
  // generated class.
  add_unknown_fields(r, pb->GetReflection()->MutableUnknownFields(pb), 0,
                     first_field);
}

void expect_same(const varnu_search::SearchLocationsRequest& pb,
                 const SearchLocationsRequest& m) {
  EXPECT_EQ(pb.query(), m.query);
  EXPECT_EQ(pb.limit(), m.limit);
  // The decoder must keep the exact bit pattern, NaN payloads and -0.0 included; nothing is
  // normalised on the request side.
  EXPECT_EQ(bits(pb.near_latitude()), bits(m.near_latitude));
  EXPECT_EQ(bits(pb.near_longitude()), bits(m.near_longitude));
  EXPECT_EQ(bits(pb.near_radius_m()), bits(m.near_radius_m));
  EXPECT_EQ(pb.complete_last_token(), m.complete_last_token);
  EXPECT_EQ(pb.max_typos(), m.max_typos);
  EXPECT_EQ(pb.fold_accents(), m.fold_accents);
  EXPECT_EQ(pb.rank_by_importance(), m.rank_by_importance);
}

void expect_same(const varnu_search::ChargingStationBoxRequest& pb,
                 const ChargingStationBoxRequest& m) {
  EXPECT_EQ(bits(pb.min_longitude()), bits(m.min_longitude));
  EXPECT_EQ(bits(pb.min_latitude()), bits(m.min_latitude));
  EXPECT_EQ(bits(pb.max_longitude()), bits(m.max_longitude));
  EXPECT_EQ(bits(pb.max_latitude()), bits(m.max_latitude));
  EXPECT_EQ(pb.max_results(), m.max_results);
}

// We decode what libprotobuf serialises, alone and two messages concatenated
// (which libprotobuf reads as the later values replacing the earlier ones).
template <typename Pb, typename Decode>
void check_request(const Pb& a, const Pb& b, Decode decode) {
  // Reparsed, since an unknown field may carry the number of a known one.
  const std::string one = a.SerializeAsString();
  // Reference values come from libprotobuf parsing the same bytes our decoder reads.
  Pb parsed;
  ASSERT_TRUE(parsed.ParseFromString(one));
  auto got = decode(one);
  ASSERT_TRUE(got.ok()) << got.error().message();
  expect_same(parsed, got.value());

  // Concatenating a second message checks the merge rules: scalars are replaced, lists grow, and
  // message fields are merged field by field.
  const std::string two = one + b.SerializeAsString();
  Pb merged;
  ASSERT_TRUE(merged.ParseFromString(two));
  auto got_two = decode(two);
  ASSERT_TRUE(got_two.ok()) << got_two.error().message();
  expect_same(merged, got_two.value());
}

TEST(CodecCompatTest, DecodesSearchLocationsRequestFromLibprotobuf) {
  RandomValues r(3);
  // Each scalar is set two times in three; the bools and max_typos are set one time in three. Half
  // of the requests also carry unknown fields.
  auto random_request = [&] {
    varnu_search::SearchLocationsRequest pb;
    if (r.pick(3)) pb.set_query(r.text());
    if (r.pick(3)) pb.set_limit(r.int32());
    if (r.pick(3)) pb.set_near_latitude(r.coordinate_or_special());
    if (r.pick(3)) pb.set_near_longitude(r.coordinate_or_special());
    if (r.pick(3)) pb.set_near_radius_m(r.coordinate_or_special());
    if (r.pick(3) == 0) pb.set_complete_last_token(r.pick(2));
    if (r.pick(3) == 0) pb.set_max_typos(r.int32());
    if (r.pick(3) == 0) pb.set_fold_accents(r.pick(2));
    if (r.pick(3) == 0) pb.set_rank_by_importance(r.pick(2));
    if (r.pick(2)) add_unknown_fields(r, &pb);
    return pb;
  };
  for (int i = 0; i < 400 && !::testing::Test::HasFailure(); ++i) {
    // The order in which the two random_request() calls run is unspecified, so which message
    // becomes a may differ between compilers, though both are drawn from the same generator.
    check_request(random_request(), random_request(),
                  decode_search_locations_request);
  }
}

TEST(CodecCompatTest, DecodesChargingStationBoxRequestFromLibprotobuf) {
  RandomValues r(4);
  auto random_request = [&] {
    varnu_search::ChargingStationBoxRequest pb;
    if (r.pick(3)) pb.set_min_longitude(r.coordinate_or_special());
    if (r.pick(3)) pb.set_min_latitude(r.coordinate_or_special());
    if (r.pick(3)) pb.set_max_longitude(r.coordinate_or_special());
    if (r.pick(3)) pb.set_max_latitude(r.coordinate_or_special());
    if (r.pick(3)) pb.set_max_results(r.int32());
    if (r.pick(2)) add_unknown_fields(r, &pb);
    return pb;
  };
  for (int i = 0; i < 400 && !::testing::Test::HasFailure(); ++i) {
    check_request(random_request(), random_request(),
                  decode_charging_station_box_request);
  }
}

// libprotobuf writes -0.0 (its bits are not zero); we leave it out like 0.0.
// Both read back as zero.
TEST(CodecCompatTest, NegativeZeroIsLeftOut) {
  varnu_search::ChargingStationBoxResponse pb;
  pb.add_stations()->set_latitude(-0.0);
  // 11 bytes: the outer key and its length byte, then a nine-byte station holding the latitude's
  // key and its eight bytes. libprotobuf writes -0.0 because it checks bits, not value.
  EXPECT_EQ(pb.ByteSizeLong(), 11u);

  ChargingStationBoxResponse m;
  // The -0.0 is the only field that is not a plain zero or empty string.
  m.stations.push_back({0, -0.0, 0, "", 0});
  std::string ours;
  encode(m, ours);
  // 0x0A is the key for field 1, length-delimited, and 0x00 is length 0. The station is still
  // written as an empty element, so the list keeps its count even though all its fields are left
  // out.
  EXPECT_EQ(ours, std::string("\x0A\x00", 2));
}

// ---- varnu_geo.proto ----

TEST(CodecCompatTest, GeoResponsesMatchLibprotobuf) {
  // Each of the 300 rounds checks one NearbyChargingStationsResponse and then one
  // WhatIsHereResponse, both from the same generator.
  RandomValues r(5);
  for (int i = 0; i < 300 && !::testing::Test::HasFailure(); ++i) {
    NearbyChargingStationsResponse m;
    for (std::size_t n = random_count(r); n > 0; --n) {
      NearbyChargingStation s;
      if (r.pick(4)) s.id = static_cast<int64_t>(r.uint64());
      s.latitude = r.coordinate_or_special();
      s.longitude = r.coordinate_or_special();
      s.name = r.text();
      s.power_kw = r.coordinate_or_special();
      s.distance_m = r.coordinate_or_special();
      s.route_offset_m = r.coordinate_or_special();
      if (r.pick(2)) s.operator_ = r.text();
      if (r.pick(2)) s.network = r.text();
      // Adds 0 to 3 offers. The plug is empty half the time, and the count keeps the low 32 bits
      // of a uint64 draw.
      for (std::size_t k = r.pick(4); k > 0; --k) {
        s.connector_offers.push_back({r.pick(2) ? r.text() : "",
                                      static_cast<uint32_t>(r.uint64()),
                                      r.coordinate_or_special()});
      }
      if (r.pick(2)) s.plug_types = r.text();
      // pick(2) gives 0 or 1, which converts to false or true, so both values of each bool occur.
      s.is_fast_ac = r.pick(2);
      s.is_fast_dc = r.pick(2);
      s.source = r.text();
      m.stations.push_back(std::move(s));
    }
    check_response(m);

    WhatIsHereResponse places;
    for (std::size_t n = random_count(r); n > 0; --n) {
      // Reuses random_hit for its value mix, putting the score into distance_m.
      const SearchHit h = random_hit(r);
      places.places.push_back({h.doc_key, h.code_a, h.code_b, h.ref_index,
                               h.latitude, h.longitude, h.text, h.score});
    }
    check_response(places);
  }
}

void random_point(RandomValues& r, varnu_search::LatLng* p) {
  // Either coordinate may stay unset, so a point can end up all defaults, which is the case that
  // normalized() clears.
  if (r.pick(3)) p->set_latitude(r.coordinate_or_special());
  if (r.pick(3)) p->set_longitude(r.coordinate_or_special());
  // Unknown fields inside the point start at number 3, so they follow its two known coordinates.
  if (r.pick(4) == 0) add_unknown_fields(r, p, 3);
}

void random_filter(RandomValues& r, varnu_search::ChargingStationFilter* f) {
  if (r.pick(2)) f->set_min_power_kw(r.coordinate_or_special());
  // Each list gets 0 to 2 strings, so both empty and repeated lists reach the decoder.
  for (std::size_t n = r.pick(3); n > 0; --n) f->add_plugs(r.text());
  if (r.pick(2)) f->set_fast_dc(r.pick(2));
  if (r.pick(2)) f->set_fast_ac(r.pick(2));
  for (std::size_t n = r.pick(3); n > 0; --n) f->add_operators(r.text());
  for (std::size_t n = r.pick(3); n > 0; --n)
    f->add_excluded_operators(r.text());
  if (r.pick(4) == 0) add_unknown_fields(r, f, 7);
}

TEST(CodecCompatTest, DecodesGeoRequestsFromLibprotobuf) {
  RandomValues r(6);
  for (int i = 0; i < 300 && !::testing::Test::HasFailure(); ++i) {
    const auto nearest = [&] {
      varnu_search::NearestChargingStationsRequest pb;
      // The point and the filter are each present two times in three. When a concatenated pair
      // holds both, the decoder has to merge the two submessages.
      if (r.pick(3)) random_point(r, pb.mutable_point());
      if (r.pick(3)) pb.set_max_results(r.int32());
      if (r.pick(3)) pb.set_max_distance_m(r.coordinate_or_special());
      if (r.pick(3)) random_filter(r, pb.mutable_filter());
      if (r.pick(2)) add_unknown_fields(r, &pb, 5);
      return pb;
    };
    check_request(nearest(), nearest(),
                  decode_nearest_charging_stations_request);
    const auto route = [&] {
      varnu_search::RouteChargingStationsRequest pb;
      // Repeated points are appended one by one. An all-default point is not cleared by
      // normalized(), since only the single point and filter fields are checked there.
      for (std::size_t n = random_count(r); n > 0; --n)
        random_point(r, pb.add_points());
      if (r.pick(3)) pb.set_encoded_polyline(r.text());
      if (r.pick(3)) pb.set_polyline_precision(r.int32());
      if (r.pick(3)) pb.set_corridor_m(r.coordinate_or_special());
      if (r.pick(3)) pb.set_max_results(r.int32());
      if (r.pick(3)) random_filter(r, pb.mutable_filter());
      if (r.pick(2)) add_unknown_fields(r, &pb, 7);
      return pb;
    };
    check_request(route(), route(), decode_route_charging_stations_request);
    const auto here = [&] {
      varnu_search::WhatIsHereRequest pb;
      // The same point generator as in the nearest request, so all three requests exercise the
      // same LatLng decoding.
      if (r.pick(3)) random_point(r, pb.mutable_point());
      if (r.pick(3)) pb.set_radius_m(r.coordinate_or_special());
      if (r.pick(3)) pb.set_limit(r.int32());
      if (r.pick(2)) add_unknown_fields(r, &pb, 4);
      return pb;
    };
    check_request(here(), here(), decode_what_is_here_request);
  }
}

}  // namespace
}  // namespace proto
