#pragma once

// The location search over an opened index, exact or forgiving: one entry
// point, one pipeline. A matcher finds the candidates, the documents in which
// every distinct query token matches some token:
//   - exact: each token's postings from the lexical buckets, intersected;
//   - forgiving (completion, typos, folding; routing_store/core_search/
//     forgiving.h): each token's terms in the index's term dictionary, the
//     union of their postings, intersected.
// One collector then reads the candidates' records and texts in ascending
// doc_number order, scores them with one scorer (CandidateScorer) and keeps
// the best in a bounded heap; once it holds `limit` hits, a candidate that
// cannot enter them is passed over as soon as a bound tells: its document's
// figures before its record is read, its distance and text length before
// its text is read, the text's bytes before it is scored.
//
// Knows nothing of the wire: the request checks, the limit's range and the
// mapping of errors to statuses belong to the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_search_index/index.h"
#include "routing_store/core_search/forgiving.h"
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

// The postings that the completions of the token being typed may bring in
// together (see SearchQuery).
inline constexpr std::size_t kCompletionPostingsBudget = 20000;

struct SearchQuery {
  std::string_view text;  // the query as received
  std::size_t limit = 1;  // REQUIRES: limit >= 1
  std::optional<routing_store::core_search::NearBias> near;
  // Matching: exact when no option is set.
  routing_store::core_search::ForgivingOptions forgiving;
  // Forgiving only. The token being typed can match very many terms. Its
  // completions count together at most this many postings, and with other
  // query tokens no more than the fewest documents of one of them; when
  // there are more:
  //   - with other query tokens, the candidates are those of the other tokens
  //     and the completion is checked on each candidate's text, so no match
  //     is lost;
  //   - alone, the term equal to it and its folded equals are always taken,
  //     then completions by fewest added bytes, then by most postings, then
  //     in byte order, while the budget lasts (the first is always taken).
  std::size_t completion_budget = kCompletionPostingsBudget;
  // Exact only: rank by importance as forgiving queries always do when the
  // index has it (see below).
  bool rank_by_importance = false;
};

// The values present in both ascending lists, ascending.
std::vector<uint32_t> intersect_postings(std::span<const uint32_t> a,
                                         std::span<const uint32_t> b);

// The best `query.limit` documents that match every distinct token of the
// query, best first: highest score, NaN after every number, equal scores in
// ascending doc_number order. When the index has an importance file
// (doc_importance.h), a forgiving query, and an exact one that asks for it,
// adds each document's importance bonus to its score and ranks equal scores
// by importance (highest first), then by text length (shortest first), then
// by doc_number. No token, or no document that matches all of
// them, gives an empty list; the docs and text files are needed only when
// some document does. Errors: the I/O error of a bucket, docs or text file;
// for a forgiving query, those of making the term dictionary first.
// Thread-safe.
routing_store::Result<std::vector<SearchDocHit>> search(
    const Index& index, const SearchQuery& query);

// search(), when it is sure to take only a moment: a forgiving query whose
// terms' postings, with sixteen for each candidate, number at most `work`,
// over an
// index whose term dictionary is made and importance read, with no token
// that may be two edits away. Then its answer, the same as search()'s;
// otherwise std::nullopt, found before any postings are read. An exact
// query reads bucket files that may have to be built first: std::nullopt.
// Thread-safe.
std::optional<routing_store::Result<std::vector<SearchDocHit>>> search_within(
    const Index& index, const SearchQuery& query, std::size_t work);

}  // namespace core_search_index
