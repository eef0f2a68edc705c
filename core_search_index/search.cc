#include "core_search_index/search.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_figures.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/term_dictionary.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/file.h"
#include "routing_store/utf8.h"

namespace core_search_index {

namespace {

namespace cs = routing_store::core_search;
using routing_store::File;
using routing_store::Result;

// The order of hits: highest score first, NaN after every number; equal
// scores by importance, highest first, then by text length, shortest first
// (both 0 when importance plays no part), then by ascending position in
// doc_number order. A strict weak order.
template <typename Candidate>
bool ranks_before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  if (a.importance != b.importance) return a.importance > b.importance;
  if (a.text_length != b.text_length) return a.text_length < b.text_length;
  return a.order < b.order;
}

// The hit of a document with `record`, `score` and `text` (valid UTF-8).
SearchDocHit make_hit(const DocRecord& record, double score, std::string text) {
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

// Memory a thread keeps between searches, per buffer; a buffer that grew
// beyond this for one search is given back when it ends.
constexpr std::size_t kKeepBytes = std::size_t{8} << 20;
// Texts of the kept candidates are held in memory of at most this size each
// between searches.
constexpr std::size_t kKeepTextBytes = std::size_t{64} << 10;

// A candidate among the best so far; its text is in the slot `slot`.
struct Kept {
  double score;
  float importance;      // 0 when importance plays no part
  uint32_t text_length;  // 0 when importance plays no part
  std::size_t order;     // position in ascending doc_number order
  DocRecord record;
  std::size_t slot;
};

// A set of documents as one bit each, for tests of many lists against one
// set. Its words are kept between searches; only the bits set are cleared.
class DocBits final {
 public:
  // REQUIRES: empty (clear() after the last fill)
  void fill(std::span<const uint32_t> docs) {
    if (docs.empty()) return;
    const uint32_t most = *std::max_element(docs.begin(), docs.end());
    if (words_.size() <= most / 64) words_.resize(most / 64 + 1, 0);
    for (uint32_t d : docs) words_[d / 64] |= uint64_t{1} << (d % 64);
  }
  bool has(uint32_t doc) const {
    return doc / 64 < words_.size() &&
           (words_[doc / 64] >> (doc % 64) & 1) != 0;
  }
  // `docs` as filled.
  void clear(std::span<const uint32_t> docs) {
    for (uint32_t d : docs) words_[d / 64] = 0;
  }
  void trim(std::size_t keep_bytes) {
    if (words_.capacity() * sizeof(uint64_t) > keep_bytes) words_ = {};
  }

 private:
  std::vector<uint64_t> words_;
};

// The memory of one thread's searches, reused from one to the next.
struct SearchScratch {
  std::vector<std::vector<uint32_t>> postings;
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> merged;
  std::vector<uint32_t> read;      // one term's postings
  std::vector<uint32_t> forgiven;  // see ForgivingCandidates
  std::vector<uint32_t> costly;    // see ForgivingCandidates
  std::vector<uint32_t> several;   // see ForgivingCandidates
  std::vector<uint32_t> cut;       // completions over the budget
  DocBits within;                  // a narrowed token's other documents
  std::vector<std::size_t> runs;   // where each term's postings begin
  std::vector<uint32_t> others;    // a token's documents by other terms
  std::vector<uint32_t> earlier;   // the documents of the tokens before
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
    trim_vector(forgiven, kKeepBytes);
    trim_vector(costly, kKeepBytes);
    trim_vector(several, kKeepBytes);
    trim_vector(cut, kKeepBytes);
    within.trim(kKeepBytes);
    trim_vector(others, kKeepBytes);
    trim_vector(earlier, kKeepBytes);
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
  const std::size_t n = list.size();
  const uint32_t* p = list.data();
  std::size_t i = 0;
  // Eight neighbours at a time, in a block the compiler makes vector code of.
  for (; i + 8 < n; i += 8) {
    uint32_t descending = 0;
    for (std::size_t k = 0; k < 8; ++k) descending |= p[i + k] >= p[i + k + 1];
    if (descending != 0) return false;
  }
  for (; i + 1 < n; ++i) {
    if (p[i] >= p[i + 1]) return false;
  }
  return true;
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

// The postings of the terms `ids`, all told.
uint64_t postings_of(const TermDictionary& terms,
                     std::span<const uint32_t> ids) {
  uint64_t total = 0;
  for (const uint32_t id : ids) total += terms.term(id).posting_count;
  return total;
}

// Sorts `v` by `less`, keeping equal items in their order: a few in place,
// since a query has a handful of tokens and std::stable_sort asks for a
// buffer; more by std::stable_sort.
template <typename T, typename Less>
void sort_few(std::vector<T>& v, const Less& less) {
  if (v.size() > 16) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(v[j], v[j - 1]); --j)
      std::swap(v[j], v[j - 1]);
  }
}

// The documents in every list, into `scratch.candidates` unless one list is
// all of them. REQUIRES: lists not empty. `ascending`: every list is known
// to be strictly ascending; else that is checked.
std::span<const uint32_t> intersect_lists(
    std::vector<std::span<const uint32_t>>& lists, SearchScratch& scratch,
    bool ascending = false) {
  // Shortest list first (token order among equal lengths), then intersect.
  sort_few(lists, [](std::span<const uint32_t> a, std::span<const uint32_t> b) {
    return a.size() < b.size();
  });
  if (lists.size() == 1) return lists[0];
  std::vector<uint32_t>& out = scratch.candidates;
  if (lists.size() <= 64 &&
      (ascending ||
       std::all_of(lists.begin(), lists.end(), strictly_ascending))) {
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

// `list` becomes its union with `more`, both ascending and without repeats,
// through `spare`. Costs little beyond a copy of `list` when `more` is short:
// the runs of `list` between its values are copied whole.
void union_into(std::vector<uint32_t>& list, std::span<const uint32_t> more,
                std::vector<uint32_t>& spare) {
  if (more.empty()) return;
  if (list.empty()) {
    list.assign(more.begin(), more.end());
    return;
  }
  spare.clear();
  spare.reserve(list.size() + more.size());
  std::size_t at = 0;
  for (const uint32_t value : more) {
    const std::size_t to = gallop(list, at, value);
    spare.insert(spare.end(), list.begin() + static_cast<std::ptrdiff_t>(at),
                 list.begin() + static_cast<std::ptrdiff_t>(to));
    at = to;
    if (at < list.size() && list[at] == value) continue;
    spare.push_back(value);
  }
  spare.insert(spare.end(), list.begin() + static_cast<std::ptrdiff_t>(at),
               list.end());
  list.swap(spare);
}

// Appends to `absent` the values of `more` that are not in `list`, and to
// `present` those that are, in the order of `more`.
// Each value of `more` is looked up by galloping, so that a short `more`
// costs little however long `list` is; a value below the one before starts
// from the front again. REQUIRES: list ascending.
void split_by(std::span<const uint32_t> more, std::span<const uint32_t> list,
              std::vector<uint32_t>& absent, std::vector<uint32_t>& present) {
  std::size_t at = 0;
  uint32_t last = 0;
  for (const uint32_t value : more) {
    if (value < last) at = 0;
    last = value;
    at = gallop(list, at, value);
    if (at < list.size() && list[at] == value) {
      present.push_back(value);
    } else {
      absent.push_back(value);
    }
  }
}

// Keeps of `list` the values that are in `within`, in order.
void keep_within(std::vector<uint32_t>& list, const DocBits& within) {
  std::size_t kept = 0;
  for (const uint32_t value : list) {
    if (within.has(value)) list[kept++] = value;
  }
  list.resize(kept);
}

void sort_unique(std::vector<uint32_t>& v) {
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The postings that the completions of a token typed after others may
// bring in when only the documents of the others are kept of them (see
// terms_of); beyond this the completion is checked on those documents' texts.
constexpr uint64_t kNarrowedPostingsBudget = 4000000;

// Sorts `list`, made of ascending runs that begin at `starts` (the first at
// 0), by merging neighbouring runs pairwise through `spare`: steps of the
// list's length times the logarithm of the runs', however the runs lie.
void merge_runs(std::vector<uint32_t>& list, std::vector<std::size_t>& starts,
                std::vector<uint32_t>& spare) {
  const auto at = [](std::vector<uint32_t>& v, std::size_t i) {
    return v.begin() + static_cast<std::ptrdiff_t>(i);
  };
  starts.push_back(list.size());
  while (starts.size() > 2) {
    spare.resize(list.size());
    std::size_t kept = 0;
    for (std::size_t r = 0; r + 1 < starts.size(); r += 2) {
      const std::size_t lo = starts[r], mid = starts[r + 1];
      const std::size_t hi = r + 2 < starts.size() ? starts[r + 2] : mid;
      std::merge(at(list, lo), at(list, mid), at(list, mid), at(list, hi),
                 at(spare, lo));
      starts[kept++] = lo;
    }
    starts[kept++] = list.size();
    starts.resize(kept);
    list.swap(spare);
  }
}

// The terms that one query token gathers its documents from; none when the
// token is left to the scorer. `equal` is the term equal to the token, if
// the index has it. A token typed after others whose completions hold more
// postings than `budget`, but no more than kNarrowedPostingsBudget, gathers
// from all of them, `narrowed`: only the documents of the other tokens are
// to be kept of their postings. A token alone takes the closest of its
// completions within `budget` and appends the others to `cut`.
std::optional<std::vector<uint32_t>> terms_of(
    const TermDictionary& terms, const cs::ForgivingQuery::Token& token,
    bool fold, bool alone, uint64_t budget, std::optional<uint32_t>& equal,
    bool& narrowed, std::vector<uint32_t>& cut) {
  narrowed = false;
  std::vector<uint32_t> ids;
  terms.find(token.raw, false, false, ids);
  equal.reset();
  if (!ids.empty()) equal = ids.front();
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
  // Mistyped as it is typed: terms with a prefix one edit away.
  if (token.max_edits > 0)
    terms.find_prefix_within(token.chars, 1, fold, completions);
  sort_unique(completions);
  std::vector<uint32_t> more;
  std::set_difference(completions.begin(), completions.end(), ids.begin(),
                      ids.end(), std::back_inserter(more));
  const uint64_t total = postings_of(terms, more);
  if (total > budget && !alone) {
    if (total > kNarrowedPostingsBudget) return std::nullopt;
    narrowed = true;
  } else if (total > budget) {
    // The closest completions first, then the most frequent: each term's
    // key read once, and sorted.
    struct Key {
      std::size_t length;
      uint32_t count;
      uint32_t id;
    };
    std::vector<Key> keys;
    keys.reserve(more.size());
    for (uint32_t id : more) {
      const TermDictionary::Term t = terms.term(id);
      keys.push_back({t.token.size(), t.posting_count, id});
    }
    // The shortest lengths whose postings fit come whole, in any order; of
    // the first length that does not fit, the terms by count: only those
    // are sorted.
    std::size_t longest = 0;
    for (const Key& k : keys) longest = std::max(longest, k.length);
    std::vector<uint64_t> by_length(longest + 1, 0);
    for (const Key& k : keys) by_length[k.length] += k.count;
    std::size_t last = 0;  // the first length that does not fit whole
    for (uint64_t sum = 0; last <= longest; ++last) {
      if (sum + by_length[last] > budget) break;
      sum += by_length[last];
    }
    const auto shorter =
        std::partition(keys.begin(), keys.end(),
                       [last](const Key& k) { return k.length < last; });
    const auto at_last = std::partition(
        shorter, keys.end(), [last](const Key& k) { return k.length == last; });
    std::sort(shorter, at_last, [](const Key& a, const Key& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.id < b.id;
    });
    uint64_t taken = 0;
    std::size_t n = 0;
    while (n < keys.size()) {
      const uint64_t count = keys[n].count;
      if (n > 0 && taken + count > budget) break;
      taken += count;
      more[n] = keys[n].id;
      ++n;
    }
    for (std::size_t i = n; i < keys.size(); ++i) cut.push_back(keys[i].id);
    more.resize(n);
  }
  ids.insert(ids.end(), more.begin(), more.end());
  sort_unique(ids);
  return ids;
}

// The candidates of a forgiving query and which of them may match otherwise
// than exactly.
struct ForgivingCandidates {
  std::span<const uint32_t> docs;
  // The candidates that hold a term matching a query token without being
  // equal to it, ascending (a superset of them); every candidate when
  // `all_forgiven`. In the others every query token matches its own term
  // alone, so that the bounds of exact matching hold for them.
  std::span<const uint32_t> forgiven;
  bool all_forgiven = false;
  // The candidates in which some query token cannot match its equal term,
  // ascending (a subset of `forgiven`; empty when not known): each pays at
  // least the cheapest cost of a match that is not equal.
  std::span<const uint32_t> costly;
  // The forgiven candidates in which some query token may match more than
  // one term of the text, ascending (a superset of them), when known. In
  // the other forgiven candidates each query token matches one term alone.
  std::span<const uint32_t> several;
  bool several_known = false;
  // The postings of the terms to read came to more than the work allowed:
  // nothing was read.
  bool over_budget = false;
};

// The candidates of a forgiving query: each token's documents, the union of
// its terms' postings, intersected. Gives the query each token's near forms.
// With `work`, a token's postings are read only while they fit in it (and
// taken from it); else the answer is over budget.
Result<ForgivingCandidates> match_forgiving(
    const Index& index, const TermDictionary& terms, cs::ForgivingQuery& fq,
    std::size_t completion_budget, std::size_t* work, SearchScratch& scratch) {
  const bool fold = fq.options().fold_accents;
  const std::size_t distinct = fq.tokens().size();
  ForgivingCandidates out;
  std::vector<uint32_t>& forgiven = scratch.forgiven;
  forgiven.clear();
  std::vector<uint32_t>& costly = scratch.costly;
  costly.clear();
  std::vector<uint32_t>& several = scratch.several;
  several.clear();
  bool costs_known = true;
  // The completions of a token alone that its budget cut.
  std::vector<uint32_t>& cut = scratch.cut;
  cut.clear();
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
  // The others come rarest first, so that a token whose postings far
  // outnumber theirs (a country's code after a place's name) is only looked
  // up for their documents (below); their terms do not depend on the order.
  struct Gathering {
    const cs::ForgivingQuery::Token* token;
    std::optional<std::vector<uint32_t>> ids;  // made here unless completed
    std::optional<uint32_t> equal;
    uint64_t count = 0;  // of the ids' postings
  };
  std::vector<Gathering> gathering;
  for (const cs::ForgivingQuery::Token& token : fq.tokens()) {
    if (token.complete) continue;
    Gathering& g = gathering.emplace_back(Gathering{&token, {}, {}, 0});
    bool narrowed = false;
    g.ids = terms_of(terms, token, fold, distinct == 1, completion_budget,
                     g.equal, narrowed, cut);
    g.count = postings_of(terms, *g.ids);
  }
  sort_few(gathering, [](const Gathering& a, const Gathering& b) {
    return a.count < b.count;
  });
  for (const cs::ForgivingQuery::Token& token : fq.tokens()) {
    if (token.complete) gathering.push_back({&token, {}, {}, 0});
  }
  if (scratch.postings.size() < distinct) scratch.postings.resize(distinct);
  std::vector<std::span<const uint32_t>> lists;
  bool lists_ascending = true;  // each of them strictly
  PostingsReader reader(index.buckets(), &index.bucket_maps());
  std::vector<uint32_t>& postings = scratch.read;
  for (Gathering& g : gathering) {
    const cs::ForgivingQuery::Token* const token = g.token;
    bool narrowed = false;
    if (token->complete) {
      uint64_t budget = completion_budget;
      for (const std::span<const uint32_t> list : lists)
        budget = std::min<uint64_t>(budget, list.size());
      g.ids = terms_of(terms, *token, fold, distinct == 1, budget, g.equal,
                       narrowed, cut);
      if (!g.ids) {
        // Checked on the candidates' texts: any of them may be forgiven.
        out.all_forgiven = true;
        continue;
      }
      g.count = postings_of(terms, *g.ids);
    }
    const std::vector<uint32_t>& ids = *g.ids;
    const std::optional<uint32_t>& equal = g.equal;
    const uint64_t count = g.count;
    if (work != nullptr) {
      if (count > *work) {
        out.over_budget = true;
        return out;
      }
      *work -= static_cast<std::size_t>(count);
    }
    // Postings that far outnumber the documents of the tokens before
    // (say, a country's code after a place's name): only those documents
    // are looked up in them.
    std::span<const uint32_t> earlier;
    bool within_earlier = false;
    if (!narrowed && !lists.empty() && lists_ascending && count >= 64) {
      std::size_t fewest = lists.front().size();
      for (const std::span<const uint32_t> list : lists)
        fewest = std::min(fewest, list.size());
      if (count > 16 * uint64_t{fewest}) {
        const std::span<const uint32_t> all =
            intersect_lists(lists, scratch, true);
        scratch.earlier.assign(all.begin(), all.end());
        earlier = scratch.earlier;
        within_earlier = true;
      }
    }
    // The token's documents: the postings of its own term, if any, with
    // those of every other term it matches. Postings are ascending: a few
    // other lists are merged as they come, many pairwise at the end (sorted
    // whole when one is not ascending).
    std::vector<uint32_t>& docs = scratch.postings[lists.size()];
    std::vector<uint32_t>& others = scratch.others;
    docs.clear();
    others.clear();
    // Narrowed: the documents of the tokens before it, which are ascending.
    std::span<const uint32_t> within;
    if (narrowed && !lists.empty())
      within = intersect_lists(lists, scratch, lists_ascending);
    if (narrowed && (lists.empty() || !strictly_ascending(within))) {
      out.all_forgiven = true;
      continue;
    }
    // The others' documents as bits while this token's postings are read.
    struct Filled {
      DocBits& bits;
      std::span<const uint32_t> docs;
      ~Filled() { bits.clear(docs); }
    } filled{scratch.within, narrowed ? within : std::span<const uint32_t>()};
    filled.bits.fill(filled.docs);
    const bool merge = ids.size() <= 16;
    std::vector<std::size_t>& runs = scratch.runs;
    runs.clear();
    bool runs_ascending = true;
    for (uint32_t id : ids) {
      std::vector<uint32_t>& read_into = id == equal ? docs : postings;
      auto read = within_earlier
                      ? reader.read_within(terms.term(id), earlier, read_into)
                      : reader.read(terms.term(id), read_into);
      if (!read.ok()) return std::move(read).error();
      if (narrowed) keep_within(read_into, scratch.within);
      if (id == equal) continue;
      const auto middle = static_cast<std::ptrdiff_t>(others.size());
      others.insert(others.end(), postings.begin(), postings.end());
      if (merge) {
        std::inplace_merge(others.begin(), others.begin() + middle,
                           others.end());
      } else {
        runs.push_back(static_cast<std::size_t>(middle));
        runs_ascending =
            runs_ascending && std::is_sorted(postings.begin(), postings.end());
      }
    }
    if (!merge && runs_ascending) {
      merge_runs(others, runs, scratch.merged);
    } else if (!merge) {
      std::sort(others.begin(), others.end());
    }
    // A document among the postings of two terms holds both.
    for (std::size_t i = 1; i < others.size(); ++i) {
      if (others[i] == others[i - 1]) several.push_back(others[i]);
    }
    others.erase(std::unique(others.begin(), others.end()), others.end());
    forgiven.insert(forgiven.end(), others.begin(), others.end());
    if (strictly_ascending(docs)) {
      // Those without the equal term pay some cost for this token.
      split_by(others, docs, costly, several);
      union_into(docs, others, scratch.merged);
      // Only postings out of order leave the others out of order.
      lists_ascending = lists_ascending && strictly_ascending(others);
    } else {
      costs_known = false;
      docs.insert(docs.end(), others.begin(), others.end());
      sort_unique(docs);
    }
    if (docs.empty()) return out;
    lists.emplace_back(docs);
  }
  out.docs = intersect_lists(lists, scratch, lists_ascending);
  // Of the documents listed by token, the candidates, ascending: lists
  // that may be far longer than the candidates are filtered, not sorted.
  {
    struct Filled {
      DocBits& bits;
      std::span<const uint32_t> docs;
      ~Filled() { bits.clear(docs); }
    } filled{scratch.within, out.docs};
    filled.bits.fill(out.docs);
    const auto candidates_of = [&](std::vector<uint32_t>& list) {
      keep_within(list, filled.bits);
      sort_unique(list);
      return std::span<const uint32_t>(list);
    };
    out.forgiven = candidates_of(forgiven);
    if (costs_known && !out.all_forgiven) {
      out.costly = candidates_of(costly);
      // A candidate may hold completions that were cut as well. Their
      // postings are read to tell which when that costs less than reading
      // the candidates whose bounds it would tighten.
      uint64_t cut_cost = 0;
      for (uint32_t id : cut) cut_cost += terms.term(id).posting_count + 32;
      const bool whole = cut_cost <= 16 * uint64_t{out.docs.size()};
      for (std::size_t i = 0; whole && i < cut.size(); ++i) {
        auto read = reader.read(terms.term(cut[i]), postings);
        if (!read.ok()) return std::move(read).error();
        keep_within(postings, filled.bits);
        several.insert(several.end(), postings.begin(), postings.end());
      }
      if (whole) {
        out.several = candidates_of(several);
        out.several_known = true;
      }
    }
  }
  return out;
}

// ---- The collector ----

// Reads and scores candidates, keeping the best `limit` in a heap whose front
// ranks last. Once the heap is full, a candidate whose best possible score
// cannot beat its front is passed over as soon as a bound tells: its
// document's figures (once made) before its record is read, the figures or
// its text's length with its distance before its text is read, its text's
// bytes before it is scored.
//
// `scorer` scores every candidate and bounds those not in `forgiven`;
// `loose`, whose bounds hold whatever a candidate matches, bounds those in
// it (ascending); `costly` (ascending), in which every candidate pays at
// least `cost`, lowers those bounds by it. With `one_term` (see
// ForgivingCandidates::several), the forgiven candidates that it does not
// list are bounded from their figures as under exact matching. Exact searches
// have neither. With `importance`, each document's bonus is added to its score
// and to its bounds, and equal scores rank by importance, then by text length.
class Collector final {
 public:
  // How many candidates ahead the figures are asked for.
  static constexpr std::size_t kFiguresAhead = 32;

  Collector(const Index& index, const cs::CandidateScorer& scorer,
            const cs::CandidateScorer& loose,
            std::span<const uint32_t> forgiven,
            std::span<const uint32_t> costly, double cost,
            std::optional<std::span<const uint32_t>> one_term,
            const DocImportance* importance, std::size_t limit,
            SearchScratch& scratch)
      : index_(index),
        scorer_(scorer),
        loose_(loose),
        forgiven_(forgiven),
        costly_(costly),
        one_term_(one_term),
        cost_(cost),
        importance_(importance),
        limit_(limit),
        scratch_(scratch),
        kept_(scratch.kept),
        figures_(index.figures()),
        prefixes_(loose.bounds_by_prefixes()) {
    kept_.clear();
  }

  // Every candidate, in doc_number order.
  Result<std::vector<SearchDocHit>> in_order(
      std::span<const uint32_t> candidates) {
    // The docs file, then the text file.
    Result<const File*> docs = index_.docs();
    if (!docs.ok()) return std::move(docs).error();
    Result<const File*> texts = index_.text();
    if (!texts.ok()) return std::move(texts).error();
    if (scratch_.texts.size() < std::min(limit_, candidates.size()))
      scratch_.texts.resize(std::min(limit_, candidates.size()));
    if (auto visited = visit(*docs.value(), *texts.value(), candidates);
        !visited.ok())
      return std::move(visited).error();
    return hits();
  }

 private:
  // The scorer whose bounds hold for `doc`; `next` walks `forgiven_` along
  // ascending documents.
  const cs::CandidateScorer& bounds_of(uint32_t doc, std::size_t& next) const {
    while (next < forgiven_.size() && forgiven_[next] < doc) ++next;
    return next < forgiven_.size() && forgiven_[next] == doc ? loose_ : scorer_;
  }

  // Whether a candidate whose score is at most `bound`, of importance
  // `weight`, at position `order`, cannot beat the front. Only a higher
  // score beats it, NaN ranks after every number, and an equal score ranks
  // by importance, then length (not known here), then position.
  bool cannot_enter(double bound, float weight, std::size_t order) const {
    const Kept& front = kept_.front();
    const bool bound_nan = std::isnan(bound),
               front_nan = std::isnan(front.score);
    if (bound_nan != front_nan) return bound_nan;
    if (!bound_nan && bound != front.score) return bound < front.score;
    if (importance_ == nullptr) return order > front.order;
    return weight < front.importance;
  }

  static double figures_bound(const cs::CandidateScorer& bounds, bool one_term,
                              const cs::TextFigures& figures,
                              std::optional<double> distance_m) {
    return one_term ? bounds.figures_upper_bound_one_term(figures, distance_m)
                    : bounds.figures_upper_bound(figures, distance_m);
  }

  // Reads and scores the candidates (ascending) in order.
  Result<void> visit(const File& docs_file, const File& text_file,
                     std::span<const uint32_t> docs) {
    DocBatchReader reader(docs_file, text_file, docs, scratch_.reads);
    reader.read_through(index_.docs_map(), index_.text_map());
    std::size_t next_forgiven = 0;  // in `forgiven_`
    std::size_t next_costly = 0;    // in `costly_`
    std::size_t next_several = 0;   // in `*one_term_`
    for (std::size_t order = 0;; ++order) {
      const bool listed = order < docs.size();
      const uint32_t doc = listed ? docs[order] : 0;
      if (figures_ != nullptr && order + kFiguresAhead < docs.size())
        figures_->ask_for(docs[order + kFiguresAhead], prefixes_);
      const cs::CandidateScorer* bounds = &scorer_;
      if (listed) bounds = &bounds_of(doc, next_forgiven);
      float weight = 0;
      double bonus = 0;
      if (importance_ != nullptr && listed) {
        weight = importance_->importance(doc);
        bonus = importance_->bonus(doc);
      }
      // A bound less a cost known to be paid, plus the importance bonus, in
      // the order in which the score is made.
      bool pays = false;
      if (listed && next_costly < costly_.size()) {
        while (next_costly < costly_.size() && costly_[next_costly] < doc)
          ++next_costly;
        pays = next_costly < costly_.size() && costly_[next_costly] == doc;
      }
      const auto lift = [&](double bound) {
        return (pays ? bound - cost_ : bound) + bonus;
      };
      std::optional<cs::TextFigures> known;
      // Whether the figures bound the forgiven candidate's repeats.
      bool one_term = false;
      if (figures_ != nullptr && listed && kept_.size() == limit_) {
        known = figures_->at(doc, prefixes_);
        if (bounds == &loose_ && one_term_) {
          const std::span<const uint32_t> several = *one_term_;
          while (next_several < several.size() && several[next_several] < doc)
            ++next_several;
          one_term =
              next_several == several.size() || several[next_several] != doc;
        }
        if (known &&
            cannot_enter(lift(figures_bound(*bounds, one_term, *known, {})),
                         weight, order)) {
          reader.pass();
          continue;
        }
      }
      Result<bool> more = reader.next_record();
      if (!more.ok()) return std::move(more).error();
      if (!more.value()) break;
      const DocRecord& record = reader.record();
      const double distance =
          scorer_.focus_distance_m(record.latitude, record.longitude);
      const bool full = kept_.size() == limit_;
      if (full &&
          cannot_enter(
              lift(known ? figures_bound(*bounds, one_term, *known, distance)
                         : bounds->upper_bound(record.text_length, distance)),
              weight, order)) {
        auto skipped = reader.skip_text();
        if (!skipped.ok()) return std::move(skipped).error();
        continue;
      }
      Result<std::string_view> doc_text = reader.raw_text();
      if (!doc_text.ok()) return std::move(doc_text).error();
      if (full && cannot_enter(lift(bounds->text_upper_bound(doc_text.value(),
                                                             distance)),
                               weight, order))
        continue;
      const std::optional<double> score =
          scorer_.match_score(doc_text.value(), distance);
      if (!score) continue;
      keep(Kept{importance_ != nullptr ? *score + bonus : *score, weight,
                importance_ != nullptr ? record.text_length : 0, order, record,
                kept_.size()},
           doc_text.value());
    }
    return {};
  }

  void keep(const Kept& candidate, std::string_view text) {
    std::size_t slot;
    if (kept_.size() < limit_) {
      slot = kept_.size();
      kept_.push_back(candidate);
    } else if (ranks_before(candidate, kept_.front())) {
      std::pop_heap(kept_.begin(), kept_.end(), ranks_before<Kept>);
      slot = kept_.back().slot;
      kept_.back() = candidate;
      kept_.back().slot = slot;
    } else {
      return;
    }
    std::push_heap(kept_.begin(), kept_.end(), ranks_before<Kept>);
    // Hits carry valid UTF-8; the score was that of the repaired text.
    std::string& kept_text = scratch_.texts[slot];
    if (routing_store::is_valid_utf8(text)) {
      kept_text.assign(text);
    } else {
      kept_text = routing_store::lossy_utf8(text);
    }
  }

  // Best first.
  std::vector<SearchDocHit> hits() {
    std::sort_heap(kept_.begin(), kept_.end(), ranks_before<Kept>);
    std::vector<SearchDocHit> out;
    out.reserve(kept_.size());
    for (const Kept& k : kept_)
      out.push_back(make_hit(k.record, k.score, scratch_.texts[k.slot]));
    return out;
  }

  const Index& index_;
  const cs::CandidateScorer& scorer_;
  const cs::CandidateScorer& loose_;
  const std::span<const uint32_t> forgiven_;
  const std::span<const uint32_t> costly_;
  const std::optional<std::span<const uint32_t>> one_term_;
  const double cost_;
  const DocImportance* const importance_;
  const std::size_t limit_;
  SearchScratch& scratch_;
  std::vector<Kept>& kept_;
  const std::shared_ptr<const DocFigures> figures_;
  const bool prefixes_;  // whether a bound reads the prefix repeats
};

}  // namespace

std::vector<uint32_t> intersect_postings(std::span<const uint32_t> a,
                                         std::span<const uint32_t> b) {
  std::vector<uint32_t> out;
  intersect_into(a, b, out);
  return out;
}

namespace {

// A candidate read and scored costs about as much as this many postings
// read.
constexpr std::size_t kCandidateWork = 16;

// search(), but with `work`, a forgiving query only, and only while the
// postings it reads and the candidates it visits (kCandidateWork each) fit
// in `*work`; else it sets `gave_up` as soon as it knows, before reading
// them.
Result<std::vector<SearchDocHit>> search_with(const Index& index,
                                              const SearchQuery& query,
                                              std::size_t* work,
                                              bool& gave_up) {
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
    Collector collector(index, scorer, scorer, {}, {}, 0, std::nullopt,
                        query.rank_by_importance ? index.importance() : nullptr,
                        query.limit, s);
    return collector.in_order(candidates.value());
  }

  cs::ForgivingQuery fq(query.text, query.forgiving);
  if (fq.tokens().empty()) return std::vector<SearchDocHit>();
  std::shared_ptr<const TermDictionary> terms;
  if (work == nullptr) {
    auto made = index.terms();
    if (!made.ok()) return std::move(made).error();
    terms = std::move(made).value();
  } else {
    terms = index.terms_if_made();
    // Near forms two edits away are many to find in a large dictionary.
    const bool far = std::any_of(
        fq.tokens().begin(), fq.tokens().end(),
        [](const cs::ForgivingQuery::Token& t) { return t.max_edits > 1; });
    if (terms == nullptr || far) {
      gave_up = true;
      return std::vector<SearchDocHit>();
    }
  }
  auto candidates =
      match_forgiving(index, *terms, fq, query.completion_budget, work, s);
  if (!candidates.ok()) return std::move(candidates).error();
  const ForgivingCandidates& c = candidates.value();
  if (c.over_budget ||
      (work != nullptr && c.docs.size() > *work / kCandidateWork)) {
    gave_up = true;
    return std::vector<SearchDocHit>();
  }
  if (c.docs.empty()) return std::vector<SearchDocHit>();
  const cs::CandidateScorer loose(fq, query.near, false);
  const DocImportance* importance = index.importance();
  if (c.all_forgiven) {
    Collector collector(index, loose, loose, {}, {}, 0, std::nullopt,
                        importance, query.limit, s);
    return collector.in_order(c.docs);
  }
  const cs::CandidateScorer scorer(fq, query.near, true);
  // The cheapest match that is not equal.
  const cs::ForgivingOptions& o = query.forgiving;
  const double cost = o.fold_accents          ? cs::kFoldCost
                      : o.complete_last_token ? cs::kCompletionCost
                                              : cs::kTypoCost;
  std::optional<std::span<const uint32_t>> one_term;
  if (c.several_known) one_term = c.several;
  Collector collector(index, scorer, loose, c.forgiven, c.costly, cost,
                      one_term, importance, query.limit, s);
  return collector.in_order(c.docs);
}

}  // namespace

Result<std::vector<SearchDocHit>> search(const Index& index,
                                         const SearchQuery& query) {
  bool gave_up = false;
  return search_with(index, query, nullptr, gave_up);
}

std::optional<Result<std::vector<SearchDocHit>>> search_within(
    const Index& index, const SearchQuery& query, std::size_t work) {
  if (!query.forgiving.any() || !index.importance_known()) return std::nullopt;
  bool gave_up = false;
  Result<std::vector<SearchDocHit>> hits =
      search_with(index, query, &work, gave_up);
  if (gave_up) return std::nullopt;
  return hits;
}

}  // namespace core_search_index
