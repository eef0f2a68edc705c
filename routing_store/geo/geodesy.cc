#include "routing_store/geo/geodesy.h"

#include <algorithm>
#include <cmath>

#include "routing_store/core_search/scoring.h"

namespace routing_store::geo {

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;
// Below this a cross product is taken as zero: the points coincide or are
// antipodal (about 6 mm on the Earth).
constexpr double kTinyNorm = 1e-9;

UnitVector cross(const UnitVector& a, const UnitVector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const UnitVector& a, const UnitVector& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
double norm(const UnitVector& a) { return std::sqrt(dot(a, a)); }

double latitude_of(const UnitVector& v) {
  return std::atan2(v.z, std::hypot(v.x, v.y)) * kRadiansToDegrees;
}

// |a - b| in degrees of longitude, the short way round.
double lon_gap(double a, double b) {
  const double d = std::fabs(a - b);
  return d > 180 ? 360 - d : d;
}

}  // namespace

bool on_globe(double lat, double lon) {
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

double distance_m(double lat1, double lon1, double lat2, double lon2) {
  return core_search::great_circle_distance_m(lat1, lon1, lat2, lon2);
}

double box_distance_lower_bound_m(double lat, double lon,
                                  const LatLonBox& box) {
  double d;
  if (box.min_lon <= lon && lon <= box.max_lon) {
    // Every point of the box is at least the latitude gap away, and the
    // point of the box on this meridian is exactly that far.
    if (lat < box.min_lat) {
      d = (box.min_lat - lat) * kDegreesToRadians * kEarthRadiusM;
    } else if (lat > box.max_lat) {
      d = (lat - box.max_lat) * kDegreesToRadians * kEarthRadiusM;
    } else {
      return 0;
    }
  } else {
    // The nearest point lies on the meridian edge nearer in longitude: the
    // distance grows with the longitude gap at every latitude.
    const double gap_min = lon_gap(lon, box.min_lon);
    const double gap_max = lon_gap(lon, box.max_lon);
    const double edge = gap_min <= gap_max ? box.min_lon : box.max_lon;
    const double gap = std::min(gap_min, gap_max);
    d = std::min(distance_m(lat, lon, box.min_lat, edge),
                 distance_m(lat, lon, box.max_lat, edge));
    // Along a meridian less than 90 degrees away the distance has one
    // minimum, where tan(latitude) = tan(lat) / cos(gap); beyond 90 degrees
    // it has a maximum there, and the corners hold the minimum.
    if (gap < 90) {
      const double phi = lat * kDegreesToRadians;
      const double closest =
          std::atan2(std::sin(phi),
                     std::cos(phi) * std::cos(gap * kDegreesToRadians)) *
          kRadiansToDegrees;
      if (closest > box.min_lat && closest < box.max_lat)
        d = std::min(d, distance_m(lat, lon, closest, edge));
    }
  }
  return std::max(0.0, d * (1 - 1e-9) - 1e-6);
}

UnitVector unit_vector(double lat, double lon) {
  const double phi = lat * kDegreesToRadians;
  const double lambda = lon * kDegreesToRadians;
  const double c = std::cos(phi);
  return {c * std::cos(lambda), c * std::sin(lambda), std::sin(phi)};
}

RoutePoint route_point(double lat, double lon) {
  const double phi = lat * kDegreesToRadians;
  const double lambda = lon * kDegreesToRadians;
  const double c = std::cos(phi);
  return {
      lat, lon, {c * std::cos(lambda), c * std::sin(lambda), std::sin(phi)}, c};
}

namespace {

// distance_m(a.lat, a.lon, b.lat, b.lon), the same operations in the same
// order, with the cosines of the latitudes already known.
double prepared_distance_m(const RoutePoint& a, const RoutePoint& b) {
  const double k = kDegreesToRadians;
  const double s_lat = std::sin((a.lat - b.lat) * k * 0.5);
  const double s_lon = std::sin((a.lon - b.lon) * k * 0.5);
  const double h = s_lat * s_lat + a.cos_lat * b.cos_lat * (s_lon * s_lon);
  const double c =
      2 * std::atan2(std::sqrt(h), std::sqrt(std::max(1 - h, 0.0)));
  return c * kEarthRadiusM;
}

}  // namespace

Segment::Segment(double lat_a, double lon_a, double lat_b, double lon_b)
    : lat_a_(lat_a),
      lon_a_(lon_a),
      lat_b_(lat_b),
      lon_b_(lon_b),
      a_(unit_vector(lat_a, lon_a)),
      b_(unit_vector(lat_b, lon_b)),
      length_m_(distance_m(lat_a, lon_a, lat_b, lon_b)),
      min_lat_(std::min(lat_a, lat_b)),
      max_lat_(std::max(lat_a, lat_b)) {
  make_arc();
}

Segment::Segment(const RoutePoint& a, const RoutePoint& b)
    : lat_a_(a.lat),
      lon_a_(a.lon),
      lat_b_(b.lat),
      lon_b_(b.lon),
      a_(a.v),
      b_(b.v),
      length_m_(prepared_distance_m(a, b)),
      min_lat_(std::min(a.lat, b.lat)),
      max_lat_(std::max(a.lat, b.lat)) {
  make_arc();
}

void Segment::make_arc() {
  const UnitVector c = cross(a_, b_);
  const double n = norm(c);
  if (n < kTinyNorm) return;
  arc_ = true;
  normal_ = {c.x / n, c.y / n, c.z / n};
  // The great circle's northernmost point, and its antipode the southernmost.
  const double nz = normal_.z;
  const UnitVector north{-nz * normal_.x, -nz * normal_.y, 1 - nz * nz};
  if (norm(north) < kTinyNorm) return;  // the equator: the ends bound it
  if (on_arc(north)) max_lat_ = std::max(max_lat_, latitude_of(north));
  const UnitVector south{-north.x, -north.y, -north.z};
  if (on_arc(south)) min_lat_ = std::min(min_lat_, latitude_of(south));
}

bool Segment::on_arc(const UnitVector& p) const {
  return dot(cross(a_, p), normal_) >= 0 && dot(cross(p, b_), normal_) >= 0;
}

Segment::Nearest Segment::nearest(const UnitVector& p, double lat,
                                  double lon) const {
  if (arc_) {
    const double s = dot(p, normal_);
    const UnitVector foot{p.x - s * normal_.x, p.y - s * normal_.y,
                          p.z - s * normal_.z};
    if (norm(foot) >= kTinyNorm && on_arc(foot)) {
      const double cross_track =
          std::asin(std::min(1.0, std::fabs(s))) * kEarthRadiusM;
      const double along =
          std::atan2(norm(cross(a_, foot)), dot(a_, foot)) * kEarthRadiusM;
      return {cross_track, std::clamp(along, 0.0, length_m_)};
    }
  }
  const double to_a = distance_m(lat, lon, lat_a_, lon_a_);
  const double to_b = distance_m(lat, lon, lat_b_, lon_b_);
  if (to_b < to_a) return {to_b, length_m_};
  return {to_a, 0};
}

CoveringBoxes covering_boxes(double min_lat, double max_lat, double lon_lo,
                             double lon_hi, double radius_m) {
  CoveringBoxes out;
  if (!(min_lat <= max_lat) || !(lon_lo <= lon_hi) || !(radius_m >= 0))
    return out;
  // A hair more than the radius, so that rounding loses nothing.
  const double reach = radius_m / kEarthRadiusM * (1 + 1e-9) + 1e-12;
  const double reach_deg = reach * kRadiansToDegrees;
  const double lo_lat = std::max(-90.0, min_lat - reach_deg);
  const double hi_lat = std::min(90.0, max_lat + reach_deg);
  const LatLonBox everywhere{lo_lat, -180, hi_lat, 180};
  if (lo_lat <= -90 || hi_lat >= 90) {
    out.boxes[0] = everywhere;
    out.count = 1;
    return out;
  }
  // A point `reach` away from latitude phi differs in longitude by at most
  // asin(sin(reach) / cos(phi)); phi is taken where cos is smallest.
  const double phi = std::max(std::fabs(lo_lat), std::fabs(hi_lat));
  const double ratio = std::sin(reach) / std::cos(phi * kDegreesToRadians);
  if (!(ratio < 1)) {
    out.boxes[0] = everywhere;
    out.count = 1;
    return out;
  }
  const double widen = std::asin(ratio) * kRadiansToDegrees * (1 + 1e-9) + 1e-9;
  double lo = lon_lo - widen;
  double hi = lon_hi + widen;
  if (hi - lo >= 360) {
    out.boxes[0] = everywhere;
    out.count = 1;
    return out;
  }
  const double turns = std::floor((lo + 180) / 360);
  lo -= turns * 360;
  hi -= turns * 360;  // now -180 <= lo < 180
  if (hi <= 180) {
    out.boxes[0] = {lo_lat, lo, hi_lat, hi};
    out.count = 1;
  } else {
    out.boxes[0] = {lo_lat, lo, hi_lat, 180};
    out.boxes[1] = {lo_lat, -180, hi_lat, hi - 360};
    out.count = 2;
  }
  return out;
}

double unwrap_lon(double lon, double reference) {
  const double d = lon - reference;
  if (d > 180) return lon - 360;
  if (d <= -180) return lon + 360;
  return lon;
}

}  // namespace routing_store::geo
