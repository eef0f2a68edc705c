/*
 * Tests the hand-written codec for the search and charging-station messages: decoding of the two
 * request types, and encoding and length computation of the two response types. Decode tests
 * compare every field of the result through a tuple, and error tests check the exact error text.
 * Encode tests build the expected bytes as one list key, one length byte and the element's own
 * fields, and check that encoded_length agrees with what encode writes. The hex and to_hex helpers
 * convert between spaced hex text and raw bytes, so a failing case prints its bytes readably.
 */
#include "proto/codec.h"

#include <bit>
#include <cstdint>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "proto/test_bytes.h"

namespace proto {
namespace {

using test_bytes::hex;
using test_bytes::to_hex;

// Doubles as bit patterns, so that -0.0 and NaN payloads compare exactly.
auto fields(const SearchLocationsRequest& m) {
  // Tuple equality compares every member, so a single mismatching field fails the expectation.
  // Both sides go through the same tuple, so a mismatch shows the whole value.
  return std::make_tuple(m.query, m.limit,
                         std::bit_cast<uint64_t>(m.near_latitude),
                         std::bit_cast<uint64_t>(m.near_longitude),
                         std::bit_cast<uint64_t>(m.near_radius_m),
                         m.complete_last_token, m.max_typos, m.fold_accents);
}

// Same approach for the box request: each coordinate is compared as its 64-bit pattern, and
// max_results is compared as it is.
auto fields(const ChargingStationBoxRequest& m) {
  return std::make_tuple(std::bit_cast<uint64_t>(m.min_longitude),
                         std::bit_cast<uint64_t>(m.min_latitude),
                         std::bit_cast<uint64_t>(m.max_longitude),
                         std::bit_cast<uint64_t>(m.max_latitude),
                         m.max_results);
}

// Aggregate initialisation fills only the first five members in order; complete_last_token,
// max_typos and fold_accents keep their defaults, so a case built this way also asserts that those
// three fields were not set.
SearchLocationsRequest search(std::string query, int32_t limit, double lat = 0,
                              double lon = 0, double radius = 0) {
  return {std::move(query), limit, lat, lon, radius};
}

// The mirror of search(): query, limit and the coordinates stay at their defaults, so these cases
// check that the later fields decode without touching the earlier ones.
SearchLocationsRequest forgiving(bool complete, int32_t typos, bool fold) {
  SearchLocationsRequest m;
  m.complete_last_token = complete;
  m.max_typos = typos;
  m.fold_accents = fold;
  return m;
}

// n nested groups of field 9, with `inside` in the innermost one.
std::string nested_groups(int n, const std::string& inside = "") {
  // Each 0x4B is the key 9<<3|3 = 75, start group for field 9. Each 0x4C is 9<<3|4 = 76, end
  // group. The groups therefore close in the reverse order of opening.
  return std::string(n, '\x4B') + inside + std::string(n, '\x4C');
}

// Table of inputs that must decode successfully. Each case fixes the whole decoded message, so any
// stray default or leftover value shows up as a mismatch.
TEST(DecodeTest, SearchLocationsRequestValues) {
  struct Case {
    const char* name;
    std::string bytes;
    SearchLocationsRequest want;
  };
  // Worked varints: "10 85 80 80 80 10" carries 5 + 16·2^28 = 4294967301 = 2^32 + 5, and keeping
  // the low 32 bits gives limit 5. A negative int32 arrives sign-extended to 64 bits, so -5 takes
  // ten bytes. 100 empty nested groups still decode, but a field fits inside at most 99 of them;
  // the Errors test shows that one level deeper fails.
  const Case cases[] = {
      {"empty body gives defaults", "", {}},
      {"all fields",
       hex("0A 05 42 65 72 6E 65 10 0A 19 00 00 00 00 00 C0 47 40"
           " 21 00 00 00 00 00 80 20 40 29 00 00 00 00 00 40 8F 40"),
       search("Berne", 10, 47.5, 8.25, 1000)},
      {"negative limit as ten-byte varint",
       hex("10 FB FF FF FF FF FF FF FF FF 01"), search("", -5)},
      {"limit keeps the low 32 bits", hex("10 85 80 80 80 10"),
       search("", 5)},  // 4294967301
      {"tenth varint byte of 1 is allowed",
       hex("10 80 80 80 80 80 80 80 80 80 01"), search("", 0)},
      {"overlong varint", hex("10 87 80 00"), search("", 7)},
      {"later field replaces earlier", hex("0A 01 61 10 01 0A 02 62 63 10 02"),
       search("bc", 2)},
      {"empty string after a value", hex("0A 01 61 0A 00"), search("", 0)},
      {"multi-byte UTF-8", hex("0A 07 5A C3 BC 72 69 63 68"),
       search("Z\xC3\xBCrich", 0)},
      {"U+FFFD itself is valid", hex("0A 03 EF BF BD"),
       search("\xEF\xBF\xBD", 0)},
      {"unknown varint field 9", hex("48 96 01 10 03"), search("", 3)},
      {"unknown string field 6", hex("32 03 61 62 63 10 03"), search("", 3)},
      {"unknown 32-bit and 64-bit fields",
       hex("3D 01 02 03 04 39 01 02 03 04 05 06 07 08 10 03"), search("", 3)},
      {"unknown group with fields inside",
       hex("4B 08 01 11 00 00 00 00 00 00 00 00 1A 01 78 5B 5C 4C 10 07"),
       search("", 7)},
      {"large field number", hex("F8 FF FF FF 0F 01 10 02"),
       search("", 2)},  // field 2^29-1
      {"forgiving fields", hex("50 01 58 02 60 01"), forgiving(true, 2, true)},
      {"bool reads any non-zero varint", hex("50 80 02 60 00"),
       forgiving(true, 0, false)},
      {"max_typos keeps the low 32 bits", hex("58 FF FF FF FF 0F"),
       forgiving(false, -1, false)},
      // Fields added later, sent with another wire type, are skipped as
      // they were before they existed.
      {"added fields with other wire types",
       hex("52 01 61 5D 01 02 03 04 61 01 02 03 04 05 06 07 08 10 03"),
       search("", 3)},
      {"100 nested groups", nested_groups(100), {}},
      {"field inside 99 nested groups", nested_groups(99, hex("08 01")), {}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, since the table gives no other way to tell the cases
    // apart.
    SCOPED_TRACE(c.name);
    auto got = decode_search_locations_request(c.bytes);
    // ASSERT returns from the whole test, so the first case that does not decode stops the loop
    // and the later cases are not run.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(fields(got.value()), fields(c.want));
  }
}

// The last pair "28 E8 07" is field 5 as a varint: 0xE8 & 0x7F = 104, plus 7·128 = 896, gives
// 1000, the max_results expected below. The four preceding 64-bit fields hold the coordinates.
TEST(DecodeTest, ChargingStationBoxRequestValues) {
  auto got = decode_charging_station_box_request(
      hex("09 00 00 00 00 00 00 20 40 11 00 00 00 00 00 80 46 40"
          " 19 00 00 00 00 00 00 24 40 21 00 00 00 00 00 00 48 40 28 E8 07"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(fields(got.value()),
            fields(ChargingStationBoxRequest{8, 45, 10, 48, 1000}));

  // An empty body is a valid message and must equal a value-initialised request.
  auto empty = decode_charging_station_box_request("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(fields(empty.value()), fields(ChargingStationBoxRequest{}));
}

// Each input must fail with one exact text, prefixed as below. The cases are grouped by kind: bad
// keys, bad values of known fields, and bad unknown fields.
TEST(DecodeTest, Errors) {
  enum Message { kSearch, kBox };
  struct Case {
    Message message;
    std::string bytes;
    std::string error;  // after "failed to decode Protobuf message: "
  };
  // Worked keys: "80 80 80 80 10" is 16·2^28 = 2^32, one past the largest 32-bit key. "87 80 80 80
  // 10" is 2^32 + 7 and also fails on its size rather than on wire type 7, since the value is
  // checked first. 0x4E is 9<<3|6, hence wire type 6. A tenth varint byte may only be 0 or 1, as
  // 02 or an eleventh byte fails. Nesting more than 100 groups, or a field inside the hundredth,
  // hits the recursion limit.
  const Case cases[] = {
      // Keys, checked in order: value, wire type, field number.
      {kSearch, hex("00"), "invalid tag value: 0"},
      {kSearch, hex("07"), "invalid wire type value: 7"},
      {kSearch, hex("06 00"), "invalid wire type value: 6"},
      {kSearch, hex("4E"), "invalid wire type value: 6"},
      {kSearch, hex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {kSearch, hex("87 80 80 80 10"), "invalid key value: 4294967303"},
      {kSearch, hex("80"), "invalid varint"},
      {kSearch, hex("80 80 80 80 80 80 80 80 80 80 01"), "invalid varint"},
      {kSearch, hex("10 01 80"), "invalid varint"},
      // Known fields: the message and field are named.
      {kSearch, hex("0A 02 C3 28"),
       "SearchLocationsRequest.query: invalid string value: data is not UTF-8 "
       "encoded"},
      {kSearch, hex("0A 02 C0 80"),
       "SearchLocationsRequest.query: invalid string value: data is not UTF-8 "
       "encoded"},
      {kSearch, hex("0A 03 ED A0 80"),
       "SearchLocationsRequest.query: invalid string value: data is not UTF-8 "
       "encoded"},
      {kSearch, hex("0A 05 61 62"),
       "SearchLocationsRequest.query: buffer underflow"},
      {kSearch, hex("0A"), "SearchLocationsRequest.query: invalid varint"},
      {kSearch, hex("0B"),
       "SearchLocationsRequest.query: invalid wire type: StartGroup (expected "
       "LengthDelimited)"},
      {kSearch, hex("10 80 80"),
       "SearchLocationsRequest.limit: invalid varint"},
      {kSearch, hex("10 FF FF FF FF FF FF FF FF FF 02"),
       "SearchLocationsRequest.limit: invalid varint"},
      {kSearch, hex("10 FF FF FF FF FF FF FF FF FF FF 01"),
       "SearchLocationsRequest.limit: invalid varint"},
      {kSearch, hex("15 00 00 00 00"),
       "SearchLocationsRequest.limit: invalid wire type: ThirtyTwoBit "
       "(expected Varint)"},
      {kSearch, hex("2A 00"),
       "SearchLocationsRequest.near_radius_m: invalid wire type: "
       "LengthDelimited (expected "
       "SixtyFourBit)"},
      {kSearch, hex("50 80"),
       "SearchLocationsRequest.complete_last_token: invalid varint"},
      {kSearch, hex("58"), "SearchLocationsRequest.max_typos: invalid varint"},
      // fold_accents twice, the second cut short: the field is known, so it
      // is named; in the box request it is an unknown field.
      {kSearch, hex("60 80 10 60 80"),
       "SearchLocationsRequest.fold_accents: invalid varint"},
      {kBox, hex("60 80 10 60 80"), "invalid varint"},
      // An added field with an end-group key is an unknown one that closes
      // no group.
      {kSearch, hex("64"), "unexpected end group tag"},
      {kSearch, hex("52 05 61"), "buffer underflow"},  // skipped, cut short
      {kSearch, hex("19 00 00 00 00 00 00 00"),
       "SearchLocationsRequest.near_latitude: buffer underflow"},
      // A failure after good fields still fails the whole message.
      {kSearch, hex("0A 01 61 10 05 21 00"),
       "SearchLocationsRequest.near_longitude: buffer underflow"},
      {kBox, hex("08 01"),
       "ChargingStationBoxRequest.min_longitude: invalid wire type: Varint "
       "(expected "
       "SixtyFourBit)"},
      {kBox, hex("25 00 00 00 00"),
       "ChargingStationBoxRequest.max_latitude: invalid wire type: "
       "ThirtyTwoBit (expected "
       "SixtyFourBit)"},
      {kBox, hex("2C"),
       "ChargingStationBoxRequest.max_results: invalid wire type: EndGroup "
       "(expected Varint)"},
      {kBox, hex("28 80"),
       "ChargingStationBoxRequest.max_results: invalid varint"},
      // Unknown fields: no field is named.
      {kSearch, hex("32 05 61"), "buffer underflow"},
      {kSearch, hex("3D 00 00 00"), "buffer underflow"},
      {kSearch, hex("39 00 00 00 00 00 00 00"), "buffer underflow"},
      {kSearch, hex("48"), "invalid varint"},
      {kSearch, hex("4C"), "unexpected end group tag"},
      {kSearch, hex("4B 54"), "unexpected end group tag"},
      {kSearch, hex("4B 5B 4C 5C"), "unexpected end group tag"},
      {kSearch, hex("4B 08 01"), "invalid varint"},  // group never closed
      {kSearch, hex("4B 07 4C"), "invalid wire type value: 7"},
      {kSearch, nested_groups(101), "recursion limit reached"},
      {kSearch, nested_groups(100, hex("08 01")), "recursion limit reached"},
      {kBox, hex("4C"), "unexpected end group tag"},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes are shown, which keeps the trace short for the 202-byte nested-group
    // inputs.
    SCOPED_TRACE(to_hex(c.bytes.substr(0, 40)));
    const std::string want = "failed to decode Protobuf message: " + c.error;
    if (c.message == kSearch) {
      auto got = decode_search_locations_request(c.bytes);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), want);
      // For the search request the failure must be a single error in the chain, so the text above
      // is the whole of it and not wrapped by further context.
      EXPECT_EQ(got.error().chain().size(), 1u);
    } else {
      auto got = decode_charging_station_box_request(c.bytes);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// Worked length: the element is 08 2A (2 bytes), two doubles (9 bytes each), 22 01 41 for the name
// "A" (3 bytes) and the power double (9 bytes), 32 bytes in all. With the list key 0A and the
// length byte 0x20 = 32, the output is 34 bytes.
TEST(EncodeTest, WorkedStationExample) {
  ChargingStationBoxResponse response;
  response.stations.push_back({42, 47.5, 8.25, "A", 22.0});
  std::string out;
  encode(response, out);
  EXPECT_EQ(to_hex(out),
            "0A 20 08 2A 11 00 00 00 00 00 C0 47 40 19 00 00 00 00 00 80 20 40 "
            "22 01 41"
            " 29 00 00 00 00 00 00 36 40");
  EXPECT_EQ(out.size(), 34u);
  EXPECT_EQ(encoded_length(response), 34u);
  EXPECT_EQ(encoded_length(response.stations[0]), 32u);
}

// Fields equal to zero are left out of an element, so each case lists only the bytes of its
// non-zero fields; an all-zero element is empty.
TEST(EncodeTest, ElementFields) {
  struct HitCase {
    const char* name;
    SearchHit hit;
    std::string element;  // the element's fields, without key and length
  };
  SearchHit nan_score;
  // A NaN built from an exact bit pattern, so the test can expect those bits back in the output,
  // little-endian, showing that NaN is not treated as zero.
  nan_score.score = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  // Worked varints: 300 = 44 + 2·128, written 0x2C|0x80 = AC, then 02. 255 gives FF 01. ref_index
  // -1 is sign-extended to ten 64-bit varint bytes, plus the key. -0.0 compares equal to zero and
  // so is omitted.
  const HitCase hits[] = {
      {"all zero", {}, ""},
      {"ref_index -1 takes 11 bytes",
       {0, 0, 0, -1, 0, 0, "", 0},
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"only non-zero doubles",
       {0, 0, 0, 0, 0, 1.5, "", 0},
       "31 00 00 00 00 00 00 F8 3F"},
      {"negative zero is left out", {0, 0, 0, 0, -0.0, -0.0, "", -0.0}, ""},
      {"NaN is written", nan_score, "41 01 00 00 00 00 00 F8 7F"},
      {"integers and text",
       {300, 255, 1, 65534, 0, 0, "ab", 0},
       "08 AC 02 10 FF 01 18 01 20 FE FF 03 3A 02 61 62"},
      {"largest doc_key",
       {UINT64_MAX, 0, 0, 0, 0, 0, "", 0},
       "08 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const HitCase& c : hits) {
    SCOPED_TRACE(c.name);
    // Wraps the single hit in a response, so the output is the list key, the length and the
    // element.
    SearchLocationsResponse response{{c.hit}};
    std::string out;
    encode(response, out);
    const std::string element = hex(c.element);
    EXPECT_EQ(encoded_length(c.hit), element.size());
    std::string want = hex("0A");
    // A single byte is a complete length varint only below 128, which holds for every element in
    // these tables.
    want += static_cast<char>(element.size());
    want += element;
    EXPECT_EQ(to_hex(out), to_hex(want));
  }

  struct StationCase {
    const char* name;
    MapChargingStation station;
    std::string element;
  };
  // A negative id is also sign-extended to a ten-byte varint. A power given as a float is written
  // as the bits of the widened double, not of 7.4.
  const StationCase stations[] = {
      {"only the id at 0/0 without power or name", {7, 0, 0, "", 0}, "08 07"},
      {"id 0 as well: an empty element", {}, ""},
      {"negative id", {-2, 0, 0, "", 0}, "08 FE FF FF FF FF FF FF FF FF 01"},
      {"power widened from single precision",
       {0, 0, 0, "", static_cast<double>(7.4f)},
       "29 00 00 00 A0 99 99 1D 40"},
  };
  for (const StationCase& c : stations) {
    SCOPED_TRACE(c.name);
    ChargingStationBoxResponse response{{c.station}};
    std::string out;
    encode(response, out);
    const std::string element = hex(c.element);
    EXPECT_EQ(encoded_length(c.station), element.size());
    std::string want = hex("0A");
    want += static_cast<char>(element.size());
    want += element;
    EXPECT_EQ(to_hex(out), to_hex(want));
  }
  // Pins the widened value behind the expected power bytes above, which differs from the double
  // 7.4.
  EXPECT_EQ(static_cast<double>(7.4f), 7.400000095367432);
}

// encode appends to `out` and never clears it; an empty list adds no bytes at all.
TEST(EncodeTest, ListsAppendToExistingBuffer) {
  std::string out = "prefix";
  encode(SearchLocationsResponse{}, out);
  encode(ChargingStationBoxResponse{}, out);
  EXPECT_EQ(out, "prefix");

  // Elements whose length needs a two-byte varint; one empty element between.
  ChargingStationBoxResponse response;
  // Worked length: 08 01 (2 bytes) plus 22 C8 01 and 200 name bytes (203 bytes) makes 205 = 77 +
  // 128, written CD 01, so this element needs a two-byte length.
  response.stations.push_back({1, 0, 0, std::string(200, 'x'), 0});
  // An all-zero element is still written, as key 0A with length 00, so the number of list entries
  // survives.
  response.stations.push_back({});
  response.stations.push_back({2, 0, 0, "", 0});
  encode(response, out);
  const std::string want = "prefix" + hex("0A CD 01 08 01 22 C8 01") +
                           std::string(200, 'x') + hex("0A 00 0A 02 08 02");
  EXPECT_EQ(to_hex(out), to_hex(want));
  // encoded_length counts only the response's own bytes, not the six prefix bytes already in
  // `out`.
  EXPECT_EQ(encoded_length(response), want.size() - 6);
}

}  // namespace
}  // namespace proto
