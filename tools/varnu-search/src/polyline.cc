/*
 * decode_polyline reads the text once. A lambda reads one zig-zag value per call, and the values
 * are paired as latitude and longitude deltas. The deltas are summed into absolute coordinates,
 * which are divided by the unit. encode_polyline runs the other way: it rounds each coordinate to
 * whole units and writes the delta from the previous rounded point.
 */
#include "polyline.h"

#include <cmath>
#include <cstdint>

namespace varnu_search {

namespace {

// A value of 64 bits takes at most 13 groups of 5 bits.
constexpr int kMaxGroups = 13;

}  // namespace

routing_store::Result<std::vector<proto::LatLng>> decode_polyline(
    std::string_view encoded, int precision, std::size_t max_points) {
  // Any precision other than 6 is treated as 5.
  const double unit = precision == 6 ? 1e6 : 1e5;
  std::vector<proto::LatLng> points;
  int64_t lat = 0, lon = 0;
  std::size_t at = 0;
  // Reads one value at `at`; false at the end of the text.
  const auto next_value = [&](int64_t* value) -> routing_store::Result<bool> {
    // Ending here is valid only between values; ending inside a value is an error.
    if (at == encoded.size()) return false;
    uint64_t bits = 0;
    for (int group = 0;; ++group) {
      if (at == encoded.size()) {
        return routing_store::Error(
            "encoded_polyline ends inside a value at byte " +
            std::to_string(at));
      }
      // Valid characters run from 63 to 126, giving 0 to 63 after the subtraction.
      const int c = static_cast<unsigned char>(encoded[at]) - 63;
      if (c < 0 || c > 63) {
        return routing_store::Error(
            "encoded_polyline has a character that is not of a polyline at "
            "byte " +
            std::to_string(at));
      }
      // 13 groups of 5 bits cover 64 bits, so a 14th group is rejected. The check comes before the
      // byte is consumed, so the error names that byte.
      if (group == kMaxGroups) {
        return routing_store::Error(
            "encoded_polyline has a value too long at byte " +
            std::to_string(at));
      }
      ++at;
      bits |= static_cast<uint64_t>(c & 0x1f) << (5 * group);
      if ((c & 0x20) == 0) break;
    }
    *value = (bits & 1) != 0 ? ~static_cast<int64_t>(bits >> 1)
                             : static_cast<int64_t>(bits >> 1);
    return true;
  };
  for (;;) {
    int64_t d_lat, d_lon;
    auto got = next_value(&d_lat);
    if (!got.ok()) return std::move(got).error();
    if (!got.value()) break;
    got = next_value(&d_lon);
    if (!got.ok()) return std::move(got).error();
    if (!got.value()) {
      return routing_store::Error(
          "encoded_polyline ends with a latitude without its longitude");
    }
    // Checked before adding a point, so exactly max_points points are accepted.
    if (points.size() == max_points) {
      return routing_store::Error("route has more than " +
                                  std::to_string(max_points) + " points");
    }
    // Wrapping sums: absurd values are caught by the range checks later.
    lat = static_cast<int64_t>(static_cast<uint64_t>(lat) +
                               static_cast<uint64_t>(d_lat));
    lon = static_cast<int64_t>(static_cast<uint64_t>(lon) +
                               static_cast<uint64_t>(d_lon));
    points.push_back(
        {static_cast<double>(lat) / unit, static_cast<double>(lon) / unit});
  }
  return points;
}

std::string encode_polyline(const std::vector<proto::LatLng>& points,
                            int precision) {
  const double unit = precision == 6 ? 1e6 : 1e5;
  std::string out;
  int64_t last_lat = 0, last_lon = 0;
  const auto put = [&out](int64_t delta) {
    // Example: delta 1 gives bits 2, the character 'A'. Delta -1 gives ~(-2) = 1, the character
    // '@'.
    uint64_t bits = delta < 0 ? ~(static_cast<uint64_t>(delta) << 1)
                              : static_cast<uint64_t>(delta) << 1;
    // Every group but the last carries the 0x20 continuation bit.
    while (bits >= 0x20) {
      out += static_cast<char>((0x20 | (bits & 0x1f)) + 63);
      bits >>= 5;
    }
    out += static_cast<char>(bits + 63);
  };
  for (const proto::LatLng& p : points) {
    // At precision 5, 47.123456 rounds to 4712346.
    const int64_t lat = std::llround(p.latitude * unit);
    const int64_t lon = std::llround(p.longitude * unit);
    // Deltas are taken from the previous rounded values, so rounding errors do not add up along
    // the route.
    put(lat - last_lat);
    put(lon - last_lon);
    last_lat = lat;
    last_lon = lon;
  }
  return out;
}

}  // namespace varnu_search
