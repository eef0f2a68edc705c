// How often a forgiving search puts the place the driver meant first, for
// the service and for Xapian, on an index of the world's cities:
//
//   forgiving_quality --manifest PATH --xapian DIR --places TSV
//                     --cases OUT.tsv [--results OUT.tsv] [--per-mode 100]
//                     [--seed 1]
//
// PLACES holds one place per line, "geonames_id<TAB>population<TAB>name", the
// ids being the keys of the documents of both indexes (the service's index
// given by its manifest, with or without importance, and the Xapian
// database that xapian_index_build --folded made of the same input).
//
// The cases are made from the most populous places, walking them from the
// most populous down until `per-mode` cases of each mode are found, with a
// fixed seed, and written to --cases; the query is the typed name alone:
//   - fold: a name with a character that folding changes, its tokens folded
//     (typed without accents);
//   - typo: a name with a token of at least 5 scalar values, one of them
//     with one random edit (typed_queries.h; a deletion in a token of 5
//     leaves 4, which neither side forgives);
//   - complete: the name cut after a random number of scalar values from 3
//     to its length - 1, drawn again (at most 10 times) while the cut does
//     not end in a piece of at least 2 alphanumeric characters;
//   - complete_typo: the same with at least 5 and the cut's last piece of at
//     least 5, which then gets one random edit.
// Ambiguous cases (prefix modes only): a place more populous than the
// intended one whose name, its tokens lower-cased, folded and joined by one
// space, begins with the typed text made the same way (for complete_typo:
// with the typed text or with the prefix before the edit). Such a place is
// as good an answer to the letters typed, so the report gives the
// first-place rate with and without them.
//
// For each case, the rank (1-based; 0: not among the first 100) of the
// intended place's id among the hits of:
//   - the service with the options of the mode alone (completion, max_typos
//     1, folding, or completion with max_typos 1);
//   - the service with every forgiving option on (completion, max_typos 1,
//     folding), as an app sends them while the driver types;
//   - Xapian in the matching mode of xapian_forgiving.h, ranked by BM25.
// --results writes the cases with the three ranks. The report gives per mode:
// the cases, the ambiguous ones, and for each column the first-place and
// top-3 rates.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/core_search/unicode.h"
#include "typed_queries.h"
#include "xapian_forgiving.h"

namespace {

namespace cs = routing_store::core_search;
using core_search_index::CoreSearchRuntime;
using core_search_index::IndexSwitch;
using namespace varnu_bench;

constexpr std::size_t kDepth = 100;  // hits looked at per search

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "forgiving_quality: %s\n", message.c_str());
  std::exit(1);
}

struct Place {
  uint64_t key = 0;
  uint64_t population = 0;
  std::string name;
  std::string norm;  // tokens, folded, joined by one space
};

struct Case {
  TypedMode mode;
  const Place* place;
  std::string query;
  bool ambiguous = false;
  int rank_alone = 0, rank_all = 0, rank_xapian = 0;
};

std::string normalized(std::string_view text) {
  std::string out;
  for (const std::string& t : cs::query_tokens_ordered(text)) {
    if (!out.empty()) out += ' ';
    out += cs::fold_token(t);
  }
  return out;
}

std::vector<Place> read_places(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path);
  std::vector<Place> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find('\t');
    const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) fail("bad line in " + path + ": " + line);
    Place p;
    p.key = std::stoull(line.substr(0, a));
    p.population = std::stoull(line.substr(a + 1, b - a - 1));
    p.name = line.substr(b + 1);
    p.norm = normalized(p.name);
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [](const Place& x, const Place& y) {
    return x.population != y.population ? x.population > y.population
                                        : x.key < y.key;
  });
  return out;
}

// The scalar values of the name up to `len`, if they end in a piece of at
// least `piece` alphanumeric characters; else empty.
std::string cut(const std::u32string& chars, std::size_t len,
                std::size_t piece) {
  std::string text = utf8(std::u32string_view(chars).substr(0, len));
  const std::string typed = typed_token(text);
  if (typed.empty() || cs::count_scalar_values(typed) < piece) return {};
  return text;
}

// One case of `mode` for the place, or none when its name does not fit.
std::optional<std::string> make_query(const Place& p, TypedMode mode, Rng& rng,
                                      std::string& before_edit) {
  std::vector<std::string> tokens = cs::query_tokens_ordered(p.name);
  if (tokens.empty()) return std::nullopt;
  const auto join = [&tokens] {
    std::string out;
    for (const std::string& t : tokens) out += (out.empty() ? "" : " ") + t;
    return out;
  };
  switch (mode) {
    case TypedMode::kFold: {
      if (cs::folds_to_itself(p.name)) return std::nullopt;
      bool changed = false;
      for (std::string& t : tokens) {
        const std::string f = cs::fold_token(t);
        changed |= f != t;
        t = f;
      }
      if (!changed) return std::nullopt;
      return join();
    }
    case TypedMode::kTypo: {
      std::vector<std::size_t> fit;
      for (std::size_t i = 0; i < tokens.size(); ++i)
        if (cs::count_scalar_values(tokens[i]) >= cs::kOneTypoLength)
          fit.push_back(i);
      if (fit.empty()) return std::nullopt;
      std::string& t = tokens[fit[rng.below(fit.size())]];
      t = edit(t, rng);
      return join();
    }
    case TypedMode::kComplete:
    case TypedMode::kCompleteTypo: {
      const bool typo = mode == TypedMode::kCompleteTypo;
      const std::u32string chars = cs::to_code_points(p.name);
      const std::size_t least = typo ? 5 : 3;
      if (chars.size() < least + 1) return std::nullopt;
      for (int attempt = 0; attempt < 10; ++attempt) {
        const std::size_t len = least + rng.below(chars.size() - least);
        std::string text = cut(chars, len, typo ? cs::kOneTypoLength : 2);
        if (text.empty()) continue;
        if (!typo) return text;
        before_edit = text;
        // The cut's last piece, as typed (case kept), gets the edit.
        const std::u32string c = cs::to_code_points(text);
        std::size_t begin = c.size();
        while (begin > 0 && cs::is_alphanumeric(c[begin - 1])) --begin;
        const std::u32string_view view(c);
        return utf8(view.substr(0, begin)) +
               edit(utf8(view.substr(begin)), rng);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool begins_any_more_populous(const std::vector<Place>& places, const Place& p,
                              const std::string& typed) {
  if (typed.empty()) return false;
  for (const Place& other : places) {
    if (other.population <= p.population) break;  // sorted, most first
    if (other.norm.starts_with(typed)) return true;
  }
  return false;
}

std::vector<Case> make_cases(const std::vector<Place>& places,
                             std::size_t per_mode, uint64_t seed) {
  std::vector<Case> out;
  Rng rng(seed);
  for (const TypedMode mode :
       {TypedMode::kFold, TypedMode::kTypo, TypedMode::kComplete,
        TypedMode::kCompleteTypo}) {
    std::size_t made = 0;
    for (const Place& p : places) {
      if (made == per_mode) break;
      std::string before_edit;
      auto q = make_query(p, mode, rng, before_edit);
      if (!q) continue;
      Case c{mode, &p, *q};
      if (mode == TypedMode::kComplete || mode == TypedMode::kCompleteTypo)
        c.ambiguous =
            begins_any_more_populous(places, p, normalized(c.query)) ||
            begins_any_more_populous(places, p, normalized(before_edit));
      out.push_back(std::move(c));
      ++made;
    }
    if (made < per_mode)
      std::fprintf(stderr, "only %zu %s cases\n", made, mode_name(mode));
  }
  return out;
}

int rank_of(const std::vector<uint64_t>& keys, uint64_t key) {
  const auto it = std::find(keys.begin(), keys.end(), key);
  return it == keys.end() ? 0 : static_cast<int>(it - keys.begin()) + 1;
}

struct Options {
  std::string manifest, xapian, places, cases, results;
  std::size_t per_mode = 100;
  uint64_t seed = 1;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) fail("missing value for " + std::string(arg));
    const char* value = argv[++i];
    if (arg == "--manifest") {
      o.manifest = value;
    } else if (arg == "--xapian") {
      o.xapian = value;
    } else if (arg == "--places") {
      o.places = value;
    } else if (arg == "--cases") {
      o.cases = value;
    } else if (arg == "--results") {
      o.results = value;
    } else if (arg == "--per-mode") {
      o.per_mode = static_cast<std::size_t>(std::max(1, std::atoi(value)));
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value, nullptr, 10);
    } else {
      fail("unknown option " + std::string(arg));
    }
  }
  if (o.manifest.empty() || o.xapian.empty() || o.places.empty() ||
      o.cases.empty())
    fail("--manifest, --xapian, --places and --cases are required");
  return o;
}

int run(const Options& o) {
  const std::vector<Place> places = read_places(o.places);
  std::vector<Case> cases = make_cases(places, o.per_mode, o.seed);
  {
    std::ofstream out(o.cases, std::ios::binary);
    out << "mode\tgeonames_id\tpopulation\tname\tquery\tambiguous\n";
    for (const Case& c : cases)
      out << mode_name(c.mode) << '\t' << c.place->key << '\t'
          << c.place->population << '\t' << c.place->name << '\t' << c.query
          << '\t' << c.ambiguous << '\n';
    if (!out) fail("cannot write " + o.cases);
  }

  auto runtime = CoreSearchRuntime::load_from_manifest(o.manifest);
  if (!runtime.ok()) fail(runtime.error().message());
  const IndexSwitch indexes(runtime.value());
  XapianForgiving xapian(o.xapian);
  const auto service = [&](const std::string& text,
                           const cs::ForgivingOptions& options) {
    core_search_index::SearchQuery q;
    q.text = text;
    q.limit = kDepth;
    q.forgiving = options;
    auto hits = core_search_index::search(*indexes.current(), q);
    if (!hits.ok()) fail("search \"" + text + "\": " + hits.error().message());
    std::vector<uint64_t> keys;
    for (const auto& h : hits.value()) keys.push_back(h.doc_key);
    return keys;
  };
  for (Case& c : cases) {
    c.rank_alone =
        rank_of(service(c.query, mode_options(c.mode)), c.place->key);
    c.rank_all = rank_of(service(c.query, all_options()), c.place->key);
    std::vector<uint64_t> keys;
    for (const Xapian::docid id :
         xapian.search(c.query, xapian_mode(c.mode), kDepth))
      keys.push_back(xapian.key(id));
    c.rank_xapian = rank_of(keys, c.place->key);
  }
  if (!o.results.empty()) {
    std::ofstream out(o.results, std::ios::binary);
    out << "mode\tgeonames_id\tpopulation\tname\tquery\tambiguous\t"
           "rank_service_mode\trank_service_all\trank_xapian\n";
    for (const Case& c : cases)
      out << mode_name(c.mode) << '\t' << c.place->key << '\t'
          << c.place->population << '\t' << c.place->name << '\t' << c.query
          << '\t' << c.ambiguous << '\t' << c.rank_alone << '\t' << c.rank_all
          << '\t' << c.rank_xapian << '\n';
    if (!out) fail("cannot write " + o.results);
  }

  std::printf(
      "%zu cases from %zu places; rank of the intended place among the first "
      "%zu hits\n",
      cases.size(), places.size(), kDepth);
  std::printf("%-27s %5s %5s | %-13s | %-13s | %-13s\n", "mode", "cases",
              "ambig", "service: mode", "service: all", "Xapian");
  std::printf("%-27s %5s %5s | %6s %6s | %6s %6s | %6s %6s\n", "", "", "",
              "1st", "top3", "1st", "top3", "1st", "top3");
  for (const TypedMode mode :
       {TypedMode::kFold, TypedMode::kTypo, TypedMode::kComplete,
        TypedMode::kCompleteTypo}) {
    for (const bool skip_ambiguous : {false, true}) {
      const bool prefix =
          mode == TypedMode::kComplete || mode == TypedMode::kCompleteTypo;
      if (skip_ambiguous && !prefix) continue;
      std::size_t n = 0, ambiguous = 0;
      std::size_t first[3] = {}, top3[3] = {};
      for (const Case& c : cases) {
        if (c.mode != mode) continue;
        ambiguous += c.ambiguous;
        if (skip_ambiguous && c.ambiguous) continue;
        ++n;
        const int ranks[3] = {c.rank_alone, c.rank_all, c.rank_xapian};
        for (int k = 0; k < 3; ++k) {
          first[k] += ranks[k] == 1;
          top3[k] += ranks[k] >= 1 && ranks[k] <= 3;
        }
      }
      if (n == 0) continue;
      const auto pct = [n](std::size_t x) {
        return 100.0 * static_cast<double>(x) / static_cast<double>(n);
      };
      const std::string label = std::string(mode_name(mode)) +
                                (skip_ambiguous ? " (unambiguous)" : "");
      std::printf(
          "%-27s %5zu %5s | %5.1f%% %5.1f%% | %5.1f%% %5.1f%% | %5.1f%% "
          "%5.1f%%\n",
          label.c_str(), n,
          prefix && !skip_ambiguous ? std::to_string(ambiguous).c_str() : "-",
          pct(first[0]), pct(top3[0]), pct(first[1]), pct(top3[1]),
          pct(first[2]), pct(top3[2]));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const Xapian::Error& e) {
    fail("xapian: " + e.get_description());
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
