// The index readers on a large index built by varnu-index-build, warm cache,
// one thread:
//   - find_postings for tokens of the bucket whose index file holds the
//     entries nearest to 20,000: the last entry (the whole index scanned), a
//     middle one, and an absent token; the baseline is the same lookup read
//     entry by entry through a std::ifstream with a 512 KiB buffer;
//   - reading candidates' records and texts: one by one (read_doc_record and
//     read_doc_text, two preads each) against the batched DocBatchReader, for
//     10, 1,000 and 100,000 candidates spread over the index.
//
// bench/index_bench.sh generates 5,000,000 synthetic addresses, builds the
// index with --with-index and runs this program with VARNU_BENCH_INDEX set to
// the index directory.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core_search_index/bucket_index.h"
#include "core_search_index/core_search_runtime.h"
#include "core_search_index/doc_file.h"
#include "routing_store/file.h"

namespace {

namespace fs = std::filesystem;
using core_search_index::CoreSearchRuntime;

struct Fixture {
  std::optional<CoreSearchRuntime> runtime;
  int bucket = -1;
  std::size_t entries = 0;
  std::string last_token, middle_token;
  std::string error;
};

const unsigned char* bytes_of(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}

std::vector<std::string> index_tokens(const fs::path& idx) {
  std::ifstream in(idx, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 2 <= bytes.size();) {
    const unsigned char* p = bytes_of(bytes.data() + at);
    const std::size_t size = core_search_index::index_entry_size(p);
    if (at + size > bytes.size()) break;
    out.emplace_back(core_search_index::decode_index_entry(p).token);
    at += size;
  }
  return out;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const char* dir = std::getenv("VARNU_BENCH_INDEX");
    if (!dir) {
      out.error =
          "set VARNU_BENCH_INDEX to an index directory (bench/index_bench.sh "
          "does)";
      return out;
    }
    auto rt = CoreSearchRuntime::load_from_manifest(
        fs::path(dir) / "core-search-manifest.json");
    if (!rt.ok()) {
      out.error = rt.error().report();
      return out;
    }
    out.runtime = std::move(rt).value();
    // The bucket whose index size is nearest to 20,000 entries.
    std::vector<std::string> best;
    for (int b = 0; b < core_search_index::kBucketCount; ++b) {
      const fs::path idx = core_search_index::bucket_index_path(
          out.runtime->bucket_dir(), static_cast<uint8_t>(b));
      if (!fs::exists(idx)) {
        out.error =
            "no index file " + idx.string() + " (build with --with-index)";
        return out;
      }
      std::vector<std::string> tokens = index_tokens(idx);
      const auto distance = [](std::size_t n) {
        return n > 20000 ? n - 20000 : 20000 - n;
      };
      if (out.bucket < 0 || distance(tokens.size()) < distance(best.size())) {
        out.bucket = b;
        best = std::move(tokens);
      }
    }
    out.entries = best.size();
    out.last_token = best.back();
    out.middle_token = best[best.size() / 2];
    return out;
  }();
  return f;
}

// The lookup read entry by entry through a stream, as a plain reading of the
// file format would do it.
std::vector<uint32_t> stream_find_postings(const fs::path& dir,
                                           const std::string& token) {
  const uint8_t b = core_search_index::bucket_for_token(token);
  std::vector<char> index_buf(512 * 1024), bucket_buf(2 * 1024 * 1024);
  std::ifstream idx;
  idx.rdbuf()->pubsetbuf(index_buf.data(), index_buf.size());
  idx.open(core_search_index::bucket_index_path(dir, b), std::ios::binary);
  std::string e;  // one entry's bytes
  for (;;) {
    e.resize(2);
    if (!idx.read(e.data(), 2)) return {};
    e.resize(core_search_index::index_entry_size(bytes_of(e.data())));
    if (!idx.read(e.data() + 2, static_cast<std::streamsize>(e.size() - 2)))
      std::abort();
    const core_search_index::IndexEntry entry =
        core_search_index::decode_index_entry(bytes_of(e.data()));
    if (entry.token != token) continue;
    std::ifstream bin;
    bin.rdbuf()->pubsetbuf(bucket_buf.data(), bucket_buf.size());
    bin.open(core_search_index::bucket_file_path(dir, b), std::ios::binary);
    bin.seekg(static_cast<std::streamoff>(entry.entry_offset));
    e.resize(2);
    if (!bin.read(e.data(), 2)) std::abort();
    e.resize(core_search_index::decode_bucket_entry_head(bytes_of(e.data()), 2)
                 .size);
    if (!bin.read(e.data() + 2, static_cast<std::streamsize>(e.size() - 2)))
      return {};
    const core_search_index::BucketEntryHead head =
        core_search_index::decode_bucket_entry_head(bytes_of(e.data()),
                                                    e.size());
    if (head.token != token) return {};
    std::string raw(head.postings_size(), '\0');
    if (!bin.read(raw.data(), static_cast<std::streamsize>(raw.size())))
      std::abort();
    std::vector<uint32_t> postings(head.posting_count);
    core_search_index::decode_postings(bytes_of(raw.data()), postings.size(),
                                       postings.data());
    return postings;
  }
}

// Which token: 0 the index's last entry, 1 its middle entry, 2 absent.
std::string token_for(const Fixture& f, int64_t which) {
  if (which == 0) return f.last_token;
  if (which == 1) return f.middle_token;
  // An absent token of the same bucket: the whole index is scanned.
  for (int i = 0;; ++i) {
    std::string t = "zz" + std::to_string(i);
    if (core_search_index::bucket_for_token(t) == f.bucket) return t;
  }
}

void BM_FindPostings(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string token = token_for(f, state.range(0));
  std::size_t found = 0;
  for (auto _ : state) {
    auto postings =
        core_search_index::find_postings(f.runtime->bucket_dir(), token);
    if (!postings.ok())
      return state.SkipWithError(postings.error().message().c_str());
    found = postings.value().size();
    benchmark::DoNotOptimize(postings);
  }
  state.counters["index_entries"] = static_cast<double>(f.entries);
  state.counters["postings"] = static_cast<double>(found);
}
BENCHMARK(BM_FindPostings)
    ->ArgName("last0_middle1_absent2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

void BM_FindPostingsStreamBaseline(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string token = token_for(f, state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        stream_find_postings(f.runtime->bucket_dir(), token));
  state.counters["index_entries"] = static_cast<double>(f.entries);
}
BENCHMARK(BM_FindPostingsStreamBaseline)
    ->ArgName("last0_middle1_absent2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

// `count` candidates spread evenly over the index, as the documents of a
// postcode or a street name are.
std::vector<uint32_t> candidates(uint64_t doc_count, uint32_t count) {
  std::vector<uint32_t> out;
  const uint64_t step = std::max<uint64_t>(1, doc_count / count);
  for (uint64_t d = step / 2; d < doc_count && out.size() < count; d += step)
    out.push_back(static_cast<uint32_t>(d));
  return out;
}

struct OpenFiles {
  routing_store::File docs, text;
  uint64_t doc_count;
};

std::optional<OpenFiles> open_files(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return std::nullopt;
  }
  auto docs = routing_store::File::open_read(f.runtime->docs_path());
  auto text = routing_store::File::open_read(f.runtime->text_path());
  if (!docs.ok() || !text.ok()) {
    state.SkipWithError("cannot open the docs or text file");
    return std::nullopt;
  }
  const uint64_t n =
      docs.value().size().value() / core_search_index::kDocRecordSize;
  return OpenFiles{std::move(docs).value(), std::move(text).value(), n};
}

void BM_ReadCandidatesOneByOne(benchmark::State& state) {
  auto files = open_files(state);
  if (!files) return;
  const auto list =
      candidates(files->doc_count, static_cast<uint32_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (uint32_t d : list) {
      auto r = core_search_index::read_doc_record(files->docs, d);
      auto t = core_search_index::read_doc_text(files->text, r.value());
      bytes += t.value().size();
      benchmark::DoNotOptimize(t);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ReadCandidatesOneByOne)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_ReadCandidatesBatched(benchmark::State& state) {
  auto files = open_files(state);
  if (!files) return;
  const auto list =
      candidates(files->doc_count, static_cast<uint32_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    core_search_index::DocBatchReader reader(files->docs, files->text, list);
    for (;;) {
      auto more = reader.next();
      if (!more.value()) break;
      bytes += reader.text().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ReadCandidatesBatched)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
