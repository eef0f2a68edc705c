#pragma once

// The service interface: the two operations the gRPC adapter calls. Both may be
// called concurrently from any number of calls.

#include "grpc_server/status.h"
#include "proto/messages.h"

namespace proto {

class VarnuSearchService {
 public:
  virtual ~VarnuSearchService() = default;

  virtual grpc_server::StatusOr<SearchLocationsResponse> search_locations(
      const SearchLocationsRequest& request,
      const grpc_server::Metadata& metadata) const = 0;

  virtual grpc_server::StatusOr<ChargingStationBoxResponse>
  get_charging_stations_in_box(const ChargingStationBoxRequest& request,
                               const grpc_server::Metadata& metadata) const = 0;
};

}  // namespace proto
