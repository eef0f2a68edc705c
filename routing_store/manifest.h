#pragma once

// The core-search manifest: a JSON file that names the index files and
// records facts about the index build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "routing_store/error.h"
#include "routing_store/rfc3339.h"

namespace routing_store {

// Fields in format order: the order of the array form and the order in which
// missing required fields are reported.
struct CoreSearchManifest {
  uint32_t schema_version = 0;
  UtcDateTime created_at;
  std::string source_label;
  std::string target_db;
  std::optional<std::string> routing_manifest;
  std::string docs_file;
  std::optional<std::string> text_file;
  std::string lexical_file;
  std::optional<std::string> lexical_bucket_dir;
  std::optional<std::string> lexical_bucket_file_pattern;
  std::optional<std::string> lexical_bucket_index_file_pattern;
  std::optional<std::string> lexical_bucket_format;
  std::optional<std::string> lexical_bucket_index_format;
  std::optional<std::string> docs_format;
  std::optional<uint16_t> lexical_bucket_count;
  uint64_t doc_count = 0;
  uint64_t token_count = 0;

  friend bool operator==(const CoreSearchManifest&,
                         const CoreSearchManifest&) = default;
};

// Reads and checks the manifest at `path`. Errors: "Failed to read core search
// manifest: <path>" or "Failed to parse core search manifest: <path>", caused
// by the I/O or JSON error.
Result<CoreSearchManifest> load_core_search_manifest(
    const std::filesystem::path& path);

// The parse step of load_core_search_manifest, on JSON text in memory. Errors:
// the JSON reader's message with its line and column, or "stream did not
// contain valid UTF-8".
Result<CoreSearchManifest> parse_core_search_manifest(std::string_view json);

}  // namespace routing_store
