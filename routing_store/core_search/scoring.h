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

// `and_tokens` and `ordered_tokens` are query_tokens_for_and(query_text) and
// query_tokens_ordered(query_text). Pure; safe to call from any thread.
double score_token_and_candidate(std::string_view candidate_text, std::string_view query_text,
                                 const std::vector<std::string>& and_tokens,
                                 const std::vector<std::string>& ordered_tokens, float latitude,
                                 float longitude, const std::optional<NearBias>& near);

}  // namespace routing_store::core_search
