/*
 * Tests search_locations against indexes that the fixture writes from in-memory documents, mostly
 * by comparing its hits with reference_texts, a plain rebuild of the same pipeline from the
 * scoring functions. The cases cover query length checks, the fields of a hit, clamped limits,
 * ties, focus by radius, NaN scores, repaired UTF-8 texts, errors from damaged or missing files,
 * the bucket index written on first use, and intersect_postings. Each test builds its own Index
 * fixture, and opened reopens the runtime's index before every search.
 */
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "core_search_index/bucket_index.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"
#include "search_service.h"
#include "testing/index_fixture.h"

namespace varnu_search {
namespace {

namespace fs = std::filesystem;
namespace cs = routing_store::core_search;
using core_search_index::bucket_file_path;
using core_search_index::bucket_for_token;
using core_search_index::bucket_index_path;
using core_search_index::intersect_postings;
using core_search_index::kNoRefIndex;
using grpc_server::StatusCode;

// Used as a document coordinate, so that a focused search scores that document NaN.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

using Doc = varnu_testing::FixtureDoc;
using Index = varnu_testing::IndexFixture;

// The index of `runtime` as a service would search it.
const core_search_index::Index& opened(const CoreSearchRuntime& runtime) {
  // Holding the index here keeps the returned reference valid after return. The next call on the
  // same thread reassigns it and may release the index an earlier reference points to, so callers
  // use the result within one expression.
  thread_local std::shared_ptr<const core_search_index::Index> index;
  index = core_search_index::Index::open(runtime);
  return *index;
}

// Every other request field keeps its default, so a query built here has no focus and no forgiving
// options.
proto::SearchLocationsRequest query(std::string text, int32_t limit = 10) {
  proto::SearchLocationsRequest r;
  r.query = std::move(text);
  r.limit = limit;
  return r;
}

// Keeps the response's order, so comparisons check ranking as well as membership.
std::vector<std::string> texts(const proto::SearchLocationsResponse& response) {
  std::vector<std::string> out;
  for (const auto& hit : response.hits) out.push_back(hit.text);
  return out;
}

// The pipeline in its plainest form: every document holding every token,
// scored, stable-sorted by score (NaN last), cut to the limit.
std::vector<std::string> reference_texts(
    const std::vector<Doc>& docs, const proto::SearchLocationsRequest& r) {
  // The AND tokens test whether a document matches, and the ordered tokens feed the score.
  // std::includes requires both token lists to be in sorted order.
  const auto and_tokens = cs::query_tokens_for_and(r.query);
  const auto ordered = cs::query_tokens_ordered(r.query);
  std::optional<cs::NearBias> near;
  // The same rule as query_of: a NaN, zero or negative radius gives no focus.
  if (r.near_radius_m > 0)
    near = cs::NearBias{r.near_latitude, r.near_longitude, r.near_radius_m};
  std::vector<std::pair<double, std::string>> hits;
  for (const Doc& d : docs) {
    const auto doc_tokens = cs::query_tokens_for_and(d.text);
    // A query with no tokens, such as " .,; ", matches no document at all.
    if (and_tokens.empty() ||
        !std::includes(doc_tokens.begin(), doc_tokens.end(), and_tokens.begin(),
                       and_tokens.end())) {
      continue;
    }
    hits.emplace_back(
        cs::score_token_and_candidate(d.text, r.query, and_tokens, ordered,
                                      d.lat, d.lon, near),
        d.text);
  }
  // A NaN score goes after any number. Two NaNs fall through to a.first > b.first, which is false
  // for NaN, so they count as equal and stable_sort keeps them in document order, as it does for
  // equal numbers.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first) != std::isnan(b.first)) return std::isnan(b.first);
    return a.first > b.first;
  });
  // Same bounds as the service: a limit of 0 or -5 becomes 1, and 500 becomes 100.
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp(r.limit, 1, 100));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i)
    out.push_back(hits[i].second);
  return out;
}

// The length check counts Unicode scalar values after White_Space trimming, not bytes, and it runs
// before any file is touched.
TEST(SearchLocationsTest, QueryNeedsTwoCharactersAfterTrimming) {
  // No index at all: a query that passes the check without tokens opens
  // nothing.
  const CoreSearchRuntime nowhere(
      "/nonexistent/docs.bin", "/nonexistent/text.bin", "/nonexistent/buckets");
  // rejected means INVALID_ARGUMENT. A query that is not rejected either fails inside the index or
  // returns no hits.
  const struct {
    const char* query;
    bool rejected;
  } cases[] = {
      {"", true},
      {" a ", true},
      {"\xc3\xa9", true},  // é: two bytes, one character
      {"\xe3\x80\x80"
       "a\xe2\x80\x83\n",
       true},  // ideographic space and em space are White_Space
      {"ab", false},
      {"a b", false},  // passes, yields no token: no hits
      {"\xc3\xa9\xc3\xa9", false},
      {" .,; ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Opening the index over paths that do not exist still succeeds here, so any failure comes
    // from the search itself.
    auto got = search_locations(opened(nowhere), query(c.query));
    if (c.rejected) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code, StatusCode::kInvalidArgument);
      EXPECT_EQ(got.status().message, "query must be at least 2 characters");
    } else if (std::string(c.query) == "ab" ||
               std::string(c.query) == "\xc3\xa9\xc3\xa9") {
      // A real token: the lookup needs the bucket and fails on the missing
      // directory.
      ASSERT_FALSE(got.ok());
      // An INTERNAL error, rather than no hits, shows that the lookup actually reached the bucket
      // directory.
      EXPECT_EQ(got.status().code, StatusCode::kInternal);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message;
      EXPECT_TRUE(got.value().hits.empty());
    }
  }
}

TEST(SearchLocationsTest, HitFieldsAndRanking) {
  // The first document carries the largest doc_key, code_a 255 and ref_index 65534, one below the
  // 0xFFFF that to_search_hit turns into -1, so every one of them must pass through unchanged.
  const std::vector<Doc> docs = {
      {"Hauptbahnhof Zürich", 47.378177f, 8.540192f, 18446744073709551615ull,
       255, 0, 65534},
      {"Berlin Hauptbahnhof", 52.5251f, 13.3694f, 7, 1, 2, kNoRefIndex},
      {"Hauptbahnhof Berlin Europaplatz", 52.5f, 13.37f, 8, 0, 0, 0},
  };
  const Index index(docs);
  auto got =
      search_locations(opened(index.runtime()), query("Berlin Hauptbahnhof"));
  ASSERT_TRUE(got.ok()) << got.status().message;
  // The Zürich document lacks "berlin", so only two documents match.
  ASSERT_EQ(got.value().hits.size(), 2u);
  const proto::SearchHit& best = got.value().hits[0];
  EXPECT_EQ(best.text, "Berlin Hauptbahnhof");
  // Compared exactly, so any change to the scoring arithmetic shows up here.
  EXPECT_EQ(best.score, 17 - 19.0 / 180);
  EXPECT_EQ(best.doc_key, 7u);
  EXPECT_EQ(best.code_a, 1);
  EXPECT_EQ(best.code_b, 2);
  // The second document's kNoRefIndex arrives as -1.
  EXPECT_EQ(best.ref_index, -1);
  // A float cannot hold 52.5251 exactly, so the widened value differs from the double literal, as
  // the next line checks.
  EXPECT_EQ(best.latitude,
            static_cast<double>(52.5251f));  // widened, not 52.5251
  EXPECT_NE(best.latitude, 52.5251);
  EXPECT_EQ(got.value().hits[1].text, "Hauptbahnhof Berlin Europaplatz");
  EXPECT_EQ(got.value().hits[1].ref_index, 0);

  // The lower-case query still finds "Zürich".
  auto zurich = search_locations(opened(index.runtime()), query("zürich"));
  ASSERT_TRUE(zurich.ok());
  ASSERT_EQ(zurich.value().hits.size(), 1u);
  EXPECT_EQ(zurich.value().hits[0].doc_key, 18446744073709551615ull);
  EXPECT_EQ(zurich.value().hits[0].code_a, 255);
  EXPECT_EQ(zurich.value().hits[0].ref_index, 65534);
}

TEST(SearchLocationsTest, LimitsAbsentTokensAndTies) {
  // Two hundred fifty documents, "Main Street 100" to "Main Street 349". When i % 50 == 7 (i = 7,
  // 57, 107, 157, 207) the text ends in " Main", which gives it the repeated token.
  std::vector<Doc> docs;
  for (int i = 0; i < 250; ++i) {
    // Texts of one length: equal scores, except where "Main" repeats.
    docs.push_back({"Main Street " + std::to_string(100 + i) +
                    (i % 50 == 7 ? " Main" : " Dorf")});
  }
  docs.push_back({"Side Street 1"});
  const Index index(docs);
  // A failed search yields an empty list, so the loop still reaches the comparison with the
  // reference.
  const auto run = [&](const proto::SearchLocationsRequest& r) {
    auto got = search_locations(opened(index.runtime()), r);
    EXPECT_TRUE(got.ok()) << got.status().message;
    return got.ok() ? texts(got.value()) : std::vector<std::string>{};
  };
  const struct {
    const char* query;
    int32_t limit;
    std::size_t want_size;
  } cases[] = {
      {"main street", 0, 1},      {"main street", -5, 1},
      {"main street", 500, 100},  {"main street", 10, 10},
      {"street", 100, 100},       {"main nowhere", 10, 0},
      {"main main street", 3, 3}, {"side street", 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + std::to_string(c.limit));
    const std::vector<std::string> got = run(query(c.query, c.limit));
    EXPECT_EQ(got.size(), c.want_size);
    EXPECT_EQ(got, reference_texts(docs, query(c.query, c.limit)));
  }
  // The repeated-Main documents first, then equal scores in document order.
  const std::vector<std::string> top = run(query("main street", 7));
  EXPECT_EQ(top, (std::vector<std::string>{
                     "Main Street 107 Main", "Main Street 157 Main",
                     "Main Street 207 Main", "Main Street 257 Main",
                     "Main Street 307 Main", "Main Street 100 Dorf",
                     "Main Street 101 Dorf"}));
}

TEST(SearchLocationsTest, FocusOnlyWithPositiveRadius) {
  const std::vector<Doc> docs = {{"Bahnhofstrasse Zürich", 47.37f, 8.54f},
                                 {"Bahnhofstrasse Basel", 47.55f, 7.59f},
                                 {"Bahnhofstrasse Null", 0, 0}};
  const Index index(docs);
  // Every search is also checked against the reference before its scores are returned.
  const auto scores = [&](double lat, double lon, double radius) {
    proto::SearchLocationsRequest r = query("bahnhofstrasse");
    r.near_latitude = lat;
    r.near_longitude = lon;
    r.near_radius_m = radius;
    auto got = search_locations(opened(index.runtime()), r);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(texts(got.value()), reference_texts(docs, r));
    std::vector<double> out;
    for (const auto& hit : got.value().hits) out.push_back(hit.score);
    return out;
  };
  const std::vector<double> plain = scores(0, 0, 0);
  // A zero, negative or NaN radius must give exactly the unfocused scores, whatever the
  // coordinates.
  EXPECT_EQ(scores(47.55, 7.59, 0), plain);
  EXPECT_EQ(scores(47.55, 7.59, -5), plain);
  EXPECT_EQ(scores(47.55, 7.59, std::numeric_limits<double>::quiet_NaN()),
            plain);
  EXPECT_NE(scores(47.55, 7.59, 1000), plain);
  // A positive radius with both coordinates 0 focuses on 0,0: that document
  // wins.
  proto::SearchLocationsRequest r = query("bahnhofstrasse");
  r.near_radius_m = 1000;
  EXPECT_EQ(search_locations(opened(index.runtime()), r).value().hits[0].text,
            "Bahnhofstrasse Null");
}

TEST(SearchLocationsTest, NaNScoresSortAfterNumbers) {
  // Ring 1 has a NaN latitude and Ring 3 a NaN longitude. With a focus, both score NaN.
  const std::vector<Doc> docs = {{"Ring 1", kNaNf, 8.0f},
                                 {"Ring 2", 47.0f, 8.0f},
                                 {"Ring 3", 47.0f, kNaNf},
                                 {"Ring 4", 47.1f, 8.0f}};
  const Index index(docs);
  proto::SearchLocationsRequest r = query("ring", 100);
  r.near_latitude = 47.1;
  r.near_longitude = 8.0;
  r.near_radius_m = 100;
  // Ring 4 sits on the focus and Ring 2 lies 0.1 degree away. The NaN scores follow in document
  // order.
  EXPECT_EQ(texts(search_locations(opened(index.runtime()), r).value()),
            (std::vector<std::string>{"Ring 4", "Ring 2", "Ring 1", "Ring 3"}));
  r.near_latitude =
      std::numeric_limits<double>::quiet_NaN();  // every score NaN: document
                                                 // order
  EXPECT_EQ(texts(search_locations(opened(index.runtime()), r).value()),
            (std::vector<std::string>{"Ring 1", "Ring 2", "Ring 3", "Ring 4"}));
}

// The first text has three invalid bytes, and each one becomes U+FFFD, three bytes long, so the
// text grows from 3 to 9 bytes. The incomplete two-byte sequence in the second text becomes a
// single U+FFFD.
TEST(SearchLocationsTest, RepairedTextsKeepTheirOwnLengths) {
  // Invalid bytes change a text's length when repaired; the next text must
  // still come back whole.
  const std::vector<Doc> docs = {
      {"Gasse \xff\xfe\xfd Eins"}, {"Gasse \xe2\x82 Zwei"}, {"Gasse Drei"}};
  const Index index(docs);
  EXPECT_EQ(
      texts(search_locations(opened(index.runtime()), query("gasse")).value()),
      (std::vector<std::string>{
          "Gasse Drei", "Gasse \xef\xbf\xbd Zwei",
          "Gasse \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd Eins"}));
}

TEST(SearchLocationsTest, FileErrorsAreInternal) {
  const std::vector<Doc> docs = {{"Alpha Weg"}, {"Beta Weg"}};
  struct Case {
    const char* name;
    // Damages the fixture's directory after the index is written and before the search.
    std::function<void(const fs::path&)> damage;
    const char* query;
    std::optional<std::string> message;  // nullopt: success without hits
  };
  // With "weg gamma", no document holds gamma, so a missing docs file goes unnoticed and the
  // search succeeds with no hits. The cuts to 40 and 12 bytes leave whole records before the cut
  // and truncate the ones after it.
  const Case cases[] = {
      {"missing docs file",
       [](const fs::path& d) { fs::remove(d / "docs.bin"); }, "weg",
       "search failed: No such file or directory (os error 2)"},
      {"missing docs file, unmatched token",
       [](const fs::path& d) { fs::remove(d / "docs.bin"); }, "weg gamma",
       std::nullopt},
      {"missing text file",
       [](const fs::path& d) { fs::remove(d / "text.bin"); }, "weg",
       "search failed: No such file or directory (os error 2)"},
      {"docs file cut inside the second record",
       [](const fs::path& d) { fs::resize_file(d / "docs.bin", 40); }, "weg",
       "search failed: failed to fill whole buffer"},
      {"text file cut short",
       [](const fs::path& d) { fs::resize_file(d / "text.bin", 12); }, "beta",
       "search failed: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, because every damage is destructive.
    const Index index(docs);
    c.damage(index.dir());
    auto got = search_locations(opened(index.runtime()), query(c.query));
    if (c.message) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code, StatusCode::kInternal);
      EXPECT_EQ(got.status().message, *c.message);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message;
      EXPECT_TRUE(got.value().hits.empty());
    }
  }

  // A missing bucket file, with no index to go by: the build's "open <path>".
  const Index index(docs);
  // The bucket that the token "weg" maps to. Deleting it leaves no bucket and no bucket index to
  // read.
  const fs::path bucket =
      bucket_file_path(index.dir() / "buckets", bucket_for_token("weg"));
  fs::remove(bucket);
  auto got = search_locations(opened(index.runtime()), query("weg"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message, "search failed: open " + bucket.string());
}

TEST(SearchLocationsTest, MissingBucketIndexIsBuiltAndKept) {
  // The fixture writes the buckets but not their bucket index files.
  const Index index({{"Lindenweg 3"}, {"Lindenallee"}});
  const fs::path idx =
      bucket_index_path(index.dir() / "buckets", bucket_for_token("lindenweg"));
  ASSERT_FALSE(fs::exists(idx));
  // The first search writes the bucket index. The second one, with a capital L, reads it again,
  // because the token maps to the same bucket.
  EXPECT_EQ(texts(search_locations(opened(index.runtime()), query("lindenweg"))
                      .value()),
            std::vector<std::string>{"Lindenweg 3"});
  EXPECT_TRUE(fs::exists(idx));
  EXPECT_EQ(texts(search_locations(opened(index.runtime()), query("Lindenweg"))
                      .value()),
            std::vector<std::string>{"Lindenweg 3"});
}

// Random queries over a random corpus give what the plain pipeline gives.
TEST(SearchLocationsTest, SameAnswersAsPlainPipeline) {
  // The words mix cases, digits and "straße", so the comparison covers case folding and non-ASCII
  // tokens.
  const char* words[] = {"berg", "tal",  "see", "dorf", "straße", "platz",
                         "weg",  "Berg", "SEE", "10",   "12",     "b2"};
  // A fixed seed makes every run draw the same corpus and queries.
  std::mt19937 rng(11);
  std::vector<Doc> docs;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // One to five words per document, joined by ", " about a third of the time and by " "
    // otherwise.
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k)
      text +=
          std::string(k ? (rng() % 3 ? " " : ", ") : "") + words[rng() % 12];
    // Latitudes run from 47.00 to 47.99 in steps of 0.01, and doc_key is the document's position.
    docs.push_back({text, 47.0f + static_cast<float>(rng() % 100) * 0.01f, 8.0f,
                    static_cast<uint64_t>(i)});
  }
  const Index index(docs);
  for (int q = 0; q < 200; ++q) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k)
      text += std::string(k ? " " : "") + words[rng() % 12];
    // Limits 0 to 29, so a limit of 0 gets clamped to 1.
    proto::SearchLocationsRequest r =
        query(text, static_cast<int32_t>(rng() % 30));
    // Odd-numbered queries carry a 5 km focus at 47.3, 8.0, inside the corpus's latitude range.
    if (q % 2) {
      r.near_latitude = 47.3;
      r.near_longitude = 8.0;
      r.near_radius_m = 5000;
    }
    SCOPED_TRACE(text);
    auto got = search_locations(opened(index.runtime()), r);
    ASSERT_TRUE(got.ok()) << got.status().message;
    EXPECT_EQ(texts(got.value()), reference_texts(docs, r));
  }
}

// Each case runs in both argument orders, and intersect_postings must give the same sorted result
// both ways, including for the largest uint32 value and for an empty list.
TEST(SearchLocationsTest, IntersectPostings) {
  const struct {
    std::vector<uint32_t> a, b, want;
  } cases[] = {
      {{}, {1, 2}, {}},
      {{1, 3, 5, 7}, {2, 3, 4, 7, 9}, {3, 7}},
      {{0, 4294967295u}, {4294967295u}, {4294967295u}},
      {{1, 2, 3}, {4, 5}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intersect_postings(c.a, c.b), c.want);
    EXPECT_EQ(intersect_postings(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace varnu_search
