#pragma once

// What the calls by distance read of a station, and the filter drivers set
// on it. The station fields are read here and nowhere else in those calls,
// by store and station index (file order), so that how the store holds its
// records matters to this file alone.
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
