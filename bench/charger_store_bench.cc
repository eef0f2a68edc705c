// Box queries over 1,000,000 charger records: a box that matches nothing (the
// whole list is scanned) and a box whose 800 matches lie among the first
// ~20,000 records (answer built and encoded), each from request to response
// as the service answers it. Each is measured against the
// plain scan over the records as a baseline in the same run.
//
//   charger_store_bench --benchmark_repetitions=10
//                       --benchmark_report_aggregates_only=true

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "charger_store.h"
#include "proto/codec.h"
#include "search_service.h"

namespace {

using routing_store::ChargerOverlayRecord;
using varnu_search::ChargerStore;

constexpr int kRecords = 1'000'000;

// Stations spread over central Europe, with names and optional fields in the
// proportions of a real overlay.
std::vector<ChargerOverlayRecord> make_records() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> lat(45.0, 55.0), lon(5.0, 20.0),
      unit(0, 1);
  const char* operators[] = {
      "EnBW",          "Ionity", "Tesla", "Allego", "Stadtwerke München",
      "Shell Recharge"};
  const char* networks[] = {"Hubject", "Gireve", "e-clearing.net"};
  std::vector<ChargerOverlayRecord> records;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    ChargerOverlayRecord r;
    r.id = 1'000'000'000 + i;
    r.source = i % 3 == 0 ? "bnetza" : "osm";
    r.lat = lat(rng);
    r.lon = lon(rng);
    const double u = unit(rng);
    if (u < 0.6) r.operator_ = operators[i % 6];
    if (u > 0.4 && u < 0.8) r.network = networks[i % 3];
    if (unit(rng) < 0.8) r.power_kw = static_cast<float>(11 + (i % 30) * 7.5);
    r.connector_offers.push_back({"type2", 2, 22.0f});
    r.is_fast_dc = i % 4 == 0;
    records.push_back(std::move(r));
  }
  return records;
}

const std::vector<ChargerOverlayRecord>& records() {
  static const std::vector<ChargerOverlayRecord> r = make_records();
  return r;
}

const ChargerStore& store() {
  static const ChargerStore s(records());
  return s;
}

// A box with 800 matches among about the first 20,000 records: 4% of the area.
const proto::ChargingStationBoxRequest kBox800{10.0, 49.0, 12.0, 52.0, 0};
// A box in the Atlantic: nothing matches, every record is looked at.
const proto::ChargingStationBoxRequest kBoxEmpty{-40.0, 30.0, -39.0, 31.0, 0};

// The query as the plain loop over the records, converting as it goes.
proto::ChargingStationBoxResponse plain_scan(
    const std::vector<ChargerOverlayRecord>& records,
    const proto::ChargingStationBoxRequest& q) {
  const std::size_t limit =
      q.max_results > 0 ? static_cast<std::size_t>(q.max_results) : 800;
  proto::ChargingStationBoxResponse response;
  for (const ChargerOverlayRecord& r : records) {
    if (q.min_latitude <= r.lat && r.lat <= q.max_latitude &&
        q.min_longitude <= r.lon && r.lon <= q.max_longitude) {
      proto::MapChargingStation& s = response.stations.emplace_back();
      s.id = r.id;
      s.latitude = r.lat;
      s.longitude = r.lon;
      s.name = varnu_search::station_name(r);
      s.power_kw = r.power_kw ? *r.power_kw : 0.0;
      if (response.stations.size() == limit) break;
    }
  }
  return response;
}

void report_position(benchmark::State& state,
                     const proto::ChargingStationBoxResponse& response) {
  state.counters["stations"] = static_cast<double>(response.stations.size());
  if (!response.stations.empty()) {
    state.counters["last_record"] =
        static_cast<double>(response.stations.back().id - 1'000'000'000);
  }
}

void BM_BoxEmpty(benchmark::State& state) {
  const ChargerStore& s = store();
  for (auto _ : state) {
    proto::ChargingStationBoxResponse response =
        varnu_search::charging_stations_in_box(s, kBoxEmpty);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BoxEmpty)->Unit(benchmark::kMicrosecond);

void BM_BoxEmpty_PlainScan(benchmark::State& state) {
  for (auto _ : state) {
    proto::ChargingStationBoxResponse response =
        plain_scan(records(), kBoxEmpty);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BoxEmpty_PlainScan)->Unit(benchmark::kMicrosecond);

void BM_Box800Encoded(benchmark::State& state) {
  const ChargerStore& s = store();
  std::string out;
  for (auto _ : state) {
    proto::ChargingStationBoxResponse response =
        varnu_search::charging_stations_in_box(s, kBox800);
    out.clear();
    proto::encode(response, out);
    benchmark::DoNotOptimize(out.data());
  }
  report_position(state, varnu_search::charging_stations_in_box(s, kBox800));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Box800Encoded)->Unit(benchmark::kMicrosecond);

void BM_Box800Encoded_PlainScan(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    proto::ChargingStationBoxResponse response = plain_scan(records(), kBox800);
    out.clear();
    proto::encode(response, out);
    benchmark::DoNotOptimize(out.data());
  }
  report_position(state, plain_scan(records(), kBox800));
}
BENCHMARK(BM_Box800Encoded_PlainScan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
