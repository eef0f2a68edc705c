#include "routing_store/core_search/forgiving.h"

#include <bit>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/reference_for_test.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/utf8.h"

namespace routing_store::core_search {
namespace {

TEST(FoldTest, Words) {
  const struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"são paulo", "sao paulo"},
      {"gdańsk", "gdansk"},
      {"łódź", "lodz"},
      {"zürich", "zurich"},
      {"münchen", "munchen"},
      {"straße", "strasse"},
      {"ærøskøbing", "aeroskobing"},
      {"œuvre", "oeuvre"},
      {"ıstanbul", "istanbul"},
      {"þingvellir", "thingvellir"},
      {"đà nẵng", "da nang"},
      {"ǿ", "o"},                // decomposes to ø and a mark
      {"ἀθῆναι", "αθηναι"},      // Greek breathings and accents
      {"ὀδυσσεύς", "οδυσσευσ"},  // final sigma as sigma
      {"서울", "서울"},          // Hangul is left composed
      {"plain ascii 123", "plain ascii 123"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fold_text(c.text), c.folded);
    EXPECT_EQ(folds_to_itself(c.text), std::string(c.text) == c.folded);
  }
  // A token of marks alone folds to nothing and is kept as it is.
  EXPECT_EQ(fold_text("\u0945\u0901"), "");
  EXPECT_EQ(fold_token("\u0945\u0901"), "\u0945\u0901");
  // Invalid UTF-8 folds as U+FFFD.
  EXPECT_FALSE(folds_to_itself("a\xFF"));
  EXPECT_EQ(fold_text("a\xFF"), "a\uFFFD");
}

TEST(ForgivingTest, EditDistance) {
  const struct {
    const char* a;
    const char* b;
    int max_edits;
    int want;
  } cases[] = {
      {"frankfurt", "frankfurt", 2, 0},
      {"frankfrut", "frankfurt", 1, 1},  // swap of neighbours
      {"berln", "berlin", 1, 1},         // insertion
      {"berlinn", "berlin", 1, 1},       // deletion
      {"berlon", "berlin", 1, 1},        // substitution
      {"brelni", "berlin", 2, 2},        // two swaps
      {"bern", "berlin", 1, 2},          // beyond: max_edits + 1
      {"zurich", "zürich", 1, 1},        // one scalar value, two bytes
      {"ab", "abcdef", 2, 3},            // lengths too far apart
      {"", "ab", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(bounded_edit_distance(to_code_points(c.a), to_code_points(c.b),
                                    c.max_edits),
              c.want);
  }
  // The closest prefix of the second.
  const struct {
    const char* key;
    const char* text;
    int want;
  } prefixes[] = {
      {"frankfru", "frankfurt", 1},  // swap inside the prefix
      {"edinbru", "edinburgh", 1},
      {"frankf", "frankfurt", 0},
      {"frankfurt", "frankfurt", 0},
      {"frankfurtx", "frankfurt", 1},  // longer than the text
      {"rfankf", "frankfurt", 1},
      {"zurihc", "zürich", 2},  // further
      {"abcde", "", 2},
      {"münc", "münchen", 0},
      {"brlin", "berlin", 1},    // a letter left out
      {"bxerlin", "berlin", 1},  // one too many
      {"frankfurtxy", "frankfurt", 2},
      {"a", "", 1},
  };
  for (const auto& c : prefixes) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.text);
    EXPECT_EQ(prefix_edits_up_to_one(to_code_points(c.key), c.text), c.want);
  }
  // And every edit of a few letters, against the whole tables.
  std::mt19937 rng(2);
  const std::u32string letters = U"abü";
  const auto word = [&](std::size_t max) {
    std::u32string w(rng() % (max + 1), U'a');
    for (char32_t& c : w) c = letters[rng() % letters.size()];
    return w;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::u32string key = word(5), text = word(7);
    SCOPED_TRACE(reference::encode(key) + " / " + reference::encode(text));
    EXPECT_EQ(prefix_edits_up_to_one(key, reference::encode(text)),
              std::min(reference::prefix_distance(key, text), 2));
  }
  EXPECT_EQ(typo_allowance(4, 2), 0);
  EXPECT_EQ(typo_allowance(5, 2), 1);
  EXPECT_EQ(typo_allowance(8, 2), 1);
  EXPECT_EQ(typo_allowance(9, 2), 2);
  EXPECT_EQ(typo_allowance(9, 1), 1);
  EXPECT_EQ(typo_allowance(20, 0), 0);
}

// Which token is being typed: the last, only when nothing follows it.
TEST(ForgivingTest, TokenBeingTyped) {
  const struct {
    const char* query;
    const char* complete;  // "" for none
  } cases[] = {
      {"New Yo", "yo"},
      {"New Yo ", ""},
      {"New Yo,", ""},
      {"new york r", ""},
      {"Bahnhofstr", "bahnhofstr"},
      {"yo new yo", "yo"},
      {"MÜNCH", "münch"},
      {"x", ""},
  };
  ForgivingOptions options;
  options.complete_last_token = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const ForgivingQuery q(c.query, options);
    std::string complete;
    for (const auto& t : q.tokens()) {
      if (t.complete) complete = t.raw;
    }
    EXPECT_EQ(complete, c.complete);
  }
  options.complete_last_token = false;
  const ForgivingQuery off("New Yo", options);
  for (const auto& t : off.tokens()) EXPECT_FALSE(t.complete);
}

TEST(ForgivingTest, MatchCost) {
  const struct {
    const char* query;
    ForgivingOptions options;
    const char* token;
    double cost;  // negative: no match
  } cases[] = {
      {"bern", {}, "bern", 0},
      {"bern", {}, "berne", -1},
      {"zurich", {false, 0, true}, "zürich", kFoldCost},
      {"zürich", {false, 0, true}, "zurich", kFoldCost},
      {"zurich", {false, 0, false}, "zürich", -1},
      {"new yo", {true, 0, false}, "york", kCompletionCost},
      {"new yo", {true, 0, false}, "new", 0},
      {"yo new", {true, 0, false}, "york", -1},  // not the last token
      {"munch", {true, 0, true}, "münchen", kFoldCost + kCompletionCost},
      {"frankfrut", {false, 1, false}, "frankfurt", kTypoCost},
      {"berln", {false, 1, false}, "berlin", kTypoCost},
      {"bern", {false, 2, false}, "berlin", -1},  // 4 characters: exact
      {"bern", {false, 2, false}, "berm", -1},
      {"grossenbach", {false, 2, false}, "grosenbahc", 2 * kTypoCost},
      {"grossenbach", {false, 1, false}, "grosenbahc", -1},
      {"zuerich", {false, 1, true}, "zürich", kTypoCost + kFoldCost},
      // The cheapest way counts: a completion beats a typo.
      {"berli", {true, 1, false}, "berlin", kCompletionCost},
      // The token being typed, mistyped: a prefix one edit away.
      {"frankfru", {true, 1, false}, "frankfurt", kCompletionCost + kTypoCost},
      {"frankfru", {true, 2, false}, "frankfurt", kCompletionCost + kTypoCost},
      {"frankfru", {true, 0, false}, "frankfurt", -1},
      {"frankfru", {false, 1, false}, "frankfurt", -1},
      {"frankfru ", {true, 1, false}, "frankfurt", -1},  // finished
      {"frnk", {true, 2, false}, "frank", -1},           // 4 characters
      {"fraknfru", {true, 2, false}, "frankfurt", -1},   // one edit only
      {"bahnhfostr",
       {true, 1, true},
       "bahnhofstraße",
       kCompletionCost + kTypoCost + kFoldCost},
      {"bahnhfostr",
       {true, 1, false},
       "bahnhofstraße",
       kCompletionCost + kTypoCost},
      // A typo of the whole token is cheaper.
      {"berlni", {true, 1, false}, "berlin", kTypoCost},
      {"berlni", {true, 1, false}, "berliner", kCompletionCost + kTypoCost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.token);
    const ForgivingQuery q(c.query, c.options);
    const std::string folded =
        c.options.fold_accents ? fold_token(c.token) : c.token;
    double best = -1;
    for (std::size_t t = 0; t < q.tokens().size(); ++t) {
      const double cost = q.match_cost(t, c.token, folded);
      if (cost >= 0 && (best < 0 || cost < best)) best = cost;
    }
    EXPECT_DOUBLE_EQ(best, c.cost);
  }
}

// match_cost agrees with trying every way of matching, on random tokens of
// letters that fold, swap and complete into one another.
TEST(ForgivingTest, MatchCostAgreesWithTryingEveryWay) {
  const std::u32string letters = to_code_points("abenrsuüéß");
  std::mt19937 rng(11);
  const auto word = [&](std::size_t min, std::size_t max) {
    std::string w;
    const std::size_t n = min + rng() % (max - min + 1);
    for (std::size_t i = 0; i < n; ++i)
      append_utf8(w, letters[rng() % letters.size()]);
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string query = word(2, 10);
    // Documents near the query: itself changed a little, then extended.
    std::string doc = round % 3 == 0 ? word(2, 12) : query;
    if (round % 3 != 0) {
      std::u32string chars = to_code_points(doc);
      for (int k = rng() % 3; k > 0 && !chars.empty(); --k) {
        const std::size_t at = rng() % chars.size();
        switch (rng() % 4) {
          case 0:
            chars.erase(at, 1);
            break;
          case 1:
            chars.insert(at, 1, letters[rng() % letters.size()]);
            break;
          case 2:
            chars[at] = letters[rng() % letters.size()];
            break;
          default:
            if (at + 1 < chars.size()) std::swap(chars[at], chars[at + 1]);
        }
      }
      doc.clear();
      for (char32_t c : chars) append_utf8(doc, c);
      doc += word(0, 4);
    }
    if (count_scalar_values(doc) < 2) continue;
    for (const ForgivingOptions& options :
         {ForgivingOptions{true, 1, false}, ForgivingOptions{true, 2, true},
          ForgivingOptions{false, 2, true}, ForgivingOptions{true, 0, true}}) {
      SCOPED_TRACE(query + " / " + doc);
      const ForgivingQuery q(query, options);
      ASSERT_EQ(q.tokens().size(), 1u);
      const std::string folded = options.fold_accents ? fold_token(doc) : doc;
      EXPECT_DOUBLE_EQ(q.match_cost(0, doc, folded),
                       reference::forgiving_cost(
                           query, options.complete_last_token, options, doc));
    }
  }
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Exact matches keep the exact score, bit for bit, with every option on.
TEST(ForgivingScoreTest, ExactMatchesScoreAsBefore) {
  const ForgivingOptions all{true, 2, true};
  const struct {
    const char* query;
    const char* text;
  } cases[] = {
      {"Berlin Hauptbahnhof", "Berlin Hauptbahnhof"},
      {"hauptbahnhof berlin", "Berlin Hauptbahnhof"},
      {"berlin", "Berlin, Berlin-Mitte, Berlin"},
      {"Main St", "St Main"},
      {"st. peter-straße", "St.-Peter-Straße 12"},
  };
  const std::optional<NearBias> focus = NearBias{47.5, 8.25, 500};
  for (const auto& c : cases) {
    for (const auto& near : {std::optional<NearBias>{}, focus}) {
      SCOPED_TRACE(std::string(c.query) + " / " + c.text);
      const ForgivingQuery q(c.query, all);
      const CandidateScorer scorer(q, near, false);
      const auto got =
          scorer.match_score(c.text, scorer.focus_distance_m(47.51f, 8.26f));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(bits(*got),
                bits(score_token_and_candidate(
                    c.text, c.query, query_tokens_for_and(c.query),
                    query_tokens_ordered(c.query), 47.51f, 8.26f, near)));
    }
  }
}

TEST(ForgivingScoreTest, ForgivenMatches) {
  const ForgivingOptions all{true, 2, true};
  const auto score = [&](const char* query, const char* text) {
    const ForgivingQuery q(query, all);
    return CandidateScorer(q, std::nullopt, false).match_score(text, 0);
  };
  // Whole query and order still count across folding and completion.
  EXPECT_DOUBLE_EQ(*score("zurich", "Zürich"),
                   1 + 10 + 5 - 6.0 / 180 - kFoldCost);
  EXPECT_DOUBLE_EQ(*score("New Yo", "New York"),
                   2 + 10 + 5 - 8.0 / 180 - kCompletionCost);
  // A mistyped query counts as whole when its tokens match consecutive
  // tokens of the text, in order; not when other tokens come between.
  EXPECT_DOUBLE_EQ(*score("frankfrut", "Frankfurt"),
                   1 + 10 + 5 - 9.0 / 180 - kTypoCost);
  EXPECT_DOUBLE_EQ(*score("frankfrut am main", "Frankfurt am Main"),
                   3 + 10 + 5 - 17.0 / 180 - kTypoCost);
  EXPECT_DOUBLE_EQ(*score("frankfrut main", "Frankfurt am Main"),
                   2 + 5 - 17.0 / 180 - kTypoCost);
  // Every query token must match.
  EXPECT_FALSE(score("new yo", "York").has_value());
  EXPECT_FALSE(score("bern", "Berlin").has_value());
  // Below an otherwise equal exact match.
  EXPECT_LT(*score("zurich", "Zürich"), *score("zurich", "Zurich"));
  EXPECT_LT(*score("bahnhofstr", "Bahnhofstrasse"),
            *score("bahnhofstrasse", "Bahnhofstrasse"));
}

// The search scores a text's bytes as the file holds them: invalid UTF-8
// scores as its lossy decoding, under every option.
TEST(ForgivingScoreTest, InvalidUtf8ScoresAsItsRepair) {
  const ForgivingOptions all{true, 2, true};
  const char* const texts[] = {"Z\xc3\xbcrich \xff Bahnhof",
                               "\xc3Zurich\xe2\x82", "Bahnhofstr\xc3\x9f\xff",
                               "\xed\xa0\x80 zurich zurich"};
  const char* const queries[] = {"zurich", "zurich bahnhof", "bahnhofstr",
                                 "zuerich"};
  for (const char* text : texts) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " / " + text);
      const ForgivingQuery q(query, all);
      const CandidateScorer scorer(q, std::nullopt, false);
      const auto raw = scorer.match_score(text, 0);
      const auto repaired =
          scorer.match_score(routing_store::lossy_utf8(text), 0);
      ASSERT_EQ(raw.has_value(), repaired.has_value());
      if (raw) {
        EXPECT_EQ(bits(*raw), bits(*repaired));
      }
    }
  }
}

}  // namespace
}  // namespace routing_store::core_search

namespace routing_store::core_search {
namespace {

// The forgiving bound from a text's bytes holds for every way of matching
// without typos, on texts that stress the token rule and texts made of the
// query's own words with accents, case and completions.
TEST(ForgivingScoreTest, TextBoundHoldsForEveryMatch) {
  reference::TextGenerator gen(11);
  std::mt19937 rng(5);
  const char* const words[] = {
      "berlin", "Berlín", "BERLINER", "köln",        "KOELN",
      "Koln",   "straße", "strasse",  "Straßenbahn", "e\u0301glise",
      "Église", "eglise", "st",       "İstanbul",    "istanbul"};
  const char* const queries[] = {"berlin",   "koln",    "strasse", "stra",
                                 "eglise",   "église",  "st",      "istan",
                                 "ber köln", "köln st", "e"};
  for (int i = 0; i < 4000; ++i) {
    std::string text = i % 2 ? gen.text(8) : gen.ascii_heavy_text(3);
    for (int w = static_cast<int>(rng() % 4); w > 0; --w)
      text += std::string(" ") + words[rng() % std::size(words)] +
              (rng() % 3 ? " " : "-");
    const std::string query = queries[rng() % std::size(queries)];
    const ForgivingOptions options{rng() % 2 == 0, 0, rng() % 2 == 0};
    const ForgivingQuery q(query, options);
    const CandidateScorer loose(q, std::nullopt, false);
    const std::optional<double> score = loose.match_score(text, 0);
    if (!score) continue;
    ASSERT_LE(*score, loose.text_upper_bound(text, 0))
        << query << " | " << text;
  }
}

}  // namespace
}  // namespace routing_store::core_search
