#include "routing_store/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <random>

namespace routing_store {

namespace {

int sys_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

constexpr SysCalls kDefaultSysCalls = {sys_open, ::read,      ::pread,
                                       ::write,  ::fdatasync, ::rename};

SysCalls g_sys_calls = kDefaultSysCalls;

Result<File> open_with(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = g_sys_calls.open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os(errno);
  return File(fd);
}

}  // namespace

const SysCalls& sys_calls() { return g_sys_calls; }

ScopedSysCalls::ScopedSysCalls(const SysCalls& calls) : saved_(g_sys_calls) {
  g_sys_calls = calls;
}

ScopedSysCalls::~ScopedSysCalls() { g_sys_calls = saved_; }

// ---- File ----

Result<File> File::open_read(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY);
}

Result<File> File::create_new(const std::filesystem::path& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL);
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
    const ssize_t got = g_sys_calls.pread(fd_, p + done, n - done,
                                          static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<std::size_t> File::read_some(void* buf, std::size_t n) const {
  for (;;) {
    const ssize_t got = g_sys_calls.read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Error::os(errno);
  }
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

FileMapping::~FileMapping() {
  ::munmap(const_cast<unsigned char*>(data_), size_);
}

namespace {

// Files beyond this are read, not mapped.
constexpr uint64_t kMaxMappedBytes = uint64_t{1} << 40;
// Paths whose mappings are kept; the least recently used goes first.
constexpr std::size_t kMappedPaths = 16;

struct MappedPath {
  std::filesystem::path path;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  std::shared_ptr<const FileMapping> mapping;
};

}  // namespace

std::shared_ptr<const FileMapping> map_shared(
    const File& file, const std::filesystem::path& path) {
  if (g_sys_calls.pread != kDefaultSysCalls.pread) return nullptr;
  struct stat st;
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxMappedBytes)
    return nullptr;
  const auto same = [&st](const MappedPath& m) {
    return m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
           m.mtime.tv_sec == st.st_mtim.tv_sec &&
           m.mtime.tv_nsec == st.st_mtim.tv_nsec;
  };

  static std::mutex mutex;
  static std::list<MappedPath> cache;  // most recently used first
  const std::lock_guard lock(mutex);
  auto it = std::find_if(cache.begin(), cache.end(),
                         [&](const MappedPath& m) { return m.path == path; });
  if (it != cache.end()) {
    if (same(*it)) {
      cache.splice(cache.begin(), cache, it);
      return it->mapping;
    }
    cache.erase(it);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* const data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (data == MAP_FAILED) return nullptr;
  auto mapping = std::make_shared<const FileMapping>(
      static_cast<const unsigned char*>(data), size);
  cache.push_front(
      MappedPath{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, mapping});
  if (cache.size() > kMappedPaths) cache.pop_back();
  return mapping;
}

Result<void> File::sync() const {
  int rc;
  do {
    rc = g_sys_calls.fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::os(errno);
  return {};
}

Result<void> File::close() {
  const int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is released even when close() reports an error.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::os(errno);
  return {};
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = g_sys_calls.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ---- BufferedReader ----

BufferedReader::BufferedReader(const File& file, std::size_t buffer_size,
                               uint64_t position)
    : file_(file),
      buf_(std::make_unique_for_overwrite<unsigned char[]>(buffer_size)),
      size_(buffer_size),
      file_pos_(position) {}

Result<void> BufferedReader::refill() {
  begin_ = end_ = 0;
  if (at_eof_) return {};
  auto got = file_.read_at(buf_.get(), size_, file_pos_);
  if (!got.ok()) return std::move(got).error();
  end_ = got.value();
  file_pos_ += got.value();
  at_eof_ = end_ < size_;
  return {};
}

Result<void> BufferedReader::read_exact(void* out, std::size_t n) {
  auto* dst = static_cast<unsigned char*>(out);
  while (n > 0) {
    if (begin_ == end_) {
      auto filled = refill();
      if (!filled.ok()) return filled;
      if (end_ == 0) return Error::short_read();
    }
    const std::size_t take = std::min(n, end_ - begin_);
    std::memcpy(dst, buf_.get() + begin_, take);
    begin_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

Result<bool> BufferedReader::ensure(std::size_t n) {
  if (end_ - begin_ >= n) return true;
  if (at_eof_ || n > size_) return false;
  std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  auto got = file_.read_at(buf_.get() + end_, size_ - end_, file_pos_);
  if (!got.ok()) return std::move(got).error();
  end_ += got.value();
  file_pos_ += got.value();
  at_eof_ = end_ < size_;
  return end_ >= n;
}

void BufferedReader::skip(uint64_t n) {
  const std::size_t buffered = end_ - begin_;
  if (n <= buffered) {
    begin_ += static_cast<std::size_t>(n);
    return;
  }
  file_pos_ += n - buffered;
  begin_ = end_ = 0;
}

// ---- BufferedWriter ----

BufferedWriter::BufferedWriter(const File& file, std::size_t buffer_size)
    : file_(file) {
  buf_.reserve(buffer_size);
}

Result<void> BufferedWriter::append(const void* data, std::size_t n) {
  if (buf_.size() + n > buf_.capacity()) {
    auto flushed = flush();
    if (!flushed.ok()) return flushed;
    if (n > buf_.capacity())
      return write_all(file_.fd(), {static_cast<const char*>(data), n});
  }
  buf_.insert(buf_.end(), static_cast<const char*>(data),
              static_cast<const char*>(data) + n);
  return {};
}

Result<void> BufferedWriter::flush() {
  auto written = write_all(file_.fd(), {buf_.data(), buf_.size()});
  buf_.clear();
  return written;
}

// ---- TempFile ----

Result<TempFile> TempFile::create(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  for (;;) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%.*s%ld-%llx-%llx",
                  static_cast<int>(kInfix.size()), kInfix.data(),
                  static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(salt),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    std::filesystem::path path = target;
    path += suffix;
    const int fd = g_sys_calls.open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(target, std::move(path), File(fd));
    if (errno != EINTR && errno != EEXIST) return Error::os(errno);
  }
}

TempFile::TempFile(std::filesystem::path target, std::filesystem::path path,
                   File file)
    : target_(std::move(target)),
      path_(std::move(path)),
      file_(std::move(file)),
      live_(true) {}

TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      live_(other.live_) {
  other.live_ = false;
}

TempFile::~TempFile() {
  (void)file_.close();
  if (live_) ::unlink(path_.c_str());
}

Result<void> TempFile::commit() {
  auto synced = file_.sync();
  if (!synced.ok()) return synced;
  auto closed = file_.close();
  if (!closed.ok()) return closed;
  if (g_sys_calls.rename(path_.c_str(), target_.c_str()) != 0)
    return Error::os(errno);
  live_ = false;
  return {};
}

}  // namespace routing_store
