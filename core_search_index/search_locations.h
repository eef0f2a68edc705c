#pragma once

// The location search: checks a query, finds the documents that hold every
// query token through the lexical buckets, reads and scores each of them and
// answers with the best ones, best first.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core_search_runtime.h"
#include "grpc_server/status.h"
#include "proto/messages.h"

namespace varnu_search {

// One scored candidate.
struct SearchDocHit {
  std::string text;
  uint64_t doc_key = 0;
  double score = 0;
  float latitude = 0;
  float longitude = 0;
  uint16_t ref_index = 0;
  uint8_t code_a = 0;
  uint8_t code_b = 0;
};

// The hit as sent: ref_index 0xFFFF becomes -1, coordinates are widened.
proto::SearchHit to_search_hit(SearchDocHit hit);

// The values present in both ascending lists, ascending.
std::vector<uint32_t> intersect_postings(std::span<const uint32_t> a,
                                         std::span<const uint32_t> b);

// Answers one SearchLocations request:
//   INVALID_ARGUMENT "query must be at least 2 characters" when the query,
//     trimmed of White_Space, has fewer than 2 characters;
//   INTERNAL "search failed: <error>" when an index file cannot be opened or
//     read (the files of the docs and texts are opened only when some document
//     holds every token);
//   otherwise the hits, at most the limit clamped to 1..100. Equal scores
//     keep ascending doc_number order; NaN scores come after all numbers.
// Thread-safe: opens its own files and closes them before it returns.
grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
    const CoreSearchRuntime& runtime,
    const proto::SearchLocationsRequest& request);

}  // namespace varnu_search
