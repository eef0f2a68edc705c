#pragma once

// What the calls by distance read of a station, and the filter drivers set
// on it. The station fields are read here (and summed up for the index in
// station_summary.h) and nowhere else in those calls, by store and station
// index (file order), so that how the store holds its records matters to
// these files alone.
//
// Pure functions and an immutable filter; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charger_store.h"
#include "proto/messages.h"

namespace varnu_search {

// ---- The fields of station `i` of `store` (REQUIRES: i < store.size()) ----

inline routing_store::ChargerStation station_record(const ChargerStore& store,
                                                    uint32_t i) {
  return store.station(i);
}
inline int64_t station_id(const ChargerStore& store, uint32_t i) {
  return store.station(i).id();
}
inline std::string_view station_source(const ChargerStore& store, uint32_t i) {
  return store.station(i).source();
}
inline double station_lat(const ChargerStore& store, uint32_t i) {
  return store.station(i).lat();
}
inline double station_lon(const ChargerStore& store, uint32_t i) {
  return store.station(i).lon();
}
inline std::optional<float> station_power_kw(const ChargerStore& store,
                                             uint32_t i) {
  return store.station(i).power_kw();
}
inline std::optional<std::string_view> station_operator(
    const ChargerStore& store, uint32_t i) {
  return store.station(i).operator_name();
}
inline std::optional<std::string_view> station_network(
    const ChargerStore& store, uint32_t i) {
  return store.station(i).network();
}
inline std::optional<std::string_view> station_plug_types(
    const ChargerStore& store, uint32_t i) {
  return store.station(i).plug_types();
}
inline bool station_is_fast_ac(const ChargerStore& store, uint32_t i) {
  return store.station(i).is_fast_ac();
}
inline bool station_is_fast_dc(const ChargerStore& store, uint32_t i) {
  return store.station(i).is_fast_dc();
}

// Asks for what nearby_station() reads of station `i` first, ahead of it.
inline void prefetch_station(const ChargerStore& store, uint32_t i) {
  store.table().prefetch_station(i);
}

// One connector offer of a station.
struct StationOffer {
  std::string_view plug;
  uint32_t count = 0;
  float power_kw = 0;
};

// Calls visit(offer) for each of the station's connector offers, in order.
template <typename Visit>
void for_each_station_offer(const ChargerStore& store, uint32_t i,
                            Visit visit) {
  for (const routing_store::ConnectorOfferView o : store.station(i).offers()) {
    visit(StationOffer{o.plug, o.count, o.power_kw});
  }
}

// ---- Built on the fields above ----

// The station's power for the filter: its power_kw, or its best offer's
// power when that is higher; 0 when it has neither.
double station_best_power_kw(const ChargerStore& store, uint32_t i);

// The station as the calls by distance answer it (distance and offset left
// at 0): its name as the box call names it, and what the filters read.
proto::NearbyChargingStation nearby_station(const ChargerStore& store,
                                            uint32_t i);

// The conditions of a ChargingStationFilter, with its names lower-cased once.
// Names are compared without regard to case: ASCII letters directly, any
// other text by its full lower-case mapping.
class StationFilter final {
 public:
  explicit StationFilter(const proto::ChargingStationFilter& filter);

  // True iff the filter sets no condition.
  bool accepts_all() const { return accepts_all_; }

  // True iff station `i` meets every condition that is set.
  bool accepts(const ChargerStore& store, uint32_t i) const;

  // The filter's conditions as the store's summaries can test them: a
  // station or a node of the index fails the test when no station it
  // stands for meets them all.
  class SummaryTest {
   public:
    bool passes(float power_kw, uint64_t bits) const {
      if (min_power_kw_ > 0 &&
          !(static_cast<double>(power_kw) >= min_power_kw_))
        return false;
      for (std::size_t k = 0; k < mask_count_; ++k) {
        if ((bits & masks_[k]) == 0) return false;
      }
      return true;
    }
    // True iff a station that passes meets every condition of the filter.
    bool exact() const { return exact_; }

   private:
    friend class StationFilter;
    double min_power_kw_ = 0;
    uint64_t masks_[3] = {};  // each must meet the bits
    std::size_t mask_count_ = 0;
    bool exact_ = true;
  };
  SummaryTest summary_test(const StationSummaries& summaries) const;

 private:
  bool accepts_all_ = true;
  double min_power_kw_ = 0;  // 0: any
  bool fast_dc_ = false;
  bool fast_ac_ = false;
  std::vector<std::string> plugs_;
  std::vector<std::string> operators_;
  std::vector<std::string> excluded_operators_;
};

// True iff `name` equals `lowered` (already lower-cased) without regard to
// case, as StationFilter compares.
bool same_name(std::string_view name, std::string_view lowered);

}  // namespace varnu_search
