#pragma once

// The two entry kinds of the lexical buckets, each decoded and encoded here
// alone. All integers little-endian.
//
// Bucket file: entries from byte 0 to the end, no header:
//
//   offset  width  field
//        0      2  token_length k
//        2      k  token (UTF-8)
//    2 + k      4  posting_count c
//    6 + k     4c  postings: doc numbers, u32 each, ascending
//
// Bucket index file: entries from byte 0 to the end, one per bucket entry in
// bucket-file order:
//
//   offset  width  field
//        0      2  token_length k
//        2      k  token
//    2 + k      8  entry_offset: byte position of the token's bucket entry
//
// The decoders work on bytes in memory: the readers fetch them as suits
// their files and ask the decoders how many more a cut entry needs.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "routing_store/coding.h"
#include "routing_store/error.h"
#include "routing_store/file.h"

namespace core_search_index {

// The bytes of a bucket entry before its postings: length, token and count.
inline constexpr std::size_t kBucketEntryFixed = 2 + 4;
// The bytes of an index entry besides its token: length and offset.
inline constexpr std::size_t kIndexEntryFixed = 2 + 8;

// What the first bytes of a bucket entry tell.
struct BucketEntryHead {
  // The bytes the head takes, kBucketEntryFixed + token length; 2 while the
  // length itself is cut. More than were given: the head is cut short.
  std::size_t size = 2;
  // Whether the token, and then the count too, lie within the bytes given.
  bool has_token = false;
  bool complete = false;
  std::string_view token;      // when has_token
  uint32_t posting_count = 0;  // when complete
  // The bytes of the postings that follow the head, when complete.
  uint64_t postings_size() const { return uint64_t{4} * posting_count; }
};

// Decodes the head of the bucket entry whose first `available` bytes are at
// `p`. The token views those bytes.
inline BucketEntryHead decode_bucket_entry_head(const unsigned char* p,
                                                std::size_t available) {
  BucketEntryHead head;
  if (available < 2) return head;
  const std::size_t k = routing_store::load_u16(p);
  head.size = kBucketEntryFixed + k;
  if (available < 2 + k) return head;
  head.has_token = true;
  head.token = {reinterpret_cast<const char*>(p + 2), k};
  if (available < head.size) return head;
  head.complete = true;
  head.posting_count = routing_store::load_u32(p + 2 + k);
  return head;
}

// Decodes `count` postings from the 4 * count bytes at `src` into `out`.
inline void decode_postings(const unsigned char* src, std::size_t count,
                            uint32_t* out) {
  if (count == 0) return;  // out may be null
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, src, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = routing_store::load_u32(src + 4 * i);
  }
}

// Reads the head of the next bucket entry from `in` into `bytes`, which the
// returned token views; the reader is left at the entry's postings. Returns
// nothing when the entry's length cannot be read (the end of the file).
// Errors: the reader's, "failed to fill whole buffer" when the file ends
// inside the token or count.
routing_store::Result<std::optional<BucketEntryHead>> read_bucket_entry_head(
    routing_store::BufferedReader& in, std::string& bytes);

// Appends one bucket entry to `out`. REQUIRES: token.size() <= 65535,
// postings.size() fits in 32 bits.
void append_bucket_entry(std::string& out, std::string_view token,
                         std::span<const uint32_t> postings);

// The size of the index entry whose first 2 bytes are at `p`.
inline std::size_t index_entry_size(const unsigned char* p) {
  return kIndexEntryFixed + routing_store::load_u16(p);
}

struct IndexEntry {
  std::string_view token;  // views the decoded bytes
  uint64_t entry_offset = 0;
};

// Decodes the index entry at `p`. REQUIRES: index_entry_size(p) bytes there.
inline IndexEntry decode_index_entry(const unsigned char* p) {
  const std::size_t k = routing_store::load_u16(p);
  return {{reinterpret_cast<const char*>(p + 2), k},
          routing_store::load_u64(p + 2 + k)};
}

// Appends one index entry to `out`. REQUIRES: token.size() <= 65535.
void append_index_entry(std::string& out, std::string_view token,
                        uint64_t entry_offset);

}  // namespace core_search_index
