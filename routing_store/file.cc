#include "file.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnu_search {

using routing_store::Error;
using routing_store::Result;

Result<File> File::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os(errno);
  return File(fd);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read_at(void* buf, std::size_t n,
                                  uint64_t offset) const {
  // An offset beyond what off_t holds cannot be sought to; at the very end of
  // that range the file ends.
  constexpr auto kMaxOffset =
      static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset) return Error::os(EINVAL);
  n = static_cast<std::size_t>(std::min<uint64_t>(n, kMaxOffset - offset));
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<void> File::read_exact_at(void* buf, std::size_t n,
                                 uint64_t offset) const {
  auto got = read_at(buf, n, offset);
  if (!got.ok()) return std::move(got).error();
  if (got.value() < n) return Error::short_read();
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::os(errno);
  return static_cast<uint64_t>(st.st_size);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace varnu_search
