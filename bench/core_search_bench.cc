// The token rule and candidate scoring, each beside the plain step-by-step
// version (decode, lower-case, split into fresh strings) as the baseline.
//
//   build-*/bench/core_search_bench --benchmark_repetitions=5
//                                   --benchmark_report_aggregates_only=true

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "routing_store/core_search/reference_for_test.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"

namespace {

namespace cs = routing_store::core_search;

// Typical address texts of 30 to 60 characters.
std::vector<std::string> ascii_candidates() {
  // The 256 candidates combine eight streets with five towns; the last town itself holds "Main
  // Street", so the query "main street springfield" can meet its words in either part of a
  // candidate.
  static const char* const kStreets[] = {
      "Main Street",  "Maple Avenue",  "Oak Road",    "Park Lane",
      "Station Road", "Church Street", "High Street", "Mill Lane"};
  static const char* const kTowns[] = {
      "Springfield, IL 62701", "Riverside, CA 92501", "Greenville, SC 29601",
      "Fairview, TX 75069", "Main Street Junction, OH 43001"};
  std::vector<std::string> out;
  // A fixed seed makes the same candidates on every run, so the plain and the fast version of each
  // case score identical text.
  std::mt19937 rng(1);
  for (int i = 0; i < 256; ++i) {
    // Each candidate is a house number from 1 to 2000, a street and a town, e.g. "17 Oak Road,
    // Fairview, TX 75069", which lands in the 30 to 60 characters named above.
    out.push_back(std::to_string(rng() % 2000 + 1) + " " +
                  kStreets[rng() % std::size(kStreets)] + ", " +
                  kTowns[rng() % std::size(kTowns)]);
  }
  return out;
}

std::vector<std::string> non_ascii_candidates() {
  // Every street in this list carries non-ASCII text, so every candidate made from it does too.
  static const char* const kStreets[] = {
      "Hauptstra\u00DFe",
      "K\u00F6nigsallee",
      "Rue de l'\u00C9glise",
      "Gro\u00DFe Stra\u00DFe",
      "\u039F\u0394\u039F\u03A3 \u0391\u0398\u0397\u039D\u0391\u03A3",
      "\u0443\u043B\u0438\u0446\u0430 \u041B\u0435\u043D\u0438\u043D\u0430"};
  static const char* const kTowns[] = {
      "10115 Berlin-Mitte", "40212 D\u00FCsseldorf", "75004 Paris",
      "8001 Z\u00FCrich", "\u0391\u03B8\u03AE\u03BD\u03B1 105 57"};
  std::vector<std::string> out;
  std::mt19937 rng(2);
  for (int i = 0; i < 256; ++i) {
    out.push_back(std::string(kStreets[rng() % std::size(kStreets)]) + " " +
                  std::to_string(rng() % 200 + 1) + ", " +
                  kTowns[rng() % std::size(kTowns)]);
  }
  return out;
}

// About 64 KiB of address text.
std::string long_text(const std::vector<std::string>& candidates) {
  std::string text;
  // Whole candidates are appended, each ended by a newline, until the text reaches 64 << 10 =
  // 65,536 bytes, so it overshoots by at most one candidate and the 256 candidates repeat several
  // times.
  for (std::size_t i = 0; text.size() < (64 << 10); ++i) {
    text += candidates[i % candidates.size()];
    text += '\n';
  }
  return text;
}

// plain picks the reference version over the same text, so each fast and plain pair is compared
// within one run.
void BM_QueryTokensOrdered(benchmark::State& state, const std::string& text,
                           bool plain) {
  for (auto _ : state) {
    auto tokens = plain ? cs::reference::tokens_ordered(text)
                        : cs::query_tokens_ordered(text);
    benchmark::DoNotOptimize(tokens);
  }
  // Reporting the text length per iteration turns the timing into input throughput, comparable
  // between the 64 KiB and the short inputs.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_QueryTokensForAnd(benchmark::State& state, const std::string& text,
                          bool plain) {
  for (auto _ : state) {
    auto tokens = plain ? cs::reference::tokens_for_and(text)
                        : cs::query_tokens_for_and(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NormalizeTokenGaps(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(cs::normalize_token_gaps(text));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Time per candidate: all candidates scored in turn against one query.
void BM_Score(benchmark::State& state,
              const std::vector<std::string>& candidates,
              const std::string& query, bool focus, bool plain) {
  // Both token lists are made once, before the loop, so each iteration times only the scoring of
  // one candidate, and both peers score against the same tokens.
  const auto and_tokens = cs::query_tokens_for_and(query);
  const auto ordered_tokens = cs::query_tokens_ordered(query);
  std::optional<cs::NearBias> near;
  // With focus, a fixed near point and the value 2000 go to every call; without it near stays
  // empty.
  if (focus) near = cs::NearBias{52.52, 13.405, 2000};
  std::size_t i = 0;
  for (auto _ : state) {
    // i is incremented before the position is made, so the first iteration scores candidate 0 at
    // offsets 0.001 and 0.001; the moduli 97 and 89 vary latitude and longitude by up to 0.096 and
    // 0.088 above the base.
    const std::string& c = candidates[i++ % candidates.size()];
    const float lat = 52.5f + static_cast<float>(i % 97) * 0.001f;
    const float lon = 13.4f + static_cast<float>(i % 89) * 0.001f;
    benchmark::DoNotOptimize(
        plain ? cs::reference::score(c, query, and_tokens, ordered_tokens, lat,
                                     lon, near)
              : cs::score_token_and_candidate(c, query, and_tokens,
                                              ordered_tokens, lat, lon, near));
  }
  // One candidate per iteration, so items per second is the scoring rate and time per iteration is
  // time per candidate.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// These inputs are made at static initialization, before main, so their generation is never part
// of a timing.
const std::string kAsciiLong = long_text(ascii_candidates());
const std::string kNonAsciiLong = long_text(non_ascii_candidates());
const std::string kAsciiShort = "Main Street 12, Springfield";

BENCHMARK_CAPTURE(BM_QueryTokensOrdered, ascii_64k, kAsciiLong, false);
BENCHMARK_CAPTURE(BM_QueryTokensOrdered, ascii_64k_plain, kAsciiLong, true);
BENCHMARK_CAPTURE(BM_QueryTokensOrdered, non_ascii_64k, kNonAsciiLong, false);
BENCHMARK_CAPTURE(BM_QueryTokensOrdered, non_ascii_64k_plain, kNonAsciiLong,
                  true);
BENCHMARK_CAPTURE(BM_QueryTokensOrdered, ascii_short, kAsciiShort, false);
BENCHMARK_CAPTURE(BM_QueryTokensOrdered, ascii_short_plain, kAsciiShort, true);
BENCHMARK_CAPTURE(BM_QueryTokensForAnd, ascii_short, kAsciiShort, false);
BENCHMARK_CAPTURE(BM_QueryTokensForAnd, ascii_short_plain, kAsciiShort, true);
BENCHMARK_CAPTURE(BM_NormalizeTokenGaps, ascii_64k, kAsciiLong);

// The Score cases cross the two candidate sets with focus on or off and fast or plain, each set
// against a query in its own style.
BENCHMARK_CAPTURE(BM_Score, ascii, ascii_candidates(),
                  "main street springfield", false, false);
BENCHMARK_CAPTURE(BM_Score, ascii_plain, ascii_candidates(),
                  "main street springfield", false, true);
BENCHMARK_CAPTURE(BM_Score, ascii_focus, ascii_candidates(),
                  "main street springfield", true, false);
BENCHMARK_CAPTURE(BM_Score, ascii_focus_plain, ascii_candidates(),
                  "main street springfield", true, true);
BENCHMARK_CAPTURE(BM_Score, non_ascii, non_ascii_candidates(),
                  "hauptstra\u00DFe berlin", false, false);
BENCHMARK_CAPTURE(BM_Score, non_ascii_plain, non_ascii_candidates(),
                  "hauptstra\u00DFe berlin", false, true);
BENCHMARK_CAPTURE(BM_Score, non_ascii_focus, non_ascii_candidates(),
                  "hauptstra\u00DFe berlin", true, false);
BENCHMARK_CAPTURE(BM_Score, non_ascii_focus_plain, non_ascii_candidates(),
                  "hauptstra\u00DFe berlin", true, true);

}  // namespace

BENCHMARK_MAIN();
