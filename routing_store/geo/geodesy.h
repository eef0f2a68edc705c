#pragma once

// Distances on the sphere of radius 6371000 m, as the search's focus score
// measures them: from a point to a point (haversine), to a latitude/longitude
// box (a lower bound for walking a spatial index) and to a great-circle
// segment (for corridors along a route). Coordinates in degrees, distances
// in metres. Pure functions; safe to call from any thread.

#include <array>
#include <cstddef>

namespace routing_store::geo {

inline constexpr double kEarthRadiusM = 6371000;
inline constexpr double kDegreesToRadians = 0.017453292519943295;
// Half the circumference: no two points are farther apart.
inline constexpr double kHalfCircumferenceM = 20015086.796020572;

// True iff the position is a point of the globe: latitude in -90..90 and
// longitude in -180..180 (false for NaN and infinities).
bool on_globe(double lat, double lon);

// The haversine distance between two points, bit for bit the focus distance
// of the search's score.
double distance_m(double lat1, double lon1, double lat2, double lon2);

// A box that does not cross the antimeridian: min <= max on both axes.
struct LatLonBox {
  double min_lat = 0;
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;
};

// A lower bound of the distance from the point to every point of `box`
// (REQUIRES: the point on the globe, the box within -90..90, -180..180): 0
// inside it, else the distance to its nearest edge, found across the
// antimeridian, with the meridian edges' closest points (which may lie
// poleward of both corners) taken into account. Lowered by a hair so that
// rounding never lifts it above the haversine distance of a point inside.
double box_distance_lower_bound_m(double lat, double lon, const LatLonBox& box);

// A cheaper lower bound of the same distance, for walking an index, with no
// call to a trigonometric function: the larger of the latitude gap and
// cos(lat) * (g - g^3 / 6), where g is the longitude gap to the nearer
// meridian edge, at most 90 degrees (in radians). The distance to that
// meridian's great circle is asin(cos(lat) * sin(g)), and sin(g) >= g - g^3
// / 6, asin(x) >= x. `cos_lat` is cos(lat) (so that a walk computes it
// once). Lowered by a hair as above. Same requirements as
// box_distance_lower_bound_m.
inline double box_distance_floor_m(double lat, double cos_lat, double lon,
                                   const LatLonBox& box) {
  double angle = 0;
  if (lat < box.min_lat) {
    angle = (box.min_lat - lat) * kDegreesToRadians;
  } else if (lat > box.max_lat) {
    angle = (lat - box.max_lat) * kDegreesToRadians;
  }
  if (!(box.min_lon <= lon && lon <= box.max_lon)) {
    const auto gap_to = [lon](double edge) {
      const double d = lon < edge ? edge - lon : lon - edge;
      return d > 180 ? 360 - d : d;
    };
    const double g1 = gap_to(box.min_lon), g2 = gap_to(box.max_lon);
    double g = g1 < g2 ? g1 : g2;
    if (g > 90) g = 90;
    g *= kDegreesToRadians;
    const double across = cos_lat * (g - g * g * g / 6);
    if (across > angle) angle = across;
  }
  const double d = angle * kEarthRadiusM * (1 - 1e-9) - 1e-6;
  return d > 0 ? d : 0;
}

// A point on the unit sphere.
struct UnitVector {
  double x = 0, y = 0, z = 0;
};
UnitVector unit_vector(double lat, double lon);

// A point of a route, prepared once for the segments that start and end at
// it: its unit vector and the cosine of its latitude.
struct RoutePoint {
  double lat = 0, lon = 0;
  UnitVector v;
  double cos_lat = 1;
};
RoutePoint route_point(double lat, double lon);

// The great-circle segment from `a` to `b` (the shorter arc), prepared for
// many distance questions. A segment whose ends coincide (or are antipodal,
// where the arc is not defined) is measured as its two ends.
class Segment final {
 public:
  Segment(double lat_a, double lon_a, double lat_b, double lon_b);
  // The same segment from points prepared by route_point() (bit for bit).
  Segment(const RoutePoint& a, const RoutePoint& b);

  // Its length, the haversine distance of its ends.
  double length_m() const { return length_m_; }

  // The distance from the point to the segment's nearest point, and how far
  // along the segment from `a` that point lies (0..length_m()).
  struct Nearest {
    double distance_m;
    double offset_m;
  };
  Nearest nearest(double lat, double lon) const {
    return nearest(unit_vector(lat, lon), lat, lon);
  }
  // The same, with the point's unit_vector(lat, lon) made by the caller.
  Nearest nearest(const UnitVector& p, double lat, double lon) const;

  // The segment's own extent in latitude: its ends, and the great circle's
  // northernmost or southernmost point when that lies on the arc.
  double min_lat() const { return min_lat_; }
  double max_lat() const { return max_lat_; }

 private:
  bool on_arc(const UnitVector& p) const;
  // The great circle's normal and its latitudes beyond the ends.
  void make_arc();

  double lat_a_, lon_a_, lat_b_, lon_b_;
  UnitVector a_, b_, normal_;  // normal_: unit a x b, or zero
  bool arc_ = false;           // false: measured as its two ends
  double length_m_ = 0;
  double min_lat_ = 0, max_lat_ = 0;
};

// The boxes (one, or two where it crosses the antimeridian; none when
// `count` is 0) that hold every point within `radius_m` of a point of the
// region given by a latitude range and a longitude range [lon_lo, lon_hi]
// that may reach beyond -180..180 (an unwrapped range: lon_hi - lon_lo <
// 360). Near a pole the boxes take every longitude.
struct CoveringBoxes {
  std::array<LatLonBox, 2> boxes;
  std::size_t count = 0;
};
CoveringBoxes covering_boxes(double min_lat, double max_lat, double lon_lo,
                             double lon_hi, double radius_m);

// `lon` moved by a whole turn, if need be, into (reference - 180, reference +
// 180]. REQUIRES: both within -180..180.
double unwrap_lon(double lon, double reference);

}  // namespace routing_store::geo
