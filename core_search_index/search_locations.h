#pragma once

// The location search over the on-disk index: finds the documents that hold
// every token of a query through the lexical buckets, reads and scores each of
// them and returns the best ones, best first. Knows nothing of the wire: the
// request checks, the limit's range and the mapping of errors to statuses
// belong to the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_search_index/core_search_runtime.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/error.h"

namespace core_search_index {

// One scored document.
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

struct LocationQuery {
  std::string_view text;  // the query as received
  std::size_t limit = 1;  // REQUIRES: limit >= 1
  std::optional<routing_store::core_search::NearBias> near;
};

// The values present in both ascending lists, ascending.
std::vector<uint32_t> intersect_postings(std::span<const uint32_t> a,
                                         std::span<const uint32_t> b);

// The best `query.limit` documents that hold every token of the query, best
// first: highest score, NaN after every number, equal scores in ascending
// doc_number order. No token, or no document with all of them, gives an empty
// list; the docs and text files are opened only when some document holds
// every token. Errors: the I/O error of a bucket, docs or text file.
// Thread-safe: opens its own files and closes them before it returns.
routing_store::Result<std::vector<SearchDocHit>> search_locations(
    const CoreSearchRuntime& runtime, const LocationQuery& query);

}  // namespace core_search_index
