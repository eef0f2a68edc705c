#pragma once

// The lexical buckets: the index's inverted lists, spread over 256 bucket files
// by a hash of the token, each with a bucket index file that lists its tokens.
// Both lie in the bucket directory as core-search-lexical-bNNN.bin and
// core-search-lexical-bNNN.idx (NNN: the bucket number, three digits).
//
// Bucket file: entries from byte 0 to the end, no header, little-endian:
//
//   offset  width  field
//        0      2  token_length k
//        2      k  token (UTF-8)
//    2 + k      4  posting_count c
//    6 + k     4c  postings: doc numbers, u32 each, ascending
//
// Bucket index file: entries from byte 0 to the end, one per bucket entry in
// bucket-file order, little-endian:
//
//   offset  width  field
//        0      2  token_length k
//        2      k  token
//    2 + k      8  entry_offset: byte position of the token's bucket entry
//
// A missing bucket index file is built on the first lookup that needs it,
// under a temporary name in the bucket directory, and renamed into place when
// complete: concurrent lookups, in this process or others, see no index or a
// complete one, never a partial one. A failed build leaves nothing behind.
//
// All functions are thread-safe; each call opens and closes its own files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "file.h"
#include "routing_store/error.h"

namespace varnu_search {

inline constexpr int kBucketCount = 256;

// The 32-bit FNV-1a hash of the token's bytes, reduced to its low 8 bits.
uint8_t bucket_for_token(std::string_view token);

// <bucket_dir>/core-search-lexical-bNNN.bin
std::filesystem::path bucket_file_path(const std::filesystem::path& bucket_dir,
                                       uint8_t bucket);

// <bucket_dir>/core-search-lexical-bNNN.idx
std::filesystem::path bucket_index_path(const std::filesystem::path& bucket_dir,
                                        uint8_t bucket);

// The postings of `token`, ascending; empty when the token is absent. Builds
// the bucket's index file first when it does not exist. Errors: the build's
// error, the I/O error of an open or read, "failed to fill whole buffer" for
// an entry or a postings list cut short.
routing_store::Result<std::vector<uint32_t>> find_postings(
    const std::filesystem::path& bucket_dir, std::string_view token);

// Writes the index of the bucket file `bucket_file` to `index_file`, replacing
// any file there. Errors: "open <bucket_file>" caused by the I/O error; the
// I/O error of creating or writing the index; "failed to fill whole buffer"
// when the bucket file ends inside an entry's token or count (an end inside
// the postings is no error: that entry is indexed). On failure no file is
// left at `index_file` by this call.
routing_store::Result<void> build_bucket_index(
    const std::filesystem::path& bucket_file,
    const std::filesystem::path& index_file);

// Sequential reads from a File through a buffer of a fixed size.
class BufferedReader final {
 public:
  BufferedReader(const File& file, std::size_t buffer_size,
                 uint64_t position = 0);

  // Reads exactly n bytes. Fewer bytes before the end of the file is
  // Error::short_read(); the reader is then at the end of the file.
  routing_store::Result<void> read_exact(void* out, std::size_t n);

  // Moves the position forward by n bytes without reading them. Moving past
  // the end of the file is no error: later reads then find nothing.
  void skip(uint64_t n);

  // The position of the next byte to be read.
  uint64_t position() const { return file_pos_ - (end_ - begin_); }

 private:
  routing_store::Result<void> refill();

  const File& file_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  uint64_t file_pos_;  // file offset of buf_[end_]
};

// Writes through a buffer of a fixed size to a descriptor it does not own.
class BufferedWriter final {
 public:
  BufferedWriter(int fd, std::size_t buffer_size);

  // Errors: the I/O error of a write.
  routing_store::Result<void> append(const void* data, std::size_t n);
  routing_store::Result<void> flush();

 private:
  routing_store::Result<void> write_all(const char* p, std::size_t n);

  const int fd_;
  std::vector<char> buf_;
};

// One unsigned 32-bit integer, read as 4 little-endian bytes.
routing_store::Result<uint32_t> read_u32_le(BufferedReader& reader);

}  // namespace varnu_search
