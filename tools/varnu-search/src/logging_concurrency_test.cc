/*
 * Four threads each write 200 long events to one LineLogSink on a temporary file. The file is then
 * read back and every line must be whole and complete.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging.h"
#include "testing/temp_dir.h"

namespace varnu_search {
namespace {

using routing_store::LogLevel;

// Events written from several threads at once come out as whole lines.
TEST(LineLogSinkConcurrencyTest, EventsStayWholeLines) {
  const varnu_testing::TempDir dir;
  std::string path = (dir / "log.XXXXXX").string();
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const LineLogSink sink(fd, false, LogFilter::info());
  // 3000 bytes per message, so any interleaving between threads would split lines.
  const std::string long_message(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        sink.write(LogLevel::kInfo, "varnu_search", long_message, {{"n", "1"}});
    });
  }
  for (std::thread& t : threads) t.join();
  // The file's size is its end offset; it is read in full from offset 0.
  std::string all(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(fd, all.data(), all.size(), 0),
            static_cast<ssize_t>(all.size()));
  close(fd);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < all.size(); ++lines) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Skips the 27-character timestamp. The padded " INFO" puts two spaces before the level.
    EXPECT_EQ(all.substr(start + 27, end - start - 27),
              "  INFO varnu_search: " + long_message + " n=1");
    start = end + 1;
  }
  // 4 threads × 200 writes = 800 lines.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace varnu_search
