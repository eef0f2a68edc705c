#pragma once

// The charger overlay: a JSON array of electric-vehicle charging stations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/error.h"

namespace routing_store {

struct ConnectorOffer {
  std::string plug;
  uint32_t count = 0;
  float power_kw = 0;

  friend bool operator==(const ConnectorOffer&,
                         const ConnectorOffer&) = default;
};

// Fields in format order (the order of the array form).
struct ChargerOverlayRecord {
  int64_t id = 0;
  std::string source;
  double lat = 0;
  double lon = 0;
  std::optional<float> power_kw;
  std::vector<ConnectorOffer> connector_offers;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_;  // JSON key "operator"
  std::optional<std::string> network;
  std::optional<std::string> plug_types;
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::optional<int64_t> nearest_node_id;
  std::optional<int64_t> nearest_edge_from_node;
  std::optional<int64_t> nearest_edge_to_node;
  std::optional<float> edge_offset_m;

  friend bool operator==(const ChargerOverlayRecord&,
                         const ChargerOverlayRecord&) = default;
};

// Reads the overlay at `path`, records in file order. Errors: "Failed to read
// charger overlay records: <path>" or "Failed to parse charger overlay
// records: <path>", caused by the I/O or JSON error.
Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(
    const std::filesystem::path& path);

// The parse step of load_charger_overlay_records, on JSON text in memory.
// Errors: the JSON reader's message with its line and column, or "stream did
// not contain valid UTF-8".
Result<std::vector<ChargerOverlayRecord>> parse_charger_overlay_records(
    std::string_view json);

}  // namespace routing_store
