// The hand-written codec: decoding a typical request, encoding a full search
// response (100 hits) and a full box response (800 stations). libprotobuf
// doing the same work on the generated classes is the baseline, when the
// generated classes are built (the varnu_search_pb target).

#include <bit>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "proto/codec.h"

#if __has_include("varnu_search.pb.h")
#include "varnu_search.pb.h"
// Defined only when the generated header can be included, so the whole libprotobuf half of this
// file compiles only when the generated classes exist.
#define VARNU_HAVE_LIBPROTOBUF_BASELINE 1
#endif

namespace {

// query "Bahnhofstrasse Zürich", limit 20, a focus point with a 5 km radius.
proto::SearchLocationsRequest typical_search_request() {
  // The query is 22 bytes in UTF-8 (14 for the street word, one space, seven for the town with its
  // two-byte letter), which matters because encoded() writes its length as a single byte.
  return {"Bahnhofstrasse Z\xC3\xBCrich", 20, 47.3769, 8.5417, 5000};
}

proto::ChargingStationBoxRequest typical_box_request() {
  return {8.4, 47.3, 8.7, 47.5, 800};
}

// Hits as the search fills them: coordinates widened from float, a text of
// some 30 to 60 bytes, scores below 1.
proto::SearchLocationsResponse search_response() {
  proto::SearchLocationsResponse r;
  for (int i = 0; i < 100; ++i) {
    proto::SearchHit h;
    // Multiplying i by 7919 keeps all 100 keys distinct.
    h.doc_key = 0x0123456789ABCDEFull + static_cast<uint64_t>(i) * 7919;
    h.code_a = i % 256;
    h.code_b = (i * 13) % 256;
    // Every tenth hit carries -1, so the encoder also meets a negative value; the others grow up
    // to 9,603 at i = 99.
    h.ref_index = i % 10 == 0 ? -1 : i * 97;
    // Computed in float and then widened, so the doubles carry float rounding rather than short
    // decimals.
    h.latitude = static_cast<double>(47.0f + static_cast<float>(i) * 0.001f);
    h.longitude = static_cast<double>(8.0f + static_cast<float>(i) * 0.002f);
    // Each text is 39 or 40 bytes: 15 for the street and space, one or two digits, and 23 for the
    // rest with its two-byte letter.
    h.text =
        "Bahnhofstrasse " + std::to_string(i) + ", 8001 Z\xC3\xBCrich, Schweiz";
    // Scores fall by 0.003 per hit, from 0.95 down to 0.653 at i = 99.
    h.score = 0.95 - i * 0.003;
    r.hits.push_back(std::move(h));
  }
  return r;
}

proto::ChargingStationBoxResponse box_response() {
  proto::ChargingStationBoxResponse r;
  for (int i = 0; i < 800; ++i) {
    proto::MapChargingStation s;
    // Ids run from 1,000,000 to 1,000,799.
    s.id = 1000000 + i;
    s.latitude = static_cast<double>(47.3f + static_cast<float>(i) * 0.0002f);
    s.longitude = static_cast<double>(8.4f + static_cast<float>(i) * 0.0003f);
    // Names are 23 to 26 bytes, with a two-byte separator, and the operator number repeats with
    // period 17.
    s.name = "Operator " + std::to_string(i % 17) + " \xC2\xB7 Station " +
             std::to_string(i);
    // Every fifth station has power 0; the rest cycle through 22, 29.4, 36.8 and 44.2, computed in
    // float and widened.
    s.power_kw =
        i % 5 == 0
            ? 0
            : static_cast<double>(22.0f + static_cast<float>(i % 4) * 7.4f);
    r.stations.push_back(std::move(s));
  }
  return r;
}

// Hand-encoded requests (fields in number order, as clients send them).
std::string encoded(const proto::SearchLocationsRequest& m) {
  std::string out;
  auto key = [&](int b) { out += static_cast<char>(b); };
  auto dbl = [&](double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    // Low byte first, as the protobuf fixed 64-bit wire type requires.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
  };
  // A key is the field number shifted left by three, or'd with the wire type: 0x0A is field 1,
  // length-delimited; 0x10 is field 2, varint; 0x19, 0x21 and 0x29 are fields 3 to 5, fixed
  // 64-bit.
  key(0x0A);
  // The length and the limit are each written as one byte, which is a complete varint only below
  // 128; the 22-byte query and the limit 20 stay under that.
  out += static_cast<char>(m.query.size());
  out += m.query;
  key(0x10);
  out += static_cast<char>(m.limit);
  key(0x19);
  dbl(m.near_latitude);
  key(0x21);
  dbl(m.near_longitude);
  key(0x29);
  dbl(m.near_radius_m);
  return out;
}

std::string encoded(const proto::ChargingStationBoxRequest& m) {
  std::string out;
  const double d[] = {m.min_longitude, m.min_latitude, m.max_longitude,
                      m.max_latitude};
  for (int f = 0; f < 4; ++f) {
    // The keys come out as 0x09, 0x11, 0x19 and 0x21: fields 1 to 4, wire type 1 (fixed 64-bit).
    out += static_cast<char>(((f + 1) << 3) | 1);
    const auto bits = std::bit_cast<uint64_t>(d[f]);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
  }
  // This field is written as fixed bytes rather than from m, so it matches typical_box_request
  // only while both say 800.
  out += "\x28\xA0\x06";  // 800
  return out;
}

void BM_DecodeSearchLocationsRequest(benchmark::State& state) {
  const std::string bytes = encoded(typical_search_request());
  for (auto _ : state) {
    // Each iteration decodes the same bytes; only the returned value is kept live.
    auto r = proto::decode_search_locations_request(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeSearchLocationsRequest);

void BM_DecodeChargingStationBoxRequest(benchmark::State& state) {
  const std::string bytes = encoded(typical_box_request());
  for (auto _ : state) {
    auto r = proto::decode_charging_station_box_request(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeChargingStationBoxRequest);

// The adapter appends to a fresh buffer per call.
template <typename Response>
void encode_fresh(benchmark::State& state, const Response& response) {
  // The length is measured once, outside the loop, and serves only to scale the byte rate.
  const std::size_t size = proto::encoded_length(response);
  for (auto _ : state) {
    // Declared inside the loop, so each iteration pays for a new allocation and its growth.
    std::string out;
    proto::encode(response, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_EncodeSearchLocationsResponse100(benchmark::State& state) {
  encode_fresh(state, search_response());
}
BENCHMARK(BM_EncodeSearchLocationsResponse100);

void BM_EncodeChargingStationBoxResponse800(benchmark::State& state) {
  encode_fresh(state, box_response());
}
BENCHMARK(BM_EncodeChargingStationBoxResponse800);

#ifdef VARNU_HAVE_LIBPROTOBUF_BASELINE

void BM_Libprotobuf_DecodeSearchLocationsRequest(benchmark::State& state) {
  const std::string bytes = encoded(typical_search_request());
  for (auto _ : state) {
    // A new message in each iteration matches the hand-written decoder, which returns a fresh
    // value.
    varnu_search::SearchLocationsRequest m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Libprotobuf_DecodeSearchLocationsRequest);

// The conversion runs once, before timing, so only serialisation is measured.
varnu_search::SearchLocationsResponse to_pb(
    const proto::SearchLocationsResponse& m) {
  varnu_search::SearchLocationsResponse pb;
  for (const auto& h : m.hits) {
    auto* p = pb.add_hits();
    p->set_doc_key(h.doc_key);
    p->set_code_a(h.code_a);
    p->set_code_b(h.code_b);
    p->set_ref_index(h.ref_index);
    p->set_latitude(h.latitude);
    p->set_longitude(h.longitude);
    p->set_text(h.text);
    p->set_score(h.score);
  }
  return pb;
}

varnu_search::ChargingStationBoxResponse to_pb(
    const proto::ChargingStationBoxResponse& m) {
  varnu_search::ChargingStationBoxResponse pb;
  for (const auto& s : m.stations) {
    auto* p = pb.add_stations();
    p->set_id(s.id);
    p->set_latitude(s.latitude);
    p->set_longitude(s.longitude);
    p->set_name(s.name);
    p->set_power_kw(s.power_kw);
  }
  return pb;
}

// Serialising a ready-made generated message (its own size pass included),
// without the cost of filling it.
template <typename Pb>
void pb_serialize(benchmark::State& state, const Pb& pb) {
  for (auto _ : state) {
    std::string out;
    pb.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // ByteSizeLong runs after the loop, outside the timed region, and only scales the byte rate.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(pb.ByteSizeLong()));
}

void BM_Libprotobuf_EncodeSearchLocationsResponse100(benchmark::State& state) {
  pb_serialize(state, to_pb(search_response()));
}
BENCHMARK(BM_Libprotobuf_EncodeSearchLocationsResponse100);

void BM_Libprotobuf_EncodeChargingStationBoxResponse800(
    benchmark::State& state) {
  pb_serialize(state, to_pb(box_response()));
}
BENCHMARK(BM_Libprotobuf_EncodeChargingStationBoxResponse800);

#endif

}  // namespace

BENCHMARK_MAIN();
