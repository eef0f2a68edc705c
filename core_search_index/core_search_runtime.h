#pragma once

// The handle on the on-disk core-search index: the three locations a
// search needs, resolved from the core-search manifest. Opens and caches
// nothing. Immutable after construction; safe to share across calls without
// locking.

#include <filesystem>

#include "routing_store/error.h"

namespace core_search_index {

// The bucket directory when the manifest names none.
inline constexpr const char* kDefaultBucketDir = "core-search-lexical-buckets";

class CoreSearchRuntime final {
 public:
  CoreSearchRuntime(std::filesystem::path docs_path,
                    std::filesystem::path text_path,
                    std::filesystem::path bucket_dir)
      : docs_path_(std::move(docs_path)),
        text_path_(std::move(text_path)),
        bucket_dir_(std::move(bucket_dir)) {}

  // Reads the manifest at `manifest_path` and resolves docs_file, text_file
  // and lexical_bucket_dir (default "core-search-lexical-buckets") against
  // the manifest's directory as written: relative values are appended to it,
  // absolute ones replace it, an empty one gives the directory itself with a
  // trailing separator. Nothing is checked for existence.
  // Errors: "load search manifest <path>" caused by the loader's error;
  // "search manifest missing text_file".
  static routing_store::Result<CoreSearchRuntime> load_from_manifest(
      const std::filesystem::path& manifest_path);

  const std::filesystem::path& docs_path() const { return docs_path_; }
  const std::filesystem::path& text_path() const { return text_path_; }
  const std::filesystem::path& bucket_dir() const { return bucket_dir_; }

 private:
  std::filesystem::path docs_path_;
  std::filesystem::path text_path_;
  std::filesystem::path bucket_dir_;
};

}  // namespace core_search_index
