#include "bucket_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "coding.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnu_search {

using routing_store::Error;
using routing_store::Result;

namespace {

constexpr std::size_t kIndexBufferSize = 512 * 1024;
constexpr std::size_t kBucketBufferSize = 2 * 1024 * 1024;
// The first read of a bucket entry: its token and count, and the postings of
// most tokens.
constexpr std::size_t kEntryHeadRead = 4096;
constexpr std::size_t kIndexEntryFixed = 2 + 8;

// Copies `count` little-endian u32 values from `src` to `out`.
void copy_u32_le(uint32_t* out, const unsigned char* src, std::size_t count) {
  if (count == 0) return;  // out may be null
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, src, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = load_u32(src + 4 * i);
  }
}

// Any failure to query the status counts as not existing.
bool file_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Scans the bucket index file for `token`. Returns the entry offset, or
// nothing when the token is absent.
Result<std::optional<uint64_t>> scan_index(const File& index,
                                           std::string_view token) {
  // Not zero-filled: only bytes read from the file are looked at.
  const auto buf =
      std::make_unique_for_overwrite<unsigned char[]>(kIndexBufferSize);
  const std::size_t buf_size = kIndexBufferSize;
  std::size_t begin = 0, end = 0;
  uint64_t file_pos = 0;
  bool at_eof = false;
  // Makes at least `need` bytes available from begin, reading more from the
  // file; returns false when the file holds fewer.
  const auto fill = [&](std::size_t need) -> Result<bool> {
    if (end - begin >= need) return true;
    if (at_eof) return false;
    std::memmove(buf.get(), buf.get() + begin, end - begin);
    end -= begin;
    begin = 0;
    auto got = index.read_at(buf.get() + end, buf_size - end, file_pos);
    if (!got.ok()) return std::move(got).error();
    end += got.value();
    file_pos += got.value();
    if (end < buf_size) at_eof = true;
    return end - begin >= need;
  };
  const auto* want = reinterpret_cast<const unsigned char*>(token.data());
  const std::size_t want_len = token.size();
  // Entries of the wanted length are told apart by their first eight bytes
  // before any call to memcmp. An entry holds at least eight bytes after its
  // length (token and offset), so the load stays inside it.
  uint64_t head_mask = ~uint64_t{0};
  if (want_len < 8) {
    head_mask = std::endian::native == std::endian::little
                    ? (uint64_t{1} << (8 * want_len)) - 1
                    : ~(~uint64_t{0} >> (8 * want_len));
  }
  uint64_t want_head = 0;
  std::memcpy(&want_head, want, std::min<std::size_t>(want_len, 8));
  for (;;) {
    // Inner loop over the entries wholly in the buffer.
    const unsigned char* p = buf.get() + begin;
    const unsigned char* const last = buf.get() + end;
    while (last - p >= 2) {
      const std::size_t k = load_u16(p);
      if (static_cast<std::size_t>(last - p) < k + kIndexEntryFixed) break;
      uint64_t head;
      std::memcpy(&head, p + 2, 8);
      // One rarely taken branch: entries of the wanted length are common
      // and would make a branch on the length alone mispredict.
      if ((k == want_len) & ((head & head_mask) == want_head)) {
        if (k <= 8 || std::memcmp(p + 10, want + 8, k - 8) == 0) {
          return std::optional<uint64_t>(load_u64(p + 2 + k));
        }
      }
      p += k + kIndexEntryFixed;
    }
    begin = static_cast<std::size_t>(p - buf.get());
    // The length of the next entry: failing to read it ends the index.
    auto has_len = fill(2);
    if (!has_len.ok() || !has_len.value()) return std::optional<uint64_t>();
    const std::size_t k = load_u16(buf.get() + begin);
    auto has_entry = fill(k + kIndexEntryFixed);
    if (!has_entry.ok()) return std::move(has_entry).error();
    if (!has_entry.value()) return Error::short_read();
  }
}

// Reads the postings of the bucket entry at `offset` if it holds `token`.
Result<std::vector<uint32_t>> read_entry_postings(const File& bucket,
                                                  uint64_t offset,
                                                  std::string_view token) {
  std::array<unsigned char, kEntryHeadRead> small;
  std::vector<unsigned char> large;
  const unsigned char* head = small.data();
  auto read = bucket.read_at(small.data(), small.size(), offset);
  if (!read.ok()) return std::move(read).error();
  std::size_t got = read.value();
  bool at_eof = got < small.size();
  if (got >= 2 && !at_eof && got < 6 + std::size_t{load_u16(head)}) {
    // A token too long for the first read.
    large.resize(6 + std::size_t{load_u16(head)});
    read = bucket.read_at(large.data(), large.size(), offset);
    if (!read.ok()) return std::move(read).error();
    head = large.data();
    got = read.value();
    at_eof = got < large.size();
  }
  if (got < 2) return Error::short_read();
  const std::size_t k = load_u16(head);
  if (got < 2 + k) return Error::short_read();
  if (k != token.size() || std::memcmp(head + 2, token.data(), k) != 0)
    return std::vector<uint32_t>();
  if (got < 6 + k) return Error::short_read();
  const uint32_t count = load_u32(head + 2 + k);
  const std::size_t in_head = std::min<std::size_t>((got - 6 - k) / 4, count);
  std::vector<uint32_t> postings;
  if (count == in_head) {
    postings.resize(count);
    copy_u32_le(postings.data(), head + 6 + k, count);
    return postings;
  }
  // Check the claimed length against the file before reserving for it.
  if (at_eof) return Error::short_read();
  auto size = bucket.size();
  if (!size.ok()) return std::move(size).error();
  const uint64_t postings_at = offset + 6 + k;
  if (size.value() < postings_at || (size.value() - postings_at) / 4 < count)
    return Error::short_read();
  postings.resize(count);
  copy_u32_le(postings.data(), head + 6 + k, in_head);
  const std::size_t rest = (count - in_head) * std::size_t{4};
  const uint64_t rest_at = postings_at + in_head * 4;
  if constexpr (std::endian::native == std::endian::little) {
    auto tail = bucket.read_exact_at(postings.data() + in_head, rest, rest_at);
    if (!tail.ok()) return std::move(tail).error();
  } else {
    std::vector<unsigned char> raw(rest);
    auto tail = bucket.read_exact_at(raw.data(), rest, rest_at);
    if (!tail.ok()) return std::move(tail).error();
    copy_u32_le(postings.data() + in_head, raw.data(), count - in_head);
  }
  return postings;
}

// A new file under a unique temporary name next to `target`; removed on
// destruction unless released.
class TempFile final {
 public:
  static Result<TempFile> create(const std::filesystem::path& target) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = std::random_device{}();
    for (;;) {
      char suffix[64];
      std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llx-%llx",
                    static_cast<long>(::getpid()),
                    static_cast<unsigned long long>(salt),
                    static_cast<unsigned long long>(counter.fetch_add(1)));
      std::filesystem::path path = target;
      path += suffix;
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return TempFile(std::move(path), fd);
      if (errno == EINTR || errno == EEXIST) continue;
      return Error::os(errno);
    }
  }

  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(other.fd_), live_(other.live_) {
    other.fd_ = -1;
    other.live_ = false;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (live_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }

  // Makes the contents durable, closes the file and renames it to `target`.
  Result<void> commit(const std::filesystem::path& target) {
    int rc;
    do {
      rc = ::fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::os(errno);
    const int fd = fd_;
    fd_ = -1;
    // On Linux the descriptor is released even when close() reports an error;
    // a deferred write error shows here.
    if (::close(fd) != 0 && errno != EINTR) return Error::os(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return Error::os(errno);
    live_ = false;
    return {};
  }

 private:
  TempFile(std::filesystem::path path, int fd)
      : path_(std::move(path)), fd_(fd), live_(true) {}

  std::filesystem::path path_;
  int fd_;
  bool live_;
};

}  // namespace

uint8_t bucket_for_token(std::string_view token) {
  uint32_t h = 2166136261u;
  for (const char c : token) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return static_cast<uint8_t>(h & 0xFF);
}

namespace {

std::filesystem::path bucket_path(const std::filesystem::path& dir,
                                  uint8_t bucket, const char* ext) {
  char name[40];
  std::snprintf(name, sizeof name, "core-search-lexical-b%03u.%s",
                static_cast<unsigned>(bucket), ext);
  return dir / name;
}

}  // namespace

std::filesystem::path bucket_file_path(const std::filesystem::path& bucket_dir,
                                       uint8_t bucket) {
  return bucket_path(bucket_dir, bucket, "bin");
}

std::filesystem::path bucket_index_path(const std::filesystem::path& bucket_dir,
                                        uint8_t bucket) {
  return bucket_path(bucket_dir, bucket, "idx");
}

Result<std::vector<uint32_t>> find_postings(
    const std::filesystem::path& bucket_dir, std::string_view token) {
  const uint8_t bucket = bucket_for_token(token);
  const std::filesystem::path bin = bucket_file_path(bucket_dir, bucket);
  const std::filesystem::path idx = bucket_index_path(bucket_dir, bucket);
  if (!file_exists(idx)) {
    auto built = build_bucket_index(bin, idx);
    if (!built.ok()) return std::move(built).error();
    if (!file_exists(idx)) return std::vector<uint32_t>();
  }
  std::optional<uint64_t> entry_offset;
  {
    auto index = File::open_read(idx);
    if (!index.ok()) return std::move(index).error();
    auto found = scan_index(index.value(), token);
    if (!found.ok()) return std::move(found).error();
    entry_offset = found.value();
  }
  if (!entry_offset) return std::vector<uint32_t>();
  auto bucket_file = File::open_read(bin);
  if (!bucket_file.ok()) return std::move(bucket_file).error();
  return read_entry_postings(bucket_file.value(), *entry_offset, token);
}

Result<void> build_bucket_index(const std::filesystem::path& bucket_file,
                                const std::filesystem::path& index_file) {
  auto bin = File::open_read(bucket_file);
  if (!bin.ok())
    return std::move(bin).error().context(
        "open " + routing_store::display_path(bucket_file));
  auto tmp = TempFile::create(index_file);
  if (!tmp.ok()) return std::move(tmp).error();
  BufferedReader in(bin.value(), kBucketBufferSize);
  BufferedWriter out(tmp.value().fd(), kIndexBufferSize);
  // entry: the bucket entry's length and token, then its count, which the
  // index entry's offset overwrites.
  std::vector<unsigned char> entry;
  uint64_t position = 0;
  for (;;) {
    unsigned char len_bytes[2];
    if (!in.read_exact(len_bytes, 2).ok()) break;
    const std::size_t k = load_u16(len_bytes);
    entry.resize(2 + k + 8);
    std::memcpy(entry.data(), len_bytes, 2);
    auto body = in.read_exact(entry.data() + 2, k + 4);
    if (!body.ok()) return std::move(body).error();
    const uint32_t count = load_u32(entry.data() + 2 + k);
    store_u64(entry.data() + 2 + k, position);
    auto written = out.append(entry.data(), entry.size());
    if (!written.ok()) return std::move(written).error();
    in.skip(uint64_t{count} * 4);
    position += 6 + k + uint64_t{count} * 4;
  }
  auto flushed = out.flush();
  if (!flushed.ok()) return std::move(flushed).error();
  return tmp.value().commit(index_file);
}

BufferedReader::BufferedReader(const File& file, std::size_t buffer_size,
                               uint64_t position)
    : file_(file), buf_(buffer_size), file_pos_(position) {}

Result<void> BufferedReader::refill() {
  begin_ = end_ = 0;
  auto got = file_.read_at(buf_.data(), buf_.size(), file_pos_);
  if (!got.ok()) return std::move(got).error();
  end_ = got.value();
  file_pos_ += got.value();
  return {};
}

Result<void> BufferedReader::read_exact(void* out, std::size_t n) {
  auto* dst = static_cast<char*>(out);
  while (n > 0) {
    if (begin_ == end_) {
      auto filled = refill();
      if (!filled.ok()) return filled;
      if (end_ == 0) return Error::short_read();
    }
    const std::size_t take = std::min(n, end_ - begin_);
    std::memcpy(dst, buf_.data() + begin_, take);
    begin_ += take;
    dst += take;
    n -= take;
  }
  return {};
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

BufferedWriter::BufferedWriter(int fd, std::size_t size) : fd_(fd) {
  buf_.reserve(size);
}

Result<void> BufferedWriter::append(const void* data, std::size_t n) {
  if (buf_.size() + n > buf_.capacity()) {
    auto flushed = flush();
    if (!flushed.ok()) return flushed;
    if (n > buf_.capacity())
      return write_all(static_cast<const char*>(data), n);
  }
  buf_.insert(buf_.end(), static_cast<const char*>(data),
              static_cast<const char*>(data) + n);
  return {};
}

Result<void> BufferedWriter::flush() {
  auto written = write_all(buf_.data(), buf_.size());
  buf_.clear();
  return written;
}

Result<void> BufferedWriter::write_all(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<uint32_t> read_u32_le(BufferedReader& reader) {
  unsigned char b[4];
  auto read = reader.read_exact(b, 4);
  if (!read.ok()) return std::move(read).error();
  return load_u32(b);
}

}  // namespace varnu_search
