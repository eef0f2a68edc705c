#pragma once

// The service interface: the two operations the gRPC adapter calls. Both may be
// called concurrently from any number of calls.

#include <optional>
#include <string>

#include "grpc_server/status.h"
#include "proto/messages.h"

namespace proto {

class VarnuSearchService {
 public:
  virtual ~VarnuSearchService() = default;

  // False iff neither operation reads its metadata: the calls are then given
  // none.
  virtual bool reads_metadata() const { return true; }

  virtual grpc_server::StatusOr<SearchLocationsResponse> search_locations(
      const SearchLocationsRequest& request,
      const grpc_server::Metadata& metadata) const = 0;

  // search_locations(), when it is sure to take only a moment (a bounded
  // lookup in memory): the same answer; else std::nullopt, found at once,
  // and the call is then made with search_locations().
  virtual std::optional<grpc_server::StatusOr<SearchLocationsResponse>>
  search_locations_quick(const SearchLocationsRequest& /*request*/,
                         const grpc_server::Metadata& /*metadata*/) const {
    return std::nullopt;
  }

  virtual grpc_server::StatusOr<ChargingStationBoxResponse>
  get_charging_stations_in_box(const ChargingStationBoxRequest& request,
                               const grpc_server::Metadata& metadata) const = 0;

  // What the adapter calls: get_charging_stations_in_box, its answer appended
  // to `out` in its encoding (proto::encode). A service may encode straight
  // from its own data, with the same bytes; by default the answer is built and
  // encoded.
  virtual grpc_server::Status encode_charging_stations_in_box(
      const ChargingStationBoxRequest& request,
      const grpc_server::Metadata& metadata, std::string& out) const;
};

// The geography service: the three operations of varnu_search.VarnuGeoService
// that its adapter (VarnuGeoServiceServer) calls. All may be called
// concurrently from any number of calls; none reads the call's metadata.
class VarnuGeoService {
 public:
  virtual ~VarnuGeoService() = default;

  virtual grpc_server::StatusOr<NearbyChargingStationsResponse>
  get_nearest_charging_stations(
      const NearestChargingStationsRequest& request) const = 0;

  virtual grpc_server::StatusOr<NearbyChargingStationsResponse>
  get_charging_stations_along_route(
      const RouteChargingStationsRequest& request) const = 0;

  virtual grpc_server::StatusOr<WhatIsHereResponse> what_is_here(
      const WhatIsHereRequest& request) const = 0;

  // True iff what_is_here() answers without loading or building anything
  // first (its place index is in memory).
  virtual bool what_is_here_ready() const { return false; }
};

}  // namespace proto
