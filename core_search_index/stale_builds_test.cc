/*
 * Checks remove_stale_index_builds on a scratch directory whose files get chosen names and
 * backdated modification times. The cases pair dead and live owner processes with ages on either
 * side of the minimum and maximum, and add names that differ from the temporary-file pattern in
 * one place each. The scan must remove exactly the two stale matches, leave every other file, and
 * return zero for a directory that does not exist.
 */
#include "core_search_index/stale_builds.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace core_search_index {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A process number that no process has: a child that has been reaped.
pid_t dead_pid() {
  // Reaping with waitpid matters: an unreaped zombie still answers kill(pid, 0), so process_gone
  // would count it as alive.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(StaleIndexBuildsTest, RemovesOnlyAbandonedTemporaryIndexFiles) {
  const varnu_testing::TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  // The live owner is the test process itself, which kill(pid, 0) always finds.
  const std::string alive = std::to_string(::getpid());
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    seconds age;
    bool removed;
  } cases[] = {
      {"core-search-lexical-b007.idx.tmp-" + dead + "-1f-0", seconds(120),
       true},
      {"core-search-lexical-b007.idx.tmp-" + dead + "-1f-1", seconds(5),
       false},  // may be a build that just began in another namespace
      {"core-search-lexical-b255.idx.tmp-" + alive + "-a-2", seconds(120),
       false},  // a build in progress
      {"core-search-lexical-b255.idx.tmp-" + alive + "-a-3", seconds(7300),
       true},  // no build takes hours
      {"core-search-lexical-b007.idx", seconds(7300), false},
      {"core-search-lexical-b007.bin", seconds(7300), false},
      {"core-search-lexical-b07.idx.tmp-" + dead + "-1f-0", seconds(7300),
       false},
      {"core-search-lexical-b007.idx.tmp-" + dead + "-1f-0.bak", seconds(7300),
       false},
      {"core-search-lexical-b007.idx.tmp-" + dead + "-xz-0", seconds(7300),
       false},
      {"notes.tmp-" + dead + "-1f-0", seconds(7300), false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir.write(c.name, "x");
    // Only the backdated write time matters to the scan; the file content is irrelevant.
    fs::last_write_time(p, now - c.age);
  }
  // The two stale cases are the dead owner at 120 s (past the 60 s minimum) and the live owner at
  // 7300 s (past the 3600 s maximum).
  EXPECT_EQ(remove_stale_index_builds(dir.path()), 2u);
  for (const Case& c : cases)
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;

  // A missing directory makes the iterator fail to open, which yields 0 rather than an exception.
  EXPECT_EQ(remove_stale_index_builds(dir / "missing"), 0u);
}

}  // namespace
}  // namespace core_search_index
