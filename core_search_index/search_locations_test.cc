#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_search_index/doc_figures.h"
#include "core_search_index/search.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/file.h"
#include "routing_store/utf8.h"
#include "testing/faulty_file_system.h"
#include "testing/index_fixture.h"

namespace core_search_index {
namespace {

using varnu_testing::FaultyFileSystem;
using varnu_testing::FixtureDoc;
using varnu_testing::IndexFixture;

// A search of the index as it is now.
routing_store::Result<std::vector<SearchDocHit>> search_now(
    const CoreSearchRuntime& runtime, const SearchQuery& query) {
  return search(*Index::open(runtime), query);
}

// The service's wire mapping is tested with the service; here the library's
// own contract: hits as values, raw record fields, errors as Error chains.
TEST(IndexSearchTest, HitsAreValuesWithTheRecordsFields) {
  IndexFixture index({{"Bahnhofstrasse 1, Zürich", 47.25f, 8.5f, 7, 1, 2},
                      {"Bahnhofstrasse 2, Bern"},
                      {"Marktgasse 3, Bern", 46.9f, 7.4f, 9, 0, 0, 12}});
  SearchQuery query;
  query.text = "zürich bahnhofstrasse";
  query.limit = 1;
  auto hits = search_now(index.runtime(), query);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits.value().size(), 1u);
  const SearchDocHit& hit = hits.value()[0];
  EXPECT_EQ(hit.text, "Bahnhofstrasse 1, Zürich");
  EXPECT_EQ(hit.doc_key, 7u);
  EXPECT_EQ(hit.latitude, 47.25f);
  EXPECT_EQ(hit.ref_index, kNoRefIndex);  // the wire's -1 is the caller's
  EXPECT_EQ(hit.code_a, 1);
  EXPECT_EQ(hit.code_b, 2);

  query.text = "bahnhofstrasse";
  query.limit = 100;
  hits = search_now(index.runtime(), query);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits.value().size(), 2u);

  query.text = "x";  // no token: no hits, and no check of its length here
  hits = search_now(index.runtime(), query);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits.value().empty());
}

TEST(IndexSearchTest, ReadErrorsComeBackAsErrors) {
  IndexFixture index({{"Seestrasse 1"}, {"Seestrasse 2"}});
  SearchQuery query;
  query.text = "seestrasse";
  query.limit = 10;
  ASSERT_TRUE(search_now(index.runtime(), query).ok());

  // Every read of the text file fails; nothing is mapped.
  FaultyFileSystem faults;
  faults.fail(FaultyFileSystem::Call::kMap, ENOMEM);
  faults.fail(FaultyFileSystem::Call::kPread, EIO,
              index.runtime().text_path().string());
  auto failed = search(*Index::open(index.runtime(), faults), query);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
}

namespace cs = routing_store::core_search;

struct Expected {
  std::string text;
  uint64_t score_bits;
  uint64_t doc_key;
  bool operator==(const Expected&) const = default;
};

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{" << testing::PrintToString(e.text) << ", key " << e.doc_key
      << ", score bits " << std::hex << e.score_bits << std::dec << "}";
}

uint64_t bits_of(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Every document scored, stable-sorted by score (NaN last), cut to the
// limit, texts repaired: what the search must return.
std::vector<Expected> plain_search(const std::vector<FixtureDoc>& docs,
                                   const SearchQuery& q) {
  const auto and_tokens = cs::query_tokens_for_and(q.text);
  const auto ordered = cs::query_tokens_ordered(q.text);
  std::vector<std::pair<double, const FixtureDoc*>> scored;
  for (const FixtureDoc& d : docs) {
    const auto doc_tokens = cs::query_tokens_for_and(d.text);
    if (and_tokens.empty() ||
        !std::includes(doc_tokens.begin(), doc_tokens.end(), and_tokens.begin(),
                       and_tokens.end()))
      continue;
    scored.emplace_back(
        cs::score_token_and_candidate(d.text, q.text, and_tokens, ordered,
                                      d.lat, d.lon, q.near),
        &d);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) {
                     if (std::isnan(a.first) != std::isnan(b.first))
                       return std::isnan(b.first);
                     return a.first > b.first;
                   });
  std::vector<Expected> out;
  for (std::size_t i = 0; i < scored.size() && i < q.limit; ++i)
    out.push_back({routing_store::lossy_utf8(scored[i].second->text),
                   bits_of(scored[i].first), scored[i].second->key});
  return out;
}

std::vector<Expected> got_of(const std::vector<SearchDocHit>& hits) {
  std::vector<Expected> out;
  for (const SearchDocHit& h : hits)
    out.push_back({h.text, bits_of(h.score), h.doc_key});
  return out;
}

// Candidates far from the focus, ties, NaN positions, long texts and
// invalid UTF-8 among many: the kept, pruned and ranked candidates give
// exactly the plain pipeline's hits, for lists of very different lengths.
TEST(IndexSearchTest, SameHitsAsScoringEveryCandidate) {
  std::mt19937 rng(5);
  const char* const words[] = {
      "ring", "weg", "platz",     "Ring", "WEG",  "see",
      "12",   "b2",  "ring-ring", "Tal",  "\xff", "\xc3\xa9t\xc3\xa9"};
  std::vector<FixtureDoc> docs;
  for (int i = 0; i < 3000; ++i) {
    std::string text = i % 500 == 3 ? "rare " : "";
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k)
      text += std::string(k ? " " : "") + words[rng() % std::size(words)];
    if (rng() % 50 == 0) text += std::string(rng() % 700, 'x');
    FixtureDoc d{text, 47.0f + static_cast<float>(rng() % 2000) * 0.001f,
                 8.0f + static_cast<float>(rng() % 2000) * 0.001f,
                 static_cast<uint64_t>(i)};
    if (rng() % 300 == 0) d.lat = std::numeric_limits<float>::quiet_NaN();
    docs.push_back(d);
  }
  const IndexFixture index(docs);
  const char* const queries[] = {"ring",           "weg ring",   "rare ring",
                                 "rare weg platz", "see tal 12", "été",
                                 "ring ring weg"};
  const std::shared_ptr<const Index> opened = Index::open(index.runtime());
  const auto search_all = [&] {
    for (const char* text : queries) {
      for (const std::size_t limit : {1, 7, 100}) {
        for (const double radius : {0.0, 300.0, 5000.0}) {
          SearchQuery q;
          q.text = text;
          q.limit = limit;
          if (radius > 0) q.near = cs::NearBias{47.5, 8.5, radius};
          SCOPED_TRACE(testing::Message()
                       << text << " limit " << limit << " radius " << radius);
          auto got = search(*opened, q);
          ASSERT_TRUE(got.ok()) << got.error().message();
          EXPECT_EQ(got_of(got.value()), plain_search(docs, q));
        }
      }
    }
  };
  // While the documents' figures are being made, and once they are.
  search_all();
  ASSERT_NE(opened->figures(FiguresMaking::kNow), nullptr);
  search_all();
}

// A candidate passed over for its position still fails the search when its
// text reaches past the end of the text file, as reading it would.
TEST(IndexSearchTest, PassedOverTextPastTheEndIsShortRead) {
  std::vector<FixtureDoc> docs;
  for (int i = 0; i < 20; ++i)
    docs.push_back({"Seeweg " + std::to_string(i), 47.0f, 8.0f});
  docs.push_back({"Seeweg far away", -40.0f, 100.0f});
  const IndexFixture index(docs);
  SearchQuery q;
  q.text = "seeweg";
  q.limit = 3;
  q.near = cs::NearBias{47.0, 8.0, 100};
  ASSERT_TRUE(search_now(index.runtime(), q).ok());
  std::filesystem::resize_file(
      index.runtime().text_path(),
      std::filesystem::file_size(index.runtime().text_path()) - 1);
  auto got = search_now(index.runtime(), q);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace core_search_index
