#include "core_search_index/search_locations.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "routing_store/file.h"
#include "testing/index_fixture.h"

namespace core_search_index {
namespace {

using varnu_testing::FixtureDoc;
using varnu_testing::IndexFixture;

// The service's wire mapping is tested with the service; here the library's
// own contract: hits as values, raw record fields, errors as Error chains.
TEST(IndexSearchTest, HitsAreValuesWithTheRecordsFields) {
  IndexFixture index({{"Bahnhofstrasse 1, Zürich", 47.25f, 8.5f, 7, 1, 2},
                      {"Bahnhofstrasse 2, Bern"},
                      {"Marktgasse 3, Bern", 46.9f, 7.4f, 9, 0, 0, 12}});
  LocationQuery query;
  query.text = "zürich bahnhofstrasse";
  query.limit = 1;
  auto hits = search_locations(index.runtime(), query);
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
  hits = search_locations(index.runtime(), query);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits.value().size(), 2u);

  query.text = "x";  // no token: no hits, and no check of its length here
  hits = search_locations(index.runtime(), query);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits.value().empty());
}

TEST(IndexSearchTest, ReadErrorsComeBackAsErrors) {
  IndexFixture index({{"Seestrasse 1"}, {"Seestrasse 2"}});
  LocationQuery query;
  query.text = "seestrasse";
  query.limit = 10;
  ASSERT_TRUE(search_locations(index.runtime(), query).ok());

  // Every read of the text file fails.
  auto text = routing_store::File::open_read(index.runtime().text_path());
  ASSERT_TRUE(text.ok());
  struct stat want;
  ASSERT_EQ(fstat(text.value().fd(), &want), 0);
  static ino_t text_inode;
  text_inode = want.st_ino;
  routing_store::SysCalls calls = routing_store::sys_calls();
  calls.pread = [](int fd, void* buf, std::size_t n, off_t off) -> ssize_t {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_ino == text_inode)
      return errno = EIO, -1;
    return ::pread(fd, buf, n, off);
  };
  routing_store::ScopedSysCalls faults(calls);
  auto failed = search_locations(index.runtime(), query);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace core_search_index
