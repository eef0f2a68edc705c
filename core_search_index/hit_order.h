#pragma once

// Internal to the searches: the order of their hits and a hit made from a
// kept candidate.

#include <cmath>
#include <string>
#include <utility>

#include "core_search_index/doc_file.h"
#include "core_search_index/search.h"

namespace core_search_index {

// The order of hits: highest score first, NaN after every number, then
// ascending position in doc_number order — the order of a stable sort by
// score, as a strict weak order. For any candidate type with `double score`
// and `std::size_t order`.
template <typename Candidate>
bool ranks_before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.order < b.order;
}

// The hit of a document with `record`, `score` and `text` (valid UTF-8).
inline SearchDocHit make_hit(const DocRecord& record, double score,
                             std::string text) {
  SearchDocHit hit;
  hit.text = std::move(text);
  hit.doc_key = record.doc_key;
  hit.score = score;
  hit.latitude = record.latitude;
  hit.longitude = record.longitude;
  hit.ref_index = record.ref_index;
  hit.code_a = record.code_a;
  hit.code_b = record.code_b;
  return hit;
}

}  // namespace core_search_index
