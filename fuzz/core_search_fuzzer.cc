// Feeds arbitrary bytes through the token functions and the scorer and checks
// their invariants, and checks both against the plain step-by-step version;
// the candidate scorer the search uses must agree with them, and its bounds
// must hold.
// Input: one byte that picks where the query ends, the query, the candidate.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/core_search/reference_for_test.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/core_search/unicode.h"
#include "routing_store/utf8.h"

namespace {

namespace cs = routing_store::core_search;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::vector<std::string> split_at_spaces(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = std::min(s.find(' ', i), s.size());
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void check_tokens(std::string_view text) {
  const std::vector<std::string> ordered = cs::query_tokens_ordered(text);
  for (const std::string& t : ordered) {
    check(routing_store::is_valid_utf8(t), "token is valid UTF-8");
    const std::u32string chars = cs::reference::decode(t);
    check(chars.size() >= 2, "token has two or more scalar values");
    check(std::all_of(chars.begin(), chars.end(), cs::is_alphanumeric),
          "token has no separator");
  }
  check(ordered == cs::reference::tokens_ordered(text),
        "ordered tokens match the plain rule");

  // The tokens of the lower-cased text are the same: lower-casing is
  // idempotent and the rule decides separation after lower-casing.
  const std::string lower = cs::to_lower_full(text);
  check(cs::query_tokens_ordered(lower) == ordered,
        "tokens of the lower-cased text");
  // And they are the long pieces of its normalised form.
  std::vector<std::string> pieces =
      split_at_spaces(cs::normalize_token_gaps(lower));
  std::erase_if(pieces, [](const std::string& p) {
    return cs::count_scalar_values(p) < 2;
  });
  check(pieces == ordered,
        "tokens are the long pieces of the normalised lower-case");

  const std::vector<std::string> for_and = cs::query_tokens_for_and(text);
  check(std::adjacent_find(for_and.begin(), for_and.end(),
                           [](const std::string& a, const std::string& b) {
                             return !(a < b);
                           }) == for_and.end(),
        "for_and is strictly ascending");
  std::vector<std::string> sorted = ordered;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  check(for_and == sorted, "for_and holds the distinct ordered tokens");

  check(cs::phrase_tokens_in_order(text, ordered) == !ordered.empty(),
        "own tokens are in order");
  std::vector<std::string> every_other;
  for (std::size_t i = 0; i < ordered.size(); i += 2)
    every_other.push_back(ordered[i]);
  check(cs::phrase_tokens_in_order(text, every_other) == !every_other.empty(),
        "a subsequence is in order");
  if (ordered.size() >= 2 && ordered.front() != ordered.back()) {
    const std::vector<std::string> reversed(ordered.rbegin(), ordered.rend());
    check(cs::phrase_tokens_in_order(text, reversed) ==
              cs::reference::phrase_in_order(text, reversed),
          "reversed phrase matches the plain rule");
  }

  const std::string normal = cs::normalize_token_gaps(text);
  check(routing_store::is_valid_utf8(normal), "normalised text is valid UTF-8");
  check(cs::normalize_token_gaps(normal) == normal,
        "normalize_token_gaps is idempotent");
  check(normal.empty() || (normal.front() != ' ' && normal.back() != ' '),
        "no outer spaces");
  check(normal.find("  ") == std::string::npos, "no double spaces");
  check(normal == cs::reference::normalize(cs::reference::decode(text)),
        "normalised text matches the plain rule");
}

// Bit-identical, or both NaN (whose payloads carry no meaning).
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// `bound` is no lower than `score`; NaN only together.
bool bounds(double bound, double score) {
  if (std::isnan(bound) || std::isnan(score))
    return std::isnan(bound) && std::isnan(score);
  return score <= bound;
}

// The search scores with CandidateScorer and skips a candidate by its bounds:
// the score must be the plain one bit for bit, and no bound below it.
void check_scorer(std::string_view query, std::string_view candidate,
                  const std::vector<std::string>& and_tokens,
                  const std::vector<std::string>& ordered_tokens, float lat,
                  float lon, const std::optional<cs::NearBias>& near,
                  double want) {
  const cs::CandidateScorer scorer(query, and_tokens, ordered_tokens, near);
  const double distance = scorer.focus_distance_m(lat, lon);
  const double got = scorer.score(candidate, distance);
  check(same(got, want), "scorer gives the plain score");
  check(bounds(scorer.upper_bound(candidate.size(), distance), got),
        "upper_bound of the text's length");
  check(bounds(scorer.text_upper_bound(candidate, distance), got),
        "text_upper_bound");
  const cs::TextFigures figures = cs::text_figures(candidate);
  check(bounds(scorer.figures_upper_bound(figures, distance), got),
        "figures_upper_bound");
  check(bounds(scorer.figures_upper_bound(figures.scored(), distance), got),
        "figures_upper_bound of the scored figures");
  const double anywhere = scorer.figures_upper_bound(figures, std::nullopt);
  check(!std::isnan(anywhere) && (std::isnan(got) || got <= anywhere),
        "figures_upper_bound for any position");
}

void check_score(std::string_view query, std::string_view candidate,
                 const std::uint8_t* tail, std::size_t tail_size) {
  const auto and_tokens = cs::query_tokens_for_and(query);
  const auto ordered_tokens = cs::query_tokens_ordered(query);
  const double plain = cs::score_token_and_candidate(
      candidate, query, and_tokens, ordered_tokens, 0, 0, std::nullopt);
  const double n = static_cast<double>(and_tokens.size());
  check(plain >= n - 3 && plain <= n + 15 + 1.4 * n, "score within its bounds");
  check(same(plain, cs::reference::score(candidate, query, and_tokens,
                                         ordered_tokens, 0, 0, std::nullopt)),
        "score matches the plain formula");
  check_scorer(query, candidate, and_tokens, ordered_tokens, 0, 0, std::nullopt,
               plain);

  // A position and a focus from the last 32 bytes of the input, if any.
  if (tail_size < 32) return;
  float lat, lon;
  double flat, flon, radius;
  std::memcpy(&lat, tail, 4);
  std::memcpy(&lon, tail + 4, 4);
  std::memcpy(&flat, tail + 8, 8);
  std::memcpy(&flon, tail + 16, 8);
  std::memcpy(&radius, tail + 24, 8);
  const cs::NearBias near{flat, flon, radius};
  const double focused = cs::score_token_and_candidate(
      candidate, query, and_tokens, ordered_tokens, lat, lon, near);
  check(same(focused, cs::reference::score(candidate, query, and_tokens,
                                           ordered_tokens, lat, lon, near)),
        "focused score matches the plain formula");
  check_scorer(query, candidate, and_tokens, ordered_tokens, lat, lon, near,
               focused);
  // Latitudes beyond +-90 degrees can make the haversine term negative and
  // the score NaN; within range every finite input gives a number.
  const bool in_range = std::isfinite(lon) && std::isfinite(flon) &&
                        std::fabs(lat) <= 90 && std::fabs(flat) <= 90;
  if (in_range) {
    check(!std::isnan(focused), "coordinates in range give a number");
    check(focused - plain >= -1e-9 && focused - plain <= 4 + 1e-9,
          "focus adds 0 to 4");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = all.empty() ? 0 : data[0] % (all.size() + 1);
  const std::string_view query = all.substr(0, split);
  const std::string_view candidate = all.substr(split);
  check_tokens(all);
  check_tokens(query);
  const std::size_t tail = std::min<std::size_t>(size, 32);
  check_score(query, candidate, data + size - tail, tail);
  return 0;
}
