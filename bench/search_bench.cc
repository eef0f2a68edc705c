// The search on a synthetic index of 5,000,000 addresses, warm cache, single
// thread, each call as the service makes it (the index in force, then the
// search over it): queries with 10, 1,000 and 100,000 candidates, with and
// without a focus. The baseline in the same run is the same pipeline reading
// each candidate with its own two reads (read_doc_record, read_doc_text).
//
// The index is generated on the first run into $VARNU_BENCH_DIR (default
// /tmp/varnu-search-bench), about 1 GB, and reused afterwards.
//
//   search_bench --benchmark_repetitions=5
//                --benchmark_report_aggregates_only=true

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/file.h"

namespace {

namespace fs = std::filesystem;
namespace cs = routing_store::core_search;
using core_search_index::CoreSearchRuntime;
using core_search_index::IndexSwitch;
using core_search_index::SearchQuery;

// The counts fit together. 5,000,000 documents make 500,000 postcode groups. group % 50 picks the
// town, so each town gets 10,000 groups, or 100,000 documents. (group / 50) % 100 picks the
// street, so each town-street pair gets 100 groups, or 1,000 documents.
constexpr uint32_t kDocs = 5'000'000;
constexpr uint32_t kTowns = 50;            // 100,000 documents each
constexpr uint32_t kStreetsPerTown = 100;  // 1,000 documents each
constexpr uint32_t kDocsPerPostcode = 10;  // consecutive documents, one town

const char* const kSyllables[] = {
    "ba", "be", "bi", "bo", "da", "de", "di", "do", "fa", "fe", "ga", "ge",
    "ha", "he", "ka", "ke", "ki", "ko", "la", "le", "li", "lo", "ma", "me",
    "mi", "mo", "na", "ne", "ni", "no", "ra", "re", "ri", "ro", "sa", "se"};
// There are 36 syllables, so word() reads n as base-36 digits, lowest first.
constexpr uint32_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
const char* const kStreetKinds[] = {"strasse", "weg",  "gasse",
                                    "allee",   "ring", "platz"};
const char* const kBusinesses[] = {"Bäckerei", "Café",   "Hotel",
                                   "Apotheke", "Garage", "Kiosk"};

// A capitalised word of `syllables` syllables, distinct for each n below
// kSyllableCount^syllables.
std::string word(uint64_t n, int syllables) {
  // For example, word(3, 4) takes syllable 3 and then three syllable 0s, giving "Bobababa".
  std::string out;
  for (int k = 0; k < syllables; ++k) {
    out += kSyllables[n % kSyllableCount];
    n /= kSyllableCount;
  }
  // This works because every syllable starts with a lowercase ASCII letter.
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// t * 7919 + 3 is at most 388,034 for the 50 towns, well below 36^4, so every town name is
// distinct.
std::string town(uint32_t t) { return word(t * 7919 + 3, 4); }
std::string street(uint32_t t, uint32_t s) {
  // t * 100 + s stays below 5,000, under 36^3, so each town-street pair gets its own word; the
  // street kind rotates with t + s.
  return word(t * kStreetsPerTown + s, 3) + kStreetKinds[(t + s) % 6];
}
// Groups run from 0 to 499,999, so postcodes run from 10000 to 509999 and each belongs to exactly
// one group.
uint32_t postcode(uint32_t group) { return 10000 + group; }

// Document i: every other one names a business; documents come in groups of
// ten that share a postcode, a street and a town.
std::string doc_text(uint32_t i, uint32_t& town_out) {
  const uint32_t group = i / kDocsPerPostcode;
  // For example, i = 1,234,567 gives group 123,456, town 6 and street 2,469 % 100 = 69.
  const uint32_t t = group % kTowns;
  const uint32_t s = (group / kTowns) % kStreetsPerTown;
  town_out = t;
  std::string text;
  if (i % 2 == 0) {
    text += kBusinesses[i % 6];
    text += ' ';
    // The 64-bit product stays below about 1.3e16 for i under 5,000,000, so it cannot wrap before
    // the modulus.
    text += word(static_cast<uint64_t>(i) * 2654435761u % 2176782336u,
                 5);  // one of 36^5 names
    text += ", ";
  }
  // House numbers run from 1 to 97.
  text += street(t, s) + " " + std::to_string(i % 97 + 1) + ", " +
          std::to_string(postcode(group)) + " " + town(t);
  return text;
}

void generate(const fs::path& dir) {
  std::fprintf(stderr, "generating a %u-document index in %s ...\n", kDocs,
               dir.c_str());
  // Any earlier, partial attempt is cleared before writing.
  fs::remove_all(dir);
  fs::create_directories(dir / "buckets");
  std::string docs, texts;
  docs.reserve(static_cast<std::size_t>(kDocs) *
               core_search_index::kDocRecordSize);
  std::unordered_map<std::string, std::vector<uint32_t>> postings;
  // Reserving 4,000,000 slots up front avoids repeated rehashing while tokens are added.
  postings.reserve(4'000'000);
  for (uint32_t i = 0; i < kDocs; ++i) {
    uint32_t t = 0;
    const std::string text = doc_text(i, t);
    core_search_index::DocRecord r;
    r.doc_key = 1'000'000'000'000ull + i;
    // Latitude steps 0.1 degree per town and adds up to 0.00999 by i % 1000; longitude takes one
    // of ten values by t % 10.
    r.latitude = 47.0f + static_cast<float>(t) * 0.1f +
                 static_cast<float>(i % 1000) * 1e-5f;
    r.longitude = 8.0f + static_cast<float>(t % 10) * 0.2f;
    r.code_a = static_cast<uint8_t>(i % 7);
    // Every third document gets 0xFFFF; the rest get i % 1000.
    r.ref_index = static_cast<uint16_t>(i % 3 == 0 ? 0xFFFF : i % 1000);
    // Offsets point into the concatenated text.bin, which is written in document order below.
    r.text_offset = static_cast<uint32_t>(texts.size());
    r.text_length = static_cast<uint32_t>(text.size());
    unsigned char raw[core_search_index::kDocRecordSize];
    core_search_index::encode_doc_record(r, raw);
    docs.append(reinterpret_cast<const char*>(raw), sizeof raw);
    texts += text;
    // Documents are added in ascending order, so every posting list comes out in ascending
    // document order.
    for (std::string& token : cs::query_tokens_for_and(text))
      postings[std::move(token)].push_back(i);
  }
  std::ofstream(dir / "docs.bin", std::ios::binary)
      .write(docs.data(), static_cast<std::streamsize>(docs.size()));
  std::ofstream(dir / "text.bin", std::ios::binary)
      .write(texts.data(), static_cast<std::streamsize>(texts.size()));
  std::vector<std::string> buckets(core_search_index::kBucketCount);
  // Entries are appended in the map's unspecified iteration order, not in token order.
  for (const auto& [token, list] : postings) {
    std::string& b = buckets[core_search_index::bucket_for_token(token)];
    core_search_index::append_bucket_entry(b, token, list);
  }
  for (int k = 0; k < core_search_index::kBucketCount; ++k) {
    std::ofstream(core_search_index::bucket_file_path(dir / "buckets",
                                                      static_cast<uint8_t>(k)),
                  std::ios::binary)
        .write(buckets[static_cast<std::size_t>(k)].data(),
               static_cast<std::streamsize>(
                   buckets[static_cast<std::size_t>(k)].size()));
  }
  std::fprintf(stderr, "%zu distinct tokens\n", postings.size());
  // The marker is written last, so an interrupted generation leaves no marker and the next run
  // regenerates everything.
  std::ofstream(dir / "complete") << "ok\n";
}

const CoreSearchRuntime& runtime() {
  // Built once, on first use; later calls reuse the same runtime.
  static const CoreSearchRuntime r = [] {
    const char* env = std::getenv("VARNU_BENCH_DIR");
    const fs::path dir =
        fs::path(env != nullptr ? env : "/tmp/varnu-search-bench") / "index-5m";
    if (!fs::exists(dir / "complete")) generate(dir);
    return CoreSearchRuntime(dir / "docs.bin", dir / "text.bin",
                             dir / "buckets");
  }();
  return r;
}

const IndexSwitch& indexes() {
  // Wraps the single runtime; every search fetches current() from it, as the service does.
  static const IndexSwitch s(runtime());
  return s;
}

struct Query {
  std::string text;
  bool focus;
};

// The queries by their number of candidates.
Query query_for(int candidates, bool focus) {
  // Group 123,457 gives town 123,457 % 50 = 7, street (123,457 / 50) % 100 = 69 and postcode
  // 133,457.
  const uint32_t group = 123'457;  // some postcode
  const uint32_t t = group % kTowns;
  switch (candidates) {
    case 10:
      // The postcode and town together match only that group's ten documents.
      return {std::to_string(postcode(group)) + " " + town(t), focus};
    case 1000:
      // Street 69 of town 7, together with the town, matches that pair's 1,000 documents.
      return {street(t, (group / kTowns) % kStreetsPerTown) + " " + town(t),
              focus};
    default:
      // Any other count, 100,000 in the registrations, gets the town alone, which all 100,000 of
      // its documents contain.
      return {town(t), focus};
  }
}

// The query of `q`; its text must outlive it.
SearchQuery request_for(const Query& q) {
  SearchQuery r;
  r.text = q.text;
  // At most ten hits, the same ten texts that one_by_one keeps.
  r.limit = 10;
  if (q.focus) r.near = cs::NearBias{47.5, 8.4, 2000};
  return r;
}

void BM_SearchLocations(benchmark::State& state) {
  // state.range(1) is 0 or 1 and converts to the focus flag.
  const Query query =
      query_for(static_cast<int>(state.range(0)), state.range(1));
  const SearchQuery request = request_for(query);
  std::size_t hits = 0;
  for (auto _ : state) {
    // indexes().current() is fetched in every iteration, so its cost is timed together with the
    // search.
    auto response = core_search_index::search(*indexes().current(), request);
    if (!response.ok()) {
      state.SkipWithError(response.error().message().c_str());
      return;
    }
    hits = response.value().size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["candidates"] = static_cast<double>(state.range(0));
  state.counters["hits"] = static_cast<double>(hits);
  // An iteration-invariant rate multiplies the count by the iterations and divides by the time;
  // kInvert turns that into seconds per candidate. For example, 100,000 candidates in 50 ms give
  // 0.5 µs each.
  state.counters["per_candidate"] =
      benchmark::Counter(static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_SearchLocations)
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}})
    ->ArgNames({"candidates", "focus"})
    ->Unit(benchmark::kMicrosecond);

// The baseline: the pipeline with one read per record and one per text.
std::vector<std::string> one_by_one(const CoreSearchRuntime& rt,
                                    const SearchQuery& request) {
  const auto and_tokens = cs::query_tokens_for_and(request.text);
  const auto ordered = cs::query_tokens_ordered(request.text);
  const std::optional<cs::NearBias> near = request.near;
  std::vector<std::vector<uint32_t>> lists;
  for (const std::string& token : and_tokens)
    lists.push_back(
        core_search_index::find_postings(rt.bucket_dir(), token).value());
  // Shortest list first, so the running intersection starts small; lists[0] assumes at least one
  // token, which every query_for text has.
  std::stable_sort(
      lists.begin(), lists.end(),
      [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<uint32_t> candidates = lists[0];
  for (std::size_t k = 1; k < lists.size(); ++k)
    candidates = core_search_index::intersect_postings(candidates, lists[k]);
  // Both files are opened inside the call, so opening them is part of every baseline iteration.
  const routing_store::File docs =
      routing_store::File::open_read(rt.docs_path()).value();
  const routing_store::File texts =
      routing_store::File::open_read(rt.text_path()).value();
  std::vector<core_search_index::SearchDocHit> hits;
  for (uint32_t n : candidates) {
    const core_search_index::DocRecord r =
        core_search_index::read_doc_record(docs, n).value();
    std::string text = core_search_index::read_doc_text(texts, r).value();
    // Each candidate has taken two separate reads before it is scored.
    const double score = cs::score_token_and_candidate(
        text, request.text, and_tokens, ordered, r.latitude, r.longitude, near);
    hits.push_back({std::move(text), r.doc_key, score, r.latitude, r.longitude,
                    r.ref_index, r.code_a, r.code_b});
  }
  // A stable sort, so equal scores keep their candidate order.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.score > b.score;
  });
  std::vector<std::string> out;
  // Ten texts, matching request.limit, so the result is comparable with the service's.
  for (std::size_t i = 0; i < hits.size() && i < 10; ++i)
    out.push_back(hits[i].text);
  return out;
}

void BM_SearchLocations_OneByOneBaseline(benchmark::State& state) {
  const Query query =
      query_for(static_cast<int>(state.range(0)), state.range(1));
  const SearchQuery request = request_for(query);
  const CoreSearchRuntime& rt = runtime();
  // Same answer as the service's pipeline.
  std::vector<std::string> want;
  const auto answer = core_search_index::search(*indexes().current(), request);
  for (const auto& hit : answer.value()) want.push_back(hit.text);
  // Checked once, before timing; when the answers differ the timing is skipped, since the two
  // would be doing different work.
  if (one_by_one(rt, request) != want) {
    state.SkipWithError("baseline answers differently");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(one_by_one(rt, request));
  state.counters["per_candidate"] =
      benchmark::Counter(static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
// Registered only without a focus.
BENCHMARK(BM_SearchLocations_OneByOneBaseline)
    ->ArgsProduct({{10, 1000, 100000}, {0}})
    ->ArgNames({"candidates", "focus"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
