#include "core_search_index/search_locations.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_figures.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/hit_order.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/file.h"
#include "routing_store/utf8.h"

namespace core_search_index {

namespace {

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

  thread_local SearchScratch scratch;
  struct Trim {
    SearchScratch& s;
    ~Trim() { s.trim(); }
  } trim_on_return{scratch};

  // Postings in token order; one empty list ends the search.
  if (scratch.postings.size() < and_tokens.size())
    scratch.postings.resize(and_tokens.size());
  for (std::size_t t = 0; t < and_tokens.size(); ++t) {
    std::vector<uint32_t>& list = scratch.postings[t];
    auto found = find_postings(runtime.bucket_dir(), and_tokens[t], list);
    if (!found.ok()) return std::move(found).error();
    if (list.empty()) return hits;
  }

  // Shortest list first (token order among equal lengths), then intersect.
  std::vector<std::span<const uint32_t>> lists(
      scratch.postings.begin(),
      scratch.postings.begin() +
          static_cast<std::ptrdiff_t>(and_tokens.size()));
  std::stable_sort(
      lists.begin(), lists.end(),
      [](std::span<const uint32_t> a, std::span<const uint32_t> b) {
        return a.size() < b.size();
      });
  std::span<const uint32_t> candidates = lists[0];
  if (lists.size() > 1) {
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
    candidates = out;
  }
  if (candidates.empty()) return hits;

  // Open the docs file, then the text file.
  Result<File> docs = File::open_read(runtime.docs_path());
  if (!docs.ok()) return std::move(docs).error();
  Result<File> texts = File::open_read(runtime.text_path());
  if (!texts.ok()) return std::move(texts).error();

  // Read and score every candidate, in ascending doc_number order, keeping
  // the best `limit` in a heap whose front ranks last. Once the heap is full,
  // a candidate whose best possible score cannot beat its front is passed
  // over as soon as a bound tells: its document's figures (once made) before
  // its record is read, the figures or its text's length with its distance
  // before its text is read, its text's bytes before it is scored.
  const cs::CandidateScorer scorer(text, and_tokens, ordered_tokens,
                                   query.near);
  const std::size_t limit = query.limit;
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
  // Both files through the process's mappings where they can be mapped: the
  // first search after a file changes pays its page faults, later ones none.
  const auto docs_map =
      routing_store::map_shared(docs.value(), runtime.docs_path());
  const auto text_map =
      routing_store::map_shared(texts.value(), runtime.text_path());
  const std::shared_ptr<const DocFigures> figures =
      shared_doc_figures(docs_map, text_map);
  DocBatchReader reader(docs.value(), texts.value(), candidates, scratch.reads);
  reader.read_through(docs_map.get(), text_map.get());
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
    const Kept candidate{scorer.score(doc_text.value(), distance), order,
                         record, kept.size()};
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

}  // namespace core_search_index
