#include "search_service.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core_search_index/doc_file.h"
#include "routing_store/core_search/unicode.h"

namespace varnu_search {

namespace {

using grpc_server::Status;
using grpc_server::StatusCode;

constexpr int32_t kMinLimit = 1;
constexpr int32_t kMaxLimit = 100;

}  // namespace

proto::SearchHit to_search_hit(SearchDocHit hit) {
  proto::SearchHit out;
  out.doc_key = hit.doc_key;
  out.code_a = hit.code_a;
  out.code_b = hit.code_b;
  out.ref_index = hit.ref_index == core_search_index::kNoRefIndex
                      ? -1
                      : static_cast<int32_t>(hit.ref_index);
  out.latitude = static_cast<double>(hit.latitude);
  out.longitude = static_cast<double>(hit.longitude);
  out.text = std::move(hit.text);
  out.score = hit.score;
  return out;
}

grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
    const Index& index, const proto::SearchLocationsRequest& request) {
  namespace cs = routing_store::core_search;
  // At least two characters once White_Space is trimmed from both ends.
  if (cs::count_scalar_values(cs::trim_white_space(request.query)) < 2) {
    return Status{StatusCode::kInvalidArgument,
                  "query must be at least 2 characters",
                  {}};
  }
  core_search_index::SearchQuery query;
  query.text = request.query;
  query.limit =
      static_cast<std::size_t>(std::clamp(request.limit, kMinLimit, kMaxLimit));
  if (request.near_radius_m > 0) {  // false for NaN
    query.near = cs::NearBias{request.near_latitude, request.near_longitude,
                              request.near_radius_m};
  }
  query.forgiving.complete_last_token = request.complete_last_token;
  query.forgiving.max_typos = std::clamp(request.max_typos, 0, 2);
  query.forgiving.fold_accents = request.fold_accents;
  auto hits = core_search_index::search(index, query);
  if (!hits.ok()) {
    return Status{
        StatusCode::kInternal, "search failed: " + hits.error().message(), {}};
  }
  proto::SearchLocationsResponse response;
  response.hits.reserve(hits.value().size());
  for (SearchDocHit& hit : hits.value())
    response.hits.push_back(to_search_hit(std::move(hit)));
  return response;
}

grpc_server::StatusOr<proto::SearchLocationsResponse>
SearchServiceImpl::search_locations(
    const proto::SearchLocationsRequest& request,
    const grpc_server::Metadata& /*metadata*/) const {
  return varnu_search::search_locations(*index_->current(), request);
}

grpc_server::StatusOr<proto::ChargingStationBoxResponse>
SearchServiceImpl::get_charging_stations_in_box(
    const proto::ChargingStationBoxRequest& request,
    const grpc_server::Metadata& /*metadata*/) const {
  if (slot_ != nullptr)
    return slot_->get()->get_charging_stations_in_box(request);
  return chargers_->get_charging_stations_in_box(request);
}

}  // namespace varnu_search
