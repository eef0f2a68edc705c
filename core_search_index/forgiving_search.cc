#include "core_search_index/forgiving_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_search_index/doc_file.h"
#include "core_search_index/hit_order.h"
#include "routing_store/file.h"

namespace core_search_index {

namespace {

namespace cs = routing_store::core_search;
using routing_store::File;
using routing_store::Result;

struct Kept {
  double score;
  std::size_t order;  // position in ascending doc_number order
  DocRecord record;
  std::string text;
};

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The terms of one query token; nullopt when it is left to the scorer.
std::optional<std::vector<uint32_t>> terms_of(
    const TermDictionary& terms, const cs::ForgivingQuery::Token& token,
    bool fold, bool alone, uint64_t budget) {
  std::vector<uint32_t> ids;
  terms.find(token.raw, false, false, ids);
  if (fold) terms.find(token.folded, true, false, ids);
  // Each near form's terms: the form itself, and with folding every term
  // that folds to it.
  for (const auto& near : token.neighbours)
    terms.find(near.first, fold, false, ids);
  sort_unique(ids);
  if (!token.complete) return ids;

  std::vector<uint32_t> completions;
  terms.find(token.raw, false, true, completions);
  if (fold) terms.find(token.folded, true, true, completions);
  sort_unique(completions);
  std::vector<uint32_t> more;
  std::set_difference(completions.begin(), completions.end(), ids.begin(),
                      ids.end(), std::back_inserter(more));
  uint64_t total = 0;
  for (uint32_t id : more) total += terms.term(id).posting_count;
  if (total > budget) {
    if (!alone) return std::nullopt;
    // The closest completions first, then the most frequent.
    std::sort(more.begin(), more.end(), [&terms](uint32_t a, uint32_t b) {
      const TermDictionary::Term ta = terms.term(a), tb = terms.term(b);
      if (ta.token.size() != tb.token.size())
        return ta.token.size() < tb.token.size();
      if (ta.posting_count != tb.posting_count)
        return ta.posting_count > tb.posting_count;
      return a < b;
    });
    uint64_t taken = 0;
    std::size_t n = 0;
    while (n < more.size()) {
      const uint64_t count = terms.term(more[n]).posting_count;
      if (n > 0 && taken + count > budget) break;
      taken += count;
      ++n;
    }
    more.resize(n);
  }
  ids.insert(ids.end(), more.begin(), more.end());
  sort_unique(ids);
  return ids;
}

}  // namespace

Result<std::vector<SearchDocHit>> search_locations_forgiving(
    const CoreSearchRuntime& runtime, const TermDictionary& terms,
    const LocationQuery& query, const cs::ForgivingOptions& options,
    std::size_t completion_budget) {
  cs::ForgivingQuery fq(query.text, options);
  const bool fold = fq.options().fold_accents;
  std::vector<SearchDocHit> hits;
  const std::size_t distinct = fq.tokens().size();
  if (distinct == 0) return hits;

  // The indexed forms near each token, so that scoring looks typos up.
  for (std::size_t t = 0; t < distinct; ++t) {
    const cs::ForgivingQuery::Token& token = fq.tokens()[t];
    if (token.max_edits == 0) continue;
    std::vector<TermDictionary::Neighbour> near;
    terms.find_within(token.chars, token.max_edits, fold, near);
    std::unordered_map<std::string, int> forms;
    for (const TermDictionary::Neighbour& n : near) {
      const TermDictionary::Term term = terms.term(n.id);
      forms.emplace(fold ? term.folded : term.token, n.edits);
    }
    fq.set_neighbours(t, std::move(forms));
  }

  // Each gathered token's documents: the union of its terms' postings.
  PostingsReader reader(runtime.bucket_dir());
  std::vector<std::vector<uint32_t>> lists;
  std::vector<uint32_t> postings;
  // The token being typed comes last: when its completions hold more
  // postings than the fewest documents of another token, checking it on the
  // candidates of the others costs less than reading them.
  std::vector<const cs::ForgivingQuery::Token*> gathering;
  for (const cs::ForgivingQuery::Token& token : fq.tokens()) {
    if (!token.complete) gathering.push_back(&token);
  }
  for (const cs::ForgivingQuery::Token& token : fq.tokens()) {
    if (token.complete) gathering.push_back(&token);
  }
  for (const cs::ForgivingQuery::Token* token : gathering) {
    uint64_t budget = completion_budget;
    for (const std::vector<uint32_t>& list : lists)
      budget = std::min<uint64_t>(budget, list.size());
    const auto ids = terms_of(terms, *token, fold, distinct == 1, budget);
    if (!ids) continue;
    // Postings are ascending: a few lists are merged as they come, many are
    // sorted once.
    std::vector<uint32_t> docs;
    const bool merge = ids->size() <= 16;
    for (uint32_t id : *ids) {
      auto read = reader.read(terms.term(id), postings);
      if (!read.ok()) return std::move(read).error();
      const auto middle = static_cast<std::ptrdiff_t>(docs.size());
      docs.insert(docs.end(), postings.begin(), postings.end());
      if (merge)
        std::inplace_merge(docs.begin(), docs.begin() + middle, docs.end());
    }
    if (ids->size() > 1) {
      if (!merge) std::sort(docs.begin(), docs.end());
      docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    }
    if (docs.empty()) return hits;
    lists.push_back(std::move(docs));
  }
  std::stable_sort(
      lists.begin(), lists.end(),
      [](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
        return a.size() < b.size();
      });
  std::vector<uint32_t> candidates = std::move(lists[0]);
  for (std::size_t k = 1; k < lists.size() && !candidates.empty(); ++k)
    candidates = intersect_postings(candidates, lists[k]);
  if (candidates.empty()) return hits;

  Result<File> docs = File::open_read(runtime.docs_path());
  if (!docs.ok()) return std::move(docs).error();
  Result<File> texts = File::open_read(runtime.text_path());
  if (!texts.ok()) return std::move(texts).error();

  // Every candidate is read and scored; the best `limit` are kept in a heap
  // whose front ranks last.
  const cs::ForgivingScorer scorer(fq, query.text, query.near);
  const std::size_t limit = query.limit;
  std::vector<Kept> kept;
  DocBatchReader batch(docs.value(), texts.value(), candidates);
  for (std::size_t order = 0;; ++order) {
    Result<bool> more = batch.next();
    if (!more.ok()) return std::move(more).error();
    if (!more.value()) break;
    const DocRecord& record = batch.record();
    const std::optional<double> score = scorer.score(
        batch.text(),
        scorer.focus_distance_m(record.latitude, record.longitude));
    if (!score) continue;
    Kept candidate{*score, order, record, {}};
    if (kept.size() == limit) {
      if (!ranks_before(candidate, kept.front())) continue;
      std::pop_heap(kept.begin(), kept.end(), ranks_before<Kept>);
      kept.pop_back();
    }
    candidate.text.assign(batch.text());
    kept.push_back(std::move(candidate));
    std::push_heap(kept.begin(), kept.end(), ranks_before<Kept>);
  }

  std::sort_heap(kept.begin(), kept.end(), ranks_before<Kept>);
  hits.reserve(kept.size());
  for (Kept& k : kept)
    hits.push_back(make_hit(k.record, k.score, std::move(k.text)));
  return hits;
}

}  // namespace core_search_index
