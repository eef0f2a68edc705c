#include "core_search_index/index.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_search_index/bucket_index.h"
#include "core_search_index/search.h"
#include "routing_store/error.h"
#include "routing_store/input_batch.h"
#include "testing/faulty_file_system.h"
#include "testing/index_fixture.h"
#include "testing/temp_dir.h"

namespace core_search_index {
namespace {

namespace fs = std::filesystem;
using routing_store::Error;
using varnu_testing::FaultyFileSystem;
using varnu_testing::FixtureDoc;
using Call = FaultyFileSystem::Call;

std::string os_text(int errnum) { return Error::os(errnum).message(); }

// The texts of the hits, or the error's message.
std::string answer(const Index& index, std::string_view text,
                   routing_store::core_search::ForgivingOptions forgiving = {},
                   std::size_t limit = 10) {
  SearchQuery q;
  q.text = text;
  q.limit = limit;
  q.forgiving = forgiving;
  auto hits = search(index, q);
  if (!hits.ok()) return "error: " + hits.error().message();
  std::string out;
  for (const SearchDocHit& hit : hits.value())
    out += hit.text + " (" + std::to_string(hit.score) + ");";
  return out;
}

const routing_store::core_search::ForgivingOptions kAll{true, 2, true};

std::vector<FixtureDoc> town(const std::string& name, int count) {
  std::vector<FixtureDoc> docs;
  const char* const streets[] = {"Bahnhofstrasse", "Seeweg", "Mühlegasse",
                                 "Hauptstrasse", "Zürichstrasse"};
  for (int i = 0; i < count; ++i)
    docs.push_back({std::string(streets[i % 5]) + " " +
                    std::to_string(i % 37 + 1) + ", " + name});
  return docs;
}

// The paths lead to other files: a file renamed over, written in place,
// truncated or made unreadable, the directory switched by a link.
TEST(IndexTest, NoticesWhenThePathsLeadElsewhere) {
  varnu_testing::TempDir dir("varnu-index");
  const CoreSearchRuntime a =
      varnu_testing::write_index(dir / "a", town("Biel", 50));
  const auto index = Index::open(a);
  EXPECT_TRUE(index->is_current());
  EXPECT_TRUE(Index::open(a)->is_current());
  // Bucket index files built by a search do not count as a change.
  EXPECT_NE(answer(*index, "seeweg"), "");
  EXPECT_TRUE(index->is_current());

  const auto changed = [&](const std::function<void()>& change,
                           const CoreSearchRuntime* paths = nullptr) {
    const auto before = Index::open(paths ? *paths : a);
    change();
    return !before->is_current();
  };
  EXPECT_TRUE(changed([&] {
    fs::copy_file(a.text_path(), dir / "t");
    fs::rename(dir / "t", a.text_path());
  }));
  EXPECT_TRUE(changed([&] {
    fs::resize_file(a.docs_path(), fs::file_size(a.docs_path()) - 1);
  }));
  EXPECT_TRUE(
      changed([&] { fs::permissions(a.text_path(), fs::perms::none); }));
  fs::permissions(a.text_path(), fs::perms::owner_read);
  EXPECT_TRUE(changed([&] { fs::remove(a.docs_path()); }));

  const CoreSearchRuntime b =
      varnu_testing::write_index(dir / "b", town("Bern", 50));
  fs::create_directory_symlink(dir / "a", dir / "current");
  const CoreSearchRuntime linked(dir / "current/docs.bin",
                                 dir / "current/text.bin",
                                 dir / "current/buckets");
  EXPECT_TRUE(changed(
      [&] {
        fs::create_directory_symlink(dir / "b", dir / "next");
        fs::rename(dir / "next", dir / "current");
      },
      &linked));
  EXPECT_EQ(answer(*Index::open(linked), "seeweg", kAll),
            answer(*Index::open(b), "seeweg", kAll));
}

// The index in force stays while nothing that concerns its paths happens
// (bucket files built, files beside), and the call right after a change
// answers from the changed files.
TEST(IndexSwitchTest, TheCallAfterAChangeOpensTheIndexAnew) {
  varnu_testing::TempDir dir("varnu-index");
  const CoreSearchRuntime a =
      varnu_testing::write_index(dir / "a", town("Biel", 50));
  const IndexSwitch indexes(a);
  const auto first = indexes.current();
  EXPECT_NE(answer(*first, "seeweg"), "");
  varnu_testing::write_file(dir / "a" / "notes.txt", "beside");
  EXPECT_EQ(indexes.current(), first);

  const CoreSearchRuntime b =
      varnu_testing::write_index(dir / "b", town("Bern", 50));
  fs::copy_file(b.text_path(), dir / "t");
  fs::rename(dir / "t", a.text_path());
  const auto renamed = indexes.current();
  EXPECT_NE(renamed, first);
  EXPECT_EQ(indexes.current(), renamed);
  fs::resize_file(a.docs_path(), fs::file_size(a.docs_path()) - 1);
  EXPECT_NE(indexes.current(), renamed);
}

// Calls that one read brought in share one look at the files; the next
// read's calls, and calls outside any read, look again.
TEST(IndexSwitchTest, OneLookServesTheCallsOfOneRead) {
  varnu_testing::TempDir dir("varnu-index");
  const CoreSearchRuntime a =
      varnu_testing::write_index(dir / "a", town("Biel", 50));
  const IndexSwitch indexes(a);
  const auto cut = [&] {
    fs::resize_file(a.docs_path(), fs::file_size(a.docs_path()) - 1);
  };
  std::shared_ptr<const Index> first;
  {
    const routing_store::InputBatch batch;
    first = indexes.current();
    cut();  // after the read: its calls may keep the index they had
    EXPECT_EQ(indexes.current(), first);
    {
      const routing_store::InputBatch next;
      EXPECT_NE(indexes.current(), first);
    }
  }
  const auto after = indexes.current();
  cut();
  EXPECT_NE(indexes.current(), after);
}

// A file removed, cut short or missing answers as a search that opened the
// file by path: the same error, at the same point, and no error when the
// query needs no document.
TEST(IndexTest, FilesThatAreGoneFailAsTheirPathsDo) {
  varnu_testing::TempDir dir("varnu-index");
  const CoreSearchRuntime rt =
      varnu_testing::write_index(dir.path(), town("Biel", 20));
  fs::remove(rt.docs_path());
  const auto no_docs = Index::open(rt);
  EXPECT_EQ(answer(*no_docs, "seeweg"), "error: " + os_text(ENOENT));
  EXPECT_EQ(answer(*no_docs, "nowhere"), "");
  EXPECT_EQ(answer(*no_docs, "seeweg", kAll), "error: " + os_text(ENOENT));

  const CoreSearchRuntime rt2 =
      varnu_testing::write_index(dir / "two", town("Biel", 20));
  fs::resize_file(rt2.text_path(), 10);
  EXPECT_EQ(answer(*Index::open(rt2), "seeweg"),
            "error: failed to fill whole buffer");

  const CoreSearchRuntime rt3 =
      varnu_testing::write_index(dir / "three", town("Biel", 20));
  const fs::path bucket =
      bucket_file_path(rt3.bucket_dir(), bucket_for_token("seeweg"));
  fs::remove(bucket);
  EXPECT_EQ(answer(*Index::open(rt3), "seeweg"),
            "error: open " + bucket.string());
}

// Every call the index makes can fail through its file system, and each
// failure comes back as the search's error.
TEST(IndexTest, InjectedFaultsComeBackAsErrors) {
  varnu_testing::TempDir dir("varnu-index");
  const CoreSearchRuntime rt =
      varnu_testing::write_index(dir.path(), town("Biel", 40));
  const std::string want_ok = answer(*Index::open(rt), "seeweg");
  const auto remove_bucket_indexes = [&] {
    for (const auto& p : fs::directory_iterator(rt.bucket_dir())) {
      if (p.path().extension() == ".idx") fs::remove(p.path());
    }
  };
  // `build`: the bucket index files are missing, so the search writes one.
  struct Case {
    const char* name;
    Call call;
    int errnum;
    const char* path;
    bool build;
    bool forgiving;
  } cases[] = {
      {"open docs", Call::kOpen, EMFILE, "docs.bin", false, false},
      {"open text", Call::kOpen, EACCES, "text.bin", false, false},
      {"open bucket", Call::kOpen, EIO, ".bin", false, false},
      {"open bucket index", Call::kOpen, EIO, ".idx", false, false},
      {"read bucket", Call::kPread, EIO, ".bin", false, false},
      {"read docs", Call::kPread, EIO, "docs.bin", false, false},
      {"read text", Call::kPread, EIO, "text.bin", false, false},
      {"create bucket index", Call::kOpen, ENOSPC, ".idx.tmp-", true, false},
      {"write bucket index", Call::kWrite, ENOSPC, ".idx", true, false},
      {"sync bucket index", Call::kSync, EIO, ".idx", true, false},
      {"rename bucket index", Call::kRename, EXDEV, ".idx", true, false},
      {"read bucket, forgiving", Call::kPread, EIO, ".bin", false, true},
      {"open bucket, forgiving", Call::kOpen, EIO, ".bin", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.build) remove_bucket_indexes();
    FaultyFileSystem faults;
    faults.fail(Call::kMap, ENOMEM);  // every read goes through pread
    if (!c.forgiving) faults.fail(c.call, c.errnum, c.path);
    const auto index = Index::open(rt, faults);
    if (c.forgiving) {
      // The term dictionary is made before the fault: its own failures are
      // those of TermDictionary::build.
      ASSERT_TRUE(index->terms().ok());
      faults.fail(c.call, c.errnum, c.path);
    }
    const std::string got =
        answer(*index, "seeweg", c.forgiving ? kAll : decltype(kAll){});
    EXPECT_EQ(got, "error: " + os_text(c.errnum));
    EXPECT_GT(faults.calls(c.call), 0);
    // Nothing half-written is left for later searches.
    faults.clear();
    faults.fail(Call::kMap, ENOMEM);
    EXPECT_EQ(answer(*Index::open(rt, faults), "seeweg"), want_ok);
    for (const auto& p : fs::directory_iterator(rt.bucket_dir()))
      EXPECT_EQ(p.path().string().find(".tmp-"), std::string::npos);
  }
}

// Searches on several threads while the link to the index switches back
// and forth: each answers as one index or the other, whole, never an error.
TEST(IndexSwitchConcurrencyTest, EachCallSearchesOneIndexWhole) {
  varnu_testing::TempDir dir("varnu-index");
  const CoreSearchRuntime a =
      varnu_testing::write_index(dir / "a", town("Biel", 400));
  const CoreSearchRuntime b =
      varnu_testing::write_index(dir / "b", town("Sankt Gallen", 300));
  fs::create_directory_symlink(dir / "a", dir / "current");
  const CoreSearchRuntime linked(dir / "current/docs.bin",
                                 dir / "current/text.bin",
                                 dir / "current/buckets");
  const IndexSwitch indexes(linked);
  struct Query {
    const char* text;
    routing_store::core_search::ForgivingOptions forgiving;
  } queries[] = {{"seeweg", {}},
                 {"muhlegasse", {false, 0, true}},
                 {"zurichstrase", {false, 1, true}},
                 {"hauptstrasse sankt gal", {true, 0, false}},
                 {"bahnhofstrasse 12", kAll}};
  std::vector<std::string> want_a, want_b;
  for (const Query& q : queries) {
    want_a.push_back(answer(*Index::open(a), q.text, q.forgiving));
    want_b.push_back(answer(*Index::open(b), q.text, q.forgiving));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); !stop; ++i) {
        const std::size_t k = i % std::size(queries);
        const std::string got =
            answer(*indexes.current(), queries[k].text, queries[k].forgiving);
        if (got != want_a[k] && got != want_b[k]) ++wrong;
        ++calls;
      }
    });
  }
  // Each switch lets a few calls through before the next, however slowly
  // they run.
  for (int round = 0; round < 20; ++round) {
    fs::create_directory_symlink(round % 2 == 0 ? dir / "b" : dir / "a",
                                 dir / "next");
    fs::rename(dir / "next", dir / "current");
    const int before = calls;
    while (calls < before + 3) std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace core_search_index
