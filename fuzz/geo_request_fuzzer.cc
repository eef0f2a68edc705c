// Feeds arbitrary bytes to the request decoders of the geography service
// (the first byte picks the message) and every request that decodes to its
// handler, over a small store of stations around the antimeridian, a pole
// and a city: no crash, and the answers keep their order and their caps.
// The rest of the bytes are also read as an encoded polyline.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "charger_store.h"
#include "geo_service.h"
#include "polyline.h"
#include "proto/codec.h"

namespace {

const varnu_search::ChargerStore& store() {
  static const varnu_search::ChargerStore* s = [] {
    std::vector<routing_store::ChargerOverlayRecord> records;
    const double places[][2] = {{0, 179.99}, {0, -179.99}, {89.99, 10},
                                {-90, 0},    {48.1, 11.5}, {48.1, 11.5},
                                {NAN, 1},    {95, 200}};
    for (int i = 0; i < 200; ++i) {
      routing_store::ChargerOverlayRecord r;
      r.id = i;
      r.source = "osm";
      r.lat = places[i % 8][0] + (i % 8 < 6 ? (i % 13) * 0.001 : 0);
      r.lon = places[i % 8][1];
      if (i % 3 == 0) r.power_kw = static_cast<float>(i);
      if (i % 5 == 0) r.connector_offers.push_back({"CCS", 2, 150});
      if (i % 4 == 0) r.operator_ = "Ionity";
      if (i % 7 == 0) r.plug_types = "Type2; CCS";
      r.is_fast_dc = i % 2 == 0;
      records.push_back(std::move(r));
    }
    return new varnu_search::ChargerStore(std::move(records));
  }();
  return *s;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_answer(const proto::NearbyChargingStationsResponse& r,
                  bool by_offset) {
  check(r.stations.size() <= 1000);
  for (std::size_t i = 1; i < r.stations.size(); ++i) {
    const auto& a = r.stations[i - 1];
    const auto& b = r.stations[i];
    if (by_offset) {
      check(a.route_offset_m <= b.route_offset_m);
    } else {
      check(a.distance_m <= b.distance_m);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1),
                               size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto r = proto::decode_nearest_charging_stations_request(bytes);
          r.ok()) {
        auto got = varnu_search::nearest_charging_stations(store(), r.value());
        if (got.ok()) check_answer(got.value(), false);
      }
      break;
    case 1:
      if (auto r = proto::decode_route_charging_stations_request(bytes);
          r.ok()) {
        auto got =
            varnu_search::charging_stations_along_route(store(), r.value());
        if (got.ok()) check_answer(got.value(), true);
      }
      break;
    case 2:
      // What is here needs an index on disk; its decoder alone.
      (void)proto::decode_what_is_here_request(bytes);
      break;
    default: {
      auto points = varnu_search::decode_polyline(
          bytes, data[0] & 4 ? 6 : 5, varnu_search::kMaxRoutePoints);
      if (points.ok())
        check(points.value().size() <= varnu_search::kMaxRoutePoints);
    }
  }
  return 0;
}
