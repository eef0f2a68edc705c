#include "routing_store/core_search/scoring.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/core_search/reference_for_test.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/utf8.h"

namespace routing_store::core_search {
namespace {

// Scores a candidate for a query the way the search does: tokens from the
// query, then the score.
double score(std::string_view candidate, std::string_view query,
             const std::optional<NearBias>& near = std::nullopt,
             float latitude = 0, float longitude = 0) {
  return score_token_and_candidate(
      candidate, query, query_tokens_for_and(query),
      query_tokens_ordered(query), latitude, longitude, near);
}

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

TEST(ScoringTest, TextSignals) {
  struct Case {
    std::string query;
    std::string candidate;
    double expected;
  };
  const Case cases[] = {
      // Worked examples: exact values.
      {"Berlin Hauptbahnhof", "Berlin Hauptbahnhof", 17 - 19.0 / 180},
      {"hauptbahnhof berlin", "Berlin Hauptbahnhof", 2 - 19.0 / 180},
      {"berlin", "Berlin, Berlin-Mitte, Berlin", 16.7 - 28.0 / 180},
      {"Main St", "Germain Street", 12 - 14.0 / 180},
      // Case and punctuation do not matter to the whole-query test.
      {"st. peter-stra\u00DFe", "St.-Peter-Stra\u00DFe 12", 18 - 19.0 / 180},
      // One-character words take part in the whole-query test, not as tokens;
      // the match may start inside a word.
      {"A Street", "Plaza Street", 16 - 12.0 / 180},
      {"A Street", "Main Street", 6 - 11.0 / 180},
      // A query with no alphanumeric character earns nothing.
      {"..!", "..! x", 0 - 5.0 / 180},
      // Repeats: 0.35 per extra occurrence, at most four.
      {"main", "main main", 16 + 0.35 - 9.0 / 180},
      {"main", "main main main main main", 16 + 1.4 - 24.0 / 180},
      {"main", "main main main main main main main", 16 + 1.4 - 34.0 / 180},
      // A word repeated in the query counts once; the in-order test needs it
      // twice.
      {"main main", "main x main", 6 + 0.35 - 11.0 / 180},
      {"main main", "main x", 1 - 6.0 / 180},
      // Length penalty: scalar values of the text as given, capped at 3.
      {"", "", 0},
      {"", "\u00C4\u00D6\u00DC", -3.0 / 180},
      {"", "\xFF\xFE", -2.0 / 180},
      {"zz", std::string(539, 'x'), 1 - 539.0 / 180},
      {"zz", std::string(540, 'x'), 1 - 3.0},
      {"zz", std::string(5000, 'x'), 1 - 3.0},
      // Final sigma on both sides.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", 16 - 4.0 / 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " | " + c.candidate.substr(0, 40));
    EXPECT_EQ(bits(score(c.candidate, c.query)), bits(c.expected))
        << score(c.candidate, c.query) << " != " << c.expected;
  }
}

TEST(ScoringTest, GreatCircleDistance) {
  const double one_degree = 6371000 * 0.017453292519943295;
  EXPECT_EQ(great_circle_distance_m(1, 7, 1, 7), 0);
  EXPECT_NEAR(great_circle_distance_m(1, 0, 0, 0), one_degree, 1e-6);
  EXPECT_NEAR(great_circle_distance_m(0, 1, 0, 0), one_degree, 1e-6);
  EXPECT_NEAR(great_circle_distance_m(60, 1, 60, 0), one_degree / 2, 1);
  EXPECT_NEAR(great_circle_distance_m(90, 0, -90, 0), one_degree * 180, 1e-3);
  EXPECT_NEAR(great_circle_distance_m(0, 180, 0, -180), 0, 1e-6);
  EXPECT_TRUE(std::isnan(great_circle_distance_m(NAN, 0, 0, 0)));
}

// The focus terms alone: an empty candidate for an empty query scores 0, so
// the score is exactly the bonus.
double focus_gain(float latitude, float longitude, NearBias near) {
  return score_token_and_candidate("", "", {}, {}, latitude, longitude, near);
}

// The latitude, as a float, of a point about `metres` north of the equator.
float north_of_equator(double metres) {
  return static_cast<float>(metres / (6371000 * 0.017453292519943295));
}

TEST(ScoringTest, FocusBonusesAroundRadius500) {
  const NearBias near{0, 0, 500};
  EXPECT_NEAR(focus_gain(north_of_equator(400), 0, near), 3 + 1 / 1.4, 1e-6);
  EXPECT_NEAR(focus_gain(north_of_equator(1200), 0, near), 0.6 + 1 / 2.2, 1e-6);
  EXPECT_NEAR(focus_gain(north_of_equator(2000), 0, near), 1 / 3.0, 1e-6);
  // At the focus point itself: exactly 3 + 1.
  EXPECT_EQ(focus_gain(0, 0, near), 4);
  EXPECT_EQ(focus_gain(52.5f, 13.25f, NearBias{52.5, 13.25, 500}), 4);
}

TEST(ScoringTest, FocusBoundariesAreInclusive) {
  const float latitude = 52.52f;
  const float longitude = 13.405f;
  const double focus_latitude = 52.51;
  const double focus_longitude = 13.4;
  const double d = great_circle_distance_m(latitude, longitude, focus_latitude,
                                           focus_longitude);
  ASSERT_GT(d, 1000);
  const auto gain = [&](double radius) {
    return focus_gain(latitude, longitude,
                      NearBias{focus_latitude, focus_longitude, radius});
  };
  const double decay = 1 / (d / 1000 + 1);

  // d = r: inside; a hair less: the band.
  EXPECT_EQ(gain(d), 3 + decay);
  EXPECT_EQ(gain(std::nextafter(d, 0.0)), 0.6 + decay);

  // d = 3r: the band; a hair less: nothing but the decay.
  double third = d / 3;
  while (third * 3 < d) third = std::nextafter(third, d);
  while (third * 3 > d) third = std::nextafter(third, 0.0);
  ASSERT_EQ(third * 3, d);
  EXPECT_EQ(gain(third), 0.6 + decay);
  double below = std::nextafter(third, 0.0);
  while (below * 3 >= d) below = std::nextafter(below, 0.0);
  EXPECT_EQ(gain(below), 0 + decay);
}

TEST(ScoringTest, FocusEdgeCases) {
  const std::string text = "Berlin Hauptbahnhof";
  const double plain = score(text, text);
  // Without a focus, positions play no part.
  EXPECT_EQ(score(text, text, std::nullopt, 52.5f, 13.4f), plain);
  EXPECT_EQ(score(text, text, std::nullopt, NAN, INFINITY), plain);

  // A float position is not the double focus with the same decimals.
  const float stored = 52.520008f;
  const double d =
      great_circle_distance_m(stored, 13.404954f, 52.520008, 13.404954);
  EXPECT_GT(d, 0);
  EXPECT_LT(d, 1);

  // A NaN focus or position makes the distance, and so the score, NaN.
  EXPECT_TRUE(
      std::isnan(score(text, text, NearBias{NAN, 13.4, 500}, 52.5f, 13.4f)));
  EXPECT_TRUE(
      std::isnan(score(text, text, NearBias{52.5, NAN, 500}, 52.5f, 13.4f)));
  EXPECT_TRUE(
      std::isnan(score(text, text, NearBias{52.5, 13.4, 500}, NAN, 13.4f)));
  // A NaN radius gives no radius bonus, only the decay.
  EXPECT_EQ(focus_gain(0, 0, NearBias{0, 0, NAN}), 1);
}

// Bit-identical to the plain formula on random texts, queries and positions.
TEST(ScoringTest, AgreesWithReferenceOnRandomInputs) {
  reference::TextGenerator gen(77);
  std::uniform_real_distribution<float> latitude(-90, 90);
  std::uniform_real_distribution<float> longitude(-180, 180);
  std::uniform_real_distribution<double> radius(0, 3e6);
  for (int i = 0; i < 5000; ++i) {
    const std::string query = gen.text(6);
    // Candidates that share words with the query now and then.
    const std::string candidate =
        i % 3 == 0 ? gen.text(6) + query + gen.text(6) : gen.text(30);
    const auto and_tokens = query_tokens_for_and(query);
    const auto ordered_tokens = query_tokens_ordered(query);
    const float lat = latitude(gen.rng());
    const float lon = longitude(gen.rng());
    std::optional<NearBias> near;
    if (i % 2 == 0) {
      near = NearBias{latitude(gen.rng()), longitude(gen.rng()),
                      radius(gen.rng())};
    }
    SCOPED_TRACE(testing::PrintToString(query) + " | " +
                 testing::PrintToString(candidate));
    ASSERT_EQ(bits(score_token_and_candidate(candidate, query, and_tokens,
                                             ordered_tokens, lat, lon, near)),
              bits(reference::score(candidate, query, and_tokens,
                                    ordered_tokens, lat, lon, near)));
  }
}

// The per-query scorer gives the plain function's bits, scores raw bytes as
// their repaired form, and its bound never falls below a real score.
TEST(ScoringTest, CandidateScorerAgreesAndBoundsEveryScore) {
  reference::TextGenerator gen(91);
  std::uniform_real_distribution<float> latitude(-90, 90);
  std::uniform_real_distribution<float> longitude(-180, 180);
  std::uniform_real_distribution<double> radius(0, 3e6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 20000; ++i) {
    const std::string query = gen.text(5);
    std::string candidate;
    switch (i % 4) {
      case 0:  // query words repeated, up to past the repeat cap
        for (int k = 0, n = static_cast<int>(gen.rng()() % 7); k < n; ++k)
          candidate += query + gen.text(2);
        break;
      case 1:
        candidate = gen.text(4) + query + gen.text(4);
        break;
      default:
        candidate = gen.text(40);
    }
    const auto and_tokens = query_tokens_for_and(query);
    const auto ordered_tokens = query_tokens_ordered(query);
    float lat = latitude(gen.rng()), lon = longitude(gen.rng());
    if (i % 97 == 0) lat = nan;
    std::optional<NearBias> near;
    if (i % 3 != 0) {
      near = NearBias{latitude(gen.rng()), longitude(gen.rng()),
                      i % 5 == 0 ? 0.0 : radius(gen.rng())};
      if (i % 89 == 0) near->longitude = nan;
    }
    SCOPED_TRACE(testing::PrintToString(query) + " | " +
                 testing::PrintToString(candidate));
    const CandidateScorer scorer(query, and_tokens, ordered_tokens, near);
    const double d = scorer.focus_distance_m(lat, lon);
    const double got = scorer.score(candidate, d);
    ASSERT_EQ(bits(got),
              bits(score_token_and_candidate(candidate, query, and_tokens,
                                             ordered_tokens, lat, lon, near)));
    ASSERT_EQ(bits(got), bits(scorer.score(lossy_utf8(candidate), d)));
    const TextFigures figures = text_figures(candidate);
    const std::string repaired = lossy_utf8(candidate);
    ASSERT_EQ(figures.scalars, static_cast<std::size_t>(std::count_if(
                                   repaired.begin(), repaired.end(),
                                   [](char b) { return (b & 0xC0) != 0x80; })));
    for (const double bound : {scorer.upper_bound(candidate.size(), d),
                               scorer.text_upper_bound(candidate, d),
                               scorer.figures_upper_bound(figures, d)}) {
      if (std::isnan(got)) {
        ASSERT_TRUE(std::isnan(bound));
      } else {
        ASSERT_FALSE(std::isnan(bound));
        ASSERT_LE(got, bound);
      }
    }
    const double anywhere = scorer.figures_upper_bound(figures, std::nullopt);
    ASSERT_FALSE(std::isnan(anywhere));
    if (!std::isnan(got)) {
      ASSERT_LE(got, anywhere);
    }
  }
}

// The same on texts of long ASCII runs cut at and around 8- and 16-byte
// boundaries, with queries taken from them so that every bonus comes up.
TEST(ScoringTest, CandidateScorerAgreesOnLongAsciiRuns) {
  reference::TextGenerator gen(1608);
  for (int i = 0; i < 20000; ++i) {
    const std::string candidate = gen.ascii_heavy_text(i % 50 == 0 ? 60 : 8);
    std::string query;
    switch (i % 3) {
      case 0: {  // a piece of the candidate, cut anywhere
        const std::size_t from = gen.rng()() % (candidate.size() + 1);
        query = candidate.substr(from, gen.rng()() % 40);
        break;
      }
      case 1:  // its words, repeated or out of order
        query = query_tokens_ordered(candidate).empty()
                    ? gen.text(3)
                    : query_tokens_ordered(candidate).back() + " " +
                          query_tokens_ordered(candidate).front();
        break;
      default:
        query = gen.ascii_heavy_text(2);
    }
    const auto and_tokens = query_tokens_for_and(query);
    const auto ordered_tokens = query_tokens_ordered(query);
    SCOPED_TRACE(testing::PrintToString(query) + " | " +
                 testing::PrintToString(candidate));
    const CandidateScorer scorer(query, and_tokens, ordered_tokens,
                                 std::nullopt);
    const double got = scorer.score(candidate, 0);
    ASSERT_EQ(bits(got),
              bits(reference::score(candidate, query, and_tokens,
                                    ordered_tokens, 0, 0, std::nullopt)));
    ASSERT_EQ(bits(got), bits(scorer.score(lossy_utf8(candidate), 0)));
    ASSERT_LE(got, scorer.text_upper_bound(candidate, 0));
  }
}

// The bound from a text's bytes meets the score where nothing is left to
// chance (ASCII, no repeats), and stays above it where characters outside
// ASCII may lower-case into the query's words.
TEST(ScoringTest, TextUpperBoundIsTightAndSafe) {
  struct Case {
    const char* query;
    const char* text;
    bool tight;
  };
  const Case cases[] = {
      {"rue", "12 Rue de la Paix, Paris", true},
      {"la paix", "12 Rue de la Paix, Paris", true},
      {"paris", "Paris 3, Paris", true},  // a repeat, counted exactly
      {"kino", "\u212Aino Kino", false},  // the Kelvin sign lowers to k
      {"kino", "KINO \u212AINO kino", false},
      {"istanbul", "\u0130stanbul Istanbul", false},
      {"hauptstra\u00DFe", "Hauptstra\u00DFe 4, Hauptstra\u1E9Ee", false},
      {"hauptstra\u00DFe", "Hauptstrasse 4", false},
      {"\u00E9cole", "\u00C9cole \u00E9cole", false},  // no ASCII start
      {"rue", "ru\xFF rue\xC3 rue", false},            // invalid UTF-8 nearby
      {"ab", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " | " + c.text);
    const auto and_tokens = query_tokens_for_and(c.query);
    const auto ordered_tokens = query_tokens_ordered(c.query);
    const CandidateScorer scorer(c.query, and_tokens, ordered_tokens,
                                 std::nullopt);
    const double got = scorer.score(c.text, 0);
    const double bound = scorer.text_upper_bound(c.text, 0);
    EXPECT_LE(got, bound);
    if (c.tight) {
      EXPECT_EQ(bits(got), bits(bound));
    }
    EXPECT_LE(bound, scorer.upper_bound(std::string_view(c.text).size(), 0));
  }
}

// A text's figures count its tokens as the score matches them (lower-cased,
// two scalar values or more), and the bound from them is the score itself
// for a text that repeats no word and holds the query.
TEST(ScoringTest, TextFiguresAndTheirBound) {
  struct Case {
    const char* text;
    std::size_t scalars, most_repeats, repeat_sum, prefix_repeats;
    const char* query;  // the bound meets the score for it
  };
  const Case cases[] = {
      {"12 Rue de la Paix, Paris", 24, 1, 0, 2, "rue"},
      {"Paris 3, PARIS, paris", 21, 3, 2, 3, nullptr},
      {"a b c d", 7, 0, 0, 0, nullptr},
      {"", 0, 0, 0, 0, nullptr},
      // The dot above folds away: "is" both.
      {"\u0130stanbul i\u0307stanbul", 18, 2, 1, 2, nullptr},
      {"Stra\u00DFe STRASSE", 14, 1, 0, 2, "stra\u00DFe"},
      {"\u00C9glise Eglise \u00E9glise", 20, 2, 1, 3, nullptr},
      {"ab \xFF\xFE ab", 8, 2, 1, 2, nullptr},  // two invalid bytes, two U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const TextFigures f = text_figures(c.text);
    EXPECT_EQ(f.scalars, c.scalars);
    EXPECT_EQ(f.most_repeats, c.most_repeats);
    EXPECT_EQ(f.repeat_sum, c.repeat_sum);
    EXPECT_EQ(f.prefix_repeats, c.prefix_repeats);
    if (c.query == nullptr) continue;
    const auto and_tokens = query_tokens_for_and(c.query);
    const auto ordered_tokens = query_tokens_ordered(c.query);
    const CandidateScorer scorer(c.query, and_tokens, ordered_tokens,
                                 NearBias{47, 8, 100});
    const double d = scorer.focus_distance_m(47.0f, 8.0f);
    EXPECT_EQ(bits(scorer.score(c.text, d)),
              bits(scorer.figures_upper_bound(f, d)));
    EXPECT_EQ(bits(scorer.score(c.text, 0)),
              bits(scorer.figures_upper_bound(f, std::nullopt)));
  }

  // Figures cut to what a score tells apart bound alike.
  std::string long_text(3000, 'x');
  for (int i = 0; i < 7; ++i) long_text += " ab";
  const TextFigures f = text_figures(long_text);
  EXPECT_EQ(f, (TextFigures{3021, 7, 4, 7}));
  EXPECT_EQ(f.scored(), (TextFigures{540, 5, 4, 5}));
  const auto and_tokens = query_tokens_for_and("ab");
  const auto ordered_tokens = query_tokens_ordered("ab");
  const CandidateScorer scorer("ab", and_tokens, ordered_tokens, std::nullopt);
  EXPECT_EQ(bits(scorer.figures_upper_bound(f, 0)),
            bits(scorer.figures_upper_bound(f.scored(), 0)));
  EXPECT_EQ(bits(scorer.score(long_text, 0)),
            bits(scorer.figures_upper_bound(f, 0)));

  // Several query words share the text's repeats: the bound stays within a
  // hair of the score, above it.
  const char* const roma = "Via Roma 12, 00100 Roma";
  const auto roma_and = query_tokens_for_and("via roma");
  const auto roma_ordered = query_tokens_ordered("via roma");
  const CandidateScorer two("via roma", roma_and, roma_ordered, std::nullopt);
  const double score = two.score(roma, 0);
  const double bound = two.figures_upper_bound(text_figures(roma), 0);
  EXPECT_GT(bound, score);
  EXPECT_LT(bound - score, 1e-8);
}

// The text bound relies on two characters outside ASCII alone having an
// ASCII letter or digit in their lower case.
TEST(ScoringTest, OnlyTwoCharactersLowerIntoAscii) {
  std::vector<char32_t> found;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    append_utf8(utf8, cp);
    for (const char b : to_lower_full(utf8)) {
      if (b >= 0 && std::isalnum(static_cast<unsigned char>(b))) {
        found.push_back(cp);
        break;
      }
    }
  }
  EXPECT_EQ(found, (std::vector<char32_t>{0x130, 0x212A}));
}

// The bound takes every bonus at its largest and the penalty of a text of
// four-byte characters, the fewest scalar values its bytes can hold.
TEST(ScoringTest, UpperBoundTakesEveryBonusAtItsLargest) {
  const std::string query = "ab";
  const std::string text = "ab ab ab ab ab";  // 14 bytes, 14 scalar values
  const auto and_tokens = query_tokens_for_and(query);
  const auto ordered_tokens = query_tokens_ordered(query);
  const CandidateScorer scorer(query, and_tokens, ordered_tokens, std::nullopt);
  EXPECT_EQ(scorer.score(text, 0), 1 + 10 + 5 + 0.35 * 4 - 14.0 / 180);
  EXPECT_EQ(scorer.upper_bound(14, 0), 1 + 10 + 5 + 0.35 * 4 - 4.0 / 180);
  EXPECT_GT(scorer.upper_bound(14, 0), scorer.score(text, 0));
}

}  // namespace
}  // namespace routing_store::core_search
