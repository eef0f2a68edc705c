#pragma once

// A small core-search index written by hand through the index format's own
// encoders, for tests and benchmarks that need what the index builder
// refuses (NaN coordinates, invalid UTF-8, chosen keys and references). The
// postings come from the token rule, as the builder's would. Bucket index
// files are not written: the first lookups build them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_search_index/core_search_runtime.h"
#include "core_search_index/doc_file.h"
#include "routing_store/core_search/forgiving.h"
#include "testing/temp_dir.h"

namespace varnu_testing {

struct FixtureDoc {
  std::string text;
  float lat = 47.5f;
  float lon = 8.25f;
  uint64_t key = 0;
  uint8_t code_a = 0;
  uint8_t code_b = 0;
  uint16_t ref = core_search_index::kNoRefIndex;
  // With importance on any document, the importance file is written too.
  std::optional<float> importance = std::nullopt;
};

// Writes the docs file, the text file and the 256 bucket files of `docs`
// (document n is docs[n]) into `dir`: "docs.bin", "text.bin" and the bucket
// directory "buckets". Returns the runtime over them.
core_search_index::CoreSearchRuntime write_index(
    const std::filesystem::path& dir, const std::vector<FixtureDoc>& docs);

// An index in a fresh temporary directory, removed on destruction.
// A document as ranking every document of `docs` in turn gives it.
struct RankedDoc {
  double score;     // with the importance bonus when some doc has one
  std::size_t doc;  // its position in `docs`
};

// What a forgiving search for `query` must answer: every document of `docs`
// that matches scored alone (plus its importance bonus when some document
// has an importance), ranked by score, then importance, text length and
// position (the last only without importance), cut to `limit`.
std::vector<RankedDoc> rank_every_document(
    const std::vector<FixtureDoc>& docs, const std::string& query,
    const routing_store::core_search::ForgivingOptions& options,
    std::size_t limit);

class IndexFixture final {
 public:
  explicit IndexFixture(const std::vector<FixtureDoc>& docs)
      : runtime_(write_index(dir_.path(), docs)) {}

  const core_search_index::CoreSearchRuntime& runtime() const {
    return runtime_;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"varnu-index"};
  core_search_index::CoreSearchRuntime runtime_;
};

}  // namespace varnu_testing
