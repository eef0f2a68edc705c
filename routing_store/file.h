#pragma once

// A read-only file descriptor owned by RAII, with positioned exact reads.
// pread() keeps no file position, so one File may be read from several threads
// at once without locking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "routing_store/error.h"

namespace varnu_search {

class File final {
 public:
  // Opens `path` read-only. Errors: the operating system's error.
  static routing_store::Result<File> open_read(
      const std::filesystem::path& path);

  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }

  // Reads up to n bytes at `offset`, retrying on EINTR and after partial
  // reads. Returns the count read: less than n only at the end of the file.
  routing_store::Result<std::size_t> read_at(void* buf, std::size_t n,
                                             uint64_t offset) const;

  // Reads exactly n bytes at `offset`. Fewer bytes before the end of the file
  // is Error::short_read().
  routing_store::Result<void> read_exact_at(void* buf, std::size_t n,
                                            uint64_t offset) const;

  // The file's size in bytes.
  routing_store::Result<uint64_t> size() const;

 private:
  int fd_;
};

// Writes all of `data` to `fd`, retrying after interruptions. Returns false
// when a write fails; the caller has nowhere else to report it.
bool write_all(int fd, std::string_view data);

}  // namespace varnu_search
