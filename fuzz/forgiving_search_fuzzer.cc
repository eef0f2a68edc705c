// A small index of arbitrary texts, some with an importance, and an arbitrary
// forgiving query: the search, with its term dictionary, budgets, bounds and
// figures, must answer what scoring every document and ranking them all
// gives: the same texts with the same scores, in the same order, at the
// limit asked for.

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "routing_store/core_search/forgiving.h"
#include "routing_store/utf8.h"
#include "testing/index_fixture.h"

namespace {

namespace cs = routing_store::core_search;
namespace csi = core_search_index;

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  cs::ForgivingOptions options;
  options.complete_last_token = in.ConsumeBool();
  options.max_typos = in.ConsumeIntegralInRange(0, 2);
  options.fold_accents = in.ConsumeBool();
  if (!options.any()) options.complete_last_token = true;
  const bool with_importance = in.ConsumeBool();
  const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(1, 12);
  const std::string query = in.ConsumeRandomLengthString(24);
  std::vector<varnu_testing::FixtureDoc> docs;
  while (in.remaining_bytes() > 0 && docs.size() < 64) {
    varnu_testing::FixtureDoc d{in.ConsumeRandomLengthString(48)};
    if (with_importance && in.ConsumeBool())
      d.importance = static_cast<float>(in.ConsumeIntegral<uint16_t>());
    docs.push_back(std::move(d));
  }

  const varnu_testing::IndexFixture fixture(docs);
  const auto index = csi::Index::open(fixture.runtime());
  const bool figures = in.ConsumeBool();
  if (figures) index->figures(csi::FiguresMaking::kNow);
  csi::SearchQuery q;
  q.text = query;
  q.limit = limit;
  q.forgiving = options;
  auto got = csi::search(*index, q);
  check(got.ok());

  const auto want =
      varnu_testing::rank_every_document(docs, query, options, limit);
  // A lone completion may be cut by its budget, never with these few
  // documents.
  check(got.value().size() == want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    check(got.value()[i].score == want[i].score);
    const std::string& text = docs[want[i].doc].text;
    // Hits carry valid UTF-8: compare the repaired text.
    check(got.value()[i].text == routing_store::lossy_utf8(text));
  }
  return 0;
}
