// The spatial calls in process, beside a brute-force scan and Boost.Geometry's
// packed R-tree in the same run: p50 and p99 of many queries per case, on a
// generated overlay clustered like real ones (dense in cities, sparse along
// the roads between them), and the reverse lookup on an index directory.
//
//   geo_bench [--stations N] [--index MANIFEST] [--queries Q] [--seed S]
//             [--only TEXT] [--peer TEXT] [--clock wall|cpu] [--times FILE]
//
// --only runs the cases whose name holds TEXT, --peer the peers whose name
// holds TEXT; --clock cpu times each query by the thread's processor time
// instead of the wall clock; --times writes each query's time to FILE (case,
// peer, query number, µs, then the same query again at once, µs), to tell
// slow queries from interruptions.
// Pin it to one core (taskset -c 1) and compare within one run.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "charger_store.h"
#include "core_search_index/core_search_runtime.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/index.h"
#include "geo_service.h"
#include "routing_store/geo/geodesy.h"
#include "station_filter.h"
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
namespace geo = routing_store::geo;
using Clock = std::chrono::steady_clock;
using routing_store::ChargerOverlayRecord;
using varnu_search::ChargerStore;

using BPoint =
    bg::model::point<double, 2, bg::cs::spherical_equatorial<bg::degree>>;
using BBox = bg::model::box<BPoint>;
using BValue = std::pair<BPoint, uint32_t>;
using BTree = bgi::rtree<BValue, bgi::linear<16>>;

// A cluster centre: weight is its relative chance of being picked for a station, spread the
// standard deviation in degrees of station latitudes around it, widened 1.5 times for longitudes.
struct City {
  double lat, lon, weight, spread;
};

std::vector<City> make_cities(std::mt19937_64& rng) {
  // Real cities of central Europe (the route runs between two of them), and
  // many more placed over three continents, weights falling with rank.
  std::vector<City> cities = {
      {48.137, 11.575, 6, 0.08}, {52.520, 13.405, 7, 0.1},
      {50.110, 8.682, 5, 0.06},  {48.208, 16.373, 6, 0.08},
      {47.377, 8.541, 4, 0.05},  {53.551, 9.994, 5, 0.08},
      {50.938, 6.960, 5, 0.06},  {51.340, 12.375, 3, 0.05},
      {49.452, 11.077, 3, 0.05}, {50.075, 14.437, 4, 0.06}};
  std::uniform_real_distribution<double> u(0, 1);
  // Each row is latitude from, latitude to, longitude from, longitude to; the generated cities
  // take the rows in turn by i % 3.
  const double regions[][4] = {
      {36, 60, -10, 30}, {25, 50, -125, -70}, {20, 45, 100, 140}};
  // Weights fall with rank as 3 / (1 + i / 20): 3 for the first, 1.5 at i = 20, about 0.14 at i =
  // 399, against 3 to 7 for the named cities; spreads lie between 0.02 and 0.10 degrees.
  for (int i = 0; i < 400; ++i) {
    const double* r = regions[i % 3];
    cities.push_back({r[0] + (r[1] - r[0]) * u(rng),
                      r[2] + (r[3] - r[2]) * u(rng), 3.0 / (1 + i / 20.0),
                      0.02 + 0.08 * u(rng)});
  }
  return cities;
}

std::vector<ChargerOverlayRecord> make_stations(std::size_t n,
                                                const std::vector<City>& cities,
                                                std::mt19937_64& rng) {
  std::vector<double> weights;
  for (const City& c : cities) weights.push_back(c.weight);
  // A city is drawn with probability proportional to its weight; the same draw serves both ends of
  // a road, so a road may start and end at one city.
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  const char* operators[] = {"EnBW", "IONITY", "Tesla", "Allego", "Fastned"};
  std::vector<ChargerOverlayRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ChargerOverlayRecord r;
    // The id is the station's place in the vector; the boost and scan peers look stations up in
    // lats, lons, power and ccs by that number.
    r.id = static_cast<int64_t>(i);
    r.source = "osm";
    const City& a = cities[pick(rng)];
    // Roughly 85 in 100 stations scatter around their city; the others sit at a uniform fraction t
    // of the way to a second city, interpolated in plain degrees, with 0.01 degrees of noise.
    if (u(rng) < 0.85) {  // in a city
      r.lat = a.lat + gauss(rng) * a.spread;
      r.lon = a.lon + gauss(rng) * a.spread * 1.5;
    } else {  // along a road to another city
      const City& b = cities[pick(rng)];
      const double t = u(rng);
      r.lat = a.lat + (b.lat - a.lat) * t + gauss(rng) * 0.01;
      r.lon = a.lon + (b.lon - a.lon) * t + gauss(rng) * 0.01;
    }
    // The Gaussian tails can pass the poles or the antimeridian; clamping pins such stations to
    // the edge rather than wrapping them.
    r.lat = std::clamp(r.lat, -90.0, 90.0);
    r.lon = std::clamp(r.lon, -180.0, 180.0);
    const double p = u(rng);
    // Power is 22 kW for 60% of stations, 50 kW for 25%, and uniform over 150 to 350 kW for the
    // rest; every station gets a value, which the power column built in main dereferences without
    // a check.
    r.power_kw = p < 0.6    ? 22.0f
                 : p < 0.85 ? 50.0f
                            : 150.0f + 200.0f * static_cast<float>(u(rng));
    // Half the stations get one offer, CCS or Type2 with equal odds, at the station's power; the
    // others have no offer and so never count as CCS in the column built later.
    if (u(rng) < 0.5)
      r.connector_offers.push_back(
          {u(rng) < 0.5 ? "CCS" : "Type2", 2, *r.power_kw});
    r.operator_ = operators[i % 5];
    // Only the 22 kW stations stay unmarked, since every other value is 50 kW or more.
    r.is_fast_dc = *r.power_kw >= 50;
    out.push_back(std::move(r));
  }
  return out;
}

// Cases whose name holds this text are run (all when empty), by the peers
// whose name holds peer_cases.
std::string only_cases;
std::string only_peers;
// Where each query's time goes, when set.
FILE* times_file = nullptr;
// How long a query took: the wall clock, or the thread's processor time
// (which other processes on a busy machine inflate less).
bool cpu_clock = false;

double now_us() {
  // Steady clock in microseconds since its epoch; only differences of two readings are used, so
  // the epoch does not matter.
  if (!cpu_clock) {
    return std::chrono::duration<double, std::micro>(
               Clock::now().time_since_epoch())
        .count();
  }
  // CLOCK_THREAD_CPUTIME_ID counts only this thread's processor time, leaving out time the thread
  // spends descheduled.
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 +
         static_cast<double>(t.tv_nsec) / 1e3;
}

struct Figures {
  double p50_us, p99_us;
  std::size_t answers;
};

// Runs query(i) for i in 0..count and reports the percentiles.
Figures measure(const char* name, const char* peer, std::size_t count,
                const std::function<std::size_t(std::size_t)>& query) {
  std::vector<double> us;
  std::size_t answers = 0;
  // Each query is timed by itself, so the percentiles come from one figure per query rather than
  // from averaged batches.
  for (std::size_t i = 0; i < count; ++i) {
    const double start = now_us();
    answers += query(i);
    us.push_back(now_us() - start);
    // With a times file, the same query runs again at once and both times are written; only the
    // first enters the percentiles and the answer count.
    if (times_file != nullptr) {
      const double again = now_us();
      query(i);
      std::fprintf(times_file, "%s\t%s\t%zu\t%.3f\t%.3f\n", name, peer, i,
                   us.back(), now_us() - again);
    }
  }
  // After sorting, p50 is element count / 2 and p99 element count * 99 / 100, kept inside the
  // vector: for 2000 queries, elements 1000 and 1980. answers is the mean answer count per query.
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)],
          answers / std::max<std::size_t>(count, 1)};
}

void report(const char* name, const char* peer, const Figures& f) {
  std::printf("%-34s %-8s p50 %10.2f us  p99 %10.2f us  answers %zu\n", name,
              peer, f.p50_us, f.p99_us, f.answers);
  std::fflush(stdout);
}

void run(const char* name, const char* peer, std::size_t count,
         const std::function<std::size_t(std::size_t)>& query) {
  // An empty filter text is found at position 0 of any name, so with no --only or --peer every
  // case and peer runs.
  if (std::string(name).find(only_cases) == std::string::npos ||
      std::string(peer).find(only_peers) == std::string::npos) {
    return;
  }
  report(name, peer, measure(name, peer, count, query));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long rss_kb() {
  // Reads the VmRSS line of the Linux status file; the result stays 0 when the file cannot be
  // opened or holds no such line.
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kb = 0;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  if (f) std::fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t stations = 1000000;
  std::size_t queries = 2000;
  std::string manifest;
  uint64_t seed = 20;
  // Flags are read in pairs of name and value; unknown names are skipped and a last flag without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--stations") stations = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--queries") queries = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--index") manifest = argv[i + 1];
    if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--only") only_cases = argv[i + 1];
    if (a == "--peer") only_peers = argv[i + 1];
    if (a == "--clock") cpu_clock = std::string(argv[i + 1]) == "cpu";
    if (a == "--times") times_file = std::fopen(argv[i + 1], "w");
  }
  std::mt19937_64 rng(seed);
  const std::vector<City> cities = make_cities(rng);
  std::vector<ChargerOverlayRecord> records =
      make_stations(stations, cities, rng);
  std::vector<double> lats, lons;
  std::vector<float> power;
  for (const auto& r : records) {
    lats.push_back(r.lat);
    lons.push_back(r.lon);
    power.push_back(*r.power_kw);
  }
  // The resident size is read before and after the store is made, so the difference covers the
  // store, its index and whatever it keeps of the records.
  const long rss_before = rss_kb();
  auto start = Clock::now();
  const ChargerStore store(records);
  const double store_s = seconds_since(start);
  std::printf(
      "stations %zu: store with its index built in %.3f s (index %.1f MB; "
      "resident +%.1f MB with the records)\n",
      stations, store_s, store.index().memory_bytes() / 1e6,
      (rss_kb() - rss_before) / 1e3);
  {
    // Built in its own scope so this second index is freed before any query runs.
    std::vector<geo::PointIndex::Item> items(stations);
    for (std::size_t i = 0; i < stations; ++i)
      items[i] = {static_cast<uint32_t>(i), lats[i], lons[i]};
    start = Clock::now();
    const geo::PointIndex alone(std::move(items));
    std::printf("the spatial index alone built in %.3f s\n",
                seconds_since(start));
  }
  // Boost's tree, unless no case runs it.
  start = Clock::now();
  std::vector<BValue> values;
  // Values are copied in only when the peer filter is part of "boost"; otherwise the tree below is
  // built empty and the time printed is that of an empty tree.
  if (std::string("boost").find(only_peers) != std::string::npos) {
    values.reserve(stations);
    for (std::size_t i = 0; i < stations; ++i)
      values.push_back({BPoint(lons[i], lats[i]), static_cast<uint32_t>(i)});
  }
  // Built from the whole range at once, which Boost bulk-loads as a packed tree; the tree keeps
  // its own copy, so the values are released afterwards.
  const BTree btree(values.begin(), values.end());
  std::printf("boost rtree (linear<16>, packed) built in %.3f s\n",
              seconds_since(start));
  values.clear();
  values.shrink_to_fit();

  // Query points: stations' positions (where people look), jittered.
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<std::pair<double, double>> at;
  for (std::size_t i = 0; i < queries; ++i) {
    // Each query point is a random station's position moved up to 0.01 degrees each way, so most
    // queries land where stations are dense.
    const std::size_t s = rng() % stations;
    at.push_back({std::clamp(lats[s] + u(rng) * 0.01, -90.0, 90.0),
                  std::clamp(lons[s] + u(rng) * 0.01, -180.0, 180.0)});
  }
  // The points go first into the times file, tagged "point", so each later line can be matched to
  // its place by query number.
  if (times_file != nullptr) {
    for (std::size_t i = 0; i < at.size(); ++i)
      std::fprintf(times_file, "point\t-\t%zu\t%.6f\t%.6f\n", i, at[i].first,
                   at[i].second);
  }
  // The scans get far fewer queries, scaled down with the station count: 2000 * 100000 / 1000000 /
  // 20 = 10 at the defaults, never fewer than 5.
  const std::size_t brute_queries =
      std::max<std::size_t>(5, queries * 100000 / stations / 20);

  std::vector<uint32_t> out;
  std::vector<BValue> bout;
  // ---- Boxes: a city view and a large view, at most 800, file order ----
  for (const auto& [name, half_lat, half_lon] :
       {std::tuple{"small box (city view)", 0.01, 0.015},
        std::tuple{"large box (2x3 deg, limit 800)", 1.0, 1.5}}) {
    const double dlat = half_lat, dlon = half_lon;
    // Half widths around the query point: 0.01 by 0.015 degrees for the city view, 1 by 1.5 for
    // the 2 by 3 degree view, each capped at 800 answers.
    const auto box_at = [&](std::size_t i) {
      return varnu_search::StationBox{at[i].first - dlat, at[i].first + dlat,
                                      at[i].second - dlon, at[i].second + dlon,
                                      800};
    };
    run(name, "ours", queries, [&](std::size_t i) {
      store.find_in_box(box_at(i), out);
      return out.size();
    });
    run(name, "boost", queries, [&](std::size_t i) {
      const auto b = box_at(i);
      bout.clear();
      btree.query(bgi::intersects(BBox(BPoint(b.min_lon, b.min_lat),
                                       BPoint(b.max_lon, b.max_lat))),
                  std::back_inserter(bout));
      out.clear();
      for (const auto& v : bout) out.push_back(v.second);
      // To give the same kind of answer as ours, boost's unordered hits are cut to the 800
      // smallest ids with nth_element and then sorted ascending, ids being positions in station
      // order.
      if (out.size() > 800) {
        std::nth_element(out.begin(), out.begin() + 800, out.end());
        out.resize(800);
      }
      std::sort(out.begin(), out.end());
      return out.size();
    });
    // The box scan gets four times the scan budget, 40 at the defaults, but never more than the
    // full query count.
    run(name, "scan", std::min(queries, brute_queries * 4), [&](std::size_t i) {
      store.scan_box(box_at(i), out);
      return out.size();
    });
  }

  // ---- Nearest 10, with and without a 150 kW filter ----
  // Whether station s has a CCS offer, for the peers' filter.
  std::vector<char> ccs(stations);
  // A station counts as having CCS if any of its offers is a CCS plug.
  for (std::size_t s = 0; s < stations; ++s) {
    for (const auto& o : records[s].connector_offers) ccs[s] |= o.plug == "CCS";
  }
  enum Filtered { kNone, kPower, kPlug };
  for (const Filtered filtered : {kNone, kPower, kPlug}) {
    const char* name = filtered == kNone    ? "nearest 10"
                       : filtered == kPower ? "nearest 10, >= 150 kW"
                                            : "nearest 10, CCS plug";
    proto::NearestChargingStationsRequest request;
    request.max_results = 10;
    if (filtered == kPower) request.filter.min_power_kw = 150;
    if (filtered == kPlug) request.filter.plugs = {"CCS"};
    // The same three filters the request carries, answered from the columns for the boost and scan
    // peers.
    const auto passes = [&](uint32_t s) {
      return filtered == kNone    ? true
             : filtered == kPower ? power[s] >= 150
                                  : ccs[s] != 0;
    };
    run(name, "ours", queries, [&](std::size_t i) {
      request.point = {at[i].first, at[i].second};
      return varnu_search::nearest_charging_stations(store, request)
          .value()
          .stations.size();
    });
    // The walk alone, without making the answer's entries.
    {
      // The summary test is made once per filter, outside the timed lambda, from the request's
      // filter and the store's summaries.
      const varnu_search::StationFilter station_filter(request.filter);
      const varnu_search::StationFilter::SummaryTest test =
          station_filter.summary_test(store.summaries());
      // Answers the walk with bit masks: bit k is set when entry first + k passes the summary test
      // on its power and bits, so one call covers at most 32 entries.
      struct WalkFilter final : geo::PointIndex::NearestWalk::Filter {
        const varnu_search::StationSummaries* s;
        const varnu_search::StationFilter::SummaryTest* test;
        uint32_t nodes_accepted(std::size_t first,
                                std::size_t count) const override {
          uint32_t accepted = 0;
          for (std::size_t k = 0; k < count; ++k) {
            accepted |= uint32_t{test->passes(s->node_power_kw(first + k),
                                              s->node_bits(first + k))}
                        << k;
          }
          return accepted;
        }
        uint32_t items_accepted(std::size_t first,
                                std::size_t count) const override {
          uint32_t accepted = 0;
          for (std::size_t k = 0; k < count; ++k) {
            accepted |= uint32_t{test->passes(s->item_power_kw(first + k),
                                              s->item_bits(first + k))}
                        << k;
          }
          return accepted;
        }
        // accepts lets every id through, leaving the decision to the two mask methods above.
        bool accepts(uint32_t) const override { return true; }
      } walk_filter;
      walk_filter.s = &store.summaries();
      walk_filter.test = &test;
      geo::PointIndex::NearestWalk walk;
      // Only the walk: up to 10 ids within 50000 m, no answer entries made; no filter is passed at
      // all when nothing is filtered.
      run(name, "ours-ids", queries, [&](std::size_t i) {
        walk.start(store.index(), at[i].first, at[i].second, 10);
        uint32_t id;
        double d;
        std::size_t n = 0;
        while (n < 10 &&
               walk.next(50000, &id, &d,
                         filtered == kNone ? nullptr : &walk_filter)) {
          ++n;
        }
        return n;
      });
    }
    run(name, "boost", queries, [&](std::size_t i) {
      bout.clear();
      const BPoint p(at[i].second, at[i].first);
      if (filtered != kNone) {
        // satisfies() tests each candidate against the same column filter during the nearest
        // search; no distance limit is given, so up to 10 come back at any distance.
        btree.query(bgi::nearest(p, 10) && bgi::satisfies([&](const BValue& v) {
                      return passes(v.second);
                    }),
                    std::back_inserter(bout));
      } else {
        btree.query(bgi::nearest(p, 10), std::back_inserter(bout));
      }
      return bout.size();
    });
    run(name, "scan", brute_queries, [&](std::size_t i) {
      // Every passing station within 50 km is collected, then only the nearest k are put in order
      // by partial_sort; the count, not the ids, is returned.
      std::vector<std::pair<double, uint32_t>> best;
      for (std::size_t s = 0; s < stations; ++s) {
        if (!passes(static_cast<uint32_t>(s))) continue;
        const double d =
            geo::distance_m(lats[s], lons[s], at[i].first, at[i].second);
        if (d > 50000) continue;
        best.emplace_back(d, static_cast<uint32_t>(s));
      }
      const std::size_t k = std::min<std::size_t>(10, best.size());
      std::partial_sort(best.begin(),
                        best.begin() + static_cast<std::ptrdiff_t>(k),
                        best.end());
      return k;
    });
  }

  // ---- A 500 km route (Munich to Berlin), a point every ~250 m, 2 km ----
  {
    std::vector<proto::LatLng> route;
    // The route follows the great circle: spherical interpolation between the end points' unit
    // vectors over the angle omega, the distance divided by the earth radius.
    const geo::UnitVector a = geo::unit_vector(48.137, 11.575);
    const geo::UnitVector b = geo::unit_vector(52.520, 13.405);
    const double omega =
        geo::distance_m(48.137, 11.575, 52.520, 13.405) / geo::kEarthRadiusM;
    // One step per 250 m of great-circle distance: about 500 km gives about 2000 steps, and there
    // is one more point than steps.
    const int steps = static_cast<int>(omega * geo::kEarthRadiusM / 250);
    for (int k = 0; k <= steps; ++k) {
      const double t = static_cast<double>(k) / steps;
      // Weights sin((1 - t) omega) / sin(omega) and sin(t omega) / sin(omega) keep the point on
      // the sphere; t = 0 gives Munich, t = 1 Berlin.
      const double wa = std::sin((1 - t) * omega) / std::sin(omega);
      const double wb = std::sin(t * omega) / std::sin(omega);
      const double x = wa * a.x + wb * b.x, y = wa * a.y + wb * b.y,
                   z = wa * a.z + wb * b.z;
      // A road bends: a few hundred metres either side of the line.
      const double bend = 0.003 * std::sin(k / 15.0);
      // Latitude is the angle of z above the equatorial plane and longitude that of (x, y), both
      // turned from radians into degrees; the bend moves latitude only, by at most 0.003 degrees.
      route.push_back(
          {std::atan2(z, std::hypot(x, y)) * 57.29577951308232 + bend,
           std::atan2(y, x) * 57.29577951308232});
    }
    std::printf("route: %zu points, %.1f km\n", route.size(),
                omega * geo::kEarthRadiusM / 1000);
    proto::RouteChargingStationsRequest request;
    request.points = route;
    request.corridor_m = 2000;
    request.max_results = 1000;
    const std::size_t route_runs = std::min<std::size_t>(queries, 200);
    run("corridor 500 km, 2 km", "ours", route_runs, [&](std::size_t) {
      return varnu_search::charging_stations_along_route(store, request)
          .value()
          .stations.size();
    });
    // What of that is the answer: the first 1000 stations made into
    // answer entries, as the call makes them.
    run("corridor 500 km, 2 km", "answer", route_runs, [&](std::size_t) {
      // Entries for stations 0 to 999, whichever those are, to cost making 1000 entries apart from
      // the search.
      proto::NearbyChargingStationsResponse response;
      response.stations.reserve(1000);
      for (uint32_t s = 0; s < 1000; ++s)
        response.stations.push_back(varnu_search::nearby_station(store, s));
      return response.stations.size();
    });
    {
      // A copy of the route request with only the power filter added.
      proto::RouteChargingStationsRequest fast = request;
      fast.filter.min_power_kw = 150;
      run("corridor 500 km, 2 km, >= 150 kW", "ours", route_runs,
          [&](std::size_t) {
            return varnu_search::charging_stations_along_route(store, fast)
                .value()
                .stations.size();
          });
    }
    // Boost: a box per segment, widened by the corridor, then the exact
    // distance to that segment; each station once at its nearest point.
    std::vector<geo::Segment> segments;
    for (std::size_t k = 0; k + 1 < route.size(); ++k)
      segments.emplace_back(route[k].latitude, route[k].longitude,
                            route[k + 1].latitude, route[k + 1].longitude);
    run("corridor 500 km, 2 km", "boost", std::min<std::size_t>(queries, 20),
        [&](std::size_t) {
          std::vector<std::pair<uint32_t, double>> hits;
          // The latitude margin is 2000 m in degrees of latitude; the longitude margin divides it
          // by the cosine of 53 degrees, north of the whole route where the cosine is smallest, so
          // each box is at least 2 km wide in longitude along it.
          const double dlat = 2000 / 111195.0,
                       dlon = dlat / std::cos(53 * 0.0174533);
          for (std::size_t k = 0; k < segments.size(); ++k) {
            bout.clear();
            const double lat0 =
                std::min(route[k].latitude, route[k + 1].latitude) - dlat;
            const double lat1 =
                std::max(route[k].latitude, route[k + 1].latitude) + dlat;
            const double lon0 =
                std::min(route[k].longitude, route[k + 1].longitude) - dlon;
            const double lon1 =
                std::max(route[k].longitude, route[k + 1].longitude) + dlon;
            btree.query(
                bgi::intersects(BBox(BPoint(lon0, lat0), BPoint(lon1, lat1))),
                std::back_inserter(bout));
            for (const auto& v : bout) {
              const auto n =
                  segments[k].nearest(lats[v.second], lons[v.second]);
              if (n.distance_m <= 2000)
                hits.emplace_back(v.second, n.distance_m);
            }
          }
          // Sorting by id, then by distance, puts each station's nearest segment first; unique on
          // id keeps that one.
          std::sort(hits.begin(), hits.end());
          hits.erase(
              std::unique(hits.begin(), hits.end(),
                          [](auto& x, auto& y) { return x.first == y.first; }),
              hits.end());
          return hits.size();
        });
    // The scan measures every station near the route against every segment:
    // tens of seconds a run, so once, and not at all beyond 2,000,000.
    if (stations <= 2000000)
      run("corridor 500 km, 2 km", "scan", 1, [&](std::size_t) {
        std::size_t n = 0;
        for (std::size_t s = 0; s < stations; ++s) {
          // A rectangle round the route's extent skips most stations before any segment distance
          // is measured.
          if (lats[s] < 48 || lats[s] > 52.7 || lons[s] < 11.3 ||
              lons[s] > 13.7)
            continue;
          const geo::UnitVector p = geo::unit_vector(lats[s], lons[s]);
          for (const geo::Segment& seg : segments) {
            if (seg.nearest(p, lats[s], lons[s]).distance_m <= 2000) {
              ++n;
              break;
            }
          }
        }
        return n;
      });
  }

  // ---- What is here, on an index ----
  if (!manifest.empty()) {
    // A failed load ends the run with its report; the earlier cases have already been printed and
    // flushed.
    auto runtime =
        core_search_index::CoreSearchRuntime::load_from_manifest(manifest);
    if (!runtime.ok()) {
      std::fprintf(stderr, "%s\n", runtime.error().report().c_str());
      return 1;
    }
    const auto index = core_search_index::Index::open(runtime.value());
    start = Clock::now();
    auto places = index->places();
    if (!places.ok()) return 1;
    std::printf("documents %zu: place index made in %.3f s (%.1f MB)\n",
                places.value()->size(), seconds_since(start),
                places.value()->memory_bytes() / 1e6);
    std::vector<uint32_t> all;
    // A box over the whole globe with no limit collects every place in the index.
    places.value()->collect_in_box({-90, -180, 90, 180}, SIZE_MAX, all);
    std::vector<double> dlat(all.size()), dlon(all.size());
    std::vector<BValue> docs;
    {
      auto docs_file = index->docs();
      // Each place's position comes from its document record, giving the columns for the scan and
      // the points for boost's tree.
      for (std::size_t k = 0; k < all.size(); ++k) {
        const auto r =
            core_search_index::read_doc_record(*docs_file.value(), all[k])
                .value();
        dlat[k] = r.latitude;
        dlon[k] = r.longitude;
        docs.push_back({BPoint(dlon[k], dlat[k]), all[k]});
      }
    }
    const BTree dtree(docs.begin(), docs.end());
    std::vector<std::pair<double, double>> taps;
    for (std::size_t i = 0; i < queries; ++i) {
      // Taps are places' positions moved up to 0.0005 degrees each way, so most taps have a place
      // close by.
      const std::size_t k = rng() % all.size();
      taps.push_back({dlat[k] + u(rng) * 0.0005, dlon[k] + u(rng) * 0.0005});
    }
    proto::WhatIsHereRequest request;
    // The first pass meets the docs and text files' pages cold; a service
    // that has run a while has them in memory.
    for (const char* peer : {"ours-cold", "ours"}) {
      run("what is here (100 m, 5)", peer, queries, [&](std::size_t i) {
        request.point = {taps[i].first, taps[i].second};
        return varnu_search::what_is_here(*index, request)
            .value()
            .places.size();
      });
    }
    routing_store::geo::PointIndex::NearestWalk walk;
    // Only the walk over the place index: up to 5 ids within 100 m, no answer entries made.
    run("what is here (100 m, 5)", "ours-ids", queries, [&](std::size_t i) {
      walk.start(*places.value(), taps[i].first, taps[i].second, 5);
      uint32_t id;
      double d;
      std::size_t n = 0;
      while (n < 5 && walk.next(100, &id, &d)) ++n;
      return n;
    });
    run("what is here (100 m, 5)", "boost", queries, [&](std::size_t i) {
      bout.clear();
      dtree.query(bgi::nearest(BPoint(taps[i].second, taps[i].first), 5),
                  std::back_inserter(bout));
      std::size_t n = 0;
      for (const auto& v : bout) {
        // Boost points hold longitude first, so get<1> is latitude and get<0> longitude; only
        // those of the nearest 5 within 100 m are counted, as the other peers count.
        n += geo::distance_m(bg::get<1>(v.first), bg::get<0>(v.first),
                             taps[i].first, taps[i].second) <= 100;
      }
      return n;
    });
    run("what is here (100 m, 5)", "scan", 5, [&](std::size_t i) {
      std::size_t n = 0;
      for (std::size_t k = 0; k < all.size(); ++k)
        n += geo::distance_m(dlat[k], dlon[k], taps[i].first, taps[i].second) <=
             100;
      // Capped at 5 to match the other peers' limit, after counting every place within 100 m.
      return std::min<std::size_t>(n, 5);
    });
  }
  return 0;
}
