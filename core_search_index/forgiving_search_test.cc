#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_search_index/search.h"
#include "routing_store/core_search/forgiving.h"
#include "testing/index_fixture.h"

namespace core_search_index {
namespace {

namespace cs = routing_store::core_search;
using varnu_testing::FixtureDoc;
using varnu_testing::IndexFixture;

const cs::ForgivingOptions kAll{true, 2, true};

std::vector<std::string> texts(const std::vector<SearchDocHit>& hits) {
  std::vector<std::string> out;
  for (const SearchDocHit& h : hits) out.push_back(h.text);
  return out;
}

class ForgivingSearchTest : public ::testing::Test {
 protected:
  explicit ForgivingSearchTest(std::vector<FixtureDoc> docs =
                                   {
                                       {"Lake Zurich, US"},
                                       {"Zürich, CH"},
                                       {"São Paulo, BR"},
                                       {"Garching bei München, DE"},
                                       {"New York, US"},
                                       {"Newark, US"},
                                       {"Frankfurt am Main, DE"},
                                       {"Berlin, DE"},
                                       {"Bern, CH"},
                                       {"Berne, US"},
                                       {"Gdańsk, PL"},
                                       {"Łódź, PL"},
                                       {"Bahnhofstrasse 1, Zürich"},
                                       {"Bahnhofstraße 3, Berlin"},
                                       {"Edinburgh, GB"},
                                       {"Frankenthal, DE"},
                                   })
      : docs_(std::move(docs)),
        index_(docs_),
        opened_(Index::open(index_.runtime())) {}

  std::vector<SearchDocHit> search(
      const std::string& text, const cs::ForgivingOptions& options,
      std::size_t limit = 100, std::size_t budget = kCompletionPostingsBudget) {
    SearchQuery q;
    q.text = text;
    q.limit = limit;
    q.forgiving = options;
    q.completion_budget = budget;
    auto hits = core_search_index::search(*opened_, q);
    EXPECT_TRUE(hits.ok()) << (hits.ok() ? "" : hits.error().message());
    return hits.ok() ? std::move(hits).value() : std::vector<SearchDocHit>{};
  }

  // Every document scored alone, stable-sorted, cut: what the pipeline
  // must return.
  std::vector<std::pair<double, std::string>> reference(
      const std::string& text, const cs::ForgivingOptions& options,
      std::size_t limit) {
    const cs::ForgivingQuery q(text, options);
    const cs::CandidateScorer scorer(q, std::nullopt, false);
    std::vector<std::pair<double, std::string>> out;
    for (const FixtureDoc& d : docs_) {
      if (auto s = scorer.match_score(d.text, 0)) out.emplace_back(*s, d.text);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.first > b.first;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  std::vector<FixtureDoc> docs_;
  IndexFixture index_;
  std::shared_ptr<const Index> opened_;
};

TEST_F(ForgivingSearchTest, WhatDriversType) {
  using V = std::vector<std::string>;
  const cs::ForgivingOptions fold{false, 0, true}, complete{true, 0, false},
      typos{false, 2, false};
  EXPECT_EQ(texts(search("zurich", fold)),
            (V{"Lake Zurich, US", "Zürich, CH", "Bahnhofstrasse 1, Zürich"}));
  EXPECT_EQ(texts(search("sao paulo", fold)), V{"São Paulo, BR"});
  EXPECT_EQ(texts(search("munchen", fold)), V{"Garching bei München, DE"});
  EXPECT_EQ(texts(search("gdansk", fold)), V{"Gdańsk, PL"});
  EXPECT_EQ(texts(search("lodz", fold)), V{"Łódź, PL"});
  EXPECT_EQ(texts(search("New Yo", complete)), V{"New York, US"});
  EXPECT_EQ(texts(search("New Yo ", complete)), V{});
  EXPECT_EQ(texts(search("Bahnhofstr", complete)),
            (V{"Bahnhofstraße 3, Berlin", "Bahnhofstrasse 1, Zürich"}));
  EXPECT_EQ(texts(search("frankfrut", typos)), V{"Frankfurt am Main, DE"});
  // berne is two edits away from berln, and five characters allow one.
  EXPECT_EQ(texts(search("berln", typos)),
            (V{"Bern, CH", "Berlin, DE", "Bahnhofstraße 3, Berlin"}));
  EXPECT_EQ(texts(search("bern", typos)), V{"Bern, CH"});
  // Exact matches first.
  EXPECT_EQ(texts(search("zurich", kAll, 1)), V{"Lake Zurich, US"});
  EXPECT_EQ(texts(search("Zürich", kAll, 2)),
            (V{"Zürich, CH", "Bahnhofstrasse 1, Zürich"}));
  EXPECT_EQ(texts(search("x", kAll)), V{});
}

// The quick search answers as the whole search does, or not at all: before
// the dictionary is made, for an exact query, for a token that may be two
// edits away, and when its postings and candidates are more than its work.
TEST_F(ForgivingSearchTest, QuickSearchAnswersAsTheWholeOneOrNotAtAll) {
  const cs::ForgivingOptions fold{false, 0, true}, complete{true, 0, false},
      typo{false, 1, false};
  const auto quick = [&](const std::string& text,
                         const cs::ForgivingOptions& options,
                         std::size_t work) {
    SearchQuery q;
    q.text = text;
    q.limit = 3;
    q.forgiving = options;
    return search_within(*opened_, q, work);
  };
  EXPECT_FALSE(quick("zurich", fold, 1000));  // nothing made yet
  search("zurich", fold);

  struct Case {
    const char* text;
    cs::ForgivingOptions options;
  } const answered[] = {
      {"zurich", fold},         {"sao paulo", fold}, {"New Yo", complete},
      {"Bahnhofstr", complete}, {"be", complete},    {"frankfrut", typo},
      {"berln zurich", typo},   {"nowhere", fold},   {"bahnhofstrase 3", typo}};
  for (const Case& c : answered) {
    SCOPED_TRACE(c.text);
    const auto got = quick(c.text, c.options, 10000);
    ASSERT_TRUE(got && got->ok());
    const std::vector<SearchDocHit> want = search(c.text, c.options, 3);
    ASSERT_EQ(texts(got->value()), texts(want));
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(got->value()[i].score, want[i].score);
  }
  EXPECT_FALSE(quick("zurich", {}, 1000));  // exact
  EXPECT_FALSE(quick("frankfurtt", kAll, 1000));
  // Three postings; more candidates than the work left allows.
  EXPECT_FALSE(quick("zurich", fold, 2));
  EXPECT_FALSE(quick("zurich", fold, 3 + 2 * 16));
  EXPECT_TRUE(quick("zurich", fold, 3 + 3 * 16));
  EXPECT_FALSE(quick("be", complete, 3));
}

// The word being typed, unfinished and mistyped, once completion and typos
// are on: it finds its place, below exact and completed matches.
TEST_F(ForgivingSearchTest, UnfinishedWordWithATypo) {
  using V = std::vector<std::string>;
  const cs::ForgivingOptions one{true, 1, false}, two{true, 2, false},
      no_typos{true, 0, true};
  const struct {
    const char* query;
    cs::ForgivingOptions options;
    V want;
  } cases[] = {
      {"frankfru", one, V{"Frankfurt am Main, DE"}},
      {"frankfru", kAll, V{"Frankfurt am Main, DE"}},
      {"edinbru", two, V{"Edinburgh, GB"}},
      {"Edinbru", kAll, V{"Edinburgh, GB"}},
      {"main frankfru", kAll, V{"Frankfurt am Main, DE"}},
      // Four characters: no typos, so nothing new.
      {"frnk", kAll, V{}},
      {"edib", kAll, V{}},
      // Typos off, or the word finished: no completion with a typo.
      {"frankfru", no_typos, V{}},
      {"edinbru", no_typos, V{}},
      {"frankfru ", kAll, V{}},
      // The exact completion ranks above the one with a typo (frankf to
      // franke).
      {"frankf", one, V{"Frankfurt am Main, DE", "Frankenthal, DE"}},
      // Folding the document token costs more, as for typos.
      {"bahnhfostr", kAll,
       V{"Bahnhofstrasse 1, Zürich", "Bahnhofstraße 3, Berlin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(texts(search(c.query, c.options)), c.want);
  }
  const auto hits = search("frankfru", kAll);
  ASSERT_EQ(hits.size(), 1u);
  // One token, in order, the whole query taken as found (its one token
  // matched), 21 scalar values, and the cost of the match.
  EXPECT_DOUBLE_EQ(hits[0].score, 1 + 10 + 5 - 21.0 / 180 -
                                      (cs::kCompletionCost + cs::kTypoCost));
  // The Zürich one is a scalar value longer; the other's token folds.
  const auto bahnhof = search("bahnhfostr", kAll);
  ASSERT_EQ(bahnhof.size(), 2u);
  EXPECT_NEAR(bahnhof[0].score - bahnhof[1].score, cs::kFoldCost - 1.0 / 180,
              1e-12);
}

TEST_F(ForgivingSearchTest, AgreesWithScoringEveryDocument) {
  const char* queries[] = {"zurich",
                           "bahnhofstr zur",
                           "bahnhofstr zür",
                           "berln",
                           "Berlin Bahnhofs",
                           "ne",
                           "new yo",
                           "be",
                           "lake zurich us",
                           "bern ch",
                           "garching bei munch",
                           "frankfru",
                           "edinbru",
                           "bahnhfostr",
                           "berlin bahnhfos",
                           "frankf"};
  // Before the documents' figures are made and after, which bound and pass
  // over candidates once `limit` are kept.
  for (const bool figures : {false, true}) {
    if (figures) {
      ASSERT_NE(opened_->figures(FiguresMaking::kNow), nullptr);
    }
    for (const std::size_t limit :
         {std::size_t{1}, std::size_t{2}, std::size_t{100}}) {
      for (const char* q : queries) {
        for (const cs::ForgivingOptions& options :
             {kAll, cs::ForgivingOptions{true, 0, false},
              cs::ForgivingOptions{false, 1, true},
              cs::ForgivingOptions{true, 1, false}}) {
          for (const std::size_t budget : {std::size_t{1}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(q) + " budget " + std::to_string(budget) +
                         " limit " + std::to_string(limit));
            const auto hits = search(q, options, limit, budget);
            std::vector<std::pair<double, std::string>> got;
            for (const SearchDocHit& h : hits)
              got.emplace_back(h.score, h.text);
            const auto want = reference(q, options, limit);
            // A completion that stands alone may be cut by the budget; the rest
            // must agree exactly.
            if (budget == 1 && std::string(q).find(' ') == std::string::npos &&
                options.complete_last_token) {
              EXPECT_LE(got.size(), want.size());
            } else {
              EXPECT_EQ(got, want);
            }
          }
        }
      }
    }
  }
}

// A token whose documents come from many terms, their postings interleaved
// and shared: the documents of every term, each once.
class ManyTermsTest : public ForgivingSearchTest {
 protected:
  static std::vector<FixtureDoc> docs() {
    std::mt19937 rng(3);
    std::vector<FixtureDoc> out;
    for (int i = 0; i < 80; ++i) {
      std::string text;
      for (int k = 0; k < 2; ++k) {
        text += k ? " Berl" : "Berl";
        text += static_cast<char>('a' + rng() % 6);
        text += static_cast<char>('a' + rng() % 6);
      }
      out.push_back({text});
    }
    return out;
  }
  ManyTermsTest() : ForgivingSearchTest(docs()) {}
};

TEST_F(ManyTermsTest, AgreesWithScoringEveryDocument) {
  for (const char* q : {"berl", "brela", "berlab berl"}) {
    SCOPED_TRACE(q);
    const auto hits = search(q, kAll);
    std::vector<std::pair<double, std::string>> got;
    for (const SearchDocHit& h : hits) got.emplace_back(h.score, h.text);
    EXPECT_EQ(got, reference(q, kAll, 100));
    EXPECT_GT(got.size(), 16u);
  }
}

// Texts in which a query token matches one term several times, or several
// terms: once `limit` are kept, the figures bound the repeats of the first
// kind alone, and a bound that took the second kind for the first would pass
// over the best hit (it comes after a strong one, in document order).
class RepeatedTermsTest : public ForgivingSearchTest {
 protected:
  RepeatedTermsTest()
      : ForgivingSearchTest({{"Zürich Zürich"},
                             {"Zurich Zürich"},
                             {"Zürich Nord"},
                             {"Berlln Berlln"},
                             {"Berlim Berlln"},
                             {"Berlin Mitte"}}) {}
};

TEST_F(RepeatedTermsTest, AgreesWithScoringEveryDocument) {
  ASSERT_NE(opened_->figures(FiguresMaking::kNow), nullptr);
  for (const char* q :
       {"zurich", "zurih", "berlin", "berlix", "zurich berlim"}) {
    for (const cs::ForgivingOptions& options :
         {kAll, cs::ForgivingOptions{false, 0, true},
          cs::ForgivingOptions{false, 1, false}}) {
      for (const std::size_t limit : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit));
        std::vector<std::pair<double, std::string>> got;
        for (const SearchDocHit& h : search(q, options, limit))
          got.emplace_back(h.score, h.text);
        EXPECT_EQ(got, reference(q, options, limit));
      }
    }
  }
}

// A short prefix alone, over its budget: the term equal to it first, then
// the closest completions, then the most frequent.
TEST(ForgivingBudgetTest, ShortPrefixAloneTakesTheClosestCompletions) {
  std::vector<FixtureDoc> docs = {{"Be"},       {"Bern"},   {"Bern 2"},
                                  {"Bernau"},   {"Berlin"}, {"Berlin 2"},
                                  {"Berlin 3"}, {"Bexbach"}};
  IndexFixture index(docs);
  const std::shared_ptr<const Index> opened = Index::open(index.runtime());
  SearchQuery q;
  q.text = "be";
  q.limit = 100;
  q.forgiving = {true, 0, false};
  const auto run = [&](std::size_t budget) {
    q.completion_budget = budget;
    auto hits = search(*opened, q);
    EXPECT_TRUE(hits.ok());
    std::vector<std::string> out = texts(hits.value());
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // be (exact) always; bern (2 postings) is the closest completion.
  EXPECT_EQ(run(1), (V{"Be", "Bern", "Bern 2"}));
  EXPECT_EQ(run(2), (V{"Be", "Bern", "Bern 2"}));
  // berlin (3) fits a budget of 5 beside bern; bernau, as long, no more.
  EXPECT_EQ(run(5),
            (V{"Be", "Berlin", "Berlin 2", "Berlin 3", "Bern", "Bern 2"}));
  EXPECT_EQ(run(100).size(), docs.size());
}

// A candidate of the completions kept that also holds a completion cut by
// the budget repeats the prefix: its bound must count the repeat even though
// the cut term's postings were not among the candidates'.
TEST(ForgivingBudgetTest, CandidateHoldingACutCompletionKeepsItsRepeat) {
  std::vector<FixtureDoc> docs = {{"Bex"}, {"Bex Bexbach"}};
  for (int i = 0; i < 4; ++i)
    docs.push_back({"Bex Quartier " + std::to_string(i)});
  IndexFixture index(docs);
  const std::shared_ptr<const Index> opened = Index::open(index.runtime());
  ASSERT_NE(opened->figures(FiguresMaking::kNow), nullptr);
  SearchQuery q;
  q.text = "be";
  q.limit = 1;
  q.forgiving = {true, 0, false};
  q.completion_budget = 6;  // bex's postings; bexbach's is cut
  auto hits = search(*opened, q);
  ASSERT_TRUE(hits.ok());
  // Two tokens begin with "be": one repeat outweighs 8 more scalar values.
  EXPECT_EQ(texts(hits.value()), std::vector<std::string>{"Bex Bexbach"});
}

}  // namespace
}  // namespace core_search_index
