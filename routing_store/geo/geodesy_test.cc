/*
 * Checks the geodesy functions against brute force: box distance bounds against a dense grid over
 * the box, segment nearest points against thousands of points along the arc, and covering boxes
 * against random points within the radius. Inputs come from a seeded Sampler that draws around
 * places where spherical code is fragile, so every run tests the same points. Further checks show
 * that distance_m matches the search's scoring distance exactly, that segments built from
 * route_point agree bit for bit with plain ones, and that a segment with coincident ends is
 * measured as its end.
 */
#include "routing_store/geo/geodesy.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "routing_store/core_search/scoring.h"

namespace routing_store::geo {
namespace {

// Random points near the places where spherical code tends to go wrong.
struct Place {
  // spread is the half-width, in degrees, of the uniform jitter added to lat and lon.
  const char* name;
  double lat, lon, spread;
};
// The anywhere place spreads 400 degrees, so its longitudes wrap and its latitudes often clamp to
// the poles.
constexpr Place kPlaces[] = {
    {"antimeridian", 0, 180, 3}, {"antimeridian north", 65, -180, 3},
    {"north pole", 89, 0, 2},    {"south pole", -89.5, 120, 1},
    {"equator", 0, 0, 3},        {"mid latitudes", 48, 11, 5},
    {"anywhere", 0, 0, 400},
};

struct Sampler {
  // Fixed seed: each test makes its own Sampler and so draws the same sequence, which makes
  // failures reproducible.
  std::mt19937_64 rng{20};
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  void point(const Place& p, double* lat, double* lon) {
    *lat = std::clamp(p.lat + uniform(-p.spread, p.spread), -90.0, 90.0);
    double o = p.lon + uniform(-p.spread, p.spread);
    while (o > 180) o -= 360;
    while (o < -180) o += 360;
    *lon = o;
  }
};

TEST(GeodesyTest, DistanceIsTheFocusDistance) {
  // EXPECT_EQ rather than NEAR: the two must agree bit for bit.
  EXPECT_EQ(distance_m(47.5, 8.25, 48.1, 11.5),
            core_search::great_circle_distance_m(47.5, 8.25, 48.1, 11.5));
  // One degree across the antimeridian at the equator is about 111195 m, showing the short way
  // round is taken.
  EXPECT_NEAR(distance_m(0, 179.5, 0, -179.5), 111195, 1);
  // Pole to pole is the largest possible distance, half the circumference.
  EXPECT_NEAR(distance_m(90, 0, -90, 0), kHalfCircumferenceM, 1e-6);
}

// The bound never exceeds the distance to any point of the box, and is close
// to the smallest one (found by sampling the box densely).
TEST(GeodesyTest, BoxBoundHoldsAndIsTight) {
  Sampler s;
  for (const Place& place : kPlaces) {
    for (int round = 0; round < 300; ++round) {
      double lat, lon, a_lat, a_lon, b_lat, b_lon;
      s.point(place, &lat, &lon);
      s.point(place, &a_lat, &a_lon);
      s.point(place, &b_lat, &b_lon);
      // A box built from the min and max of two sampled points never crosses the antimeridian, as
      // LatLonBox requires.
      const LatLonBox box{std::min(a_lat, b_lat), std::min(a_lon, b_lon),
                          std::max(a_lat, b_lat), std::max(a_lon, b_lon)};
      const double bound = box_distance_lower_bound_m(lat, lon, box);
      double smallest = INFINITY;
      // A 61 by 61 grid that includes the box's edges and corners.
      constexpr int kSteps = 60;
      for (int i = 0; i <= kSteps; ++i) {
        for (int j = 0; j <= kSteps; ++j) {
          const double y =
              box.min_lat + (box.max_lat - box.min_lat) * i / kSteps;
          const double x =
              box.min_lon + (box.max_lon - box.min_lon) * j / kSteps;
          smallest = std::min(smallest, distance_m(lat, lon, y, x));
        }
      }
      ASSERT_LE(bound, smallest) << place.name << " " << lat << "," << lon;
      // The cheaper floor must never exceed the grid minimum either.
      ASSERT_LE(box_distance_floor_m(lat, std::cos(lat * kDegreesToRadians),
                                     lon, box),
                smallest)
          << place.name << " " << lat << "," << lon;
      // The grid's step bounds how far above the bound its best point lies.
      const double step =
          std::max(box.max_lat - box.min_lat, box.max_lon - box.min_lon) /
          kSteps * 111195;
      // Tightness: the bound may fall below the grid minimum by at most one step.
      ASSERT_GE(bound, smallest - step) << place.name;
    }
  }
}

// A segment's nearest point, against the closest of many points along it.
TEST(GeodesyTest, SegmentNearestMatchesDenseSampling) {
  Sampler s;
  for (const Place& place : kPlaces) {
    for (int round = 0; round < 200; ++round) {
      double a_lat, a_lon, b_lat, b_lon, lat, lon;
      s.point(place, &a_lat, &a_lon);
      s.point(place, &b_lat, &b_lon);
      s.point(place, &lat, &lon);
      const Segment seg(a_lat, a_lon, b_lat, b_lon);
      // Between antipodes the shorter arc is not defined.
      if (seg.length_m() > kHalfCircumferenceM * 0.999) continue;
      const Segment::Nearest got = seg.nearest(lat, lon);
      // Points along the arc by spherical interpolation.
      const UnitVector a = unit_vector(a_lat, a_lon);
      const UnitVector b = unit_vector(b_lat, b_lon);
      // omega is the arc's angle in radians; spherical interpolation divides by sin(omega), so
      // near-zero lengths fall back to linear weights.
      const double omega = seg.length_m() / kEarthRadiusM;
      double best = INFINITY, best_offset = 0;
      constexpr int kSteps = 4000;
      double seen_min_lat = 90, seen_max_lat = -90;
      for (int i = 0; i <= kSteps; ++i) {
        const double t = static_cast<double>(i) / kSteps;
        double wa = 1 - t, wb = t;
        if (omega > 1e-9) {
          wa = std::sin((1 - t) * omega) / std::sin(omega);
          wb = std::sin(t * omega) / std::sin(omega);
        }
        const UnitVector p{wa * a.x + wb * b.x, wa * a.y + wb * b.y,
                           wa * a.z + wb * b.z};
        const double plat =
            std::atan2(p.z, std::hypot(p.x, p.y)) / kDegreesToRadians;
        const double plon = std::atan2(p.y, p.x) / kDegreesToRadians;
        // The sampled latitude extent, against which the segment's min_lat and max_lat are checked
        // below.
        seen_min_lat = std::min(seen_min_lat, plat);
        seen_max_lat = std::max(seen_max_lat, plat);
        const double d = distance_m(lat, lon, plat, plon);
        if (d < best) {
          best = d;
          best_offset = t * seg.length_m();
        }
      }
      // Arc length between neighbouring samples, the most the grid's best can exceed the true
      // nearest distance.
      const double step = seg.length_m() / kSteps;
      // The computed distance may exceed the sampled best by at most 1 mm of rounding.
      ASSERT_LE(got.distance_m, best + 1e-3)
          << place.name << " " << a_lat << "," << a_lon << " " << b_lat << ","
          << b_lon << " p " << lat << "," << lon << " len " << seg.length_m();
      // It may fall below the sampled best by at most one step, since the true nearest point can
      // lie between samples.
      ASSERT_GE(got.distance_m, best - step) << place.name;
      // The nearest point is unique unless the point is about equally far
      // from two parts of the arc; the offsets then may differ.
      if (got.distance_m > 1 && std::fabs(got.distance_m - best) < step / 4) {
        EXPECT_NEAR(got.offset_m, best_offset, 2 * step + 1) << place.name;
      }
      // The segment's extent must cover every sampled latitude, allowing 1e-9 degree of rounding.
      EXPECT_LE(seg.min_lat(), seen_min_lat + 1e-9);
      EXPECT_GE(seg.max_lat(), seen_max_lat - 1e-9);
    }
  }
}

// A segment made from prepared points is the same, bit for bit: route
// answers carry its lengths and offsets.
TEST(GeodesyTest, PreparedSegmentIsTheSame) {
  Sampler s;
  for (const Place& place : kPlaces) {
    for (int round = 0; round < 200; ++round) {
      double a_lat, a_lon, b_lat, b_lon, lat, lon;
      s.point(place, &a_lat, &a_lon);
      s.point(place, &b_lat, &b_lon);
      // Every tenth round makes the ends coincide, so the degenerate path is compared too.
      if (round % 10 == 0) b_lat = a_lat, b_lon = a_lon;
      s.point(place, &lat, &lon);
      const Segment plain(a_lat, a_lon, b_lat, b_lon);
      const Segment prepared(route_point(a_lat, a_lon),
                             route_point(b_lat, b_lon));
      // Exact equality: the prepared constructor must repeat the plain one's operations in the
      // same order.
      EXPECT_EQ(plain.length_m(), prepared.length_m()) << place.name;
      EXPECT_EQ(plain.min_lat(), prepared.min_lat()) << place.name;
      EXPECT_EQ(plain.max_lat(), prepared.max_lat()) << place.name;
      const Segment::Nearest x = plain.nearest(lat, lon);
      const Segment::Nearest y = prepared.nearest(lat, lon);
      EXPECT_EQ(x.distance_m, y.distance_m) << place.name;
      EXPECT_EQ(x.offset_m, y.offset_m) << place.name;
    }
  }
}

TEST(GeodesyTest, DegenerateSegmentIsItsEnds) {
  const Segment seg(10, 20, 10, 20);
  EXPECT_EQ(seg.length_m(), 0);
  // With no arc, nearest compares both ends; they tie here, and a tie returns end a with offset 0.
  const Segment::Nearest n = seg.nearest(11, 20);
  EXPECT_EQ(n.distance_m, distance_m(11, 20, 10, 20));
  EXPECT_EQ(n.offset_m, 0);
}

// Every point within the radius of the region lies in one of the boxes.
TEST(GeodesyTest, CoveringBoxesHoldTheNeighbourhood) {
  Sampler s;
  for (const Place& place : kPlaces) {
    for (int round = 0; round < 300; ++round) {
      double lat, lon;
      s.point(place, &lat, &lon);
      const double radius = s.uniform(0, 60000);
      // The region is a single point, so the boxes must hold the whole disc of the radius around
      // it.
      const CoveringBoxes cover = covering_boxes(lat, lat, lon, lon, radius);
      ASSERT_GE(cover.count, 1u);
      for (int k = 0; k < 50; ++k) {
        // A point `radius` away in a random direction.
        const double bearing = s.uniform(0, 2 * M_PI);
        // A random angular distance up to the radius, in radians, so the samples fill the disc
        // rather than only its rim.
        const double d = radius / kEarthRadiusM * s.uniform(0, 1);
        const double phi = lat * kDegreesToRadians;
        const double lam = lon * kDegreesToRadians;
        // The standard destination-point formulas on the sphere for the given bearing and angular
        // distance.
        const double phi2 =
            std::asin(std::sin(phi) * std::cos(d) +
                      std::cos(phi) * std::sin(d) * std::cos(bearing));
        double lam2 =
            lam + std::atan2(std::sin(bearing) * std::sin(d) * std::cos(phi),
                             std::cos(d) - std::sin(phi) * std::sin(phi2));
        double lat2 = phi2 / kDegreesToRadians;
        double lon2 = lam2 / kDegreesToRadians;
        while (lon2 > 180) lon2 -= 360;
        while (lon2 < -180) lon2 += 360;
        bool inside = false;
        for (std::size_t b = 0; b < cover.count; ++b) {
          const LatLonBox& box = cover.boxes[b];
          // The point counts as covered if any returned box holds it.
          inside |= box.min_lat <= lat2 && lat2 <= box.max_lat &&
                    box.min_lon <= lon2 && lon2 <= box.max_lon;
        }
        ASSERT_TRUE(inside) << place.name << " " << lat << "," << lon << " r "
                            << radius << " -> " << lat2 << "," << lon2;
      }
    }
  }
}

TEST(GeodesyTest, CoveringBoxesSplitAtTheAntimeridian) {
  // The unwrapped range runs past 180, so after widening it splits into a box ending at 180 and
  // one starting at -180.
  const CoveringBoxes cover = covering_boxes(0, 0, 179.99, 180.01, 1000);
  ASSERT_EQ(cover.count, 2u);
  EXPECT_EQ(cover.boxes[0].max_lon, 180);
  EXPECT_EQ(cover.boxes[1].min_lon, -180);
  // Latitude 89.99 plus a 5000 m reach passes the pole, so the single box takes every longitude
  // from -180.
  EXPECT_EQ(covering_boxes(89.99, 89.99, 0, 0, 5000).boxes[0].min_lon, -180);
}

}  // namespace
}  // namespace routing_store::geo
