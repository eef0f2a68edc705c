// Forgiving searches beside exact ones on an index given by its manifest,
// warm cache, one thread: the term dictionary's build (time, terms, bytes),
// loading its term file (written into the bucket directory when missing) and
// queries typed as drivers type them (a short prefix, a folded word, a
// typo, a completion after a full word, an unfinished word with a typo),
// each with the exact query it stands for as the baseline, and forgiving
// requests in which nothing forgiving applies (a finished word with
// completion on, a word without near forms with typos allowed), which should
// cost what the exact one does. Each search is a whole call: the index in
// force (IndexSwitch) and the search over it.
// Pin it to one core:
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
#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "core_search_index/term_dictionary.h"

namespace {

using core_search_index::CoreSearchRuntime;
using core_search_index::IndexSwitch;
using core_search_index::TermDictionary;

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

// The index as the service holds it, its term dictionary and document
// figures made before anything is timed.
const IndexSwitch& indexes() {
  static const auto s = [] {
    auto made = std::make_unique<IndexSwitch>(runtime());
    const auto index = made->current();
    if (!index->terms().ok()) std::exit(2);
    (void)index->figures(core_search_index::FiguresMaking::kNow);
    return made;
  }();
  return *s;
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

// What each call pays to find the index in force, so that it notices a
// switched index: three stat calls and a lock.
void BM_IndexInForce(benchmark::State& state) {
  const IndexSwitch& s = indexes();
  for (auto _ : state) benchmark::DoNotOptimize(s.current());
}
BENCHMARK(BM_IndexInForce)->Unit(benchmark::kMicrosecond);

struct Query {
  const char* name;
  const char* text;
  bool complete;
  int typos;
  bool fold;
};

const Query kQueries[] = {
    {"exact/berlin", "berlin", false, 0, false},
    {"complete/berlin_", "berlin ", true, 0, false},
    {"typo/berlin", "berlin", false, 1, false},
    {"typo/frankfurt", "frankfurt", false, 1, false},
    {"complete/frankfurt_", "frankfurt ", true, 0, false},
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
    {"all/frankfru", "frankfru", true, 1, false},
    {"all/hauptstraße berlni", "hauptstraße berlni", true, 2, true},
    // The slowest of forgiving.sh's typed queries on the 2,000,000 set.
    {"fold/eglise", "eglise", false, 0, true},
    {"fold/schulstrasse", "schulstrasse", false, 0, true},
    {"typo/berin", "berin", false, 1, false},
    {"typo/apftheke", "apftheke", false, 1, false},
    {"typo/10030 bebrlin", "10030 bebrlin", false, 1, false},
    {"prefix/via ro", "via ro", true, 0, false},
    {"prefix/ma", "ma", true, 0, false},
    {"prefix/dor", "dor", true, 0, false},
    {"prefix/me", "me", true, 0, false},
};

void BM_Search(benchmark::State& state, const Query& q) {
  core_search_index::SearchQuery query;
  query.text = q.text;
  query.limit = 10;
  query.forgiving = {q.complete, q.typos, q.fold};
  const IndexSwitch& switch_ = indexes();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto got = core_search_index::search(*switch_.current(), query);
    if (!got.ok()) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    hits = got.value().size();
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
