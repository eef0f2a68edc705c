#pragma once

// Relevance score of one candidate document for a query. Higher is better.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routing_store::core_search {

class ForgivingQuery;

// The focus of a search: a point and a radius in metres.
struct NearBias {
  double latitude = 0;
  double longitude = 0;
  double radius_m = 0;
};

// The haversine great-circle distance in metres between two points given in
// degrees, on a sphere of radius 6371000 m. NaN if any coordinate is NaN or
// infinite, and possibly for latitudes beyond +-90 degrees (the haversine
// term can then fall below zero).
double great_circle_distance_m(double latitude, double longitude,
                               double focus_latitude, double focus_longitude);

// The score of one candidate: the number of query tokens, +10 if the
// lower-cased, gap-normalised query occurs in the candidate's text treated the
// same way, +5 if the query's tokens occur in order, +0.35 per extra
// occurrence of a query token (at most 4 per token), minus the text's length
// in scalar values / 180 (at most 3), and with a focus +3 inside its radius or
// +0.6 within three radii, plus 1 / (1 + distance in km). Evaluated in that
// order in double precision; the float coordinates are widened exactly.
// `and_tokens` and `ordered_tokens` are query_tokens_for_and(query_text) and
// query_tokens_ordered(query_text). Pure; safe to call from any thread.
double score_token_and_candidate(std::string_view candidate_text,
                                 std::string_view query_text,
                                 const std::vector<std::string>& and_tokens,
                                 const std::vector<std::string>& ordered_tokens,
                                 float latitude, float longitude,
                                 const std::optional<NearBias>& near);

// What a text's score depends on besides the query and the focus: how many
// scalar values it has (as the length penalty counts them, after repair), how
// often its most frequent token occurs, and the repeats that all its tokens
// can add together (among the tokens that the score matches against the
// query's).
struct TextFigures {
  // Beyond these no score changes: the length penalty stops growing at 540
  // scalar values, and a token's occurrences after the fifth add nothing.
  static constexpr std::size_t kScoredScalars = 540;
  static constexpr std::size_t kScoredRepeats = 5;
  // Sums of repeats from this on are kept as this and bound nothing.
  static constexpr std::size_t kKeptRepeatSum = 7;

  std::size_t scalars = 0;
  std::size_t most_repeats = 0;  // 0 for a text without tokens
  // Over its distinct tokens, the occurrences after the first that a score
  // counts (at most four a token).
  std::size_t repeat_sum = 0;
  // How many of its tokens begin with the same two bytes once folded
  // (fold_token), at most: every token whose folded form begins with a
  // folded form of two bytes or more, as a completion or a folded match of
  // a query token does, is among them. At least most_repeats.
  std::size_t prefix_repeats = 0;

  // The same figures cut to what a bound tells apart; every bound takes them
  // as the figures themselves.
  TextFigures scored() const {
    return {std::min(scalars, kScoredScalars),
            std::min(most_repeats, kScoredRepeats),
            std::min(repeat_sum, kKeptRepeatSum),
            std::min(prefix_repeats, kScoredRepeats)};
  }

  friend bool operator==(const TextFigures&, const TextFigures&) = default;
};

// The figures of `text`, which may be invalid UTF-8. Pure; safe to call from
// any thread.
TextFigures text_figures(std::string_view text);

// The scoring of many candidates for one query: the query's lower-cased,
// gap-normalised form is made once, and the focus terms are split off so that
// a candidate's position can be weighed before its text is read.
//
//   score(text, focus_distance_m(lat, lon)) is bit for bit
//   score_token_and_candidate(text, query_text, and_tokens, ordered_tokens,
//                             lat, lon, near).
//
// A text that is not valid UTF-8 scores as its lossy decoding (each maximal
// invalid subsequence read as U+FFFD), so the bytes of a file may be scored
// without repairing them first. Borrows the token lists, which must outlive
// it. Immutable after construction; const calls are safe from any thread.
class CandidateScorer final {
 public:
  CandidateScorer(std::string_view query_text,
                  const std::vector<std::string>& and_tokens,
                  const std::vector<std::string>& ordered_tokens,
                  const std::optional<NearBias>& near);

  // The scoring of a query under forgiving matching (forgiving.h): the terms
  // of the exact score with "equal" read as "matches", the whole-query test
  // made on folded texts when folding is on, minus, for each distinct query
  // token, the cost of its cheapest match in the candidate; the same body
  // computes both, so a candidate whose tokens all match exactly scores the
  // exact score's bits. `exact_bounds` says that no document token matches a
  // query token without being equal to it (the caller found every match in
  // the index's terms), so that the bounds of exact matching hold; else the
  // bounds from lengths and figures take every repeat at its cap, and the
  // bound from a text's bytes counts, for each token matched without typos,
  // the ASCII runs that agree with its compared form up to their first byte
  // outside ASCII, and every token that begins outside ASCII (a token that
  // may match with typos takes its cap). Borrows the query.
  CandidateScorer(const ForgivingQuery& query,
                  const std::optional<NearBias>& near, bool exact_bounds);

  // The candidate's distance from the focus in metres (NaN when a coordinate
  // is not finite), or 0 without a focus, where it plays no part.
  double focus_distance_m(float latitude, float longitude) const;

  // The candidate's score under exact matching; `distance_m` is
  // focus_distance_m of its position.
  double score(std::string_view candidate_text, double distance_m) const;

  // The candidate's score under the scorer's matching, or none when a query
  // token matches no token of the text (never under exact matching, where
  // the candidates hold every token).
  std::optional<double> match_score(std::string_view candidate_text,
                                    double distance_m) const;

  // Each bound below holds for match_score as for score.
  //
  // A score that no text of `text_bytes` bytes reaches or exceeds: for every
  // such text t, score(t, distance_m) <= upper_bound(text_bytes, distance_m),
  // compared as doubles, both NaN exactly when distance_m is NaN with a focus.
  // Every text-dependent bonus is taken at its maximum and the length penalty
  // at its minimum (a scalar value takes at most four bytes), evaluated in the
  // order of score(), which rounding keeps monotonic.
  double upper_bound(std::size_t text_bytes, double distance_m) const;

  // A tighter bound from the text's bytes, found without lower-casing or
  // decoding them: its scalar values are counted from the bytes that start a
  // sequence, and the repeats of each token that begins with ASCII are
  // bounded by the ASCII runs of the text that begin with that part of it
  // (ignoring case; the whole run for a token of ASCII alone), plus the
  // characters outside ASCII whose lower case holds an ASCII letter. For every
  // text t, score(t, distance_m) <= text_upper_bound(t, distance_m), with NaN
  // as for the bound above.
  double text_upper_bound(std::string_view text, double distance_m) const;

  // A bound from a text's figures alone: for every text t with
  // text_figures(t) == figures, score(t, distance_m) <= figures_upper_bound(
  // figures, distance_m), NaN as above. With no `distance_m` the focus terms
  // are taken at their largest, so the bound holds for every position, and
  // is never NaN.
  double figures_upper_bound(const TextFigures& figures,
                             std::optional<double> distance_m) const;

  // The same bound for a candidate in which the tokens that match each
  // query token are all one term of the text (the caller found every term
  // that matches it, and the candidate among the documents of only one of
  // them): each query token then occurs as often as that term, at most as
  // often as the text's most frequent token, as under exact matching. Under
  // exact bounds it is figures_upper_bound.
  double figures_upper_bound_one_term(const TextFigures& figures,
                                      std::optional<double> distance_m) const;

  // Whether figures_upper_bound reads TextFigures::prefix_repeats.
  bool bounds_by_prefixes() const { return !exact_bounds_ && prefix_bounded_; }

 private:
  void make_bounds();
  double add_focus(double score, double distance_m) const;
  // A figures bound before the length penalty, finished with it and the
  // focus terms.
  double finish_figures_bound(double bound, const TextFigures& figures,
                              std::optional<double> distance_m) const;

  const std::vector<std::string>& and_tokens_;
  const std::vector<std::string>& ordered_tokens_;
  const std::optional<NearBias> near_;
  const ForgivingQuery* const forgiving_ = nullptr;  // null: exact matching
  const bool exact_bounds_ = true;
  // Without exact bounds: each query token occurs at most as often as the
  // most frequent folded prefix of a text (TextFigures::prefix_repeats).
  bool prefix_bounded_ = false;
  std::string normalized_query_;  // Q: lower-cased, gaps reduced (folded)
  // The token count and the whole-query and in-order bonuses at their
  // largest, added in the order of the score: every bound starts from it.
  double bonus_bound_;
  // Then every repeat at its cap: the bound before the length penalty.
  double text_bound_;
  // The bound before the length penalty for scored figures, by their
  // most_repeats and repeat_sum.
  std::array<std::array<double, TextFigures::kKeptRepeatSum + 1>,
             TextFigures::kScoredRepeats + 1>
      figures_bounds_;
  // Per token of and_tokens: how many of its first bytes are ASCII.
  std::vector<std::size_t> ascii_prefixes_;
  // Forgiving bounds, per token: the form it is compared in (folded with
  // folding) and how many of its first bytes are ASCII (0 for a token that
  // may match with typos: no run is known to start it).
  std::vector<std::string> loose_forms_;
  std::vector<std::size_t> loose_ascii_;
};

}  // namespace routing_store::core_search
