#pragma once

// Relevance score of one candidate document for a query. Higher is better.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routing_store::core_search {

// The focus of a search: a point and a radius in metres.
struct NearBias {
  double latitude = 0;
  double longitude = 0;
  double radius_m = 0;
};

// The haversine great-circle distance in metres between two points given in
// degrees, on a sphere of radius 6371000 m. NaN if any coordinate is NaN or
// infinite, and possibly for latitudes beyond +-90 degrees (the haversine
// term can then fall below zero).
double great_circle_distance_m(double latitude, double longitude,
                               double focus_latitude, double focus_longitude);

// The score of one candidate: the number of query tokens, +10 if the
// lower-cased, gap-normalised query occurs in the candidate's text treated the
// same way, +5 if the query's tokens occur in order, +0.35 per extra
// occurrence of a query token (at most 4 per token), minus the text's length
// in scalar values / 180 (at most 3), and with a focus +3 inside its radius or
// +0.6 within three radii, plus 1 / (1 + distance in km). Evaluated in that
// order in double precision; the float coordinates are widened exactly.
// `and_tokens` and `ordered_tokens` are query_tokens_for_and(query_text) and
// query_tokens_ordered(query_text). Pure; safe to call from any thread.
double score_token_and_candidate(std::string_view candidate_text,
                                 std::string_view query_text,
                                 const std::vector<std::string>& and_tokens,
                                 const std::vector<std::string>& ordered_tokens,
                                 float latitude, float longitude,
                                 const std::optional<NearBias>& near);

}  // namespace routing_store::core_search
