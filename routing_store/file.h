#pragma once

// The one file layer: descriptors owned by RAII, positioned exact reads,
// buffered sequential reads and writes, a new file that is made durable and
// renamed into place, and a retrying write for streams. Every operation
// reports failure as an Error ("<system text> (os error N)", or
// "failed to fill whole buffer" for a short exact read).
//
// The system calls go through SysCalls, which tests may replace (see
// ScopedSysCalls) to make a read, write, sync or rename fail.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "routing_store/error.h"

namespace routing_store {

// The system calls of this layer. Defaults are the C library's.
struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, std::size_t n);
  ssize_t (*pread)(int fd, void* buf, std::size_t n, off_t offset);
  ssize_t (*write)(int fd, const void* buf, std::size_t n);
  int (*fdatasync)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The system calls in force. Not synchronised: replace them only while no
// other thread uses this layer.
const SysCalls& sys_calls();

// Replaces the system calls for its lifetime, for tests; restores the
// previous ones on destruction.
class ScopedSysCalls final {
 public:
  explicit ScopedSysCalls(const SysCalls& calls);
  ~ScopedSysCalls();
  ScopedSysCalls(const ScopedSysCalls&) = delete;
  ScopedSysCalls& operator=(const ScopedSysCalls&) = delete;

 private:
  const SysCalls saved_;
};

// An open file descriptor, closed on destruction. pread() keeps no file
// position, so one File may be read from several threads at once.
class File final {
 public:
  // Opens `path` read-only. Errors: the operating system's error.
  static Result<File> open_read(const std::filesystem::path& path);

  // Creates `path`, which must not exist, for writing with mode 0666 (less
  // the umask). Errors: the operating system's error.
  static Result<File> create_new(const std::filesystem::path& path);

  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }

  // Reads up to n bytes at `offset`, retrying on EINTR and after partial
  // reads. Returns the count read: less than n only at the end of the file.
  Result<std::size_t> read_at(void* buf, std::size_t n, uint64_t offset) const;

  // Reads up to n bytes at the current position of a stream (a pipe, a
  // terminal or a file), retrying on EINTR. Returns 0 only at the end.
  Result<std::size_t> read_some(void* buf, std::size_t n) const;

  // Reads exactly n bytes at `offset`. Fewer bytes before the end of the file
  // is Error::short_read().
  Result<void> read_exact_at(void* buf, std::size_t n, uint64_t offset) const;

  // The file's size in bytes.
  Result<uint64_t> size() const;

  // Makes the written data durable (fdatasync), retrying on EINTR.
  Result<void> sync() const;

  // Closes the descriptor now; a deferred write error shows here.
  Result<void> close();

 private:
  int fd_ = -1;
};

// A read-only mapping of a whole file, unmapped on destruction.
class FileMapping final {
 public:
  FileMapping(const unsigned char* data, std::size_t size)
      : data_(data), size_(size) {}
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  const unsigned char* data() const { return data_; }
  // The file's size when it was mapped; no byte beyond it is touched.
  std::size_t size() const { return size_; }

 private:
  const unsigned char* const data_;
  const std::size_t size_;
};

// A read-only mapping of the file open as `file`, which was opened from
// `path`. One mapping per path serves the whole process: it is reused while
// fstat of `file` finds the same device, inode, size and modification time,
// and made anew otherwise; a replaced mapping is unmapped once its last user
// lets it go. Null when the file is not mapped: it is empty or too large, a
// call failed, or the reads of this layer have been replaced (tests see every
// read). Reading through the mapping stands in for read_at: a file changed in
// place (rather than replaced by rename) while the mapping is in use may read
// as either version, and one truncated in place may end the process.
std::shared_ptr<const FileMapping> map_shared(
    const File& file, const std::filesystem::path& path);

// Writes all of `data` to `fd` at its current position, retrying on EINTR and
// after partial writes.
Result<void> write_all(int fd, std::string_view data);

// Sequential reads from a File through a buffer of a fixed size. Borrows the
// file, which must outlive the reader.
class BufferedReader final {
 public:
  BufferedReader(const File& file, std::size_t buffer_size,
                 uint64_t position = 0);

  // Reads exactly n bytes. Fewer bytes before the end of the file is
  // Error::short_read(); the reader is then at the end of the file.
  Result<void> read_exact(void* out, std::size_t n);

  // Makes at least `n` bytes (at most the buffer size) readable through
  // peek() without another system call. Returns false when the file ends
  // first; what is left stays readable.
  Result<bool> ensure(std::size_t n);

  // The buffered bytes from the position on; `available()` of them.
  const unsigned char* peek() const { return buf_.get() + begin_; }
  std::size_t available() const { return end_ - begin_; }

  // Moves the position forward by n bytes without reading them. Moving past
  // the end of the file is no error: later reads then find nothing.
  void skip(uint64_t n);

  // The position of the next byte to be read.
  uint64_t position() const { return file_pos_ - (end_ - begin_); }

 private:
  Result<void> refill();

  const File& file_;
  // Not zero-filled: only bytes read from the file are looked at.
  const std::unique_ptr<unsigned char[]> buf_;
  const std::size_t size_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  uint64_t file_pos_;  // file offset of buf_[end_]
  bool at_eof_ = false;
};

// Writes through a buffer of a fixed size to a File it borrows.
class BufferedWriter final {
 public:
  BufferedWriter(const File& file, std::size_t buffer_size);

  // Errors: the I/O error of a write.
  Result<void> append(const void* data, std::size_t n);
  Result<void> append(std::string_view s) { return append(s.data(), s.size()); }
  Result<void> flush();

 private:
  const File& file_;
  std::vector<char> buf_;
};

// A new file under a unique temporary name beside its target
// ("<target>.tmp-<pid>-<salt>-<n>"), renamed onto the target once complete:
// readers of the target see no file or a whole one, never a part. Removed on
// destruction unless committed.
class TempFile final {
 public:
  // The infix of the temporary names: "<target>" + kInfix + "<pid>-...".
  static constexpr std::string_view kInfix = ".tmp-";

  // Errors: the operating system's error of creating the file.
  static Result<TempFile> create(const std::filesystem::path& target);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const File& file() const { return file_; }
  const std::filesystem::path& path() const { return path_; }

  // Makes the contents durable, closes the file and renames it onto
  // `target_`. Errors: the operating system's error; the temporary file is
  // then removed on destruction.
  Result<void> commit();

 private:
  TempFile(std::filesystem::path target, std::filesystem::path path, File file);

  std::filesystem::path target_;
  std::filesystem::path path_;
  File file_;
  bool live_;
};

}  // namespace routing_store
