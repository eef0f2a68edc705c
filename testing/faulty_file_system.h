#pragma once

// A file system for tests that makes chosen calls fail: every call of the
// file layer goes through a routing_store::FileSystem, so a reader or writer
// opened with this one meets the errors a test asks for, on the files it
// names, after as many successful calls as it allows.
//
//   FaultyFileSystem fs;
//   fs.fail(FaultyFileSystem::Call::kPread, EIO, "core-search-docs.bin");
//   auto index = core_search_index::Index::open(runtime, fs);
//
// Thread-safe.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "routing_store/file.h"

namespace varnu_testing {

class FaultyFileSystem final : public routing_store::FileSystem {
 public:
  enum class Call {
    kOpen,
    kRead,
    kPread,
    kWrite,
    kStat,
    kFstat,
    kSync,
    kRename,
    kUnlink,
    kMap,
  };
  static constexpr std::size_t kCalls = 10;

  // Calls of kind `call` on a path that contains `path_part` (for calls on a
  // descriptor: the path it was opened with) fail with `errnum` once `after`
  // such calls have succeeded, `times` times (then succeed again).
  void fail(Call call, int errnum, std::string path_part = "", int after = 0,
            int times = 1 << 30);
  // Fails nothing any more.
  void clear();
  // Writes at most this many bytes per call; and each read, pread and write
  // first fails this many times with EINTR.
  void set_write_chunk(std::size_t bytes);
  void set_interrupts(int times);
  // How many calls of this kind were made (failed ones included).
  int calls(Call call) const;

  int open(int dir, const char* path, int flags, mode_t mode) const override;
  ssize_t read(int fd, void* buf, std::size_t n) const override;
  ssize_t pread(int fd, void* buf, std::size_t n, off_t offset) const override;
  ssize_t write(int fd, const void* buf, std::size_t n) const override;
  int stat(int dir, const char* path, struct stat* st) const override;
  int fstat(int fd, struct stat* st) const override;
  int fdatasync(int fd) const override;
  int rename(int dir, const char* from, const char* to) const override;
  int unlink(int dir, const char* path) const override;
  const void* map(int fd, std::size_t size) const override;

 private:
  struct Rule {
    int errnum = 0;
    std::string path_part;
    int after = 0;
    int times = 0;
  };

  // The errno the call is to fail with, or 0.
  int failure(Call call, const std::string& path) const;
  int interrupted(Call call) const;
  std::string path_of(int fd) const;

  mutable std::mutex mu_;
  mutable std::array<Rule, kCalls> rules_{};
  mutable std::array<int, kCalls> calls_{};
  std::size_t write_chunk_ = ~std::size_t{0};
  int interrupts_ = 0;
  mutable std::array<int, kCalls> interrupted_{};
  mutable std::map<int, std::string> paths_;  // open descriptors
};

}  // namespace varnu_testing
