#include "core_search_index/search.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_figures.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/hit_order.h"
#include "core_search_index/term_dictionary.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/file.h"
#include "routing_store/utf8.h"

namespace core_search_index {

namespace {

namespace cs = routing_store::core_search;
using routing_store::File;
using routing_store::Result;

// Memory a thread keeps between searches, per buffer; a buffer that grew
// beyond this for one search is given back when it ends.
constexpr std::size_t kKeepBytes = std::size_t{8} << 20;
// Texts of the kept candidates are held in memory of at most this size each
// between searches.
constexpr std::size_t kKeepTextBytes = std::size_t{64} << 10;

// A candidate among the best so far; its text is in the slot `slot`.
struct Kept {
  double score;
  std::size_t order;  // position in ascending doc_number order
  DocRecord record;
  std::size_t slot;
};

// The memory of one thread's searches, reused from one to the next.
struct SearchScratch {
  std::vector<std::vector<uint32_t>> postings;
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> merged;
  std::vector<uint32_t> read;      // one term's postings
  std::vector<Kept> kept;          // a heap whose front ranks last
  std::vector<std::string> texts;  // the texts of `kept`, by slot
  DocReadBuffers reads;

  void trim() {
    const auto trim_vector = [](auto& v, std::size_t keep_bytes) {
      if (v.capacity() * sizeof(v[0]) > keep_bytes) v = {};
    };
    for (auto& list : postings) trim_vector(list, kKeepBytes);
    trim_vector(candidates, kKeepBytes);
    trim_vector(merged, kKeepBytes);
    trim_vector(read, kKeepBytes);
    for (std::string& text : texts) {
      if (text.capacity() > kKeepTextBytes) text = {};
    }
    reads.trim(kKeepBytes);
  }
};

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

bool strictly_ascending(std::span<const uint32_t> list) {
  bool ok = true;
  for (std::size_t i = 1; i < list.size(); ++i) ok &= list[i - 1] < list[i];
  return ok;
}

// The first position at or after `i` whose value is not below `value`, by
// steps that double and then a binary search: cheap for both near and far
// targets. REQUIRES: list ascending.
std::size_t gallop(std::span<const uint32_t> list, std::size_t i,
                   uint32_t value) {
  const std::size_t n = list.size();
  if (i >= n || list[i] >= value) return i;
  std::size_t below = i;  // list[below] < value
  std::size_t step = 1;
  std::size_t probe = i + 1;
  while (probe < n && list[probe] < value) {
    below = probe;
    step *= 2;
    probe = below + step;
  }
  const auto first = list.begin() + static_cast<std::ptrdiff_t>(below + 1);
  const auto last =
      list.begin() + static_cast<std::ptrdiff_t>(std::min(probe, n));
  return static_cast<std::size_t>(std::lower_bound(first, last, value) -
                                  list.begin());
}

// The values in every list, ascending, into `out`. REQUIRES: every list
// strictly ascending, the shortest first. One cursor per list; the values of
// the first list are looked up in the others by galloping, and a miss moves
// the first list's cursor on to the value that missed it.
void intersect_all(std::span<const std::span<const uint32_t>> lists,
                   std::vector<uint32_t>& out) {
  out.clear();
  const std::span<const uint32_t> lead = lists[0];
  std::size_t cursors[64] = {};
  std::size_t i = 0;
  while (i < lead.size()) {
    const uint32_t value = lead[i];
    bool in_all = true;
    for (std::size_t k = 1; k < lists.size(); ++k) {
      const std::span<const uint32_t> list = lists[k];
      std::size_t& at = cursors[k];
      at = gallop(list, at, value);
      if (at == list.size()) return;
      if (list[at] != value) {
        i = gallop(lead, i + 1, list[at]);
        in_all = false;
        break;
      }
    }
    if (in_all) {
      out.push_back(value);
      ++i;
    }
  }
}

SearchScratch& scratch() {
  thread_local SearchScratch s;
  return s;
}

// The documents in every list, into `scratch.candidates` unless one list is
// all of them. REQUIRES: lists not empty.
std::span<const uint32_t> intersect_lists(
    std::vector<std::span<const uint32_t>>& lists, SearchScratch& scratch) {
  // Shortest list first (token order among equal lengths), then intersect.
  std::stable_sort(
      lists.begin(), lists.end(),
      [](std::span<const uint32_t> a, std::span<const uint32_t> b) {
        return a.size() < b.size();
      });
  if (lists.size() == 1) return lists[0];
  std::vector<uint32_t>& out = scratch.candidates;
  if (lists.size() <= 64 &&
      std::all_of(lists.begin(), lists.end(), strictly_ascending)) {
    intersect_all(lists, out);
  } else {
    // Lists out of order: the pairwise merges, whatever they make of them.
    out.assign(lists[0].begin(), lists[0].end());
    for (std::size_t k = 1; k < lists.size() && !out.empty(); ++k) {
      intersect_into(out, lists[k], scratch.merged);
      out.swap(scratch.merged);
    }
  }
  return out;
}

// ---- Matchers ----

// The candidates of an exact query: every token's postings, intersected.
// One empty list ends the lookups.
Result<std::span<const uint32_t>> match_exact(
    const Index& index, const std::vector<std::string>& and_tokens,
    SearchScratch& scratch) {
  if (scratch.postings.size() < and_tokens.size())
    scratch.postings.resize(and_tokens.size());
  for (std::size_t t = 0; t < and_tokens.size(); ++t) {
    std::vector<uint32_t>& list = scratch.postings[t];
    auto found = find_postings(index.buckets(), and_tokens[t], list);
    if (!found.ok()) return std::move(found).error();
    if (list.empty()) return std::span<const uint32_t>();
  }
  std::vector<std::span<const uint32_t>> lists(
      scratch.postings.begin(),
      scratch.postings.begin() +
          static_cast<std::ptrdiff_t>(and_tokens.size()));
  return intersect_lists(lists, scratch);
}

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The terms that one query token gathers its documents from; none when the
// token is left to the scorer. `exact` is cleared when a term other than the
// token itself matches it.
std::optional<std::vector<uint32_t>> terms_of(
    const TermDictionary& terms, const cs::ForgivingQuery::Token& token,
    bool fold, bool alone, uint64_t budget, bool& exact) {
  std::vector<uint32_t> ids;
  terms.find(token.raw, false, false, ids);
  const std::size_t equal = ids.size();
  if (fold) terms.find(token.folded, true, false, ids);
  // Each near form's terms: the form itself, and with folding every term
  // that folds to it.
  for (const auto& near : token.neighbours)
    terms.find(near.first, fold, false, ids);
  sort_unique(ids);
  if (ids.size() > equal) exact = false;
  if (!token.complete) return ids;

  std::vector<uint32_t> completions;
  terms.find(token.raw, false, true, completions);
  if (fold) terms.find(token.folded, true, true, completions);
  sort_unique(completions);
  std::vector<uint32_t> more;
  std::set_difference(completions.begin(), completions.end(), ids.begin(),
                      ids.end(), std::back_inserter(more));
  if (!more.empty()) exact = false;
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

// The candidates of a forgiving query: each token's documents, the union of
// its terms' postings, intersected. Gives the query each token's near forms.
// `exact` tells whether every token matched its own term alone.
Result<std::span<const uint32_t>> match_forgiving(
    const Index& index, const TermDictionary& terms, cs::ForgivingQuery& fq,
    std::size_t completion_budget, SearchScratch& scratch, bool& exact) {
  const bool fold = fq.options().fold_accents;
  const std::size_t distinct = fq.tokens().size();
  exact = true;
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
  if (scratch.postings.size() < distinct) scratch.postings.resize(distinct);
  std::vector<std::span<const uint32_t>> lists;
  PostingsReader reader(index.buckets());
  std::vector<uint32_t>& postings = scratch.read;
  for (const cs::ForgivingQuery::Token* token : gathering) {
    uint64_t budget = completion_budget;
    for (const std::span<const uint32_t> list : lists)
      budget = std::min<uint64_t>(budget, list.size());
    const auto ids =
        terms_of(terms, *token, fold, distinct == 1, budget, exact);
    if (!ids) {
      exact = false;
      continue;
    }
    // Postings are ascending: a few lists are merged as they come, many are
    // sorted once.
    std::vector<uint32_t>& docs = scratch.postings[lists.size()];
    docs.clear();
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
    if (docs.empty()) return std::span<const uint32_t>();
    lists.emplace_back(docs);
  }
  return intersect_lists(lists, scratch);
}

// ---- The collector ----

// Reads and scores every candidate, in ascending doc_number order, keeping
// the best `limit` in a heap whose front ranks last. Once the heap is full, a
// candidate whose best possible score cannot beat its front is passed over as
// soon as a bound tells: its document's figures (once made) before its
// record is read, the figures or its text's length with its distance before
// its text is read, its text's bytes before it is scored.
Result<std::vector<SearchDocHit>> collect(const Index& index,
                                          std::span<const uint32_t> candidates,
                                          const cs::CandidateScorer& scorer,
                                          std::size_t limit,
                                          SearchScratch& scratch) {
  std::vector<SearchDocHit> hits;
  // The docs file, then the text file.
  Result<const File*> docs = index.docs();
  if (!docs.ok()) return std::move(docs).error();
  Result<const File*> texts = index.text();
  if (!texts.ok()) return std::move(texts).error();

  std::vector<Kept>& kept = scratch.kept;
  kept.clear();
  if (scratch.texts.size() < std::min(limit, candidates.size()))
    scratch.texts.resize(std::min(limit, candidates.size()));
  // Only a higher score beats the front: equal scores rank by doc_number,
  // and NaN ranks after every number.
  const auto cannot_enter = [&kept](double bound) {
    const double front = kept.front().score;
    return std::isnan(bound) || (!std::isnan(front) && !(bound > front));
  };
  const std::shared_ptr<const DocFigures> figures = index.figures();
  DocBatchReader reader(*docs.value(), *texts.value(), candidates,
                        scratch.reads);
  reader.read_through(index.docs_map(), index.text_map());
  for (std::size_t order = 0;; ++order) {
    std::optional<cs::TextFigures> known;
    if (figures != nullptr && order < candidates.size() &&
        kept.size() == limit) {
      known = figures->at(candidates[order]);
      if (known && cannot_enter(scorer.figures_upper_bound(*known, {}))) {
        reader.pass();
        continue;
      }
    }
    Result<bool> more = reader.next_record();
    if (!more.ok()) return std::move(more).error();
    if (!more.value()) break;
    const DocRecord& record = reader.record();
    const double distance =
        scorer.focus_distance_m(record.latitude, record.longitude);
    const bool full = kept.size() == limit;
    if (full && cannot_enter(
                    known ? scorer.figures_upper_bound(*known, distance)
                          : scorer.upper_bound(record.text_length, distance))) {
      auto skipped = reader.skip_text();
      if (!skipped.ok()) return std::move(skipped).error();
      continue;
    }
    Result<std::string_view> doc_text = reader.raw_text();
    if (!doc_text.ok()) return std::move(doc_text).error();
    if (full &&
        cannot_enter(scorer.text_upper_bound(doc_text.value(), distance)))
      continue;
    const std::optional<double> score =
        scorer.match_score(doc_text.value(), distance);
    if (!score) continue;
    const Kept candidate{*score, order, record, kept.size()};
    std::size_t slot;
    if (kept.size() < limit) {
      slot = kept.size();
      kept.push_back(candidate);
    } else if (ranks_before(candidate, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), ranks_before<Kept>);
      slot = kept.back().slot;
      kept.back() = candidate;
      kept.back().slot = slot;
    } else {
      continue;
    }
    std::push_heap(kept.begin(), kept.end(), ranks_before<Kept>);
    // Hits carry valid UTF-8; the score was that of the repaired text.
    std::string& kept_text = scratch.texts[slot];
    if (routing_store::is_valid_utf8(doc_text.value())) {
      kept_text.assign(doc_text.value());
    } else {
      kept_text = routing_store::lossy_utf8(doc_text.value());
    }
  }

  // Best first.
  std::sort_heap(kept.begin(), kept.end(), ranks_before<Kept>);
  hits.reserve(kept.size());
  for (const Kept& k : kept)
    hits.push_back(make_hit(k.record, k.score, scratch.texts[k.slot]));
  return hits;
}

}  // namespace

std::vector<uint32_t> intersect_postings(std::span<const uint32_t> a,
                                         std::span<const uint32_t> b) {
  std::vector<uint32_t> out;
  intersect_into(a, b, out);
  return out;
}

Result<std::vector<SearchDocHit>> search(const Index& index,
                                         const SearchQuery& query) {
  SearchScratch& s = scratch();
  struct Trim {
    SearchScratch& s;
    ~Trim() { s.trim(); }
  } trim_on_return{s};

  if (!query.forgiving.any()) {
    const std::vector<std::string> ordered_tokens =
        cs::query_tokens_ordered(query.text);
    const std::vector<std::string> and_tokens =
        cs::query_tokens_for_and(query.text);
    if (and_tokens.empty()) return std::vector<SearchDocHit>();
    auto candidates = match_exact(index, and_tokens, s);
    if (!candidates.ok()) return std::move(candidates).error();
    if (candidates.value().empty()) return std::vector<SearchDocHit>();
    const cs::CandidateScorer scorer(query.text, and_tokens, ordered_tokens,
                                     query.near);
    return collect(index, candidates.value(), scorer, query.limit, s);
  }

  cs::ForgivingQuery fq(query.text, query.forgiving);
  if (fq.tokens().empty()) return std::vector<SearchDocHit>();
  auto terms = index.terms();
  if (!terms.ok()) return std::move(terms).error();
  bool exact = true;
  auto candidates = match_forgiving(index, *terms.value(), fq,
                                    query.completion_budget, s, exact);
  if (!candidates.ok()) return std::move(candidates).error();
  if (candidates.value().empty()) return std::vector<SearchDocHit>();
  const cs::CandidateScorer scorer(fq, query.text, query.near, exact);
  return collect(index, candidates.value(), scorer, query.limit, s);
}

}  // namespace core_search_index
