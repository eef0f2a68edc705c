/*
 * Tests the file form of the place index against the index built from a fixture's docs file. The
 * test builds a point index from four documents, writes it with a sample sum of the docs, loads it
 * back and compares the points found over the whole globe. Before the write, a load succeeds with
 * nothing. After it, a load refuses a different docs file of equal length, a different document
 * count, and four damaged byte forms, each with a message naming the file. The damage loop leaves
 * the last damaged bytes on disk for Index::open to meet.
 */
#include "core_search_index/place_index.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "core_search_index/index.h"
#include "testing/index_fixture.h"

namespace core_search_index {
namespace {

using routing_store::Directory;
using routing_store::File;
using varnu_testing::FixtureDoc;
using varnu_testing::IndexFixture;

// Each document is named after its position, so document numbers follow the order of `places`.
std::vector<FixtureDoc> docs_at(
    const std::vector<std::pair<float, float>>& places) {
  std::vector<FixtureDoc> docs;
  for (const auto& [lat, lon] : places)
    docs.push_back({"place " + std::to_string(docs.size()), lat, lon});
  return docs;
}

std::vector<uint32_t> in_box(const routing_store::geo::PointIndex& index) {
  std::vector<uint32_t> out;
  index.collect_in_box({-90, -180, 90, 180}, SIZE_MAX, out);
  // Sorting lets results be compared whatever order collect_in_box yields them in.
  std::sort(out.begin(), out.end());
  return out;
}

// Written and read back, the file gives the index built from the docs file;
// a file for another docs file or a damaged one is refused with its reason.
TEST(PlaceIndexTest, FileRoundTripsAndIsCheckedAgainstItsDocs) {
  // Document 1 has a NaN latitude and is expected to be left out, while (0, 180) on the box's edge
  // is kept, giving {0, 2, 3}.
  const IndexFixture fixture(
      docs_at({{47.5f, 8.25f}, {NAN, 1}, {-33.9f, 151.2f}, {0, 180}}));
  // Also four documents, so only the sampled-record check can tell this docs file from the
  // fixture's.
  const IndexFixture other(docs_at({{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  const Directory buckets = Directory::open(fixture.runtime().bucket_dir());
  auto docs = File::open_read(fixture.runtime().docs_path());
  ASSERT_TRUE(docs.ok());
  auto built = build_place_index(docs.value(), 4);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(in_box(built.value()), (std::vector<uint32_t>{0, 2, 3}));

  // No file has been written yet, so the load succeeds without an index.
  auto none = load_place_index_file(buckets, docs.value(), 4);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());

  auto sum = docs_sample_sum(docs.value(), 4);
  ASSERT_TRUE(sum.ok());
  ASSERT_TRUE(
      write_place_index_file(buckets, built.value(), 4, sum.value()).ok());
  auto loaded = load_place_index_file(buckets, docs.value(), 4);
  ASSERT_TRUE(loaded.ok()) << loaded.error().report();
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(in_box(*loaded.value()), in_box(built.value()));

  const std::string file =
      (fixture.runtime().bucket_dir() / kPlaceIndexFileName).string();
  const std::string name = "place index file " + file;
  // The same file beside another index of as many documents.
  auto other_docs = File::open_read(other.runtime().docs_path());
  ASSERT_TRUE(other_docs.ok());
  auto wrong = load_place_index_file(buckets, other_docs.value(), 4);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            name +
                " was made for another docs file: their sampled records "
                "differ");
  // The same docs file with a count of 5, against a file of 4 documents, fails on the count rather
  // than the samples.
  wrong = load_place_index_file(buckets, docs.value(), 5);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            name +
                " was made for another docs file: it holds 4 documents, "
                "the docs file 5");

  // One-byte edits and a cut: each refused, none read past its end.
  const std::string good = varnu_testing::read_file(file);
  struct Damage {
    const char* name;
    std::string bytes;
    std::string why;
  };
  std::string bad_magic = good, bad_doc = good;
  bad_magic[0] = 'X';
  bad_doc[32 + 3] = '\x7f';  // the first item's document number
  // The cut expects 3 items, not 4, since the NaN document was never indexed.
  const Damage damages[] = {
      {"magic", bad_magic, "it does not begin with VPLACE01"},
      {"cut", good.substr(0, good.size() - 1),
       "its size is not that of 3 items"},
      {"header", good.substr(0, 20), "shorter than its header"},
      {"document number", bad_doc, "item 0 is not a document"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Each damage overwrites the same file, so the document-number edit is what remains
    // afterwards.
    varnu_testing::write_file(file, d.bytes);
    auto damaged = load_place_index_file(buckets, docs.value(), 4);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().message(), name + " is damaged: " + d.why);
  }
  // The opened index passes over a damaged file and builds its own.
  const auto index = Index::open(fixture.runtime());
  // The file on disk still carries the last damage, yet the same three documents are found.
  auto places = index->places();
  ASSERT_TRUE(places.ok());
  EXPECT_EQ(in_box(*places.value()), (std::vector<uint32_t>{0, 2, 3}));
}

}  // namespace
}  // namespace core_search_index
