#include "core_search_index/search_locations.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_file.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/file.h"

namespace core_search_index {

namespace {

using routing_store::File;
using routing_store::Result;

// A scored candidate; its text lies in the arena of the search.
struct Scored {
  double score;
  std::size_t order;  // position in ascending doc_number order
  DocRecord record;
  std::size_t text_begin;
  std::size_t text_size;  // after U+FFFD repair, so not always text_length
};

// Highest score first, NaN after every number, then ascending doc_number: the
// order of a stable sort by score, as a strict weak order so that only the
// first `limit` places need sorting.
bool ranks_before(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.order < b.order;
}

void intersect_into(std::span<const uint32_t> a, std::span<const uint32_t> b,
                    std::vector<uint32_t>& out) {
  out.clear();
  out.reserve(std::min(a.size(), b.size()));
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (a[i] > b[j]) {
      ++j;
    } else {
      ++i;
    }
  }
}

}  // namespace

std::vector<uint32_t> intersect_postings(std::span<const uint32_t> a,
                                         std::span<const uint32_t> b) {
  std::vector<uint32_t> out;
  intersect_into(a, b, out);
  return out;
}

Result<std::vector<SearchDocHit>> search_locations(
    const CoreSearchRuntime& runtime, const LocationQuery& query) {
  namespace cs = routing_store::core_search;
  const std::string_view text = query.text;

  // Tokens of the query as received.
  const std::vector<std::string> ordered_tokens =
      cs::query_tokens_ordered(text);
  const std::vector<std::string> and_tokens = cs::query_tokens_for_and(text);
  std::vector<SearchDocHit> hits;
  if (and_tokens.empty()) return hits;

  // Postings in token order; one empty list ends the search.
  std::vector<std::vector<uint32_t>> postings;
  postings.reserve(and_tokens.size());
  for (const std::string& token : and_tokens) {
    Result<std::vector<uint32_t>> list =
        find_postings(runtime.bucket_dir(), token);
    if (!list.ok()) return std::move(list).error();
    if (list.value().empty()) return hits;
    postings.push_back(std::move(list).value());
  }

  // Shortest list first (token order among equal lengths), then intersect.
  std::vector<std::size_t> by_length(postings.size());
  for (std::size_t i = 0; i < by_length.size(); ++i) by_length[i] = i;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](std::size_t a, std::size_t b) {
                     return postings[a].size() < postings[b].size();
                   });
  std::vector<uint32_t> candidates = std::move(postings[by_length[0]]);
  std::vector<uint32_t> scratch;
  for (std::size_t k = 1; k < by_length.size() && !candidates.empty(); ++k) {
    intersect_into(candidates, postings[by_length[k]], scratch);
    candidates.swap(scratch);
  }
  if (candidates.empty()) return hits;

  // Open the docs file, then the text file.
  Result<File> docs = File::open_read(runtime.docs_path());
  if (!docs.ok()) return std::move(docs).error();
  Result<File> texts = File::open_read(runtime.text_path());
  if (!texts.ok()) return std::move(texts).error();

  // Read and score every candidate, in ascending doc_number order.
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  std::string arena;  // the candidates' texts, one after another
  DocBatchReader reader(docs.value(), texts.value(), candidates);
  while (true) {
    Result<bool> more = reader.next();
    if (!more.ok()) return std::move(more).error();
    if (!more.value()) break;
    const DocRecord& record = reader.record();
    const std::string_view doc_text = reader.text();
    const double score = cs::score_token_and_candidate(
        doc_text, text, and_tokens, ordered_tokens, record.latitude,
        record.longitude, query.near);
    scored.push_back(
        {score, scored.size(), record, arena.size(), doc_text.size()});
    arena.append(doc_text);
  }

  // Rank and cut.
  const std::size_t count = std::min(query.limit, scored.size());
  std::partial_sort(scored.begin(),
                    scored.begin() + static_cast<std::ptrdiff_t>(count),
                    scored.end(), ranks_before);

  hits.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Scored& s = scored[i];
    SearchDocHit hit;
    hit.text.assign(arena, s.text_begin, s.text_size);
    hit.doc_key = s.record.doc_key;
    hit.score = s.score;
    hit.latitude = s.record.latitude;
    hit.longitude = s.record.longitude;
    hit.ref_index = s.record.ref_index;
    hit.code_a = s.record.code_a;
    hit.code_b = s.record.code_b;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace core_search_index
