/*
 * Reads the core-search manifest from text in memory or from a file; both go through the json
 * helpers, which decode into CoreSearchManifest and shape the error messages.
 */
#include "routing_store/manifest.h"

#include <utility>

#include "routing_store/json.h"
#include "routing_store/json_schemas.h"

namespace routing_store {

Result<CoreSearchManifest> parse_core_search_manifest(std::string_view json) {
  return json::decode<CoreSearchManifest>(json::Text::copy_of(json));
}

Result<CoreSearchManifest> load_core_search_manifest(
    const std::filesystem::path& path) {
  return json::load_file<CoreSearchManifest>(
      path, "Failed to read core search manifest: ",
      "Failed to parse core search manifest: ");
}

}  // namespace routing_store
