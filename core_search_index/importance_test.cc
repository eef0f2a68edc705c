#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_search_index/doc_importance.h"
#include "core_search_index/search.h"
#include "routing_store/core_search/forgiving.h"
#include "testing/index_fixture.h"

namespace core_search_index {
namespace {

namespace cs = routing_store::core_search;
using varnu_testing::FixtureDoc;
using varnu_testing::IndexFixture;
using V = std::vector<std::string>;

const cs::ForgivingOptions kAll{true, 1, true};
const cs::ForgivingOptions kExact{};

FixtureDoc place(const char* text, float population) {
  FixtureDoc d{text};
  d.importance = population;
  return d;
}

// Small places first in the file, spelt as a driver might type the large
// ones; two places of one name; two texts of equal score and importance
// but different lengths in bytes.
std::vector<FixtureDoc> places() {
  std::vector<FixtureDoc> docs = {place("Koln, PL", 2000),
                                  place("Köln, DE", 1.08e6f),
                                  place("Parsi, IN", 1000),
                                  place("Paris, FR", 2.1e6f),
                                  place("Ber, ML", 3000),
                                  place("Bern, CH", 1.3e5f),
                                  place("Berlin, DE", 3.6e6f),
                                  place("Frankfurt (Oder), DE", 5.8e4f),
                                  place("Frankfurt am Main, DE", 7.5e5f),
                                  place("Springfield, US", 6e4f),
                                  place("Springfield, US", 1.6e5f),
                                  place("Salem, US é", 5e4f),
                                  place("Salem, US e", 5e4f)};
  for (uint32_t n = 0; n < docs.size(); ++n) docs[n].key = n;
  return docs;
}

std::vector<FixtureDoc> without_importance(std::vector<FixtureDoc> docs) {
  for (FixtureDoc& d : docs) d.importance.reset();
  return docs;
}

std::vector<SearchDocHit> run(const Index& index, const std::string& text,
                              const cs::ForgivingOptions& options,
                              std::size_t limit, bool rank_exact = false) {
  SearchQuery q;
  q.text = text;
  q.limit = limit;
  q.forgiving = options;
  q.rank_by_importance = rank_exact;
  auto hits = search(index, q);
  EXPECT_TRUE(hits.ok()) << (hits.ok() ? "" : hits.error().message());
  return hits.ok() ? std::move(hits).value() : std::vector<SearchDocHit>{};
}

V texts(const std::vector<SearchDocHit>& hits) {
  V out;
  for (const SearchDocHit& h : hits) out.push_back(h.text);
  return out;
}

TEST(ImportanceTest, LargerPlacesOutrankCloserSpellings) {
  const IndexFixture with(places());
  const IndexFixture without(without_importance(places()));
  const auto ranked = Index::open(with.runtime());
  const auto plain = Index::open(without.runtime());
  struct Case {
    const char* query;
    cs::ForgivingOptions options;
    V with, without;  // the first hits, with and without importance
  };
  const Case cases[] = {
      // Typed without accents.
      {"koln", kAll, {"Köln, DE", "Koln, PL"}, {"Koln, PL", "Köln, DE"}},
      // A typo that lands on a small place's exact name.
      {"parsi", kAll, {"Paris, FR", "Parsi, IN"}, {"Parsi, IN", "Paris, FR"}},
      // A prefix that is a small place's whole name.
      {"ber", kAll, {"Berlin, DE", "Bern, CH"}, {"Ber, ML", "Bern, CH"}},
      // Equal matches: the larger first.
      {"frankfrut",
       kAll,
       {"Frankfurt am Main, DE", "Frankfurt (Oder), DE"},
       {"Frankfurt (Oder), DE", "Frankfurt am Main, DE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(texts(run(*ranked, c.query, c.options, 2)), c.with);
    EXPECT_EQ(texts(run(*plain, c.query, c.options, 2)), c.without);
  }
  // An exact request ranks by importance only when it asks to.
  EXPECT_EQ(run(*ranked, "springfield", kExact, 2)[0].score,
            run(*plain, "springfield", kExact, 2)[0].score);
  EXPECT_EQ(run(*ranked, "springfield", kExact, 1)[0].doc_key, 9u);
  EXPECT_EQ(run(*ranked, "springfield", kExact, 1, true)[0].doc_key, 10u);
  EXPECT_EQ(run(*plain, "springfield", kExact, 1, true)[0].doc_key, 9u);
}

TEST(ImportanceTest, TiesRankByImportanceThenLengthThenPosition) {
  const IndexFixture fixture(places());
  const auto index = Index::open(fixture.runtime());
  // Same text: the larger place first although it comes later.
  auto hits = run(*index, "springfield", kAll, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_key, 10u);
  // Same score and importance: the shorter text (in bytes) first.
  EXPECT_EQ(texts(run(*index, "salem", kAll, 2)),
            (V{"Salem, US e", "Salem, US é"}));
  EXPECT_EQ(texts(run(*index, "salem", kAll, 1)), V{"Salem, US e"});
}

// An importance file made for other documents, or damaged, is not used.
TEST(ImportanceTest, AFileForOtherDocumentsIsIgnored) {
  const IndexFixture fixture(places());
  const auto& runtime = fixture.runtime();
  const auto buckets = routing_store::Directory::open(runtime.bucket_dir());
  auto docs = routing_store::File::open_read(runtime.docs_path());
  ASSERT_TRUE(docs.ok());
  const uint64_t n = places().size();
  ASSERT_TRUE(DocImportance::load(buckets, docs.value(), n).has_value());
  EXPECT_FALSE(DocImportance::load(buckets, docs.value(), n - 1).has_value());

  // Another docs file of as many records.
  std::vector<FixtureDoc> moved = places();
  moved[3].lat = 10;
  const IndexFixture shifted(moved);
  auto shifted_docs =
      routing_store::File::open_read(shifted.runtime().docs_path());
  EXPECT_FALSE(DocImportance::load(buckets, shifted_docs.value(), n));

  // A value that is not a number.
  std::vector<float> values(n, 1.0f);
  values[2] = std::nanf("");
  auto sum = docs_sample_sum(docs.value(), n);
  ASSERT_TRUE(write_importance_file(buckets, values, sum.value()).ok());
  EXPECT_FALSE(DocImportance::load(buckets, docs.value(), n).has_value());
  values[2] = 0;
  ASSERT_TRUE(write_importance_file(buckets, values, sum.value()).ok());
  EXPECT_TRUE(DocImportance::load(buckets, docs.value(), n).has_value());
}

// Random forgiving queries over random places with random importance: the
// search equals scoring every document, adding its bonus, and ranking by
// score, importance, length and position, at every limit; enough documents
// that the bounds pass over many candidates.
void expect_agrees_with_every_document(bool with_importance) {
  std::mt19937 rng(7);
  const char* words[] = {"berlin", "bern",      "berne", "köln",
                         "koln",   "paris",     "parsi", "main",
                         "am",     "frankfurt", "ber",   "kolno"};
  std::vector<FixtureDoc> docs;
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    for (int w = 1 + static_cast<int>(rng() % 3); w > 0; --w)
      text += std::string(words[rng() % std::size(words)]) + " ";
    // A rare name and a code most places have, as a country's: its
    // postings far outnumber the name's.
    if (rng() % 150 == 0) text += rng() % 2 ? "zürich " : "zurich ";
    if (rng() % 4 != 0) text += "ch ";
    // Lengths that differ, so that bounds do.
    text += std::string(rng() % 40, 'x');
    FixtureDoc d{text};
    // Few distinct values, so that ties happen.
    if (with_importance && rng() % 4 != 0)
      d.importance = static_cast<float>(rng() % 4 * 1000);
    docs.push_back(d);
  }
  const IndexFixture fixture(docs);
  const auto index = Index::open(fixture.runtime());
  ASSERT_NE(index->figures(FiguresMaking::kNow), nullptr);
  const char* rare[] = {"zurich ch", "zürich ch", "zurih ch", "zurich ch b"};
  for (int round = 0; round < 80; ++round) {
    std::string query = words[rng() % std::size(words)];
    if (rng() % 3 == 0)
      query += std::string(" ") + words[rng() % std::size(words)];
    if (rng() % 2) query.pop_back();
    // The rare name before the code, completion off or after the code.
    cs::ForgivingOptions options = kAll;
    if (round % 4 == 3) {
      query = rare[rng() % std::size(rare)];
      options.complete_last_token = rng() % 2;
    }
    const std::size_t limit = 1 + rng() % 12;
    SCOPED_TRACE(query + " limit " + std::to_string(limit));
    auto want = varnu_testing::rank_every_document(docs, query, options, limit);
    const auto got = run(*index, query, options, limit);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].score, want[i].score);
      EXPECT_EQ(got[i].text, docs[want[i].doc].text);
    }
  }
}

TEST(ImportanceTest, AgreesWithRankingEveryDocument) {
  expect_agrees_with_every_document(true);
}

TEST(ForgivingRandomTest, AgreesWithScoringEveryDocument) {
  expect_agrees_with_every_document(false);
}

}  // namespace
}  // namespace core_search_index
