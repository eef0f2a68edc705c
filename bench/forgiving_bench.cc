// Forgiving searches beside exact ones on an index given by its manifest,
// warm cache, one thread: the term dictionary's build (time, terms, bytes),
// loading its term file (written into the bucket directory when missing) and
// queries typed as drivers type them (a short prefix, a folded word, a
// typo, a completion after a full word), each with the exact query it stands
// for as the baseline. Pin it to one core:
//
//   export VARNU_FORGIVING_MANIFEST=.../core-search-manifest.json
//   taskset -c 1 build/bench/forgiving_bench --benchmark_repetitions=7
//       --benchmark_report_aggregates_only=true
//
// The default queries suit scripts/gen-synthetic-addresses.py --seed 1.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core_search_index/core_search_runtime.h"
#include "core_search_index/term_dictionary.h"
#include "search_service.h"

namespace {

using core_search_index::CoreSearchRuntime;
using core_search_index::TermDictionary;
using core_search_index::TermDictionaryCache;

const CoreSearchRuntime& runtime() {
  static const CoreSearchRuntime r = [] {
    const char* manifest = std::getenv("VARNU_FORGIVING_MANIFEST");
    if (manifest == nullptr) {
      std::fprintf(stderr, "set VARNU_FORGIVING_MANIFEST\n");
      std::exit(2);
    }
    auto loaded = CoreSearchRuntime::load_from_manifest(manifest);
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s", loaded.error().report().c_str());
      std::exit(2);
    }
    return std::move(loaded).value();
  }();
  return r;
}

const TermDictionaryCache& cache() {
  static const auto c = [] {
    auto made = std::make_unique<TermDictionaryCache>(runtime().bucket_dir());
    if (!made->get().ok()) std::exit(2);
    return made;
  }();
  return *c;
}

void BM_DictionaryBuild(benchmark::State& state) {
  std::size_t terms = 0, bytes = 0;
  for (auto _ : state) {
    auto d = TermDictionary::build(runtime().bucket_dir());
    if (!d.ok()) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    terms = d.value().size();
    bytes = d.value().memory_bytes();
  }
  state.counters["terms"] = static_cast<double>(terms);
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_DictionaryBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

// Loading the term file that varnu-index-build --with-terms writes; written
// into the bucket directory first when it is missing.
void BM_TermFileLoad(benchmark::State& state) {
  const auto& dir = runtime().bucket_dir();
  if (!TermDictionary::load(dir)) {
    auto d = TermDictionary::build(dir);
    if (!d.ok() || !d.value().write(dir).ok()) {
      state.SkipWithError("cannot write the term file");
      return;
    }
  }
  std::size_t terms = 0;
  for (auto _ : state) {
    auto d = TermDictionary::load(dir);
    if (!d) {
      state.SkipWithError("term file not used");
      return;
    }
    terms = d->size();
  }
  state.counters["terms"] = static_cast<double>(terms);
}
BENCHMARK(BM_TermFileLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Query {
  const char* name;
  const char* text;
  bool complete;
  int typos;
  bool fold;
};

const Query kQueries[] = {
    {"exact/berlin", "berlin", false, 0, false},
    {"prefix/be", "be", true, 0, false},
    {"prefix/ber", "ber", true, 0, false},
    {"prefix/berl", "berl", true, 0, false},
    {"exact/hauptstraße berlin", "hauptstraße berlin", false, 0, false},
    {"prefix/hauptstraße b", "hauptstraße b", true, 0, false},
    {"prefix/hauptstraße ber", "hauptstraße ber", true, 0, false},
    {"exact/koln", "köln", false, 0, false},
    {"fold/koln", "koln", false, 0, true},
    {"fold/hauptstrasse berlin", "hauptstrasse berlin", false, 0, true},
    {"exact/frankfurt", "frankfurt", false, 0, false},
    {"typo/frankfrut", "frankfrut", false, 1, false},
    {"typo/hauptstrase berlin", "hauptstrase berlin", false, 2, false},
    {"all/hauptstrase berl", "hauptstrase berl", true, 2, true},
};

void BM_Search(benchmark::State& state, const Query& q) {
  proto::SearchLocationsRequest request;
  request.query = q.text;
  request.limit = 10;
  request.complete_last_token = q.complete;
  request.max_typos = q.typos;
  request.fold_accents = q.fold;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto got = varnu_search::search_locations(runtime(), request, &cache());
    if (!got.ok()) {
      state.SkipWithError(got.status().message.c_str());
      return;
    }
    hits = got.value().hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Query& q : kQueries)
    benchmark::RegisterBenchmark(q.name, BM_Search, q)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
