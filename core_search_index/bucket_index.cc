#include "core_search_index/bucket_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "routing_store/coding.h"

namespace core_search_index {

using routing_store::BufferedReader;
using routing_store::BufferedWriter;
using routing_store::Directory;
using routing_store::Error;
using routing_store::File;
using routing_store::load_u32;
using routing_store::Result;

namespace {

constexpr std::size_t kIndexBufferSize = 512 * 1024;
constexpr std::size_t kBucketBufferSize = 2 * 1024 * 1024;
// The first read of a bucket entry: its token and count, and the postings of
// most tokens.
constexpr std::size_t kEntryHeadRead = 4096;

// Any failure to query the status counts as not existing.
bool file_exists(const Directory& dir, const std::string& name) {
  return dir.status(name).ok();
}

// The read buffer of index scans, one per thread, kept between lookups.
std::vector<unsigned char>& index_scan_buffer() {
  thread_local std::vector<unsigned char> buffer;
  if (buffer.size() != kIndexBufferSize) buffer.resize(kIndexBufferSize);
  return buffer;
}

// Scans the bucket index file for `token`, from the start, through a buffer
// of kIndexBufferSize bytes. Returns the entry offset, or nothing when the
// token is absent. A failure to read an entry's length counts as the end of
// the index; a failure or the end of the file inside an entry is an error.
Result<std::optional<uint64_t>> scan_index(const File& index,
                                           std::string_view token) {
  std::vector<unsigned char>& buffer = index_scan_buffer();
  unsigned char* const buf = buffer.data();
  std::size_t begin = 0, end = 0;  // unread bytes: buf[begin, end)
  uint64_t file_pos = 0;           // file offset of buf[end]
  bool at_eof = false;
  // Makes at least n bytes readable from buf + begin; false when the file
  // ends first.
  const auto ensure = [&](std::size_t n) -> Result<bool> {
    if (end - begin >= n) return true;
    if (at_eof || n > kIndexBufferSize) return false;
    std::memmove(buf, buf + begin, end - begin);
    end -= begin;
    begin = 0;
    auto got = index.read_at(buf + end, kIndexBufferSize - end, file_pos);
    if (!got.ok()) return std::move(got).error();
    end += got.value();
    file_pos += got.value();
    at_eof = end < kIndexBufferSize;
    return end >= n;
  };

  const auto* want = reinterpret_cast<const unsigned char*>(token.data());
  const std::size_t want_len = token.size();
  const std::size_t want_size = want_len + kIndexEntryFixed;
  // Entries of the wanted length are told apart by the first eight bytes
  // after their length before any call to memcmp. An entry holds at least
  // eight bytes there (token and offset), so the load stays inside it.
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
    const unsigned char* p = buf + begin;
    const unsigned char* const last = buf + end;
    while (last - p >= 2) {
      const std::size_t size = index_entry_size(p);
      if (static_cast<std::size_t>(last - p) < size) break;
      uint64_t head;
      std::memcpy(&head, p + 2, 8);  // the token's first bytes, and more
      // One rarely taken branch: entries of the wanted length are common
      // and would make a branch on the length alone mispredict.
      if ((size == want_size) & ((head & head_mask) == want_head)) {
        if (want_len <= 8 || std::memcmp(p + 10, want + 8, want_len - 8) == 0) {
          return std::optional<uint64_t>(decode_index_entry(p).entry_offset);
        }
      }
      p += size;
    }
    begin = static_cast<std::size_t>(p - buf);
    // The length of the next entry: failing to read it ends the index.
    auto has_len = ensure(2);
    if (!has_len.ok() || !has_len.value()) return std::optional<uint64_t>();
    auto has_entry = ensure(index_entry_size(buf + begin));
    if (!has_entry.ok()) return std::move(has_entry).error();
    if (!has_entry.value()) return Error::short_read();
  }
}

// Reads into `postings` the postings of the bucket entry at `offset` if it
// holds `token`, else none.
Result<void> read_entry_postings(const File& bucket, uint64_t offset,
                                 std::string_view token,
                                 std::vector<uint32_t>& postings) {
  postings.clear();
  std::array<unsigned char, kEntryHeadRead> small;
  std::vector<unsigned char> large;
  const unsigned char* bytes = small.data();
  auto read = bucket.read_at(small.data(), small.size(), offset);
  if (!read.ok()) return std::move(read).error();
  std::size_t got = read.value();
  bool at_eof = got < small.size();
  BucketEntryHead head = decode_bucket_entry_head(bytes, got);
  if (!at_eof && !head.complete) {
    // A token too long for the first read.
    large.resize(head.size);
    read = bucket.read_at(large.data(), large.size(), offset);
    if (!read.ok()) return std::move(read).error();
    bytes = large.data();
    got = read.value();
    at_eof = got < large.size();
    head = decode_bucket_entry_head(bytes, got);
  }
  if (!head.has_token) return Error::short_read();
  if (head.token != token) return {};
  if (!head.complete) return Error::short_read();
  const uint32_t count = head.posting_count;
  const unsigned char* const in_bytes = bytes + head.size;
  const std::size_t in_head =
      std::min<std::size_t>((got - head.size) / 4, count);
  if (count == in_head) {
    postings.resize(count);
    decode_postings(in_bytes, count, postings.data());
    return {};
  }
  // Check the claimed length against the file before reserving for it.
  if (at_eof) return Error::short_read();
  auto size = bucket.size();
  if (!size.ok()) return std::move(size).error();
  const uint64_t postings_at = offset + head.size;
  if (size.value() < postings_at || (size.value() - postings_at) / 4 < count)
    return Error::short_read();
  postings.resize(count);
  decode_postings(in_bytes, in_head, postings.data());
  const std::size_t rest = (count - in_head) * std::size_t{4};
  const uint64_t rest_at = postings_at + in_head * 4;
  if constexpr (std::endian::native == std::endian::little) {
    auto tail = bucket.read_exact_at(postings.data() + in_head, rest, rest_at);
    if (!tail.ok()) {
      postings.clear();
      return std::move(tail).error();
    }
  } else {
    std::vector<unsigned char> raw(rest);
    auto tail = bucket.read_exact_at(raw.data(), rest, rest_at);
    if (!tail.ok()) {
      postings.clear();
      return std::move(tail).error();
    }
    decode_postings(raw.data(), count - in_head, postings.data() + in_head);
  }
  return {};
}

}  // namespace

uint8_t bucket_for_token(std::string_view token) {
  uint32_t h = 2166136261u;
  for (const char c : token) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return static_cast<uint8_t>(h & 0xFF);
}

std::string bucket_file_name(uint8_t bucket) {
  char name[40];
  std::snprintf(name, sizeof name, "core-search-lexical-b%03u.bin",
                static_cast<unsigned>(bucket));
  return name;
}

std::string bucket_index_name(uint8_t bucket) {
  char name[40];
  std::snprintf(name, sizeof name, "core-search-lexical-b%03u.idx",
                static_cast<unsigned>(bucket));
  return name;
}

std::filesystem::path bucket_file_path(const std::filesystem::path& bucket_dir,
                                       uint8_t bucket) {
  return bucket_dir / bucket_file_name(bucket);
}

std::filesystem::path bucket_index_path(const std::filesystem::path& bucket_dir,
                                        uint8_t bucket) {
  return bucket_dir / bucket_index_name(bucket);
}

Result<std::vector<uint32_t>> find_postings(
    const std::filesystem::path& bucket_dir, std::string_view token) {
  std::vector<uint32_t> postings;
  auto found = find_postings(Directory::open(bucket_dir), token, postings);
  if (!found.ok()) return std::move(found).error();
  return postings;
}

Result<void> find_postings(const Directory& buckets, std::string_view token,
                           std::vector<uint32_t>& postings) {
  postings.clear();
  const uint8_t bucket = bucket_for_token(token);
  const std::string idx = bucket_index_name(bucket);
  if (!file_exists(buckets, idx)) {
    auto built = build_bucket_index(buckets, bucket);
    if (!built.ok()) return std::move(built).error();
    if (!file_exists(buckets, idx)) return {};
  }
  std::optional<uint64_t> entry_offset;
  {
    auto index = buckets.open_read(idx);
    if (!index.ok()) return std::move(index).error();
    auto found = scan_index(index.value(), token);
    if (!found.ok()) return std::move(found).error();
    entry_offset = found.value();
  }
  if (!entry_offset) return {};
  auto bucket_file = buckets.open_read(bucket_file_name(bucket));
  if (!bucket_file.ok()) return std::move(bucket_file).error();
  return read_entry_postings(bucket_file.value(), *entry_offset, token,
                             postings);
}

namespace {

// Writes the index of the bucket file `bin` (shown as `bin_path`), or the
// error of opening it, through the temporary file that `create` makes.
Result<void> write_bucket_index(
    Result<File> bin, const std::filesystem::path& bin_path,
    const std::function<Result<routing_store::TempFile>()>& create) {
  if (!bin.ok())
    return std::move(bin).error().context(
        "open " + routing_store::display_path(bin_path));
  auto tmp = create();
  if (!tmp.ok()) return std::move(tmp).error();
  BufferedReader in(bin.value(), kBucketBufferSize);
  BufferedWriter out(tmp.value().file(), kIndexBufferSize);
  std::string head_bytes, entry;
  uint64_t position = 0;
  for (;;) {
    auto read = read_bucket_entry_head(in, head_bytes);
    if (!read.ok()) return std::move(read).error();
    if (!read.value()) break;
    const BucketEntryHead& head = *read.value();
    entry.clear();
    append_index_entry(entry, head.token, position);
    auto written = out.append(entry.data(), entry.size());
    if (!written.ok()) return std::move(written).error();
    in.skip(head.postings_size());
    position += head.size + head.postings_size();
  }
  auto flushed = out.flush();
  if (!flushed.ok()) return std::move(flushed).error();
  return tmp.value().commit();
}

}  // namespace

Result<void> build_bucket_index(const std::filesystem::path& bucket_file,
                                const std::filesystem::path& index_file) {
  return write_bucket_index(File::open_read(bucket_file), bucket_file, [&] {
    return routing_store::TempFile::create(index_file);
  });
}

Result<void> build_bucket_index(const Directory& buckets, uint8_t bucket) {
  const std::string bin = bucket_file_name(bucket);
  return write_bucket_index(buckets.open_read(bin), buckets.path() / bin, [&] {
    return routing_store::TempFile::create(buckets, bucket_index_name(bucket));
  });
}

Result<uint32_t> read_u32_le(BufferedReader& reader) {
  unsigned char b[4];
  auto read = reader.read_exact(b, 4);
  if (!read.ok()) return std::move(read).error();
  return load_u32(b);
}

}  // namespace core_search_index
