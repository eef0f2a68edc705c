#pragma once

// The input in chunks of whole lines, and one chunk parsed into documents and
// token occurrences. A ChunkReader borrows its file and is used by one thread;
// parse_chunk owns its chunk and shares nothing, so chunks parse in parallel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_file.h"
#include "routing_store/error.h"
#include "routing_store/file.h"

namespace varnu_index_build {

struct Chunk {
  std::string data;  // complete lines, each ending in '\n'
  uint64_t first_line = 1;
};

// The token occurrences of one chunk, split by lexical bucket: in each part,
// one record per (token, document) in document order: the token's length (2
// bytes), its bytes and the document's index within the chunk (4 bytes), all
// little-endian.
using BucketParts = std::array<std::string, core_search_index::kBucketCount>;

// The documents of one chunk. Text offsets are relative to `texts`.
struct ChunkDocs {
  std::vector<core_search_index::DocRecord> records;
  std::vector<uint8_t> has_key;
  std::vector<uint64_t> lines;
  std::vector<float> importance;  // 0 where a line gives none
  bool any_importance = false;
  std::string texts;
  BucketParts occurrences;
  // The first bad line of the chunk; the documents before it are kept.
  uint64_t error_line = 0;
  std::string error;
};

// Parses the lines of `chunk`, skipping blank ones, up to the first bad one.
ChunkDocs parse_chunk(Chunk chunk);

// Reads the input in chunks of whole lines, about 4 MiB each (more when a
// line is longer). Errors name the input as `name`.
class ChunkReader final {
 public:
  ChunkReader(const routing_store::File& input, std::string name)
      : input_(input), name_(std::move(name)) {}

  // The next chunk, or none at the end of the input. A last line without a
  // line feed gets one.
  routing_store::Result<std::optional<Chunk>> next();

 private:
  const routing_store::File& input_;
  const std::string name_;
  std::string carry_;
  bool eof_ = false;
  uint64_t next_line_ = 1;
};

}  // namespace varnu_index_build
