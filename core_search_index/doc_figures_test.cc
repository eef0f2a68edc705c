#include "core_search_index/doc_figures.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "testing/index_fixture.h"

namespace core_search_index {
namespace {

namespace cs = routing_store::core_search;
namespace fs = std::filesystem;
using varnu_testing::FixtureDoc;
using varnu_testing::IndexFixture;

std::shared_ptr<const routing_store::FileMapping> map(const fs::path& path) {
  auto file = routing_store::File::open_read(path);
  EXPECT_TRUE(file.ok());
  return file.value().map();
}

// Every document's figures are those of its text, counted as the score
// counts them, except where its record or text lies beyond its file.
TEST(DocFiguresTest, FiguresOfEveryReadableDocument) {
  const std::vector<std::string> texts = {
      "12 Rue de la Paix, Paris",
      "Ring ring RING-weg",
      "",
      "\u00C9cole \xff ab ab ab ab ab ab ab",
      std::string(3000, 'x') + " ab",
      "the last text, cut short",
  };
  std::vector<FixtureDoc> docs;
  for (const std::string& text : texts) docs.push_back({text});
  const IndexFixture index(docs);
  const fs::path text_path = index.runtime().text_path();
  fs::resize_file(text_path, fs::file_size(text_path) - 1);
  std::ofstream(index.runtime().docs_path(), std::ios::binary | std::ios::app)
      << std::string(kDocRecordSize - 1, '\0');  // not a whole record

  const DocFigures figures(*map(index.runtime().docs_path()), *map(text_path));
  ASSERT_EQ(figures.size(), texts.size());
  for (std::size_t doc = 0; doc + 1 < texts.size(); ++doc) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(figures.at(static_cast<uint32_t>(doc)),
              cs::text_figures(texts[doc]).scored());
  }
  EXPECT_FALSE(figures.at(static_cast<uint32_t>(texts.size() - 1)));
  EXPECT_FALSE(figures.at(static_cast<uint32_t>(texts.size())));
}

// One set of figures per opened index: made once and shared; an index
// opened anew after a file changed makes its own.
TEST(DocFiguresTest, MadeOncePerOpenedIndex) {
  const IndexFixture index({{"Seeweg 1"}, {"Seeweg 2"}});
  const auto opened = Index::open(index.runtime());
  const auto made = opened->figures(FiguresMaking::kNow);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(opened->figures(), made);
  EXPECT_EQ(opened->figures(FiguresMaking::kNow), made);

  std::ofstream(index.runtime().text_path(), std::ios::app) << "more";
  EXPECT_FALSE(opened->is_current());
  const auto remade =
      Index::open(index.runtime())->figures(FiguresMaking::kNow);
  ASSERT_NE(remade, nullptr);
  EXPECT_NE(remade, made);
}

// Searches on several threads while the figures are being made, and one
// that waits for them, all find what a search before them found.
TEST(DocFiguresConcurrencyTest, SearchesAgreeWhileFiguresAreMade) {
  std::vector<FixtureDoc> docs;
  for (int i = 0; i < 20000; ++i) {
    FixtureDoc doc{"Seeweg " + std::to_string(i % 97) +
                   (i % 7 == 0 ? " Seeweg" : "") + std::string(i % 13, 'x')};
    doc.key = static_cast<uint64_t>(i);
    docs.push_back(doc);
  }
  const IndexFixture index(docs);
  const auto opened = Index::open(index.runtime());
  SearchQuery query;
  query.text = "seeweg";
  query.limit = 10;
  const auto search = [&] {
    auto got = core_search_index::search(*opened, query);
    EXPECT_TRUE(got.ok());
    std::vector<uint64_t> keys;
    if (got.ok()) {
      for (const SearchDocHit& hit : got.value()) keys.push_back(hit.doc_key);
    }
    return keys;
  };
  // Read every candidate: the first search starts the figures' making.
  const std::vector<uint64_t> want = search();
  ASSERT_EQ(want.size(), 10u);

  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      if (k == 0) {
        const auto made = opened->figures(FiguresMaking::kNow);
        mismatches[k] += made == nullptr;
      }
      for (int round = 0; round < 20; ++round)
        mismatches[k] += search() != want;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace core_search_index
