#pragma once

// The service object: the two operations of varnu_search.VarnuSearchService
// over the index runtime and the charger store it holds.
//
// Immutable after construction; safe to share across calls without locking.

#include <memory>

#include "charger_store.h"
#include "core_search_runtime.h"
#include "proto/service.h"

namespace varnu_search {

class SearchServiceImpl final : public proto::VarnuSearchService {
 public:
  // REQUIRES: runtime != nullptr, chargers != nullptr
  SearchServiceImpl(std::shared_ptr<const CoreSearchRuntime> runtime,
                    std::shared_ptr<const ChargerStore> chargers)
      : runtime_(std::move(runtime)), chargers_(std::move(chargers)) {}

  grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
      const proto::SearchLocationsRequest& request,
      const grpc_server::Metadata& metadata) const override;

  grpc_server::StatusOr<proto::ChargingStationBoxResponse>
  get_charging_stations_in_box(
      const proto::ChargingStationBoxRequest& request,
      const grpc_server::Metadata& metadata) const override;

 private:
  const std::shared_ptr<const CoreSearchRuntime> runtime_;
  const std::shared_ptr<const ChargerStore> chargers_;
};

}  // namespace varnu_search
