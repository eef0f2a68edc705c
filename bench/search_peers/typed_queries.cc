/*
 * Generates benchmark queries from indexed texts and stores them in tab-separated files.
 * make_queries draws a random text and tokenises it in order. make_one then picks a token that
 * fits the mode and a window of one to three tokens around it, and edits, cuts or folds them. A
 * single Rng is passed through every draw, so the same seed, texts and call order give the same
 * queries. mode_name and parse_mode are inverses and fix the mode column of the file format, which
 * write_queries and read_queries share.
 */
#include "typed_queries.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/core_search/unicode.h"
#include "routing_store/utf8.h"

namespace varnu_bench {

namespace cs = routing_store::core_search;

uint64_t Rng::next() {
  // Adds a fixed step to the state, then mixes its bits, so the output depends only on the seed
  // and on how many draws came before.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::size_t Rng::below(std::size_t n) {
  return static_cast<std::size_t>(next() % n);
}

const char* mode_name(TypedMode mode) {
  switch (mode) {
    case TypedMode::kComplete:
      return "complete";
    case TypedMode::kTypo:
      return "typo";
    case TypedMode::kFold:
      return "fold";
    case TypedMode::kCompleteTypo:
      return "complete_typo";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

std::optional<TypedMode> parse_mode(std::string_view name) {
  // Tries each mode's name in turn, so any name that mode_name cannot produce gives nullopt.
  for (const TypedMode m : {TypedMode::kComplete, TypedMode::kTypo,
                            TypedMode::kFold, TypedMode::kCompleteTypo})
    if (name == mode_name(m)) return m;
  return std::nullopt;
}

cs::ForgivingOptions mode_options(TypedMode mode) {
  cs::ForgivingOptions o;
  // kCompleteTypo turns on both completion and one typo; kFold turns on folding and nothing else.
  o.complete_last_token =
      mode == TypedMode::kComplete || mode == TypedMode::kCompleteTypo;
  o.max_typos =
      mode == TypedMode::kTypo || mode == TypedMode::kCompleteTypo ? 1 : 0;
  o.fold_accents = mode == TypedMode::kFold;
  return o;
}

cs::ForgivingOptions all_options() { return {true, 1, true}; }

XapianMode xapian_mode(TypedMode mode) {
  switch (mode) {
    case TypedMode::kComplete:
      return XapianMode::kComplete;
    case TypedMode::kTypo:
      return XapianMode::kTypos;
    case TypedMode::kFold:
      return XapianMode::kFold;
    case TypedMode::kCompleteTypo:
      return XapianMode::kCompleteTypos;
  }
  return XapianMode::kExact;
}

std::string utf8(std::u32string_view chars) {
  std::string out;
  for (const char32_t c : chars) routing_store::append_utf8(out, c);
  return out;
}

std::string typed_token(std::string_view text) {
  const std::u32string chars = cs::to_code_points(cs::to_lower_full(text));
  // Walks back from the end over alphanumeric code points. For example, "Rue de la Pa" gives "pa";
  // "Paris " gives an empty piece because it ends in a space; "Rue A" gives a piece of length 1,
  // which is too short.
  std::size_t begin = chars.size();
  while (begin > 0 && cs::is_alphanumeric(chars[begin - 1])) --begin;
  if (chars.size() - begin < 2) return {};
  return utf8(std::u32string_view(chars).substr(begin));
}

std::string edit(std::string_view word, Rng& rng) {
  std::u32string c = cs::to_code_points(word);
  const auto letter = [&rng] {
    return static_cast<char32_t>(U'a' + rng.below(26));
  };
  // 0 is a substitution, 1 a deletion, 2 an insertion and 3 a swap; a swap with no usable pair
  // falls back to a substitution.
  const std::size_t kind = rng.below(4);
  if (kind == 1) {
    c.erase(rng.below(c.size()), 1);
  } else if (kind == 2) {
    c.insert(c.begin() + static_cast<std::ptrdiff_t>(rng.below(c.size() + 1)),
             letter());
  } else {
    bool swapped = false;
    if (kind == 3) {
      std::vector<std::size_t> at;
      // Only unequal neighbours are candidates, because swapping equal ones would leave the word
      // unchanged.
      for (std::size_t i = 0; i + 1 < c.size(); ++i)
        if (c[i] != c[i + 1]) at.push_back(i);
      if (!at.empty()) {
        const std::size_t i = at[rng.below(at.size())];
        std::swap(c[i], c[i + 1]);
        swapped = true;
      }
    }
    if (!swapped) {
      const std::size_t i = rng.below(c.size());
      char32_t l = letter();
      while (l == c[i]) l = letter();
      c[i] = l;
    }
  }
  return utf8(c);
}

namespace {

std::string join(const std::vector<std::string>& tokens, std::size_t begin,
                 std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i];
  }
  return out;
}

// A window of 1 to 3 consecutive tokens that holds token `i`.
std::pair<std::size_t, std::size_t> window(std::size_t n, std::size_t i,
                                           Rng& rng) {
  // The width is clipped to the token count, and begin is drawn from [lo, hi] so the window stays
  // inside [0, n) and covers i. For example, with n=5, i=4 and w=3, lo and hi are both 2, so the
  // window is tokens 2 to 4.
  const std::size_t w = std::min(n, 1 + rng.below(3));
  const std::size_t lo = i + 1 >= w ? i + 1 - w : 0;
  const std::size_t hi = std::min(i, n - w);
  const std::size_t begin = lo + rng.below(hi - lo + 1);
  return {begin, begin + w};
}

// One query of `mode` from the text's tokens, or none when the text does
// not fit the mode.
std::optional<std::string> make_one(std::vector<std::string> tokens,
                                    TypedMode mode, Rng& rng) {
  // tokens is taken by value, so the edits below never reach the caller's vector.
  if (tokens.empty()) return std::nullopt;
  const std::size_t n = tokens.size();
  std::vector<std::size_t> fit;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t chars = cs::count_scalar_values(tokens[i]);
    // Every token fits kComplete; kTypo needs a token long enough for one typo; kFold needs a
    // token that folding changes.
    if (mode == TypedMode::kComplete ||
        (mode == TypedMode::kTypo && chars >= cs::kOneTypoLength) ||
        (mode == TypedMode::kFold && cs::fold_token(tokens[i]) != tokens[i]))
      fit.push_back(i);
  }
  if (fit.empty()) return std::nullopt;
  if (mode == TypedMode::kComplete) {
    // Completion centres its window on any random token, not on a member of fit.
    const auto [begin, end] = window(n, rng.below(n), rng);
    std::u32string last = cs::to_code_points(tokens[end - 1]);
    if (last.size() > 2) {
      // The cut length ranges from 2 to min(6, L-1), so the last token always ends up shorter. For
      // example, L=4 gives 2 or 3, and L=10 gives 2 to 6.
      const std::size_t most = std::min<std::size_t>(6, last.size() - 1);
      last.resize(2 + rng.below(most - 1));
    }
    tokens[end - 1] = utf8(last);
    return join(tokens, begin, end);
  }
  const std::size_t i = fit[rng.below(fit.size())];
  const auto [begin, end] = window(n, i, rng);
  if (mode == TypedMode::kTypo) {
    // Only the chosen token is edited; for fold, every token in the window is folded, and those
    // that folding leaves alone stay the same.
    tokens[i] = edit(tokens[i], rng);
  } else {
    for (std::size_t k = begin; k < end; ++k)
      tokens[k] = cs::fold_token(tokens[k]);
  }
  return join(tokens, begin, end);
}

}  // namespace

std::vector<TypedQuery> make_queries(const std::vector<std::string>& texts,
                                     TypedMode mode, std::size_t count,
                                     Rng& rng) {
  std::vector<TypedQuery> out;
  if (texts.empty()) return out;
  // The try limit of 1000 per wanted query ends the loop when few texts fit the mode. Each try
  // also advances rng.
  for (std::size_t tries = 0; out.size() < count && tries < 1000 * count;
       ++tries) {
    const std::string& text = texts[rng.below(texts.size())];
    if (auto q = make_one(cs::query_tokens_ordered(text), mode, rng))
      out.push_back({mode, std::move(*q)});
  }
  return out;
}

void write_queries(const std::string& path,
                   const std::vector<TypedQuery>& queries) {
  // Binary mode writes '\n' unchanged, which matches the reader's line split.
  std::ofstream out(path, std::ios::binary);
  for (const TypedQuery& q : queries)
    out << mode_name(q.mode) << '\t' << q.text << '\n';
  // The stream is checked once after all writes, so both a failed open and a failed write end up
  // here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<TypedQuery> read_queries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<TypedQuery> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    // A line without a tab is skipped; the query text is everything after the first tab.
    if (tab == std::string::npos) continue;
    const auto mode = parse_mode(std::string_view(line).substr(0, tab));
    if (!mode) throw std::runtime_error("unknown mode in " + line);
    out.push_back({*mode, line.substr(tab + 1)});
  }
  return out;
}

}  // namespace varnu_bench
