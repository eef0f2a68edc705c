#pragma once

// The one file layer: descriptors owned by RAII, positioned exact reads,
// buffered sequential reads and writes, open directories whose files are
// opened by name, a new file that is made durable and renamed into place, and
// a retrying write for streams. Every operation reports failure as an Error
// ("<system text> (os error N)", or "failed to fill whole buffer" for a short
// exact read), and makes its system calls through a FileSystem.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "routing_store/error.h"

namespace routing_store {

// The file system as the layer sees it: the system calls that open, read,
// look at, map, write, sync, rename and remove files. The layer makes every
// such call through one of these objects, so that a test can hand a reader
// or writer a file system that fails any call it chooses (see
// FaultyFileSystem in testing/). Each call has the contract of the system
// call of its name: -1 (or nullptr for map) and errno on failure.
// Implementations must be safe to call from several threads at once.
class FileSystem {
 public:
  // The operating system's, for the life of the process.
  static const FileSystem& real();

  virtual ~FileSystem() = default;

  // openat(2); `dir` is AT_FDCWD for a path relative to the working
  // directory.
  virtual int open(int dir, const char* path, int flags, mode_t mode) const;
  virtual ssize_t read(int fd, void* buf, std::size_t n) const;
  virtual ssize_t pread(int fd, void* buf, std::size_t n, off_t offset) const;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) const;
  // fstatat(2) with no flags: follows symbolic links.
  virtual int stat(int dir, const char* path, struct stat* st) const;
  virtual int fstat(int fd, struct stat* st) const;
  virtual int fdatasync(int fd) const;
  // renameat(2) and unlinkat(2) with no flags, both in `dir`.
  virtual int rename(int dir, const char* from, const char* to) const;
  virtual int unlink(int dir, const char* path) const;
  // A read-only shared mapping of the first `size` bytes of `fd`, or nullptr.
  virtual const void* map(int fd, std::size_t size) const;
};

class FileMapping;

// An open file descriptor, closed on destruction. pread() keeps no file
// position, so one File may be read from several threads at once. Borrows
// the FileSystem it was opened with, which must outlive it.
class File final {
 public:
  // Opens `path` read-only. Errors: the operating system's error.
  static Result<File> open_read(const std::filesystem::path& path,
                                const FileSystem& fs = FileSystem::real());

  // Creates `path`, which must not exist, for writing with mode 0666 (less
  // the umask). Errors: the operating system's error.
  static Result<File> create_new(const std::filesystem::path& path,
                                 const FileSystem& fs = FileSystem::real());

  File() = default;
  explicit File(int fd, const FileSystem& fs = FileSystem::real())
      : fd_(fd), fs_(&fs) {}
  File(File&& other) noexcept : fd_(other.fd_), fs_(other.fs_) {
    other.fd_ = -1;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const FileSystem& file_system() const { return *fs_; }

  // Reads up to n bytes at `offset`, retrying on EINTR and after partial
  // reads. Returns the count read: less than n only at the end of the file.
  Result<std::size_t> read_at(void* buf, std::size_t n, uint64_t offset) const;

  // Reads up to n bytes at the current position of a stream (a pipe, a
  // terminal or a file), retrying on EINTR. Returns 0 only at the end.
  Result<std::size_t> read_some(void* buf, std::size_t n) const;

  // Reads exactly n bytes at `offset`. Fewer bytes before the end of the file
  // is Error::short_read().
  Result<void> read_exact_at(void* buf, std::size_t n, uint64_t offset) const;

  // The file's status (fstat). Errors: the operating system's error.
  Result<struct stat> status() const;

  // The file's size in bytes.
  Result<uint64_t> size() const;

  // A read-only mapping of the whole file as it is now, or null when it is
  // not mapped: it is not a regular file, is empty or too large, or a call
  // failed. Reading through the mapping stands in for read_at; a file changed
  // in place (rather than replaced by rename) while mapped may read as either
  // version, and one truncated in place may end the process.
  std::shared_ptr<const FileMapping> map() const;

  // Makes the written data durable (fdatasync), retrying on EINTR.
  Result<void> sync() const;

  // Writes all of `data` at the current position, retrying on EINTR and
  // after partial writes.
  Result<void> write_all(std::string_view data) const;

  // Closes the descriptor now; a deferred write error shows here.
  Result<void> close();

 private:
  int fd_ = -1;
  const FileSystem* fs_ = &FileSystem::real();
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

// Writes all of `data` to `fd` at its current position, retrying on EINTR and
// after partial writes.
Result<void> write_all(int fd, std::string_view data,
                       const FileSystem& fs = FileSystem::real());

// A directory held open, whose files are opened, looked at, created and
// renamed by name relative to it: once open, it is the directory that was
// found at its path then, even when that path is later switched to another
// directory (a symbolic link changed) or the directory renamed. When the
// directory could not be opened, names are joined to its path instead, so
// that each call meets the error that the path gives. Paths shown in messages
// are always its path joined with the name. Borrows the FileSystem, which must
// outlive it.
class Directory final {
 public:
  // Never fails: see above.
  static Directory open(std::filesystem::path path,
                        const FileSystem& fs = FileSystem::real());

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&&) = delete;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  const std::filesystem::path& path() const { return path_; }
  const FileSystem& file_system() const { return *fs_; }
  // The descriptor of the directory, or -1 when it could not be opened.
  int fd() const { return fd_; }

  // Opens `name` read-only. Errors: the operating system's error.
  Result<File> open_read(const std::filesystem::path& name) const;
  // The status of `name` (following links). Errors: the operating system's.
  Result<struct stat> status(const std::filesystem::path& name) const;
  // The descriptor and name to pass to an *at() call for `name`.
  int at_fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  std::filesystem::path at_name(const std::filesystem::path& name) const {
    return fd_ >= 0 ? name : path_ / name;
  }

 private:
  Directory(std::filesystem::path path, int fd, const FileSystem& fs)
      : path_(std::move(path)), fd_(fd), fs_(&fs) {}

  std::filesystem::path path_;
  int fd_;
  const FileSystem* fs_;
};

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

  // A temporary file for `target`, a path. Errors: the operating system's
  // error of creating the file.
  static Result<TempFile> create(const std::filesystem::path& target,
                                 const FileSystem& fs = FileSystem::real());
  // The same for the file `name` in `dir`, which must outlive it.
  static Result<TempFile> create(const Directory& dir, std::string_view name);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const File& file() const { return file_; }
  // The temporary file's name: a path, or a name in its directory.
  const std::filesystem::path& path() const { return path_; }

  // Makes the contents durable, closes the file and renames it onto its
  // target. Errors: the operating system's error; the temporary file is then
  // removed on destruction.
  Result<void> commit();

 private:
  TempFile(int dir, std::filesystem::path target, std::filesystem::path path,
           File file);

  int dir_;  // AT_FDCWD, or the directory's descriptor (borrowed)
  std::filesystem::path target_;
  std::filesystem::path path_;
  File file_;
  bool live_;
};

}  // namespace routing_store
