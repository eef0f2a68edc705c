/*
 * Reads charger overlay records, a JSON array, from text in memory or from a file, using the
 * shared json decode and load_file helpers.
 */
#include "routing_store/charger_overlay.h"

#include <utility>

#include "routing_store/json.h"
#include "routing_store/json_schemas.h"

namespace routing_store {

Result<std::vector<ChargerOverlayRecord>> parse_charger_overlay_records(
    std::string_view json) {
  return json::decode<std::vector<ChargerOverlayRecord>>(
      json::Text::copy_of(json));
}

Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(
    const std::filesystem::path& path) {
  // load_file prefixes the read or the parse error message, depending on which step fails.
  return json::load_file<std::vector<ChargerOverlayRecord>>(
      path, "Failed to read charger overlay records: ",
      "Failed to parse charger overlay records: ");
}

}  // namespace routing_store
