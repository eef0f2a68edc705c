/*
 * Tests PathWatch on a temporary tree holding two index directories, with a link to one of them
 * through which the watched paths resolve. Each test arms a watch and checks that it reports
 * nothing, then makes a change and checks changed(). The checks cover a change staying reported
 * until the next arm(), other names being passed over, and the watching of missing paths, links
 * that climb with .. and link loops.
 */
#include "routing_store/path_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace routing_store {
namespace {

namespace fs = std::filesystem;

// An index-like tree: top/current -> top/a (a link), with a file, a second
// file and a directory in it, watched through the link.
struct Tree {
  varnu_testing::TempDir dir{"varnu-watch"};
  fs::path top = dir / "top";
  fs::path current = top / "current";

  Tree() {
    for (const char* name : {"a", "b"}) {
      fs::create_directories(top / name / "buckets");
      varnu_testing::write_file(top / name / "docs.bin", "docs");
      varnu_testing::write_file(top / name / "text.bin", "text");
    }
    // The target is relative, so the link resolves inside top.
    fs::create_directory_symlink("a", current);
  }

  std::vector<fs::path> paths() const {
    return {current / "docs.bin", current / "text.bin", current / "buckets"};
  }
};

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app) << bytes;
}

TEST(PathWatchTest, SeesEveryChangeOfWhatThePathsLeadTo) {
  struct Case {
    const char* what;
    std::function<void(const Tree&)> change;
  };
  // The rename over current and the file removal are name events in watched directories; writes,
  // cuts, permissions and times are events on the file itself; the renames, permission change and
  // replacement hit a directory on the way.
  const Case cases[] = {
      {"a file renamed over",
       [](const Tree& t) {
         varnu_testing::write_file(t.top / "a" / "new", "new");
         fs::rename(t.top / "a" / "new", t.top / "a" / "docs.bin");
       }},
      {"a file written in place",
       [](const Tree& t) { append(t.top / "a" / "text.bin", "more"); }},
      {"a file cut",
       [](const Tree& t) { fs::resize_file(t.top / "a" / "docs.bin", 1); }},
      {"a file made unreadable",
       [](const Tree& t) {
         fs::permissions(t.top / "a" / "text.bin", fs::perms::none);
       }},
      {"a file's times set",
       [](const Tree& t) {
         fs::last_write_time(t.top / "a" / "docs.bin",
                             fs::file_time_type::clock::now());
       }},
      {"a file removed",
       [](const Tree& t) { fs::remove(t.top / "a" / "docs.bin"); }},
      {"the link switched by rename",
       [](const Tree& t) {
         fs::create_directory_symlink("b", t.top / "next");
         fs::rename(t.top / "next", t.current);
       }},
      {"the linked directory renamed",
       [](const Tree& t) { fs::rename(t.top / "a", t.top / "old"); }},
      {"a directory above renamed",
       [](const Tree& t) { fs::rename(t.top, t.dir / "moved"); }},
      {"a directory above made unsearchable",
       [](const Tree& t) { fs::permissions(t.top, fs::perms::owner_read); }},
      {"the bucket directory replaced",
       [](const Tree& t) {
         fs::rename(t.top / "a" / "buckets", t.top / "a" / "old");
         fs::create_directory(t.top / "a" / "buckets");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tree tree;
    PathWatch watch(tree.paths());
    ASSERT_TRUE(watch.arm());
    EXPECT_FALSE(watch.changed());
    c.change(tree);
    EXPECT_TRUE(watch.changed());
    // Until armed again.
    EXPECT_TRUE(watch.changed());
    ASSERT_TRUE(watch.arm());
    EXPECT_FALSE(watch.changed());
    std::error_code ignored;
    // Lets the tree be removed; the error is ignored because top may have been renamed away.
    fs::permissions(tree.top, fs::perms::owner_all, ignored);
  }
}

TEST(PathWatchTest, PassesOverOtherNames) {
  const Tree tree;
  PathWatch watch(tree.paths());
  ASSERT_TRUE(watch.arm());
  // Files beside the watched ones, bucket files built and written, the
  // other index changed, a second link beside: none leads elsewhere.
  varnu_testing::write_file(tree.top / "a" / "other", "x");
  fs::rename(tree.top / "a" / "other", tree.top / "a" / "other2");
  varnu_testing::write_file(tree.top / "a" / "buckets" / "0001.bin", "x");
  append(tree.top / "a" / "buckets" / "0001.bin", "y");
  append(tree.top / "b" / "docs.bin", "y");
  fs::create_directory_symlink("b", tree.top / "previous");
  varnu_testing::write_file(tree.dir / "elsewhere", "x");
  // Each of these names lies off the paths: a is watched for docs.bin, text.bin and buckets;
  // buckets has no names of its own; top is watched for current.
  EXPECT_FALSE(watch.changed());
  // Then one that does, after many that do not.
  for (int i = 0; i < 300; ++i)
    varnu_testing::write_file(tree.top / "a" / ("f" + std::to_string(i)), "x");
  fs::remove(tree.top / "a" / "text.bin");
  EXPECT_TRUE(watch.changed());
}

TEST(PathWatchTest, WatchesMissingPathsThroughTheirDirectories) {
  const Tree tree;
  const fs::path later = tree.top / "later" / "docs.bin";
  PathWatch watch({later});
  ASSERT_TRUE(watch.arm());
  EXPECT_FALSE(watch.changed());
  // Resolution stopped at top, which is watched for this name; after re-arming, later is watched
  // for docs.bin.
  fs::create_directory(tree.top / "later");
  EXPECT_TRUE(watch.changed());
  ASSERT_TRUE(watch.arm());
  varnu_testing::write_file(later, "docs");
  EXPECT_TRUE(watch.changed());
}

TEST(PathWatchTest, FollowsLinksThatClimbWithDotDot) {
  const Tree tree;
  // The .. leads to a, which is watched with no name filter, and then to docs.bin, which is
  // watched for itself.
  fs::create_symlink("../docs.bin", tree.top / "a" / "buckets" / "up");
  PathWatch watch({tree.current / "buckets" / "up"});
  ASSERT_TRUE(watch.arm());
  EXPECT_FALSE(watch.changed());
  append(tree.top / "a" / "docs.bin", "x");
  EXPECT_TRUE(watch.changed());
}

TEST(PathWatchTest, UnarmedItSaysChangedAndLinkLoopsAreWatched) {
  const Tree tree;
  PathWatch unarmed(tree.paths());
  EXPECT_TRUE(unarmed.changed());
  // A loop of links never resolves: nothing to vouch for but the links,
  // which are watched.
  fs::create_symlink("loop2", tree.top / "loop1");
  fs::create_symlink("loop1", tree.top / "loop2");
  // Past the link limit, resolution stops but still vouches, with top watched for both link names.
  PathWatch loop({tree.top / "loop1" / "docs.bin"});
  ASSERT_TRUE(loop.arm());
  EXPECT_FALSE(loop.changed());
  fs::remove(tree.top / "loop2");
  EXPECT_TRUE(loop.changed());
}

}  // namespace
}  // namespace routing_store
