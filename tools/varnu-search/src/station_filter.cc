/*
 * Decides whether a charging station passes a request's filter, and builds the message for a
 * nearby station. Filter names are lowered once with to_lower_full when StationFilter is
 * constructed. same_name then compares each station name against those lowered strings. accepts
 * runs the full test against a station's records. summary_test turns the same filter into bit
 * masks over StationSummaries, and clears exact_ when the masks alone cannot decide everything the
 * full test would.
 */
#include "station_filter.h"

#include <algorithm>

#include "routing_store/core_search/unicode.h"

namespace varnu_search {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// Lowers only 'A' to 'Z'. Every other byte is returned unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lowering the filter lists once means accepts never lowers them again for each station.
std::vector<std::string> lowered(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names)
    out.push_back(routing_store::core_search::to_lower_full(name));
  return out;
}

// Each entry of list must already be lowered.
bool any_same(std::string_view name, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [name](const std::string& l) {
    return same_name(name, l);
  });
}

}  // namespace

// ASCII names are lowered byte by byte without allocating. Any other name is lowered in full and
// compared whole. A length mismatch rejects an ASCII name at once.
bool same_name(std::string_view name, std::string_view lowered) {
  if (is_ascii(name)) {
    if (name.size() != lowered.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (ascii_lower(name[k]) != lowered[k]) return false;
    }
    return true;
  }
  return routing_store::core_search::to_lower_full(name) == lowered;
}

double station_best_power_kw(const ChargerStore& store, uint32_t i) {
  return best_power_kw(store.station(i));
}

proto::NearbyChargingStation nearby_station(const ChargerStore& store,
                                            uint32_t i) {
  proto::NearbyChargingStation s;
  s.id = station_id(store, i);
  s.latitude = station_lat(store, i);
  s.longitude = station_lon(store, i);
  s.name = station_name(station_record(store, i));
  // A station with no power value reports 0.0. Operator, network and plug types are set only when
  // the store has them.
  const std::optional<float> power = station_power_kw(store, i);
  s.power_kw = power ? static_cast<double>(*power) : 0.0;
  if (auto v = station_operator(store, i)) s.operator_ = *v;
  if (auto v = station_network(store, i)) s.network = *v;
  for_each_station_offer(store, i, [&s](const StationOffer& offer) {
    s.connector_offers.push_back({std::string(offer.plug), offer.count,
                                  static_cast<double>(offer.power_kw)});
  });
  if (auto v = station_plug_types(store, i)) s.plug_types = *v;
  s.is_fast_ac = station_is_fast_ac(store, i);
  s.is_fast_dc = station_is_fast_dc(store, i);
  s.source = station_source(store, i);
  return s;
}

// A zero, negative or NaN min_power_kw becomes 0, which means no power condition.
StationFilter::StationFilter(const proto::ChargingStationFilter& filter)
    : min_power_kw_(filter.min_power_kw > 0 ? filter.min_power_kw : 0),
      fast_dc_(filter.fast_dc),
      fast_ac_(filter.fast_ac),
      plugs_(lowered(filter.plugs)),
      operators_(lowered(filter.operators)),
      excluded_operators_(lowered(filter.excluded_operators)) {
  // With no condition set, accepts returns true without reading the station.
  accepts_all_ = min_power_kw_ == 0 && !fast_dc_ && !fast_ac_ &&
                 plugs_.empty() && operators_.empty() &&
                 excluded_operators_.empty();
}

bool StationFilter::accepts(const ChargerStore& store, uint32_t i) const {
  if (accepts_all_) return true;
  if (fast_dc_ || fast_ac_) {
    // When both flags are set, a station passes by being either fast DC or fast AC.
    const bool fast = (fast_dc_ && station_is_fast_dc(store, i)) ||
                      (fast_ac_ && station_is_fast_ac(store, i));
    if (!fast) return false;
  }
  // Written as !(>=), so a NaN best power fails any positive minimum.
  if (min_power_kw_ > 0 && !(station_best_power_kw(store, i) >= min_power_kw_))
    return false;
  if (!operators_.empty() || !excluded_operators_.empty()) {
    const std::optional<std::string_view> op = station_operator(store, i);
    const std::optional<std::string_view> net = station_network(store, i);
    // An operator entry may match either the station's operator or its network. A station that has
    // neither fails.
    if (!operators_.empty() && !(op && any_same(*op, operators_)) &&
        !(net && any_same(*net, operators_))) {
      return false;
    }
    // An exclusion rejects the station if it matches either the operator or the network, even when
    // the inclusion list above accepted it.
    if ((op && any_same(*op, excluded_operators_)) ||
        (net && any_same(*net, excluded_operators_))) {
      return false;
    }
  }
  // A station passes when any of its plug names matches any listed plug.
  if (!plugs_.empty() &&
      !any_plug_name(store.station(i), [this](std::string_view plug) {
        return any_same(plug, plugs_);
      })) {
    return false;
  }
  return true;
}

StationFilter::SummaryTest StationFilter::summary_test(
    const StationSummaries& summaries) const {
  SummaryTest test;
  test.min_power_kw_ = min_power_kw_;
  // Fast DC and fast AC share one mask slot, mirroring the either-or test in accepts.
  if (fast_dc_ || fast_ac_) {
    test.masks_[test.mask_count_++] =
        (fast_dc_ ? StationSummaries::kFastDc : 0) |
        (fast_ac_ ? StationSummaries::kFastAc : 0);
  }
  // A name no station has gives no bit: then nothing passes.
  const auto mask = [&test](const std::vector<std::string>& list,
                            const auto& bit_of) {
    // A name unknown to the summaries gives bit 0. When every name in a list is unknown, the mask
    // stays 0.
    uint64_t m = 0;
    for (const std::string& name : list) {
      const uint64_t bit = bit_of(name);
      // A bit shared with other names cannot tell them apart, so the summary test cannot stand in
      // for the full name comparison.
      if (bit != 0 && !StationSummaries::own_bit(bit)) test.exact_ = false;
      m |= bit;
    }
    test.masks_[test.mask_count_++] = m;
  };
  if (!plugs_.empty()) {
    mask(plugs_,
         [&](const std::string& name) { return summaries.plug_bit(name); });
  }
  if (!operators_.empty()) {
    mask(operators_,
         [&](const std::string& name) { return summaries.name_bit(name); });
  }
  // Exclusions have no mask, so accepts must still decide them.
  if (!excluded_operators_.empty()) test.exact_ = false;
  return test;
}

}  // namespace varnu_search
