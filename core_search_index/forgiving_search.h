#pragma once

// The forgiving location search: as search_locations, with query tokens that
// also match their folded forms, completions of the token being typed and
// near neighbours (routing_store/core_search/forgiving.h), found through the
// term dictionary. A document is a candidate when every distinct query token
// matches one of its tokens; candidates are scored by ForgivingScorer and
// ranked as search_locations ranks.
//
// The token being typed can match very many terms. Its completions count
// together at most kCompletionPostingsBudget postings, and with other query
// tokens no more than the fewest documents of one of them; when there are
// more:
//   - with other query tokens, the candidates are those of the other tokens
//     and the completion is checked on each candidate's text, so no match is
//     lost;
//   - alone, the term equal to it and its folded equals are always taken,
//     then completions by fewest added bytes, then by most postings, then in
//     byte order, while the budget lasts (the first is always taken).

#include <cstddef>

#include "core_search_index/core_search_runtime.h"
#include "core_search_index/search_locations.h"
#include "core_search_index/term_dictionary.h"
#include "routing_store/core_search/forgiving.h"
#include "routing_store/error.h"

namespace core_search_index {

inline constexpr std::size_t kCompletionPostingsBudget = 100000;

// The best `query.limit` documents under forgiving matching, best first.
// `completion_budget` is kCompletionPostingsBudget but in tests. Errors: the
// I/O error of a bucket, docs or text file. Thread-safe.
routing_store::Result<std::vector<SearchDocHit>> search_locations_forgiving(
    const CoreSearchRuntime& runtime, const TermDictionary& terms,
    const LocationQuery& query,
    const routing_store::core_search::ForgivingOptions& options,
    std::size_t completion_budget = kCompletionPostingsBudget);

}  // namespace core_search_index
