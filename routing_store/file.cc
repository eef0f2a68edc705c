/*
 * Implements the file layer on POSIX calls made through a FileSystem object, whose default methods
 * forward straight to the system calls. File wraps a descriptor and retries EINTR and partial
 * transfers. BufferedReader and BufferedWriter batch sequential I/O on a borrowed File. Directory
 * resolves names against its open descriptor, or against its path when the open failed. TempFile
 * creates a uniquely named sibling of a target; commit() syncs, closes and renames it, and
 * destruction without a commit unlinks it.
 */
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
#include <functional>
#include <limits>
#include <random>

namespace routing_store {

namespace {

// The operating system's file system.
class RealFileSystem final : public FileSystem {};

// Retries the open while it is interrupted by a signal. O_CLOEXEC is always added so the
// descriptor is not inherited across exec.
Result<File> open_with(const FileSystem& fs, int dir,
                       const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = fs.open(dir, path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os(errno);
  return File(fd, fs);
}

}  // namespace

const FileSystem& FileSystem::real() {
  // Allocated once and never deleted, so the returned reference stays valid even during static
  // destruction at exit.
  static const RealFileSystem* const real = new RealFileSystem;
  return *real;
}

int FileSystem::open(int dir, const char* path, int flags, mode_t mode) const {
  return ::openat(dir, path, flags, mode);
}
ssize_t FileSystem::read(int fd, void* buf, std::size_t n) const {
  return ::read(fd, buf, n);
}
ssize_t FileSystem::pread(int fd, void* buf, std::size_t n,
                          off_t offset) const {
  return ::pread(fd, buf, n, offset);
}
ssize_t FileSystem::write(int fd, const void* buf, std::size_t n) const {
  return ::write(fd, buf, n);
}
int FileSystem::stat(int dir, const char* path, struct stat* st) const {
  return ::fstatat(dir, path, st, 0);
}
int FileSystem::fstat(int fd, struct stat* st) const { return ::fstat(fd, st); }
int FileSystem::fdatasync(int fd) const { return ::fdatasync(fd); }
int FileSystem::rename(int dir, const char* from, const char* to) const {
  return ::renameat(dir, from, dir, to);
}
int FileSystem::unlink(int dir, const char* path) const {
  return ::unlinkat(dir, path, 0);
}
const void* FileSystem::map(int fd, std::size_t size) const {
  void* const data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  return data == MAP_FAILED ? nullptr : data;
}

// ---- File ----

Result<File> File::open_read(const std::filesystem::path& path,
                             const FileSystem& fs) {
  return open_with(fs, AT_FDCWD, path, O_RDONLY);
}

Result<File> File::create_new(const std::filesystem::path& path,
                              const FileSystem& fs) {
  return open_with(fs, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL);
}

// The self-check stops a move onto itself from closing the descriptor it still holds. fs_ is
// copied so the moved-to File keeps the other's file system.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    fs_ = other.fs_;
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
  // Offsets past off_t's maximum fail with EINVAL. n is then clamped so that offset + n cannot
  // pass that maximum: with offset max-10 and n 100, at most 10 bytes are read.
  if (offset > kMaxOffset) return Error::os(EINVAL);
  n = static_cast<std::size_t>(std::min<uint64_t>(n, kMaxOffset - offset));
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got =
        fs_->pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    // A zero-byte pread means end of file, so the loop stops with done < n instead of spinning.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<std::size_t> File::read_some(void* buf, std::size_t n) const {
  for (;;) {
    const ssize_t got = fs_->read(fd_, buf, n);
    // Unlike read_at, the first successful read is returned however short it is, since a stream
    // may deliver its data piecemeal.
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

Result<struct stat> File::status() const {
  struct stat st;
  if (fs_->fstat(fd_, &st) != 0) return Error::os(errno);
  return st;
}

Result<uint64_t> File::size() const {
  auto st = status();
  if (!st.ok()) return std::move(st).error();
  return static_cast<uint64_t>(st.value().st_size);
}

FileMapping::~FileMapping() {
  ::munmap(const_cast<unsigned char*>(data_), size_);
}

namespace {

// Files beyond this are read, not mapped.
constexpr uint64_t kMaxMappedBytes = uint64_t{1} << 40;

}  // namespace

std::shared_ptr<const FileMapping> File::map() const {
  struct stat st;
  // Maps only regular files of 1 byte up to 2^40 bytes. An empty file is excluded because a
  // zero-length mmap fails; null tells the caller the file is not mapped.
  if (fs_->fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxMappedBytes)
    return nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  const void* const data = fs_->map(fd_, size);
  if (data == nullptr) return nullptr;
  return std::make_shared<const FileMapping>(
      static_cast<const unsigned char*>(data), size);
}

Result<void> File::sync() const {
  int rc;
  do {
    rc = fs_->fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::os(errno);
  return {};
}

Result<void> File::close() {
  // fd_ is cleared before close() runs, so the destructor never closes the descriptor a second
  // time. EINTR counts as success because the descriptor is already released.
  const int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is released even when close() reports an error.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::os(errno);
  return {};
}

Result<void> File::write_all(std::string_view data) const {
  return routing_store::write_all(fd_, data, *fs_);
}

Result<void> write_all(int fd, std::string_view data, const FileSystem& fs) {
  while (!data.empty()) {
    const ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    // A write returning 0 for a nonempty buffer makes no progress, so it is reported as an error
    // rather than retried.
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
  // The buffer is emptied first, so after end of file end_ stays 0. A count below size_ marks the
  // end, and later refills then skip the system call.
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
      // A refill that brings no bytes means the file has ended; the bytes already copied to out by
      // this call stay there.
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
  // More than the buffer can hold can never be made available, and after end of file nothing more
  // arrives, so both cases return false without reading.
  if (at_eof_ || n > size_) return false;
  // Slides the unread bytes to the front so one read can fill the rest of the buffer. For example,
  // with size 8, begin 6 and end 8, it moves 2 bytes and reads up to 6 more.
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
  // Past the buffered bytes, only file_pos_ moves and the buffer is dropped, so the next read
  // starts at the new offset. at_eof_ is left as it was.
  file_pos_ += n - buffered;
  begin_ = end_ = 0;
}

// ---- BufferedWriter ----

BufferedWriter::BufferedWriter(const File& file, std::size_t buffer_size)
    : file_(file) {
  buf_.reserve(buffer_size);
}

Result<void> BufferedWriter::append(const void* data, std::size_t n) {
  // The buffer is flushed first when the new bytes would not fit. Data larger than the whole
  // buffer then goes straight to the file, which keeps the byte order because the buffer is
  // already empty.
  if (buf_.size() + n > buf_.capacity()) {
    auto flushed = flush();
    if (!flushed.ok()) return flushed;
    if (n > buf_.capacity())
      return file_.write_all({static_cast<const char*>(data), n});
  }
  buf_.insert(buf_.end(), static_cast<const char*>(data),
              static_cast<const char*>(data) + n);
  return {};
}

Result<void> BufferedWriter::flush() {
  auto written = file_.write_all({buf_.data(), buf_.size()});
  // The buffer is cleared even when the write fails, so a failed flush drops its bytes rather than
  // sending them again.
  buf_.clear();
  return written;
}

// ---- Directory ----

Directory Directory::open(std::filesystem::path path, const FileSystem& fs) {
  int fd;
  do {
    // A failed open is not reported: fd stays negative and the Directory falls back to joining
    // names onto its path.
    fd = fs.open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  return Directory(std::move(path), fd, fs);
}

Directory::Directory(Directory&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), fs_(other.fs_) {
  other.fd_ = -1;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> Directory::open_read(const std::filesystem::path& name) const {
  return open_with(*fs_, at_fd(), at_name(name), O_RDONLY);
}

Result<struct stat> Directory::status(const std::filesystem::path& name) const {
  struct stat st;
  if (fs_->stat(at_fd(), at_name(name).c_str(), &st) != 0)
    return Error::os(errno);
  return st;
}

// ---- TempFile ----

namespace {

// Creates a file of a name not in use: `target` and a unique suffix.
Result<TempFile> create_temp(
    const FileSystem& fs, int dir, const std::filesystem::path& target,
    const std::function<TempFile(std::filesystem::path, File)>& made) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  for (;;) {
    char suffix[64];
    // The suffix combines the process id, a per-process random salt and a shared counter. Within a
    // process the counter gives each attempt a new name, and a name already taken (EEXIST) just
    // moves on to the next counter value.
    std::snprintf(suffix, sizeof suffix, "%.*s%ld-%llx-%llx",
                  static_cast<int>(TempFile::kInfix.size()),
                  TempFile::kInfix.data(), static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(salt),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    std::filesystem::path path = target;
    path += suffix;
    const int fd = fs.open(dir, path.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return made(std::move(path), File(fd, fs));
    if (errno != EINTR && errno != EEXIST) return Error::os(errno);
  }
}

}  // namespace

Result<TempFile> TempFile::create(const std::filesystem::path& target,
                                  const FileSystem& fs) {
  // The temporary file is opened relative to the working directory, so dir_ is AT_FDCWD for both
  // the open and the later rename.
  return create_temp(
      fs, AT_FDCWD, target, [&](std::filesystem::path path, File file) {
        return TempFile(AT_FDCWD, target, std::move(path), std::move(file));
      });
}

Result<TempFile> TempFile::create(const Directory& dir, std::string_view name) {
  // The target comes from at_name: a bare name used with the directory's descriptor when the
  // directory is open, otherwise the joined path.
  const std::filesystem::path target = dir.at_name(name);
  return create_temp(dir.file_system(), dir.at_fd(), target,
                     [&](std::filesystem::path path, File file) {
                       return TempFile(dir.at_fd(), target, std::move(path),
                                       std::move(file));
                     });
}

TempFile::TempFile(int dir, std::filesystem::path target,
                   std::filesystem::path path, File file)
    : dir_(dir),
      target_(std::move(target)),
      path_(std::move(path)),
      file_(std::move(file)),
      live_(true) {}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(other.dir_),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      live_(other.live_) {
  // Clearing live_ stops the moved-from destructor from unlinking the file that this object now
  // owns.
  other.live_ = false;
}

TempFile::~TempFile() {
  const FileSystem& fs = file_.file_system();
  (void)file_.close();
  if (live_) (void)fs.unlink(dir_, path_.c_str());
}

Result<void> TempFile::commit() {
  // The sync comes before the rename, so the target never names a file whose data is not yet
  // durable. On any failure live_ stays true and the destructor removes the temporary file.
  auto synced = file_.sync();
  if (!synced.ok()) return synced;
  const FileSystem& fs = file_.file_system();
  auto closed = file_.close();
  if (!closed.ok()) return closed;
  if (fs.rename(dir_, path_.c_str(), target_.c_str()) != 0)
    return Error::os(errno);
  live_ = false;
  return {};
}

}  // namespace routing_store
