#pragma once

// The geography service object: the three operations of
// varnu_search.VarnuGeoService over the charger store and the index in
// force. Requests are checked and clamped here; the spatial indexes find the
// answers.
//
// Immutable after construction; safe to share across calls without locking.

#include <cstddef>
#include <memory>

#include "charger_store.h"
#include "core_search_index/index.h"
#include "grpc_server/status.h"
#include "proto/messages.h"
#include "proto/service.h"

namespace varnu_search {

inline constexpr std::size_t kMaxRoutePoints = 10000;

// Answers one GetNearestChargingStations request: the stations that pass the
// filter, nearest first (ties in file order), within max_distance_m (0 or
// less: 50,000 m; at most half the globe), at most max_results (0 or less:
// 10; at most 1000). INVALID_ARGUMENT for a point that is not on the globe.
// Thread-safe.
grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
nearest_charging_stations(const ChargerStore& store,
                          const proto::NearestChargingStationsRequest& request);

// Answers one GetChargingStationsAlongRoute request: the stations that pass
// the filter within corridor_m of the route (0 or less: 2,000 m; at most
// 50,000 m), each once, with its distance from the route's nearest point and
// that point's offset along the route from its start; by offset, then
// distance, then file order; at most max_results (0 or less: 100; at most
// 1000). Distances to the route's segments are measured on the sphere.
// INVALID_ARGUMENT for a route given both ways or neither, with fewer than 2
// or more than kMaxRoutePoints points, with a point off the globe, or with a
// polyline_precision other than 0, 5 and 6 or a malformed polyline.
// Thread-safe.
grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
charging_stations_along_route(
    const ChargerStore& store,
    const proto::RouteChargingStationsRequest& request);

// Answers one WhatIsHere request: the documents of `index` nearest the point
// (ties in document order) within radius_m (0 or less: 100 m; at most
// 50,000 m), at most `limit` (0 or less: 5; at most 100), with the fields of
// a search hit and their distance. INVALID_ARGUMENT for a point that is not
// on the globe; INTERNAL "what is here failed: <error>" when an index file
// cannot be read. Thread-safe.
grpc_server::StatusOr<proto::WhatIsHereResponse> what_is_here(
    const core_search_index::Index& index,
    const proto::WhatIsHereRequest& request);

class GeoServiceImpl final : public proto::VarnuGeoService {
 public:
  // REQUIRES: index != nullptr, chargers != nullptr
  GeoServiceImpl(std::shared_ptr<const core_search_index::IndexSwitch> index,
                 std::shared_ptr<const ChargerStore> chargers)
      : index_(std::move(index)), chargers_(std::move(chargers)) {}

  // A service whose charger store can be replaced while it serves.
  // REQUIRES: index != nullptr, chargers != nullptr
  GeoServiceImpl(std::shared_ptr<const core_search_index::IndexSwitch> index,
                 std::shared_ptr<const ChargerStoreSlot> chargers)
      : index_(std::move(index)), slot_(std::move(chargers)) {}

  grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
  get_nearest_charging_stations(
      const proto::NearestChargingStationsRequest& request) const override;

  grpc_server::StatusOr<proto::NearbyChargingStationsResponse>
  get_charging_stations_along_route(
      const proto::RouteChargingStationsRequest& request) const override;

  grpc_server::StatusOr<proto::WhatIsHereResponse> what_is_here(
      const proto::WhatIsHereRequest& request) const override;
  bool what_is_here_ready() const override {
    return index_->current()->places_ready();
  }

 private:
  std::shared_ptr<const ChargerStore> chargers() const {
    return slot_ != nullptr ? slot_->get() : chargers_;
  }

  const std::shared_ptr<const core_search_index::IndexSwitch> index_;
  const std::shared_ptr<const ChargerStore> chargers_;  // null with slot_
  const std::shared_ptr<const ChargerStoreSlot> slot_;
};

}  // namespace varnu_search
