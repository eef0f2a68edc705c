#pragma once

// The order of hits: highest score first, NaN after every number, then
// ascending position in doc_number order — the order of a stable sort by
// score, as a strict weak order. For any candidate type with `double score`
// and `std::size_t order`.

#include <cmath>

namespace core_search_index {

template <typename Candidate>
bool ranks_before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.order < b.order;
}

}  // namespace core_search_index
