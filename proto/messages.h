/*
 * Plain records for the request and response messages of the search and geography services. Every
 * field starts at its proto3 default (zero, false or empty), so a decoder that sets only the
 * fields it finds on the wire yields the message as proto3 reads it. Nested records such as LatLng
 * and ChargingStationFilter are held by value, so an absent one reads as all defaults. Each
 * response is a vector of hit, station or place records.
 */
#pragma once

// The service's protobuf messages as plain records holding their proto3
// defaults until set. The schemas are varnu_search.proto and varnu_geo.proto
// beside this file. A message field that is absent reads as its defaults.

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
  // A borrowed view: whatever holds the name's characters must outlive this record and the
  // encoding that reads it.
  std::string_view name;
  double power_kw = 0;
};

// ---- varnu_geo.proto ----

struct LatLng {
  double latitude = 0;
  double longitude = 0;
};

struct ChargingStationFilter {
  double min_power_kw = 0;
  std::vector<std::string> plugs;
  bool fast_dc = false;
  bool fast_ac = false;
  std::vector<std::string> operators;
  std::vector<std::string> excluded_operators;
};

struct NearestChargingStationsRequest {
  // Held by value, so a request that omits the point reads as latitude 0, longitude 0.
  LatLng point;
  int32_t max_results = 0;
  double max_distance_m = 0;
  ChargingStationFilter filter;
};

// The route comes as points or as an encoded polyline; the adapter's quick check treats any
// request with a non-empty encoded_polyline as not quick, and uses only points for its bounding
// box.
struct RouteChargingStationsRequest {
  std::vector<LatLng> points;
  std::string encoded_polyline;
  int32_t polyline_precision = 0;
  double corridor_m = 0;
  int32_t max_results = 0;
  ChargingStationFilter filter;
};

struct ConnectorOffer {
  std::string plug;
  uint32_t count = 0;
  double power_kw = 0;
};

struct NearbyChargingStation {
  int64_t id = 0;
  double latitude = 0;
  double longitude = 0;
  std::string name;
  double power_kw = 0;
  double distance_m = 0;
  double route_offset_m = 0;
  // The trailing underscore is needed because operator is a C++ keyword and cannot name a member.
  std::string operator_;  // "operator" in the schema
  std::string network;
  std::vector<ConnectorOffer> connector_offers;
  std::string plug_types;
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::string source;
};

struct NearbyChargingStationsResponse {
  std::vector<NearbyChargingStation> stations;
};

struct WhatIsHereRequest {
  LatLng point;
  double radius_m = 0;
  int32_t limit = 0;
};

struct NearbyPlace {
  uint64_t doc_key = 0;
  int32_t code_a = 0;
  int32_t code_b = 0;
  int32_t ref_index = 0;
  double latitude = 0;
  double longitude = 0;
  std::string text;
  double distance_m = 0;
};

struct WhatIsHereResponse {
  std::vector<NearbyPlace> places;
};

}  // namespace proto
