#pragma once

// The encoded polyline form of a route that routing engines emit: each
// point's latitude and longitude as the difference from the previous point's
// (the first from 0), in units of 1e-5 degrees (precision 5) or 1e-6
// (precision 6), each difference written as a zig-zag integer in 5-bit
// groups, least significant first, each group plus 63 as one ASCII character
// and all but the last group of a value marked with 0x20.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.h"
#include "routing_store/error.h"

namespace varnu_search {

// The points of `encoded` at `precision` (5 or 6), at most `max_points` of
// them. Errors, each naming the byte at fault (counted from 0):
//   "encoded_polyline has a character that is not of a polyline at byte N"
//   "encoded_polyline ends inside a value at byte N"
//   "encoded_polyline has a value too long at byte N"
//   "encoded_polyline ends with a latitude without its longitude"
//   "route has more than <max_points> points"
// REQUIRES: precision is 5 or 6.
routing_store::Result<std::vector<proto::LatLng>> decode_polyline(
    std::string_view encoded, int precision, std::size_t max_points);

// The encoding of `points` at `precision`, for clients and tests.
std::string encode_polyline(const std::vector<proto::LatLng>& points,
                            int precision);

}  // namespace varnu_search
