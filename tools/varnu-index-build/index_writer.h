#pragma once

// The files of the index as the builder writes them: any output file through
// a buffer, one lexical bucket (and its index file) from the chunks' token
// occurrences, and the manifest. Errors name the file. Nothing here is shared
// between threads, except that several may write different buckets at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk_reader.h"
#include "routing_store/error.h"
#include "routing_store/file.h"

namespace varnu_index_build {

// A new file written through a buffer. Not copyable or movable: the buffer
// borrows the file. Close it to learn whether everything was written.
class OutputFile final {
 public:
  explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file; fails if it exists.
  routing_store::Result<void> create();
  routing_store::Result<void> write(std::string_view s);
  // Flushes the buffer and closes the file.
  routing_store::Result<void> close();

 private:
  static constexpr std::size_t kBufferBytes = 1 << 20;

  routing_store::Error write_error(routing_store::Error error) const;

  const std::filesystem::path path_;
  routing_store::File file_;
  routing_store::BufferedWriter out_{file_, kBufferBytes};
};

// The token occurrences of one chunk and the number of its first document.
struct ChunkOccurrences {
  uint32_t first_doc = 0;
  BucketParts parts;
};

// Writes lexical bucket `bucket` into `bucket_dir` from part `bucket` of
// every chunk, given in document order, and with `with_index` its index file.
// Returns the number of distinct tokens. Reads nothing but those parts, so
// threads may write different buckets at once.
routing_store::Result<uint64_t> write_bucket(
    const std::vector<ChunkOccurrences>& occurrences,
    const std::filesystem::path& bucket_dir, int bucket, bool with_index);

// The values of the manifest that vary from index to index.
struct ManifestFields {
  std::string created_at;  // RFC 3339 with offset
  std::string source_label;
  std::string target_db;
  uint64_t doc_count = 0;
  uint64_t token_count = 0;
};

// Writes the manifest into `dir`, beside the files it names, and checks that
// the service loads the index through it. Invalid UTF-8 in the strings
// becomes U+FFFD.
routing_store::Result<void> write_manifest(const std::filesystem::path& dir,
                                           const ManifestFields& fields);

}  // namespace varnu_index_build
