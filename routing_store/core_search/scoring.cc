#include "routing_store/core_search/scoring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/forgiving.h"
#include "routing_store/core_search/score_terms.h"
#include "routing_store/core_search/token_scan.h"

namespace routing_store::core_search {

namespace {

using namespace detail;  // the score's constants and focus terms

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kEarthRadiusM = 6371000;
// The text bound counts the repeats of at most this many query tokens (the
// others are taken at the cap); the figures bound shares a text's repeats
// among at most this many.
constexpr std::size_t kBoundedTokens = 16;

struct Scratch {
  detail::ScanBuffer query;
  detail::ScanBuffer candidate;
  std::vector<std::size_t> counts;  // per distinct query token
  std::vector<double> best;         // cheapest match per query token; < 0: none
  std::string folded_token;
  std::string folded_text;
  // Forgiving matching: the ordered query tokens matched by the text's
  // latest tokens, one after another, from the first (the run); whether one
  // of them matched with a typo; whether a run reached the end.
  std::size_t run = 0;
  bool run_forgiven = false;
  bool phrase = false;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

double great_circle_distance_m(double latitude, double longitude,
                               double focus_latitude, double focus_longitude) {
  const double a = latitude;
  const double o = longitude;
  const double A = focus_latitude;
  const double O = focus_longitude;
  const double k = kDegreesToRadians;
  const double s_lat = std::sin((a - A) * k * 0.5);
  const double s_lon = std::sin((o - O) * k * 0.5);
  const double h =
      s_lat * s_lat + std::cos(a * k) * std::cos(A * k) * (s_lon * s_lon);
  const double c =
      2 * std::atan2(std::sqrt(h), std::sqrt(std::max(1 - h, 0.0)));
  return c * kEarthRadiusM;
}

namespace {

// The score of a candidate's text up to and including the length penalty,
// given Q of the query, and the costs of the cheapest matches of the query's
// distinct tokens; none when one of them matches no token of the text. One
// body for every way of matching, so that a text whose tokens all match
// exactly scores the same bits however the query asked to match:
//   match.on_token(token, p, counts, best) matches one token of the text
//     against the distinct query tokens: counts each one it matches, keeps
//     its cheapest cost in `best` (when costs are kept), and moves `p` on
//     when it is the next ordered token;
//   Match::kCosts: whether matches have costs (else every token matched is
//     equal, at no cost);
//   match.fold_text(): whether the whole-query test is made on folded text;
//   match.forgiven_phrase(): whether the query's ordered tokens matched
//     consecutive tokens of the text, one of them with a typo, so that the
//     whole query is taken as found although its letters are not.
template <typename Match>
std::optional<double> text_score(std::string_view candidate_text,
                                 std::string_view q, std::size_t distinct,
                                 std::size_t ordered, const Match& match,
                                 double& penalty) {
  Scratch& s = scratch();
  // C: the candidate lower-cased, separators reduced to single spaces. Its
  // runs of two or more scalar values are the candidate's tokens, matched
  // as they come against the ordered tokens (in-order test) and against
  // every distinct token (repeat counts).
  char* const c = s.candidate.reserve_for(candidate_text.size());
  std::size_t p = 0;  // ordered tokens found in order
  s.counts.assign(distinct, 0);
  std::size_t* const counts = s.counts.data();
  double* best = nullptr;
  if constexpr (Match::kCosts) {
    s.best.assign(distinct, -1);
    best = s.best.data();
    s.run = 0;
    s.run_forgiven = false;
    s.phrase = false;
  }
  std::size_t scalar_count = 0;
  const std::size_t c_len = detail::scan_pieces<true>(
      candidate_text, c,
      [&](std::size_t begin, std::size_t end, std::size_t chars) {
        if (chars < 2) return true;
        match.on_token(std::string_view(c + begin, end - begin), p, counts,
                       best);
        return true;
      },
      &scalar_count);

  penalty = 0;
  if constexpr (Match::kCosts) {
    for (std::size_t t = 0; t < distinct; ++t) {
      if (best[t] < 0) return std::nullopt;
      penalty += best[t];
    }
  }

  double score = static_cast<double>(distinct);

  std::string_view text(c, c_len);
  if (match.fold_text()) {
    s.folded_text.clear();
    append_folded(text, s.folded_text);
    text = s.folded_text;
  }
  if (!q.empty() && detail::contains(text, q)) {
    score += kWholeQueryBonus;
  } else if (match.forgiven_phrase()) {
    score += kWholeQueryBonus;
  }

  if (ordered != 0 && p == ordered) score += kInOrderBonus;

  for (std::size_t t = 0; t < distinct; ++t) {
    const std::size_t k = counts[t];
    if (k >= 2)
      score += kRepeatWeight * static_cast<double>(std::min(k - 1, kRepeatCap));
  }

  const double n = static_cast<double>(scalar_count);
  score -= std::min(n / kLengthDivisor, kLengthPenaltyCap);

  s.candidate.release_if_large();
  return score;
}

// Matching by equality alone.
struct ExactMatch {
  static constexpr bool kCosts = false;
  const std::vector<std::string>& and_tokens;
  const std::vector<std::string>& ordered_tokens;

  bool fold_text() const { return false; }
  bool forgiven_phrase() const { return false; }
  void on_token(std::string_view token, std::size_t& p, std::size_t* counts,
                double* /*best*/) const {
    if (p < ordered_tokens.size() && token == ordered_tokens[p]) ++p;
    for (std::size_t t = 0; t < and_tokens.size(); ++t)
      counts[t] += token == and_tokens[t];
  }
};

// Forgiving matching: equal, folded, completed or within some edits.
struct ForgivingMatch {
  static constexpr bool kCosts = true;
  const ForgivingQuery& query;

  bool fold_text() const { return query.options().fold_accents; }
  bool forgiven_phrase() const { return scratch().phrase; }
  void on_token(std::string_view raw, std::size_t& p, std::size_t* counts,
                double* best) const {
    Scratch& s = scratch();
    std::string_view folded = raw;
    if (query.options().fold_accents) {
      s.folded_token.clear();
      append_folded(raw, s.folded_token);
      if (!s.folded_token.empty()) folded = s.folded_token;
    }
    const std::vector<std::size_t>& ordered = query.ordered_index();
    bool in_order_step = false;
    // The costs of matching the query tokens that continue or start a run.
    double continues = -1, starts = -1;
    for (std::size_t t = 0; t < query.tokens().size(); ++t) {
      const double cost = query.match_cost(t, raw, folded);
      if (cost < 0) continue;
      ++counts[t];
      if (best[t] < 0 || cost < best[t]) best[t] = cost;
      if (p < ordered.size() && ordered[p] == t) in_order_step = true;
      if (s.run < ordered.size() && ordered[s.run] == t) continues = cost;
      if (!ordered.empty() && ordered[0] == t) starts = cost;
    }
    if (in_order_step) ++p;
    // Folded and completed matches are found by the whole-query test on
    // the (folded) text; a run counts when it holds a typo.
    if (continues >= 0) {
      ++s.run;
      s.run_forgiven |= continues >= kTypoCost;
    } else {
      s.run = starts >= 0 ? 1 : 0;
      s.run_forgiven = starts >= kTypoCost;
    }
    if (s.run == ordered.size() && s.run > 0) {
      s.phrase |= s.run_forgiven;
      s.run = 0;
      s.run_forgiven = false;
    }
  }
};

double exact_text_score(std::string_view candidate_text, std::string_view q,
                        const std::vector<std::string>& and_tokens,
                        const std::vector<std::string>& ordered_tokens) {
  double penalty;
  return *text_score(candidate_text, q, and_tokens.size(),
                     ordered_tokens.size(),
                     ExactMatch{and_tokens, ordered_tokens}, penalty);
}

}  // namespace

double score_token_and_candidate(std::string_view candidate_text,
                                 std::string_view query_text,
                                 const std::vector<std::string>& and_tokens,
                                 const std::vector<std::string>& ordered_tokens,
                                 float latitude, float longitude,
                                 const std::optional<NearBias>& near) {
  Scratch& s = scratch();
  const std::string_view q = detail::normalize_lowered(
      query_text, s.query.reserve_for(query_text.size()));
  double score =
      exact_text_score(candidate_text, q, and_tokens, ordered_tokens);
  if (near) {
    const double d = great_circle_distance_m(latitude, longitude,
                                             near->latitude, near->longitude);
    score = add_focus_terms(score, d, near->radius_m);
  }
  s.query.release_if_large();
  return score;
}

CandidateScorer::CandidateScorer(std::string_view query_text,
                                 const std::vector<std::string>& and_tokens,
                                 const std::vector<std::string>& ordered_tokens,
                                 const std::optional<NearBias>& near)
    : and_tokens_(and_tokens), ordered_tokens_(ordered_tokens), near_(near) {
  normalized_query_ = detail::normalize_lowered(query_text);
  make_bounds();
}

CandidateScorer::CandidateScorer(const ForgivingQuery& query,
                                 const std::optional<NearBias>& near,
                                 bool exact_bounds)
    : and_tokens_(query.and_tokens()),
      ordered_tokens_(query.ordered_tokens()),
      near_(near),
      forgiving_(&query),
      exact_bounds_(exact_bounds) {
  normalized_query_ = query.compared_text();
  make_bounds();
  if (!exact_bounds_) {
    // Without typos, every document token that matches a query token begins
    // with that token's folded form, or folds to it: when each is at least
    // two bytes long, the tokens that match one are among those that share
    // its first two bytes once folded.
    prefix_bounded_ = std::all_of(query.tokens().begin(), query.tokens().end(),
                                  [](const ForgivingQuery::Token& token) {
                                    return token.max_edits == 0 &&
                                           fold_text(token.raw).size() >= 2;
                                  });
    // A document token that matches a token without typos agrees with the
    // form it is compared in (folded with folding) on its first ASCII
    // letters, up to its first letter outside ASCII.
    for (const ForgivingQuery::Token& token : query.tokens()) {
      loose_forms_.push_back(query.options().fold_accents ? token.folded
                                                          : token.raw);
      std::size_t n = 0;
      if (token.max_edits == 0) {
        const std::string& form = loose_forms_.back();
        while (n < form.size() && static_cast<unsigned char>(form[n]) < 0x80)
          ++n;
      }
      loose_ascii_.push_back(n);
    }
  }
}

void CandidateScorer::make_bounds() {
  const std::vector<std::string>& and_tokens = and_tokens_;
  const std::vector<std::string>& ordered_tokens = ordered_tokens_;
  // Each bonus at its largest, added in the order of text_score.
  const std::size_t distinct = and_tokens.size();
  bonus_bound_ = static_cast<double>(distinct);
  if (!normalized_query_.empty()) bonus_bound_ += kWholeQueryBonus;
  if (!ordered_tokens.empty()) bonus_bound_ += kInOrderBonus;
  text_bound_ = bonus_bound_;
  for (std::size_t i = 0; i < distinct; ++i)
    text_bound_ += kRepeatWeight * static_cast<double>(kRepeatCap);
  for (std::size_t most = 0; most < figures_bounds_.size(); ++most) {
    // A token of the query occurs at most as often as the text's most
    // frequent token.
    double by_most = bonus_bound_;
    if (most >= 2) {
      const double repeat = static_cast<double>(std::min(most - 1, kRepeatCap));
      for (std::size_t t = 0; t < distinct; ++t)
        by_most += kRepeatWeight * repeat;
    }
    for (std::size_t sum = 0; sum < figures_bounds_[most].size(); ++sum) {
      double bound = by_most;
      // The distinct tokens of the query together repeat at most as often as
      // all of the text's: their weights sum to at most the weight of that
      // sum, up to the rounding of a few additions below 64, which the margin
      // covers many times over. (For one token the bound above is exact and
      // is kept.)
      if (distinct > 1 && distinct <= kBoundedTokens &&
          sum < TextFigures::kKeptRepeatSum) {
        constexpr double kRoundingMargin = 1e-9;
        bound = std::min(bound, bonus_bound_ +
                                    kRepeatWeight * static_cast<double>(sum) +
                                    kRoundingMargin);
      }
      figures_bounds_[most][sum] = bound;
    }
  }
  ascii_prefixes_.reserve(and_tokens.size());
  for (const std::string& token : and_tokens) {
    std::size_t n = 0;
    while (n < token.size() && static_cast<unsigned char>(token[n]) < 0x80) ++n;
    ascii_prefixes_.push_back(n);
  }
}

double CandidateScorer::focus_distance_m(float latitude,
                                         float longitude) const {
  if (!near_) return 0;
  return great_circle_distance_m(latitude, longitude, near_->latitude,
                                 near_->longitude);
}

double CandidateScorer::add_focus(double score, double distance_m) const {
  return near_ ? add_focus_terms(score, distance_m, near_->radius_m) : score;
}

double CandidateScorer::score(std::string_view candidate_text,
                              double distance_m) const {
  return add_focus(exact_text_score(candidate_text, normalized_query_,
                                    and_tokens_, ordered_tokens_),
                   distance_m);
}

std::optional<double> CandidateScorer::match_score(
    std::string_view candidate_text, double distance_m) const {
  if (forgiving_ == nullptr) return score(candidate_text, distance_m);
  double penalty;
  const std::optional<double> text = text_score(
      candidate_text, normalized_query_, forgiving_->tokens().size(),
      forgiving_->ordered_index().size(), ForgivingMatch{*forgiving_}, penalty);
  if (!text) return std::nullopt;
  double score = add_focus(*text, distance_m);
  // Costs last, so that exact matches keep the exact score's bits.
  if (penalty > 0) score -= penalty;
  return score;
}

double CandidateScorer::upper_bound(std::size_t text_bytes,
                                    double distance_m) const {
  // At least one scalar value per four bytes, before and after repair.
  const std::size_t min_scalars = text_bytes / 4 + (text_bytes % 4 != 0);
  const double n = static_cast<double>(min_scalars);
  return add_focus(
      text_bound_ - std::min(n / kLengthDivisor, kLengthPenaltyCap),
      distance_m);
}

namespace {

// The characters outside ASCII whose lower case holds an ASCII letter, in
// UTF-8: U+0130 (to "i" and a combining dot) and U+212A KELVIN SIGN (to "k").
// Only through them can a text's token equal an ASCII word without coming
// from an ASCII run of its bytes.
bool starts_ascii_lowering(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
  };
  return (at(i) == 0xC4 && at(i + 1) == 0xB0) ||
         (at(i) == 0xE2 && at(i + 1) == 0x84 && at(i + 2) == 0xAA);
}

bool is_ascii_alnum(unsigned char b) {
  return b < 0x80 && detail::kAsciiLower.v[b] != 0;
}

// Whether the ASCII run of `text` at `at` may begin `token`, whose first
// `ascii` bytes are ASCII: those bytes match ignoring case and, for a token
// of ASCII alone, the run ends after them. REQUIRES: ascii >= 1.
bool run_may_be(std::string_view text, std::size_t at, std::string_view token,
                std::size_t ascii) {
  if (text.size() - at < ascii) return false;
  for (std::size_t k = 0; k < ascii; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (b >= 0x80 || detail::kAsciiLower.v[b] != token[k]) return false;
  }
  const std::size_t end = at + ascii;
  return ascii < token.size() || end == text.size() ||
         !is_ascii_alnum(static_cast<unsigned char>(text[end]));
}

// Whether the ASCII run of `text` at `at` may begin a token that matches,
// other than by a typo, a query token compared in `form`, of which the first
// `ascii` bytes are ASCII: the run agrees with them, lower-cased, up to its
// end, and if it ends before them, it ends at a byte outside ASCII, where
// the token may go on in letters that fold or lower-case to the rest.
bool run_may_start(std::string_view text, std::size_t at, std::string_view form,
                   std::size_t ascii) {
  for (std::size_t k = 0; k < ascii; ++k) {
    if (at + k == text.size()) return false;
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (b >= 0x80) return true;
    if (detail::kAsciiLower.v[b] != form[k]) return false;
  }
  return true;
}

}  // namespace

double CandidateScorer::text_upper_bound(std::string_view text,
                                         double distance_m) const {
  // Forgiving bounds count the runs that may start a matching token: each
  // token compared in its loose form, and every token that begins outside
  // ASCII taken as a match of each query token.
  const bool loose = !exact_bounds_;
  if (loose && loose_forms_.empty())
    return upper_bound(text.size(), distance_m);
  const std::vector<std::string>& forms = loose ? loose_forms_ : and_tokens_;
  const std::vector<std::size_t>& asciis =
      loose ? loose_ascii_ : ascii_prefixes_;
  // Called directly, so that each stays inlined in the exact bound's loop.
  const auto may_be = [loose](std::string_view t, std::size_t at,
                              std::string_view form, std::size_t ascii) {
    return loose ? run_may_start(t, at, form, ascii)
                 : run_may_be(t, at, form, ascii);
  };
  std::size_t outside_ascii_starts = 0;
  // Every scalar value, decoded or a replaced invalid sequence, begins at a
  // byte that does not continue a sequence.
  std::size_t continuations = 0;
  std::size_t lowering_to_ascii = 0;
  const std::size_t distinct = and_tokens_.size();
  const std::size_t bounded = std::min(distinct, kBoundedTokens);
  std::size_t counts[kBoundedTokens] = {};

  // A run start whose first byte lower-cases to a token's first byte is
  // checked byte by byte; the text is walked sixteen bytes at a time.
  const char* const data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // The bytes of `v` at lanes in `keep` are the text's from `base` on;
  // `before` is 1 when the byte before lane 0 is alphanumeric.
  const auto walk = [&](__m128i v, std::size_t base, unsigned keep,
                        unsigned before) {
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v)) & keep;
    if (high != 0) {
      continuations += static_cast<std::size_t>(
          std::popcount(static_cast<unsigned>(_mm_movemask_epi8(
                            _mm_cmplt_epi8(v, _mm_set1_epi8(-64)))) &
                        keep));
      const auto leads =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
              _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC4))),
              _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)))))) &
          keep;
      for (unsigned m = leads; m != 0; m &= m - 1)
        lowering_to_ascii += starts_ascii_lowering(
            text, base + static_cast<unsigned>(std::countr_zero(m)));
    }
    const detail::AsciiClasses classes = detail::classify_ascii(v);
    const __m128i letter = classes.letter;
    const unsigned alnum = classes.alnum;
    if (loose && high != 0) {
      // Lead bytes outside ASCII not after an ASCII letter or digit.
      const auto lead = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(
                            v, _mm_set1_epi8(static_cast<char>(0xBF))))) &
                        high;
      outside_ascii_starts += static_cast<std::size_t>(
          std::popcount(lead & ~((alnum << 1) | before)));
    }
    const unsigned starts = alnum & ~((alnum << 1) | before) & keep;
    if (starts == 0) return alnum >> 15;
    const __m128i lowered =
        _mm_or_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
    for (std::size_t t = 0; t < bounded; ++t) {
      const std::string& token = forms[t];
      const std::size_t ascii = asciis[t];
      if (ascii == 0) continue;
      unsigned m =
          starts & static_cast<unsigned>(_mm_movemask_epi8(
                       _mm_cmpeq_epi8(lowered, _mm_set1_epi8(token[0]))));
      for (; m != 0; m &= m - 1)
        counts[t] +=
            may_be(text, base + static_cast<unsigned>(std::countr_zero(m)),
                   token, ascii);
    }
    return alnum >> 15;
  };
  std::size_t at = 0;
  unsigned before = 0;
  for (; at + 16 <= size; at += 16) {
    before = walk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)),
                  at, 0xFFFF, before);
  }
  if (const std::size_t rest = size - at; rest != 0) {
    if (size >= 16) {
      // The last sixteen bytes, of which the first were walked already.
      walk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16)),
           size - 16, (0xFFFFu << (16 - rest)) & 0xFFFF, 0);
    } else {
      alignas(16) char block[16] = {};
      std::memcpy(block, data, size);
      walk(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), 0,
           (1u << size) - 1, 0);
    }
  }
#else
  unsigned before = 0;
  for (std::size_t k = 0; k < size; ++k) {
    const auto b = static_cast<unsigned char>(data[k]);
    if (b >= 0x80) {
      continuations += (b & 0xC0) == 0x80;
      lowering_to_ascii += starts_ascii_lowering(text, k);
      outside_ascii_starts += loose && b >= 0xC0 && !before;
    }
    const unsigned alnum = is_ascii_alnum(b);
    if (alnum && !before) {
      for (std::size_t t = 0; t < bounded; ++t) {
        if (asciis[t] != 0) counts[t] += may_be(text, k, forms[t], asciis[t]);
      }
    }
    before = alnum;
  }
#endif

  // The repeats in the order of text_score, each at its largest.
  double bound = bonus_bound_;
  for (std::size_t t = 0; t < distinct; ++t) {
    const std::size_t k =
        t < bounded && asciis[t] != 0
            ? counts[t] + lowering_to_ascii + outside_ascii_starts
            : kRepeatCap + 1;
    if (k >= 2)
      bound += kRepeatWeight * static_cast<double>(std::min(k - 1, kRepeatCap));
  }
  const double n = static_cast<double>(size - continuations);
  return add_focus(bound - std::min(n / kLengthDivisor, kLengthPenaltyCap),
                   distance_m);
}

static_assert(TextFigures::kScoredScalars ==
              static_cast<std::size_t>(kLengthDivisor * kLengthPenaltyCap));
static_assert(TextFigures::kScoredRepeats == kRepeatCap + 1);

namespace {

// The first two bytes of fold_token(token), or fewer when it is shorter,
// with its length, as one number.
uint32_t folded_prefix_key(std::string_view token) {
  const auto key = [](std::string_view form) {
    uint32_t k = static_cast<uint32_t>(std::min<std::size_t>(form.size(), 2))
                 << 16;
    for (std::size_t i = 0; i < form.size() && i < 2; ++i)
      k |= uint32_t{static_cast<unsigned char>(form[i])} << (8 * (1 - i));
    return k;
  };
  if (token.size() >= 2 && static_cast<unsigned char>(token[0]) < 0x80 &&
      static_cast<unsigned char>(token[1]) < 0x80)
    return key(token);  // ASCII folds to itself
  // Folding works character by character: fold until two bytes are made.
  thread_local std::string folded;
  folded.clear();
  std::size_t i = 0;
  while (i < token.size() && folded.size() < 2) {
    const std::size_t start = i;
    decode_utf8(token, i);
    append_folded(token.substr(start, i - start), folded);
  }
  return key(folded.empty() ? token : std::string_view(folded));
}

}  // namespace

TextFigures text_figures(std::string_view text) {
  Scratch& s = scratch();
  char* const c = s.candidate.reserve_for(text.size());
  // The tokens as text_score meets them, as positions in `c`.
  thread_local std::vector<std::string_view> tokens;
  tokens.clear();
  TextFigures figures;
  detail::scan_pieces<true>(
      text, c,
      [&](std::size_t begin, std::size_t end, std::size_t chars) {
        if (chars >= 2) tokens.emplace_back(c + begin, end - begin);
        return true;
      },
      &figures.scalars);
  std::sort(tokens.begin(), tokens.end());
  thread_local std::vector<uint32_t> keys;
  keys.clear();
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t j = i + 1;
    while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
    figures.most_repeats = std::max(figures.most_repeats, j - i);
    figures.repeat_sum += std::min(j - i - 1, kRepeatCap);
    keys.insert(keys.end(), j - i, folded_prefix_key(tokens[i]));
    i = j;
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    figures.prefix_repeats = std::max(figures.prefix_repeats, j - i);
    i = j;
  }
  if (tokens.capacity() > 4096) tokens = {};
  if (keys.capacity() > 4096) keys = {};
  s.candidate.release_if_large();
  return figures;
}

double CandidateScorer::figures_upper_bound(
    const TextFigures& figures, std::optional<double> distance_m) const {
  const TextFigures scored = figures.scored();
  // Without exact bounds every token may repeat up to the cap.
  double bound = text_bound_;
  if (exact_bounds_) {
    bound = figures_bounds_[scored.most_repeats][scored.repeat_sum];
  } else if (prefix_bounded_) {
    bound = figures_bounds_[scored.prefix_repeats][TextFigures::kKeptRepeatSum];
  }
  return finish_figures_bound(bound, figures, distance_m);
}

double CandidateScorer::figures_upper_bound_one_term(
    const TextFigures& figures, std::optional<double> distance_m) const {
  const TextFigures scored = figures.scored();
  // Two query tokens may match the same term, so the sum of repeats bounds
  // nothing here; the most repeats do.
  return finish_figures_bound(
      figures_bounds_[scored.most_repeats]
                     [exact_bounds_ ? scored.repeat_sum
                                    : TextFigures::kKeptRepeatSum],
      figures, distance_m);
}

double CandidateScorer::finish_figures_bound(
    double bound, const TextFigures& figures,
    std::optional<double> distance_m) const {
  const double n = static_cast<double>(figures.scalars);
  bound -= std::min(n / kLengthDivisor, kLengthPenaltyCap);
  if (distance_m) return add_focus(bound, *distance_m);
  // Anywhere: inside the radius, at the focus itself.
  return near_ ? (bound + kInsideRadiusBonus) + 1 : bound;
}

}  // namespace routing_store::core_search
