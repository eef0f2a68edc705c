/*
 * Tests the nearest-station and route queries by comparing them with brute-force scans. Random
 * stations are clustered around the antimeridian, the poles, the origin and a city, and loaded
 * into a ChargerStore. Each answer, flattened to (id, distance, route offset) tuples, must equal a
 * scan that applies reference_accepts and the geo functions to every record. Further tests check
 * the fields an answer carries, the exact rejection messages for bad requests, polyline decoding
 * and encoding, and what_is_here over an index fixture. Each test draws stations, query points and
 * limits from one seeded rng, so its cases repeat from run to run.
 */
#include "geo_service.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "polyline.h"
#include "routing_store/geo/geodesy.h"
#include "station_filter.h"
#include "testing/index_fixture.h"

namespace varnu_search {
namespace {

namespace geo = routing_store::geo;
using grpc_server::StatusCode;
using routing_store::ChargerOverlayRecord;

// ---- Stations for the differential tests ----

// Stations around the places where geometry tends to go wrong, with NaN and
// off-globe positions, duplicated ids and positions, and filter fields
// varied so that every filter matches some and misses others.
std::vector<ChargerOverlayRecord> make_stations(std::mt19937_64& rng,
                                                std::size_t n) {
  // Each station lies up to 0.4 degrees from a centre on either axis; u gives the offsets in [-1,
  // 1).
  std::uniform_real_distribution<double> u(-1, 1);
  const std::pair<double, double> centres[] = {{0, 179.8}, {0.2, -179.9},
                                               {89.7, 30}, {-89.8, -100},
                                               {0, 0},     {48.1, 11.5}};
  const char* plugs[] = {"CCS", "Type2", "CHAdeMO", "ccs"};
  const char* operators[] = {"Ionity", "EnBW", "Tesla", "IONITY"};
  std::vector<ChargerOverlayRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    ChargerOverlayRecord r;
    // About one record in twenty gets id 42. The scans key records by index, so stations that
    // share an id must each still appear in the answer.
    r.id = rng() % 20 == 0 ? 42 : static_cast<int64_t>(i);
    r.source = "osm";
    const auto [lat, lon] = centres[rng() % std::size(centres)];
    // Latitude is clamped so the polar centres stay on the globe. Longitude is wrapped once, so
    // 179.8 + 0.35 = 180.15 becomes -179.85.
    r.lat = std::clamp(lat + u(rng) * 0.4, -90.0, 90.0);
    r.lon = lon + u(rng) * 0.4;
    if (r.lon > 180) r.lon -= 360;
    if (r.lon < -180) r.lon += 360;
    // NaN latitudes and longitude 190 are off the globe; the scans drop them with geo::on_globe,
    // so the service has to drop them too.
    if (rng() % 40 == 0) r.lat = NAN;
    if (rng() % 60 == 0) r.lon = 190;
    // Copying the previous position makes exact distance ties, which the scans break by record
    // order.
    if (rng() % 25 == 0 && !out.empty()) {
      r.lat = out.back().lat;
      r.lon = out.back().lon;
    }
    // Absent power counts as 0 in reference_accepts; offers drawn below may exceed it, so the
    // filter has to take the maximum.
    if (rng() % 2) r.power_kw = static_cast<float>(rng() % 350);
    if (rng() % 3 == 0) {
      r.connector_offers.push_back({plugs[rng() % 4],
                                    static_cast<uint32_t>(rng() % 4),
                                    static_cast<float>(rng() % 400)});
    }
    if (rng() % 3 == 0)
      r.plug_types = std::string(plugs[rng() % 4]) + "; Schuko";
    // The operator names include two spellings that differ only in case, so matching must ignore
    // case.
    if (rng() % 2) r.operator_ = operators[rng() % 4];
    if (rng() % 3 == 0) r.network = operators[rng() % 4];
    r.is_fast_dc = rng() % 3 == 0;
    r.is_fast_ac = rng() % 4 == 0;
    out.push_back(std::move(r));
  }
  return out;
}

// out[0] keeps its defaults and accepts every station on the globe. out[1] to out[5] each exercise
// one rule, and out[6] combines three.
std::vector<proto::ChargingStationFilter> filters() {
  std::vector<proto::ChargingStationFilter> out(7);
  out[1].min_power_kw = 150;
  out[2].plugs = {"CCS"};
  out[3].fast_dc = true;
  out[3].fast_ac = true;
  out[4].operators = {"ionity"};
  out[4].excluded_operators = {"enbw"};
  out[5].plugs = {"no such plug"};  // matches nothing
  out[6].min_power_kw = 50;
  out[6].fast_dc = true;
  out[6].plugs = {"type2", "chademo"};
  return out;
}

// What a filter asks, spelled out over the record's fields.
bool reference_accepts(const ChargerOverlayRecord& r,
                       const proto::ChargingStationFilter& f) {
  // Lowers byte by byte; the names this file uses are plain ASCII.
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(c));
    return s;
  };
  const auto in = [&](const std::string& name,
                      const std::vector<std::string>& list) {
    for (const std::string& l : list)
      if (lower(name) == lower(l)) return true;
    return false;
  };
  // The fast flags are ORed: with both set, a station that is fast DC or fast AC passes.
  if (f.fast_dc || f.fast_ac) {
    if (!((f.fast_dc && r.is_fast_dc) || (f.fast_ac && r.is_fast_ac)))
      return false;
  }
  if (f.min_power_kw > 0) {
    // The power that counts is the largest of power_kw (0 when absent) and every offer's power.
    // For example, 22 with an offer of 300 passes a minimum of 250.
    double best = r.power_kw ? *r.power_kw : 0;
    for (const auto& o : r.connector_offers)
      best = std::max<double>(best, o.power_kw);
    if (best < f.min_power_kw) return false;
  }
  // An operators list is met when either the operator or the network is on it.
  const bool op_in = r.operator_ && in(*r.operator_, f.operators);
  const bool net_in = r.network && in(*r.network, f.operators);
  if (!f.operators.empty() && !op_in && !net_in) return false;
  // Exclusion also looks at both names, and it wins over inclusion.
  if ((r.operator_ && in(*r.operator_, f.excluded_operators)) ||
      (r.network && in(*r.network, f.excluded_operators)))
    return false;
  if (!f.plugs.empty()) {
    bool found = false;
    for (const auto& o : r.connector_offers) found |= in(o.plug, f.plugs);
    if (r.plug_types) {
      std::string rest = *r.plug_types;
      std::size_t start = 0;
      // `<=` also visits the empty part after a trailing ';'. "CCS; Schuko" yields "CCS" and then
      // "Schuko" once the spaces are trimmed.
      while (start <= rest.size()) {
        std::size_t cut = rest.find(';', start);
        if (cut == std::string::npos) cut = rest.size();
        std::string part = rest.substr(start, cut - start);
        // For an all-blank part the first erase removes everything, and the second then erases
        // from 0, leaving it empty.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        found |= in(part, f.plugs);
        start = cut + 1;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Flattening lets ASSERT_EQ compare order, ids and distances exactly, so the service's doubles
// must match the scan's bit for bit.
std::vector<std::tuple<int64_t, double, double>> answer(
    const proto::NearbyChargingStationsResponse& r) {
  std::vector<std::tuple<int64_t, double, double>> out;
  for (const auto& s : r.stations)
    out.emplace_back(s.id, s.distance_m, s.route_offset_m);
  return out;
}

// Checks nearest_charging_stations on `records` against a scan, for each
// of `filters`, at points where geometry tends to go wrong.
void expect_nearest_matches_scan(
    const std::vector<ChargerOverlayRecord>& records,
    const std::vector<proto::ChargingStationFilter>& filters,
    std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  // The store gets a copy, so the records stay available to the scan.
  const ChargerStore store{std::vector<ChargerOverlayRecord>(records)};
  for (int round = 0; round < 60; ++round) {
    proto::NearestChargingStationsRequest request;
    // The spots sit on both sides of the antimeridian, at both poles and in a city. Only latitude
    // is jittered (±0.3 degrees, clamped).
    const double spots[][2] = {
        {0, 180}, {0, -179.95}, {90, 0}, {-90, 77}, {48, 11.4}};
    request.point.latitude =
        std::clamp(spots[round % 5][0] + u(rng) * 0.3, -90.0, 90.0);
    request.point.longitude = spots[round % 5][1];
    // 0 to 29 results; 0 selects the default of 10 that the scan mirrors below.
    request.max_results = static_cast<int32_t>(rng() % 30);
    // Every third round leaves the radius at 0, which selects the 50 km default; other rounds draw
    // 0 to 160 km.
    request.max_distance_m = round % 3 == 0 ? 0 : 80000 * (1 + u(rng));
    for (const proto::ChargingStationFilter& filter : filters) {
      request.filter = filter;
      auto got = nearest_charging_stations(store, request);
      ASSERT_TRUE(got.ok());
      const std::size_t limit =
          request.max_results > 0 ? request.max_results : 10;
      const double max_m =
          request.max_distance_m > 0 ? request.max_distance_m : 50000;
      std::vector<std::tuple<double, std::size_t>> all;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const ChargerOverlayRecord& r = records[i];
        if (!geo::on_globe(r.lat, r.lon) || !reference_accepts(r, filter))
          continue;
        const double d = geo::distance_m(r.lat, r.lon, request.point.latitude,
                                         request.point.longitude);
        if (d <= max_m) all.emplace_back(d, i);
      }
      // Sorting (distance, index) pairs orders ties by record order before truncating to the
      // limit.
      std::sort(all.begin(), all.end());
      if (all.size() > limit) all.resize(limit);
      std::vector<std::tuple<int64_t, double, double>> want;
      // Nearest answers carry a route offset of 0.
      for (const auto& [d, i] : all) want.emplace_back(records[i].id, d, 0.0);
      ASSERT_EQ(answer(got.value()), want) << "round " << round;
    }
  }
}

TEST(GeoServiceTest, NearestMatchesBruteForce) {
  std::mt19937_64 rng(11);
  // Sizes 0, 1 and 600 cover an empty store, a single station and a crowd. The rng carries on from
  // one call to the next.
  for (const std::size_t n : {0u, 1u, 600u})
    expect_nearest_matches_scan(make_stations(rng, n), filters(), rng);
}

// More plug and operator names than the index's summaries have bits for:
// the rarer names share one, and a filter naming one of them must still
// find exactly its stations.
TEST(GeoServiceTest, NearestWithManyNamesMatchesBruteForce) {
  // A separate seed with 3000 stations, then renamed so that plug and operator names span 45
  // values.
  std::mt19937_64 rng(12);
  std::vector<ChargerOverlayRecord> records = make_stations(rng, 3000);
  const auto name = [](const char* prefix, std::size_t k) {
    return prefix + std::to_string(k);
  };
  for (ChargerOverlayRecord& r : records) {
    // Every name of 45 is met, the first ones most often.
    const std::size_t k =
        rng() % 2 ? rng() % 45 : std::countr_zero(rng() | uint64_t{1} << 44);
    if (!r.connector_offers.empty()) r.connector_offers[0].plug = name("P", k);
    // plug_types uses lower-case "p" with k+1, so "p0" only ever matches the offer name "P0",
    // case-insensitively.
    if (r.plug_types) r.plug_types = name("p", k + 1) + ";Schuko";
    if (r.operator_) r.operator_ = name("Op", k);
    // Networks are "OP" with k+2, so an operators filter can also hit through the network. "OP1"
    // in f[5] can only match an operator "Op1".
    if (r.network) r.network = name("OP", k + 2);
  }
  std::vector<proto::ChargingStationFilter> f(6);
  f[0].plugs = {"p0"};              // a name with a bit of its own
  f[1].plugs = {"p40", "P41"};      // names sharing a bit
  f[2].plugs = {"p44", "nowhere"};  // a rare name with one nobody has
  f[3].operators = {"op38"};
  f[3].min_power_kw = 100;
  // Removes operators Op0..Op3 and networks OP2 and OP3.
  f[4].excluded_operators = {"op0", "op1", "op2", "op3"};
  f[5].operators = {"OP1", "op39"};
  f[5].fast_dc = true;
  expect_nearest_matches_scan(records, f, rng);
}

// The route's answer, computed by measuring every station against every
// segment.
std::vector<std::tuple<int64_t, double, double>> reference_route(
    const std::vector<ChargerOverlayRecord>& records,
    const std::vector<proto::LatLng>& points, double corridor,
    std::size_t limit, const proto::ChargingStationFilter& filter) {
  // One segment per consecutive pair of points, with each segment's starting distance along the
  // route kept in starts.
  std::vector<geo::Segment> segments;
  std::vector<double> starts;
  double offset = 0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    segments.emplace_back(points[k].latitude, points[k].longitude,
                          points[k + 1].latitude, points[k + 1].longitude);
    starts.push_back(offset);
    offset += segments.back().length_m();
  }
  std::vector<std::tuple<double, double, std::size_t>> hits;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChargerOverlayRecord& r = records[i];
    if (!geo::on_globe(r.lat, r.lon) || !reference_accepts(r, filter)) continue;
    // Of the segments nearest a station, the smallest route offset wins a distance tie, so a
    // station equally near an outbound and a return leg is placed at the earlier one.
    double best = INFINITY, at = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const auto n = segments[k].nearest(r.lat, r.lon);
      if (n.distance_m < best ||
          (n.distance_m == best && starts[k] + n.offset_m < at)) {
        best = n.distance_m;
        at = starts[k] + n.offset_m;
      }
    }
    // Hits sort by offset along the route, then by distance, then by record order.
    if (best <= corridor) hits.emplace_back(at, best, i);
  }
  std::sort(hits.begin(), hits.end());
  if (hits.size() > limit) hits.resize(limit);
  std::vector<std::tuple<int64_t, double, double>> out;
  // Reordered to (id, distance, offset) to match answer().
  for (const auto& [at, d, i] : hits) out.emplace_back(records[i].id, d, at);
  return out;
}

TEST(GeoServiceTest, RouteMatchesBruteForce) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::vector<ChargerOverlayRecord> records = make_stations(rng, 1500);
  const ChargerStore store{std::vector<ChargerOverlayRecord>(records)};
  // Routes across the antimeridian, over a pole, back and forth in a city,
  // and one long leg.
  std::vector<std::vector<proto::LatLng>> routes = {
      {{0.1, 179.5}, {0.0, -179.7}, {-0.2, -179.2}},
      {{89.5, 20}, {89.9, 100}, {89.6, -150}},
      {{-89.7, -120}, {-89.9, 60}},
      {{48.0, 11.2}, {48.2, 11.8}, {48.05, 11.3}, {48.25, 11.7}},
      {{0, -1}, {0.3, 0.4}},
      {{30, 0}, {60, 20}},
      // Out and back a little to the north, nearer to some stations on the
      // way back than on the way out.
      {{48.10, 11.3}, {48.10, 11.9}, {48.12, 11.9}, {48.12, 11.3}},
  };
  // Random walks near the trouble spots.
  for (int w = 0; w < 8; ++w) {
    // Odd walks start just west of the antimeridian, even ones in the city; each takes 60 steps of
    // up to 0.05 degrees.
    std::vector<proto::LatLng> walk{{w % 2 ? 0.0 : 48.1, w % 2 ? 179.6 : 11.3}};
    for (int k = 0; k < 60; ++k) {
      proto::LatLng p = walk.back();
      p.latitude = std::clamp(p.latitude + u(rng) * 0.05, -90.0, 90.0);
      p.longitude += u(rng) * 0.05;
      if (p.longitude > 180) p.longitude -= 360;
      walk.push_back(p);
    }
    routes.push_back(walk);
  }
  for (std::size_t r = 0; r < routes.size(); ++r) {
    for (const proto::ChargingStationFilter& filter : filters()) {
      // The default, the most, and a few: the answer is then complete long
      // before the route ends.
      for (const int32_t max_results :
           {r % 2 ? 0 : 1000, 1 + static_cast<int32_t>(rng() % 20)}) {
        proto::RouteChargingStationsRequest request;
        request.points = routes[r];
        // Every third route sends a corridor of 0, which selects the 2 km default; others draw up
        // to 60 km, which is capped at 50 km below.
        request.corridor_m = r % 3 == 0 ? 0 : 30000 * (1 + u(rng));
        request.max_results = max_results;
        request.filter = filter;
        auto got = charging_stations_along_route(store, request);
        // A failure prints the service's own message.
        ASSERT_TRUE(got.ok()) << got.status().message;
        const double corridor = request.corridor_m > 0
                                    ? std::min(request.corridor_m, 50000.0)
                                    : 2000;
        const std::size_t limit =
            max_results > 0 ? static_cast<std::size_t>(max_results) : 100;
        ASSERT_EQ(answer(got.value()),
                  reference_route(records, routes[r], corridor, limit, filter))
            << "route " << r << " max_results " << max_results;
      }
    }
  }
}

TEST(GeoServiceTest, AnswersCarryWhatTheFiltersRead) {
  ChargerOverlayRecord r;
  r.id = -7;
  r.source = "bnetza";
  r.lat = 48.1;
  r.lon = 11.5;
  // power_kw alone falls short of 250; the 300 kW CCS offer carries the station. "type2" matches
  // "Type2" regardless of case.
  r.power_kw = 22;
  r.connector_offers = {{"CCS", 2, 300}, {"Type2", 1, 22}};
  r.network = "Net";
  r.plug_types = "CCS;Type2";
  r.is_fast_dc = true;
  const ChargerStore store({r});
  proto::NearestChargingStationsRequest request;
  request.point = {48.1, 11.5};
  request.filter.min_power_kw = 250;  // only an offer reaches it
  request.filter.plugs = {"type2"};
  auto got = nearest_charging_stations(store, request);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().stations.size(), 1u);
  const proto::NearbyChargingStation& s = got.value().stations[0];
  EXPECT_EQ(s.id, -7);
  // With no operator, the name comes from the network, and operator_ comes back empty.
  EXPECT_EQ(s.name, "Net");
  EXPECT_EQ(s.power_kw, 22);
  EXPECT_EQ(s.distance_m, 0);
  EXPECT_EQ(s.network, "Net");
  EXPECT_EQ(s.operator_, "");
  ASSERT_EQ(s.connector_offers.size(), 2u);
  EXPECT_EQ(s.connector_offers[0].plug, "CCS");
  EXPECT_EQ(s.connector_offers[0].count, 2u);
  EXPECT_EQ(s.connector_offers[0].power_kw, 300);
  EXPECT_EQ(s.plug_types, "CCS;Type2");
  EXPECT_TRUE(s.is_fast_dc);
  EXPECT_FALSE(s.is_fast_ac);
  EXPECT_EQ(s.source, "bnetza");
  // Operators compare without regard to case, beyond ASCII too.
  EXPECT_TRUE(same_name("Stadtwerke MÜNCHEN", "stadtwerke münchen"));
  // Names compare whole, not as prefixes.
  EXPECT_FALSE(same_name("EnBW", "enb"));
}

TEST(GeoServiceTest, RequestChecks) {
  // The store is empty: each request below is refused before any search.
  const ChargerStore store(std::vector<routing_store::ChargerOverlayRecord>{});
  struct Case {
    const char* name;
    proto::RouteChargingStationsRequest request;
    std::string message;
  };
  const auto route = [](std::vector<proto::LatLng> points,
                        std::string polyline = "", int32_t precision = 0) {
    proto::RouteChargingStationsRequest r;
    r.points = std::move(points);
    r.encoded_polyline = std::move(polyline);
    r.polyline_precision = precision;
    return r;
  };
  // One point over kMaxRoutePoints; the expected message pins that limit at 10000.
  std::vector<proto::LatLng> too_many(kMaxRoutePoints + 1, {1, 1});
  const Case cases[] = {
      {"neither", route({}),
       "a route is either points or encoded_polyline: give exactly one"},
      {"both", route({{1, 1}, {2, 2}}, "_p~iF~ps|U"),
       "a route is either points or encoded_polyline: give exactly one"},
      {"one point", route({{1, 1}}), "a route needs at least 2 points"},
      {"one polyline point", route({}, "_p~iF~ps|U"),
       "a route needs at least 2 points"},
      {"too many", route(too_many), "route has more than 10000 points"},
      {"latitude", route({{1, 1}, {91, 1}}),
       "points[1].latitude must be a number from -90 to 90"},
      {"NaN", route({{NAN, 1}, {1, 1}}),
       "points[0].latitude must be a number from -90 to 90"},
      {"longitude", route({{1, 1}, {1, -INFINITY}}),
       "points[1].longitude must be a number from -180 to 180"},
      {"precision", route({}, "_p~iF~ps|U_ulLnnqC", 7),
       "polyline_precision must be 0, 5 or 6"},
      {"polyline point", route({}, encode_polyline({{1, 1}, {95, 1}}, 6), 6),
       "encoded_polyline point 1.latitude must be a number from -90 to 90"},
      {"malformed", route({}, "_p~iF~ps|U _ulL"),
       "encoded_polyline has a character that is not of a polyline at byte 10"},
  };
  // Each case must fail with kInvalidArgument and exactly its message; SCOPED_TRACE names the
  // failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = charging_stations_along_route(store, c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code, StatusCode::kInvalidArgument);
    EXPECT_EQ(got.status().message, c.message);
  }
  proto::NearestChargingStationsRequest nearest;
  // 180.5 is outside the longitude range, so a nearest request is rejected as well.
  nearest.point = {0, 180.5};
  auto got = nearest_charging_stations(store, nearest);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message,
            "point.longitude must be a number from -180 to 180");
}

TEST(PolylineTest, DecodesThePublishedExampleAndRefusesMalformedText) {
  // The example of the algorithm's description.
  auto points = decode_polyline("_p~iF~ps|U_ulLnnqC_mqNvxq`@", 5, 100);
  ASSERT_TRUE(points.ok());
  ASSERT_EQ(points.value().size(), 3u);
  EXPECT_EQ(points.value()[0].latitude, 38.5);
  EXPECT_EQ(points.value()[0].longitude, -120.2);
  EXPECT_EQ(points.value()[1].latitude, 40.7);
  EXPECT_EQ(points.value()[1].longitude, -120.95);
  EXPECT_EQ(points.value()[2].latitude, 43.252);
  EXPECT_EQ(points.value()[2].longitude, -126.453);
  EXPECT_EQ(encode_polyline(points.value(), 5), "_p~iF~ps|U_ulLnnqC_mqNvxq`@");
  // Precision 6 reads the same digits a tenth as large.
  auto six = decode_polyline("_p~iF~ps|U", 6, 100);
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six.value()[0].latitude, 3.85);
  // Empty text decodes to no points rather than to an error.
  EXPECT_EQ(decode_polyline("", 5, 100).value().size(), 0u);

  struct Case {
    std::string text;
    std::string message;
  };
  // Errors name the byte at which decoding stopped.
  const Case cases[] = {
      {"_p~iF~ps|", "encoded_polyline ends inside a value at byte 9"},
      {"_p~iF", "encoded_polyline ends with a latitude without its longitude"},
      {"_p~iF~ps|U\x7f",
       "encoded_polyline has a character that is not of a "
       "polyline at byte 10"},
      {"\x80",
       "encoded_polyline has a character that is not of a polyline at "
       "byte 0"},
      {std::string(20, '~') + "?",
       "encoded_polyline has a value too long at byte 13"},
      {"??????", "route has more than 2 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A limit of 2 points, so the last case fails on the count.
    auto got = decode_polyline(c.text, 5, 2);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(WhatIsHereTest, NearestDocumentsWithTheirHitFields) {
  using Doc = varnu_testing::FixtureDoc;
  // The values after a fixture's coordinates come back as doc_key, code_a, code_b and ref_index,
  // as the assertions below show.
  const varnu_testing::IndexFixture fixture({
      Doc{"Marienplatz", 48.1374f, 11.5755f, 11, 1, 2, 7},
      Doc{"Far away", 48.5f, 11.5755f},
      Doc{"Nowhere", NAN, NAN},
      Doc{"Marienplatz again", 48.1374f, 11.5755f, 12},  // a tie: doc order
      Doc{"Rathaus", 48.1376f, 11.5761f},
  });
  const auto index = core_search_index::Index::open(fixture.runtime());
  proto::WhatIsHereRequest request;
  request.point = {48.1374, 11.5755};
  auto got = what_is_here(*index, request);
  ASSERT_TRUE(got.ok()) << got.status().message;
  std::vector<std::string> texts;
  for (const auto& p : got.value().places) texts.push_back(p.text);
  // The far document and the NaN one are left out; the two at the same spot keep document order.
  EXPECT_EQ(texts, (std::vector<std::string>{"Marienplatz", "Marienplatz again",
                                             "Rathaus"}));
  const proto::NearbyPlace& first = got.value().places[0];
  EXPECT_EQ(first.doc_key, 11u);
  EXPECT_EQ(first.code_a, 1);
  EXPECT_EQ(first.code_b, 2);
  EXPECT_EQ(first.ref_index, 7);
  // The latitude is the stored float widened to double, not the request's value.
  EXPECT_EQ(first.latitude, static_cast<double>(48.1374f));
  // A document given without the extra values reports ref_index -1.
  EXPECT_EQ(got.value().places[1].ref_index, -1);
  EXPECT_EQ(got.value().places[2].distance_m,
            geo::distance_m(48.1376f, 11.5761f, 48.1374, 11.5755));
  // Even with the radius widened to 60 km, limit 1 returns a single place.
  request.limit = 1;
  request.radius_m = 60000;
  EXPECT_EQ(what_is_here(*index, request).value().places.size(), 1u);
  // A latitude beyond -90 is refused with kInvalidArgument.
  request.point.latitude = -91;
  EXPECT_EQ(what_is_here(*index, request).status().code,
            StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace varnu_search
