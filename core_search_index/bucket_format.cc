/*
 * Reads the head of one bucket entry from a BufferedReader and appends bucket and index entries in
 * the little-endian layouts declared with the decoders. Reading goes through
 * decode_bucket_entry_head twice: first on the 2-byte length to learn the head's size, then on the
 * whole head.
 */
#include "core_search_index/bucket_format.h"

namespace core_search_index {

using routing_store::BufferedReader;
using routing_store::Result;

Result<std::optional<BucketEntryHead>> read_bucket_entry_head(
    BufferedReader& in, std::string& bytes) {
  unsigned char length[2];
  // Any failure to read the 2 length bytes counts as the end of the entries, not as an error.
  if (!in.read_exact(length, 2).ok()) return std::optional<BucketEntryHead>();
  // With only 2 bytes the decoder already gives size = 6 + k.
  const std::size_t size = decode_bucket_entry_head(length, 2).size;
  bytes.resize(size);
  // The length is copied in so that bytes holds the whole head from offset 0. The returned token
  // views bytes, which must outlive it.
  std::memcpy(bytes.data(), length, 2);
  auto rest = in.read_exact(bytes.data() + 2, size - 2);
  if (!rest.ok()) return std::move(rest).error();
  return std::optional<BucketEntryHead>(decode_bucket_entry_head(
      reinterpret_cast<const unsigned char*>(bytes.data()), size));
}

void append_bucket_entry(std::string& out, std::string_view token,
                         std::span<const uint32_t> postings) {
  routing_store::append_u16(out, static_cast<uint16_t>(token.size()));
  out += token;
  routing_store::append_u32(out, static_cast<uint32_t>(postings.size()));
  const std::size_t at = out.size();
  // The postings are stored straight into space grown once, 4 bytes each.
  out.resize(at + postings.size() * 4);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  for (const uint32_t doc : postings) {
    routing_store::store_u32(p, doc);
    p += 4;
  }
}

void append_index_entry(std::string& out, std::string_view token,
                        uint64_t entry_offset) {
  routing_store::append_u16(out, static_cast<uint16_t>(token.size()));
  out += token;
  routing_store::append_u64(out, entry_offset);
}

}  // namespace core_search_index
