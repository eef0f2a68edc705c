#include "search_service.h"

#include "search_locations.h"

namespace varnu_search {

grpc_server::StatusOr<proto::SearchLocationsResponse>
SearchServiceImpl::search_locations(
    const proto::SearchLocationsRequest& request,
    const grpc_server::Metadata& /*metadata*/) const {
  return varnu_search::search_locations(*runtime_, request);
}

grpc_server::StatusOr<proto::ChargingStationBoxResponse>
SearchServiceImpl::get_charging_stations_in_box(
    const proto::ChargingStationBoxRequest& request,
    const grpc_server::Metadata& /*metadata*/) const {
  return chargers_->get_charging_stations_in_box(request);
}

}  // namespace varnu_search
