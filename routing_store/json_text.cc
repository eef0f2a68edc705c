#include "routing_store/json_text.h"

#include <cerrno>
#include <cstring>

#include "routing_store/utf8.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace routing_store::json {

Text Text::copy_of(std::string_view bytes) {
  Text t;
  t.bytes_.reset(new char[bytes.size() + kPadding]);
  std::memcpy(t.bytes_.get(), bytes.data(), bytes.size());
  std::memset(t.bytes_.get() + bytes.size(), 0, kPadding);
  t.size_ = bytes.size();
  return t;
}

namespace {

class FileDescriptor final {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

Result<Text> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::os(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);

  // One byte more than the file claims, so that a single read normally both
  // fills the buffer and sees the end of the file.
  std::size_t capacity =
      st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  std::unique_ptr<char[]> bytes(new char[capacity + Text::kPadding]);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {  // the file is longer than it was: grow
      const std::size_t grown = capacity * 2;
      std::unique_ptr<char[]> larger(new char[grown + Text::kPadding]);
      std::memcpy(larger.get(), bytes.get(), size);
      bytes = std::move(larger);
      capacity = grown;
    }
    const ssize_t n = ::read(fd.get(), bytes.get() + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  std::memset(bytes.get() + size, 0, Text::kPadding);

  Text t;
  t.bytes_ = std::move(bytes);
  t.size_ = size;
  return t;
}

Result<Text> read_text_file(const std::filesystem::path& path) {
  Result<Text> text = read_file(path);
  if (text.ok() && !is_valid_utf8(text.value().view())) {
    return Error(std::string(kNotUtf8));
  }
  return text;
}

}  // namespace routing_store::json
