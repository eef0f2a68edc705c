#pragma once

// The service's protobuf messages as plain records holding their proto3
// defaults until set. The schema is varnu_search.proto beside this file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proto {

struct SearchLocationsRequest {
  std::string query;
  int32_t limit = 0;
  double near_latitude = 0;
  double near_longitude = 0;
  double near_radius_m = 0;
  bool complete_last_token = false;
  int32_t max_typos = 0;
  bool fold_accents = false;
  bool rank_by_importance = false;
};

struct SearchHit {
  uint64_t doc_key = 0;
  int32_t code_a = 0;
  int32_t code_b = 0;
  int32_t ref_index = 0;
  double latitude = 0;
  double longitude = 0;
  std::string text;
  double score = 0;
};

struct SearchLocationsResponse {
  std::vector<SearchHit> hits;
};

struct ChargingStationBoxRequest {
  double min_longitude = 0;
  double min_latitude = 0;
  double max_longitude = 0;
  double max_latitude = 0;
  int32_t max_results = 0;
};

struct MapChargingStation {
  int64_t id = 0;
  double latitude = 0;
  double longitude = 0;
  std::string name;
  double power_kw = 0;
};

struct ChargingStationBoxResponse {
  std::vector<MapChargingStation> stations;
};

// A MapChargingStation whose name lives elsewhere, for encoding an answer
// without copying the names (encode_stations).
struct MapChargingStationView {
  int64_t id = 0;
  double latitude = 0;
  double longitude = 0;
  std::string_view name;
  double power_kw = 0;
};

}  // namespace proto
