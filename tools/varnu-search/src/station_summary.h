#pragma once

// What the station filters read, summed up per station and per node of the
// spatial index over the stations: the best power and a set of bits (fast
// DC, fast AC, plug names, operator and network names). A node's summary is
// the highest power and the union of the bits of the stations below it, so a
// walk by distance can pass over a subtree where no station can pass a
// filter. Names are lower-cased as the filter compares them; the most
// common names have a bit each, the rest share one.
//
// Immutable after construction; safe to share across threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routing_store/charger_table.h"
#include "routing_store/geo/point_index.h"
#include "routing_store/huge_pages.h"

namespace varnu_search {

// A station's power for the filters: its power_kw, or its best offer's power
// when that is higher; 0 when it has neither.
double best_power_kw(const routing_store::ChargerStation& station);

// Calls visit(name) for each plug name of the station: its offers' plugs,
// then the names of its plug_types (split at ';', ASCII white space around
// each trimmed). Stops when visit returns true; returns true then.
template <typename Visit>
bool any_plug_name(const routing_store::ChargerStation& station, Visit visit) {
  for (const routing_store::ConnectorOfferView o : station.offers()) {
    if (visit(o.plug)) return true;
  }
  const std::optional<std::string_view> types = station.plug_types();
  if (!types) return false;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  std::string_view rest = *types;
  while (true) {
    const std::size_t cut = rest.find(';');
    std::string_view name = rest.substr(0, cut);
    while (!name.empty() && space(name.front())) name.remove_prefix(1);
    while (!name.empty() && space(name.back())) name.remove_suffix(1);
    if (visit(name)) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

class StationSummaries final {
 public:
  static constexpr uint64_t kFastDc = uint64_t{1} << 0;
  static constexpr uint64_t kFastAc = uint64_t{1} << 1;
  // Plug names take bits 2..31, operator and network names bits 32..63; the
  // last bit of each range stands for every name without a bit of its own.
  static constexpr unsigned kFirstPlugBit = 2;
  static constexpr unsigned kSharedPlugBit = 31;
  static constexpr unsigned kFirstNameBit = 32;
  static constexpr unsigned kSharedNameBit = 63;

  // Summaries of nothing.
  StationSummaries() = default;
  // The summaries of `table`'s stations over `index`, whose ids are station
  // numbers of `table`.
  StationSummaries(const routing_store::ChargerTable& table,
                   const routing_store::geo::PointIndex& index);

  // The station at `position` of the index's order.
  float item_power_kw(std::size_t position) const {
    return item_power_[position];
  }
  uint64_t item_bits(std::size_t position) const {
    return item_bits_[position];
  }
  // Node `node` of the index (NaN powers left out; -infinity for none).
  float node_power_kw(std::size_t node) const { return node_power_[node]; }
  uint64_t node_bits(std::size_t node) const { return node_bits_[node]; }

  // The bit of a plug name, or of an operator or network name, lower-cased
  // as the filter does; 0 when no station has that name.
  uint64_t plug_bit(const std::string& lowered) const {
    return bit_of(plug_bits_, lowered);
  }
  uint64_t name_bit(const std::string& lowered) const {
    return bit_of(name_bits_, lowered);
  }
  // True iff `bit` stands for one name alone.
  static bool own_bit(uint64_t bit) {
    return bit != uint64_t{1} << kSharedPlugBit && bit != uint64_t{1}
                                                              << kSharedNameBit;
  }

  std::size_t memory_bytes() const;

 private:
  static uint64_t bit_of(const std::unordered_map<std::string, uint64_t>& bits,
                         const std::string& lowered) {
    const auto it = bits.find(lowered);
    return it == bits.end() ? 0 : it->second;
  }

  routing_store::HugePageVector<float> item_power_;
  routing_store::HugePageVector<uint64_t> item_bits_;
  routing_store::HugePageVector<float> node_power_;
  routing_store::HugePageVector<uint64_t> node_bits_;
  std::unordered_map<std::string, uint64_t> plug_bits_;
  std::unordered_map<std::string, uint64_t> name_bits_;
};

}  // namespace varnu_search
