#pragma once

// The lexical buckets: the index's inverted lists, spread over 256 bucket files
// by a hash of the token, each with a bucket index file that lists its tokens.
// Both lie in the bucket directory as core-search-lexical-bNNN.bin and
// core-search-lexical-bNNN.idx (NNN: the bucket number, three digits).
//
// Both files are laid out in bucket_format.h.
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
#include <string>
#include <string_view>
#include <vector>

#include "core_search_index/bucket_format.h"
#include "routing_store/error.h"
#include "routing_store/file.h"

namespace core_search_index {

inline constexpr int kBucketCount = 256;

// The 32-bit FNV-1a hash of the token's bytes, reduced to its low 8 bits.
uint8_t bucket_for_token(std::string_view token);

// core-search-lexical-bNNN.bin and core-search-lexical-bNNN.idx
std::string bucket_file_name(uint8_t bucket);
std::string bucket_index_name(uint8_t bucket);

// <bucket_dir>/core-search-lexical-bNNN.bin
std::filesystem::path bucket_file_path(const std::filesystem::path& bucket_dir,
                                       uint8_t bucket);

// <bucket_dir>/core-search-lexical-bNNN.idx
std::filesystem::path bucket_index_path(const std::filesystem::path& bucket_dir,
                                        uint8_t bucket);

// The postings of `token` in the bucket directory `buckets`, ascending, into
// `postings`, whose capacity is reused; empty when the token is absent (and on
// error). Builds the bucket's index file first when it does not exist.
// Errors: the build's error, the I/O error of an open or read, "failed to
// fill whole buffer" for an entry or a postings list cut short.
routing_store::Result<void> find_postings(
    const routing_store::Directory& buckets, std::string_view token,
    std::vector<uint32_t>& postings);

// As above, in the directory at `bucket_dir`, opened for this lookup.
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

// The same for bucket `bucket` of the directory `buckets`, whose path the
// error shows.
routing_store::Result<void> build_bucket_index(
    const routing_store::Directory& buckets, uint8_t bucket);

// One unsigned 32-bit integer, read as 4 little-endian bytes.
routing_store::Result<uint32_t> read_u32_le(
    routing_store::BufferedReader& reader);

}  // namespace core_search_index
