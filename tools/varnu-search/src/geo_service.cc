#include "geo_service.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core_search_index/doc_file.h"
#include "polyline.h"
#include "routing_store/geo/geodesy.h"
#include "routing_store/geo/point_index.h"
#include "station_filter.h"

namespace varnu_search {

namespace {

namespace geo = routing_store::geo;
using grpc_server::Status;
using grpc_server::StatusCode;

constexpr int32_t kDefaultNearest = 10;
constexpr int32_t kMaxStations = 1000;
constexpr double kDefaultNearestDistanceM = 50000;
constexpr double kMaxNearestDistanceM = 20015087;
constexpr int32_t kDefaultRouteStations = 100;
constexpr double kDefaultCorridorM = 2000;
constexpr double kMaxCorridorM = 50000;
constexpr int32_t kDefaultPlaces = 5;
constexpr int32_t kMaxPlaces = 100;
constexpr double kDefaultRadiusM = 100;
constexpr double kMaxRadiusM = 50000;

// A route's segments are looked up in the index in runs of at most this
// many, spanning about as far as the corridor reaches (at least this many
// degrees), so that each run's box stays close around it.
constexpr std::size_t kRunSegments = 16;
constexpr double kMinRunDegrees = 0.02;
// A run is measured in a local plane first (below) while its region spans
// at most this many degrees of latitude and lies within this latitude.
constexpr double kPlaneSpanDegrees = 1;
constexpr double kPlaneMaxLatitude = 70;

Status invalid(std::string message) {
  return Status{StatusCode::kInvalidArgument, std::move(message), {}};
}

// `value` when it is above 0 (not NaN), at most `most`; else `otherwise`.
template <typename T>
T clamp_or(T value, T most, T otherwise) {
  return value > 0 ? std::min(value, most) : otherwise;
}

// An error for a point off the globe, naming it as `where`.
std::optional<Status> check_point(const proto::LatLng& p,
                                  const std::string& where) {
  if (!(p.latitude >= -90 && p.latitude <= 90)) {
    return invalid(where + ".latitude must be a number from -90 to 90");
  }
  if (!(p.longitude >= -180 && p.longitude <= 180)) {
    return invalid(where + ".longitude must be a number from -180 to 180");
  }
  return std::nullopt;
}

// Where a station lies from a route.
struct RouteHit {
  uint32_t station;
  double distance_m;
  double offset_m;
  double lat;
  double lon;
};

// The order of the answer: by offset, then distance, then file order.
bool before_on_route(const RouteHit& a, const RouteHit& b) {
  return std::tie(a.offset_m, a.distance_m, a.station) <
         std::tie(b.offset_m, b.distance_m, b.station);
}

bool boxes_meet(const geo::LatLonBox& a, const geo::LatLonBox& b) {
  return !(a.max_lat < b.min_lat || a.min_lat > b.max_lat ||
           a.max_lon < b.min_lon || a.min_lon > b.max_lon);
}

}  // namespace

grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
nearest_charging_stations(
    const ChargerStore& store,
    const proto::NearestChargingStationsRequest& request) {
  if (auto bad = check_point(request.point, "point")) return *bad;
  const std::size_t limit = static_cast<std::size_t>(
      clamp_or(request.max_results, kMaxStations, kDefaultNearest));
  const double max_m = clamp_or(request.max_distance_m, kMaxNearestDistanceM,
                                kDefaultNearestDistanceM);
  // The summaries pass over the nodes and stations that cannot pass; the
  // filter itself is asked before a station is measured, unless the
  // summaries already decide it.
  class WalkFilter final : public geo::PointIndex::NearestWalk::Filter {
   public:
    WalkFilter(const ChargerStore& store, const proto::ChargingStationFilter& f)
        : store_(store),
          filter_(f),
          test_(filter_.summary_test(store.summaries())) {}
    bool accepts_all() const { return filter_.accepts_all(); }
    uint32_t nodes_accepted(std::size_t first,
                            std::size_t count) const override {
      const StationSummaries& s = store_.summaries();
      uint32_t accepted = 0;
      for (std::size_t k = 0; k < count; ++k) {
        accepted |= uint32_t{test_.passes(s.node_power_kw(first + k),
                                          s.node_bits(first + k))}
                    << k;
      }
      return accepted;
    }
    uint32_t items_accepted(std::size_t first,
                            std::size_t count) const override {
      const StationSummaries& s = store_.summaries();
      uint32_t accepted = 0;
      for (std::size_t k = 0; k < count; ++k) {
        accepted |= uint32_t{test_.passes(s.item_power_kw(first + k),
                                          s.item_bits(first + k))}
                    << k;
      }
      return accepted;
    }
    bool accepts(uint32_t station) const override {
      return test_.exact() || filter_.accepts(store_, station);
    }

   private:
    const ChargerStore& store_;
    const StationFilter filter_;
    const StationFilter::SummaryTest test_;
  };
  const WalkFilter filter(store, request.filter);
  thread_local geo::PointIndex::NearestWalk walk;
  walk.start(store.index(), request.point.latitude, request.point.longitude,
             limit);
  // The stations first, then their records, asked for all at once.
  thread_local std::vector<std::pair<uint32_t, double>> found;
  found.clear();
  uint32_t station;
  double distance;
  while (found.size() < limit &&
         walk.next(max_m, &station, &distance,
                   filter.accepts_all() ? nullptr : &filter)) {
    found.emplace_back(station, distance);
    prefetch_station(store, station);
  }
  proto::NearbyChargingStationsResponse response;
  response.stations.reserve(found.size());
  for (const auto& [s, d] : found) {
    response.stations.emplace_back(nearby_station(store, s)).distance_m = d;
  }
  return response;
}

grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
charging_stations_along_route(
    const ChargerStore& store,
    const proto::RouteChargingStationsRequest& request) {
  const bool has_points = !request.points.empty();
  const bool has_polyline = !request.encoded_polyline.empty();
  if (has_points == has_polyline) {
    return invalid(
        "a route is either points or encoded_polyline: give exactly one");
  }
  if (request.polyline_precision != 0 && request.polyline_precision != 5 &&
      request.polyline_precision != 6) {
    return invalid("polyline_precision must be 0, 5 or 6");
  }
  std::vector<proto::LatLng> decoded;
  const std::vector<proto::LatLng>* points = &request.points;
  std::string name = "points";
  if (has_polyline) {
    auto polyline = decode_polyline(request.encoded_polyline,
                                    request.polyline_precision == 6 ? 6 : 5,
                                    kMaxRoutePoints);
    if (!polyline.ok()) return invalid(polyline.error().message());
    decoded = std::move(polyline).value();
    points = &decoded;
    name = "encoded_polyline point ";
  }
  if (points->size() > kMaxRoutePoints) {
    return invalid("route has more than " + std::to_string(kMaxRoutePoints) +
                   " points");
  }
  if (points->size() < 2) return invalid("a route needs at least 2 points");
  for (std::size_t i = 0; i < points->size(); ++i) {
    const std::string where = has_polyline
                                  ? name + std::to_string(i)
                                  : name + "[" + std::to_string(i) + "]";
    if (auto bad = check_point((*points)[i], where)) return *bad;
  }
  const double corridor =
      clamp_or(request.corridor_m, kMaxCorridorM, kDefaultCorridorM);
  const std::size_t limit = static_cast<std::size_t>(
      clamp_or(request.max_results, kMaxStations, kDefaultRouteStations));
  // How far in latitude a station within the corridor can lie from a
  // segment, with a hair to spare.
  const double reach_deg =
      corridor / geo::kEarthRadiusM / geo::kDegreesToRadians * (1 + 1e-9) +
      1e-9;

  // Each point prepared once for the two segments that meet there.
  thread_local std::vector<geo::RoutePoint> prepared;
  thread_local std::vector<geo::Segment> segments;
  thread_local std::vector<double> starts;  // offset of each segment's start
  prepared.clear();
  segments.clear();
  starts.clear();
  for (const proto::LatLng& p : *points)
    prepared.push_back(geo::route_point(p.latitude, p.longitude));
  double offset = 0;
  for (std::size_t i = 0; i + 1 < prepared.size(); ++i) {
    segments.emplace_back(prepared[i], prepared[i + 1]);
    starts.push_back(offset);
    offset += segments.back().length_m();
  }

  const double run_degrees = std::max(kMinRunDegrees, reach_deg);
  const StationFilter filter(request.filter);
  // The filter is asked of the stations' summaries first, and of their
  // records only when the summaries cannot decide.
  const StationFilter::SummaryTest summary_test =
      filter.summary_test(store.summaries());
  const StationSummaries& summaries = store.summaries();
  thread_local std::vector<geo::PointIndex::Item> candidates;
  thread_local std::vector<uint32_t> places;
  // Each station found once, at its nearest point so far (the first along
  // the route among equally near ones).
  thread_local std::vector<RouteHit> hits;
  thread_local std::unordered_map<uint32_t, uint32_t> hit_of;
  // Runs are taken in route order. Once `limit` stations lie before the
  // start of the runs still to come (before `settled_before`; by a quarter
  // of the corridor, so that those runs are unlikely to move them past it),
  // no station found later can come before them: the later runs measure
  // only those stations, and only where the runs pass near them (in the box
  // `settled` around them), for one may lie nearer to a later part of the
  // route. If that moves so many of them that fewer than `limit` are left
  // before settled_before, the stations passed over may matter after all:
  // the route is then taken again, every run in full.
  bool settled_too_soon = false;
  for (const bool may_settle : {true, false}) {
    if (!may_settle && !settled_too_soon) break;
    hits.clear();
    hit_of.clear();
    bool settling = false;
    double settled_before = 0;
    geo::LatLonBox settled;
    for (std::size_t first = 0; first < segments.size();) {
      // A run of segments and the box around it, in longitudes unwrapped from
      // its first point so that it may cross the antimeridian.
      double min_lat = segments[first].min_lat();
      double max_lat = segments[first].max_lat();
      const double reference = (*points)[first].longitude;
      double lons[kRunSegments + 1] = {reference};
      double lon_lo = reference, lon_hi = reference;
      std::size_t end = first;
      while (end < segments.size() && end - first < kRunSegments) {
        const double next =
            geo::unwrap_lon((*points)[end + 1].longitude, lons[end - first]);
        const double lo = std::min(lon_lo, next), hi = std::max(lon_hi, next);
        const double lat_lo = std::min(min_lat, segments[end].min_lat());
        const double lat_hi = std::max(max_lat, segments[end].max_lat());
        if (end > first &&
            (hi - lo > run_degrees || lat_hi - lat_lo > run_degrees)) {
          break;
        }
        lons[end + 1 - first] = next;
        lon_lo = lo;
        lon_hi = hi;
        min_lat = lat_lo;
        max_lat = lat_hi;
        ++end;
      }
      // A segment that passes near a pole may sweep through longitudes beyond
      // its ends': take every longitude then.
      if (max_lat + reach_deg >= 89 || min_lat - reach_deg <= -89 ||
          lon_hi - lon_lo >= 180) {
        lon_lo = -180;
        lon_hi = 180;
      }
      const geo::CoveringBoxes cover =
          geo::covering_boxes(min_lat, max_lat, lon_lo, lon_hi, corridor);
      if (settling) {
        bool meets = false;
        for (std::size_t b = 0; b < cover.count; ++b)
          meets = meets || boxes_meet(cover.boxes[b], settled);
        if (!meets) {
          first = end;
          continue;
        }
      }
      candidates.clear();
      if (settling) {
        for (const RouteHit& h : hits) {
          if (!(h.offset_m < settled_before)) continue;
          for (std::size_t b = 0; b < cover.count; ++b) {
            const geo::LatLonBox& box = cover.boxes[b];
            if (box.min_lat <= h.lat && h.lat <= box.max_lat &&
                box.min_lon <= h.lon && h.lon <= box.max_lon) {
              candidates.push_back({h.station, h.lat, h.lon});
              break;
            }
          }
        }
      } else {
        places.clear();
        for (std::size_t b = 0; b < cover.count; ++b)
          store.index().collect_places_in_box(cover.boxes[b], places);
        for (const uint32_t place : places) {
          if (!filter.accepts_all()) {
            if (!summary_test.passes(summaries.item_power_kw(place),
                                     summaries.item_bits(place))) {
              continue;
            }
            if (!summary_test.exact() &&
                !filter.accepts(store, store.index().id_at(place))) {
              continue;
            }
          }
          candidates.push_back(store.index().item_at(place));
        }
      }

      // In a small region away from the poles, distances in a plane through
      // its middle (x east, y north, in metres) are within a factor
      // (1 +- distortion) of those on the sphere: they pick the segments worth
      // measuring on the sphere, and the stations that cannot be within the
      // corridor.
      const double mid_lat = (min_lat + max_lat) / 2;
      const double region_span = max_lat - min_lat + 2 * reach_deg;
      const bool plane =
          region_span <= kPlaneSpanDegrees &&
          std::fabs(mid_lat) + region_span <= kPlaneMaxLatitude &&
          lon_hi - lon_lo < 2 * kPlaneSpanDegrees;
      const double ky = geo::kDegreesToRadians * geo::kEarthRadiusM;
      const double kx = std::cos(mid_lat * geo::kDegreesToRadians) * ky;
      // Scale varies east-west with cos(latitude) across the region (relative
      // change tan(lat) * span), and a great circle bends away from the
      // plane's straight line by far less over runs this short.
      const double distortion = std::tan((std::fabs(mid_lat) + region_span) *
                                         geo::kDegreesToRadians) *
                                    region_span * geo::kDegreesToRadians * 1.5 +
                                1e-3;
      const double slack = 1 + 3 * distortion;
      // A segment in the plane: its start, its direction and 1 / its length
      // squared (0 for a point).
      struct Flat {
        double ax, ay, dx, dy, inverse_length2;
      };
      const double reach2 = (corridor * slack + 1) * (corridor * slack + 1);
      Flat flat[kRunSegments];
      if (plane) {
        for (std::size_t k = first; k < end; ++k) {
          const double ax = (lons[k - first] - reference) * kx;
          const double ay = ((*points)[k].latitude - mid_lat) * ky;
          const double bx = (lons[k + 1 - first] - reference) * kx;
          const double by = ((*points)[k + 1].latitude - mid_lat) * ky;
          const double length2 = (bx - ax) * (bx - ax) + (by - ay) * (by - ay);
          flat[k - first] = {ax, ay, bx - ax, by - ay,
                             length2 > 0 ? 1 / length2 : 0};
        }
      }
      for (const geo::PointIndex::Item& candidate : candidates) {
        // The index holds each station's position: no record is read here.
        const uint32_t station = candidate.id;
        const double lat = candidate.lat;
        const double lon_s = candidate.lon;
        if (!geo::on_globe(lat, lon_s)) continue;
        double flat_d2[kRunSegments];  // squared
        double measured2 = INFINITY;   // segments planar-nearer than this
        if (plane) {
          const double px =
              (geo::unwrap_lon(lon_s, reference) - reference) * kx;
          const double py = (lat - mid_lat) * ky;
          double nearest2 = INFINITY;
          for (std::size_t k = 0; k < end - first; ++k) {
            const Flat& f = flat[k];
            const double t = std::clamp(
                ((px - f.ax) * f.dx + (py - f.ay) * f.dy) * f.inverse_length2,
                0.0, 1.0);
            const double ex = f.ax + t * f.dx - px, ey = f.ay + t * f.dy - py;
            flat_d2[k] = ex * ex + ey * ey;
            nearest2 = std::min(nearest2, flat_d2[k]);
          }
          if (nearest2 > reach2) continue;
          const double flat_nearest = std::sqrt(nearest2);
          // A station found by an earlier run (where runs overlap) is
          // measured again only if this run may come nearer: a later point
          // no nearer never replaces the earlier one.
          if (!hits.empty()) {
            const auto known = hit_of.find(station);
            if (known != hit_of.end() && flat_nearest / (slack * slack) - 1 >
                                             hits[known->second].distance_m) {
              continue;
            }
          }
          const double measured = flat_nearest * slack * slack + 1;
          measured2 = measured * measured;
        }
        const geo::UnitVector p = geo::unit_vector(lat, lon_s);
        RouteHit best{station, INFINITY, 0, lat, lon_s};
        for (std::size_t k = first; k < end; ++k) {
          const geo::Segment& seg = segments[k];
          if (plane) {
            if (flat_d2[k - first] > measured2) continue;
          } else if (lat < seg.min_lat() - reach_deg ||
                     lat > seg.max_lat() + reach_deg) {
            continue;
          }
          const geo::Segment::Nearest n = seg.nearest(p, lat, lon_s);
          const double at = starts[k] + n.offset_m;
          if (n.distance_m < best.distance_m ||
              (n.distance_m == best.distance_m && at < best.offset_m)) {
            best.distance_m = n.distance_m;
            best.offset_m = at;
          }
        }
        if (!(best.distance_m <= corridor)) continue;
        const auto [it, added] =
            hit_of.try_emplace(station, static_cast<uint32_t>(hits.size()));
        if (added) {
          hits.push_back(best);
        } else {
          RouteHit& known = hits[it->second];
          if (std::tie(best.distance_m, best.offset_m) <
              std::tie(known.distance_m, known.offset_m)) {
            known = best;
          }
        }
      }
      first = end;
      const auto count_before = [&](double bound) {
        return static_cast<std::size_t>(std::count_if(
            hits.begin(), hits.end(),
            [&](const RouteHit& h) { return h.offset_m < bound; }));
      };
      if (settling) {
        if (count_before(settled_before) < limit) {
          settled_too_soon = true;
          break;
        }
      } else if (may_settle && first < segments.size() &&
                 hits.size() >= limit &&
                 count_before(starts[first] - corridor / 4) >= limit) {
        settling = true;
        settled_before = starts[first];
        settled = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (const RouteHit& h : hits) {
          if (!(h.offset_m < settled_before)) continue;
          settled.min_lat = std::min(settled.min_lat, h.lat);
          settled.max_lat = std::max(settled.max_lat, h.lat);
          settled.min_lon = std::min(settled.min_lon, h.lon);
          settled.max_lon = std::max(settled.max_lon, h.lon);
        }
      }
    }
    if (!settled_too_soon) break;
  }
  if (hits.size() > limit) {
    std::partial_sort(hits.begin(),
                      hits.begin() + static_cast<std::ptrdiff_t>(limit),
                      hits.end(), before_on_route);
    hits.resize(limit);
  } else {
    std::sort(hits.begin(), hits.end(), before_on_route);
  }
  proto::NearbyChargingStationsResponse response;
  response.stations.reserve(hits.size());
  constexpr std::size_t kAhead = 8;
  for (std::size_t k = 0; k < std::min(kAhead, hits.size()); ++k)
    prefetch_station(store, hits[k].station);
  for (std::size_t k = 0; k < hits.size(); ++k) {
    if (k + kAhead < hits.size())
      prefetch_station(store, hits[k + kAhead].station);
    const RouteHit& h = hits[k];
    proto::NearbyChargingStation& s =
        response.stations.emplace_back(nearby_station(store, h.station));
    s.distance_m = h.distance_m;
    s.route_offset_m = h.offset_m;
  }
  return response;
}

grpc_server::StatusOr<proto::WhatIsHereResponse> what_is_here(
    const core_search_index::Index& index,
    const proto::WhatIsHereRequest& request) {
  if (auto bad = check_point(request.point, "point")) return *bad;
  const double radius =
      clamp_or(request.radius_m, kMaxRadiusM, kDefaultRadiusM);
  const std::size_t limit = static_cast<std::size_t>(
      clamp_or(request.limit, kMaxPlaces, kDefaultPlaces));
  const auto failed = [](const routing_store::Error& error) {
    return Status{
        StatusCode::kInternal, "what is here failed: " + error.message(), {}};
  };
  auto places = index.places();
  if (!places.ok()) return failed(places.error());
  thread_local geo::PointIndex::NearestWalk walk;
  walk.start(*places.value(), request.point.latitude, request.point.longitude,
             limit);
  // The documents first, then their records and texts in one pass, through
  // the files' mappings when they are mapped.
  thread_local std::vector<uint32_t> found;
  thread_local std::vector<double> distances;
  found.clear();
  distances.clear();
  uint32_t doc;
  double distance;
  while (found.size() < limit && walk.next(radius, &doc, &distance)) {
    found.push_back(doc);
    distances.push_back(distance);
  }
  proto::WhatIsHereResponse response;
  if (found.empty()) return response;
  auto docs = index.docs();
  if (!docs.ok()) return failed(docs.error());
  auto text = index.text();
  if (!text.ok()) return failed(text.error());
  thread_local core_search_index::DocReadBuffers buffers;
  core_search_index::DocBatchReader reader(*docs.value(), *text.value(), found,
                                           buffers);
  reader.read_through(index.docs_map(), index.text_map());
  response.places.reserve(found.size());
  while (true) {
    auto more = reader.next();
    if (!more.ok()) return failed(more.error());
    if (!more.value()) break;
    const core_search_index::DocRecord& r = reader.record();
    proto::NearbyPlace& place = response.places.emplace_back();
    place.doc_key = r.doc_key;
    place.code_a = r.code_a;
    place.code_b = r.code_b;
    place.ref_index = r.ref_index == core_search_index::kNoRefIndex
                          ? -1
                          : static_cast<int32_t>(r.ref_index);
    place.latitude = static_cast<double>(r.latitude);
    place.longitude = static_cast<double>(r.longitude);
    place.text = std::string(reader.text());
    place.distance_m = distances[reader.index()];
  }
  buffers.trim(1 << 16);
  return response;
}

grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
GeoServiceImpl::get_nearest_charging_stations(
    const proto::NearestChargingStationsRequest& request) const {
  return nearest_charging_stations(*chargers(), request);
}

grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
GeoServiceImpl::get_charging_stations_along_route(
    const proto::RouteChargingStationsRequest& request) const {
  return charging_stations_along_route(*chargers(), request);
}

grpc_server::StatusOr<proto::WhatIsHereResponse> GeoServiceImpl::what_is_here(
    const proto::WhatIsHereRequest& request) const {
  return varnu_search::what_is_here(*index_->current(), request);
}

}  // namespace varnu_search
