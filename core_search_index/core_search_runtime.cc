/*
 * Builds a CoreSearchRuntime from a core-search manifest. It loads the manifest through
 * routing_store, then joins docs_file, text_file and the bucket directory onto the manifest's
 * parent directory with the path `/` operator.
 */
#include "core_search_index/core_search_runtime.h"

#include "routing_store/manifest.h"

namespace core_search_index {

using routing_store::Error;
using routing_store::Result;

Result<CoreSearchRuntime> CoreSearchRuntime::load_from_manifest(
    const std::filesystem::path& manifest_path) {
  auto manifest = routing_store::load_core_search_manifest(manifest_path);
  if (!manifest.ok()) {
    return std::move(manifest).error().context(
        "load search manifest " + routing_store::display_path(manifest_path));
  }
  const routing_store::CoreSearchManifest& m = manifest.value();
  // A bare file name such as "manifest.json" has an empty parent, so the resolved paths stay
  // relative to the working directory.
  const std::filesystem::path base = manifest_path.parent_path();
  std::filesystem::path docs = base / m.docs_file;
  // This check runs only after a successful load, so a read or parse error is reported before a
  // missing text_file.
  if (!m.text_file) return Error("search manifest missing text_file");
  std::filesystem::path text = base / *m.text_file;
  std::filesystem::path buckets =
      base / m.lexical_bucket_dir.value_or(kDefaultBucketDir);
  return CoreSearchRuntime(std::move(docs), std::move(text),
                           std::move(buckets));
}

}  // namespace core_search_index
