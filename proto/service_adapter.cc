/*
 * Adapts VarnuSearchService and VarnuGeoService to the server's unary calls. Each server's
 * start_call() maps a path to a MethodCall that wraps a small per-method adapter (Svc). MethodCall
 * decodes the request with Svc::decode, uses the adapter's quick path when it has one, and
 * otherwise calls answer(), which runs the service operation and encodes its result. The
 * quick_geo_call overloads decide which geography requests are bounded enough to count as quick.
 */
#include "proto/service_adapter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "proto/codec.h"

namespace proto {

using grpc_server::Status;
using grpc_server::StatusCode;

namespace {

// One call of the method that `Svc` adapts. The copy of the per-method
// adapter keeps the service object alive for as long as the call exists.
template <typename Svc>
class MethodCall final : public grpc_server::UnaryCall {
 public:
  explicit MethodCall(const Svc& svc) : svc_(svc) {}

  // Every message is decoded and so checked, but only the first good one is kept until reuse(); a
  // message that does not decode becomes INTERNAL.
  Status decode(std::string_view message) override {
    auto request = Svc::decode(message);
    if (!request.ok())
      return Status{StatusCode::kInternal, request.error().message(), {}};
    if (!request_) request_.emplace(std::move(request).value());
    return Status::Ok();
  }

  // False until a request has been decoded.
  bool quick() const override { return request_ && svc_.quick(*request_); }

  bool reads_metadata() const override { return svc_.reads_metadata(); }

  bool reuse() override {
    // Clearing the request lets the next decode() store a fresh one.
    request_.reset();
    return true;
  }

  std::optional<Status> try_quick(const grpc_server::Metadata& metadata,
                                  std::string& response) override {
    // Only adapters that define answer_quick get a quick path; for the others, and before any
    // request is decoded, this returns std::nullopt and the call falls back to invoke().
    if constexpr (requires(const Svc& svc) {
                    svc.answer_quick(*request_, metadata, response);
                  }) {
      if (request_) return svc_.answer_quick(*request_, metadata, response);
    }
    return std::nullopt;
  }

  Status invoke(const grpc_server::Metadata& metadata,
                std::string& response) override {
    // The server never invokes a call without a request; answer as it would.
    if (!request_)
      return Status{StatusCode::kInternal, "Missing request message.", {}};
    return svc_.answer(*request_, metadata, response);
  }

 private:
  const Svc svc_;
  std::optional<typename Svc::Request> request_;
};

}  // namespace

// The default path builds the whole response and then appends its encoding; on failure the
// service's status is returned and out is left untouched.
grpc_server::Status VarnuSearchService::encode_charging_stations_in_box(
    const ChargingStationBoxRequest& request,
    const grpc_server::Metadata& metadata, std::string& out) const {
  auto result = get_charging_stations_in_box(request, metadata);
  if (!result.ok()) return std::move(result).status();
  encode(result.value(), out);
  return Status::Ok();
}

grpc_server::Status SearchLocationsSvc::answer(
    const Request& request, const grpc_server::Metadata& metadata,
    std::string& out) const {
  // On failure out is left untouched; on success the encoding is appended to whatever out already
  // holds.
  auto result = call(request, metadata);
  if (!result.ok()) return std::move(result).status();
  encode(result.value(), out);
  return Status::Ok();
}

std::optional<grpc_server::Status> SearchLocationsSvc::answer_quick(
    const Request& request, const grpc_server::Metadata& metadata,
    std::string& out) const {
  // Three outcomes: std::nullopt when the service is not sure it is quick (the caller then uses
  // answer()), the service's error status, or OK with the response appended.
  auto result = service_->search_locations_quick(request, metadata);
  if (!result) return std::nullopt;
  if (!result->ok()) return std::move(*result).status();
  encode(result->value(), out);
  return Status::Ok();
}

routing_store::Result<SearchLocationsRequest> SearchLocationsSvc::decode(
    std::string_view message) {
  return decode_search_locations_request(message);
}

routing_store::Result<ChargingStationBoxRequest>
GetChargingStationsInBoxSvc::decode(std::string_view message) {
  return decode_charging_station_box_request(message);
}

VarnuSearchServiceServer::VarnuSearchServiceServer(
    std::shared_ptr<const VarnuSearchService> service)
    : service_(std::move(service)),
      search_locations_(service_),
      get_charging_stations_in_box_(service_) {}

std::unique_ptr<grpc_server::UnaryCall> VarnuSearchServiceServer::start_call(
    std::string_view path) const {
  if (path == SearchLocationsSvc::kPath) {
    return std::make_unique<MethodCall<SearchLocationsSvc>>(search_locations_);
  }
  if (path == GetChargingStationsInBoxSvc::kPath) {
    return std::make_unique<MethodCall<GetChargingStationsInBoxSvc>>(
        get_charging_stations_in_box_);
  }
  return nullptr;
}

template <typename Req, typename Resp,
          routing_store::Result<Req> (*kDecode)(std::string_view),
          grpc_server::StatusOr<Resp> (VarnuGeoService::*kOperation)(const Req&)
              const>
grpc_server::Status GeoMethodSvc<Req, Resp, kDecode, kOperation>::answer(
    const Request& request, const grpc_server::Metadata& /*metadata*/,
    std::string& out) const {
  // The metadata is ignored because the geography operations take none; kOperation is called as a
  // member pointer on the shared service.
  auto result = ((*service_).*kOperation)(request);
  if (!result.ok()) return std::move(result).status();
  encode(result.value(), out);
  return Status::Ok();
}

bool quick_geo_call(const NearestChargingStationsRequest& request,
                    const VarnuGeoService& /*service*/) {
  // All three bounds must hold, and any excluded operator makes the call not quick. Zero or
  // negative values pass the <= checks.
  return request.max_results <= kQuickGeoStations &&
         request.max_distance_m <= kQuickNearestDistanceM &&
         request.filter.excluded_operators.empty();
}

bool quick_geo_call(const RouteChargingStationsRequest& request,
                    const VarnuGeoService& /*service*/) {
  // A polyline, fewer than two points or too many points, a corridor that is too wide, or too many
  // results each make the call not quick.
  if (!request.encoded_polyline.empty() || request.points.size() < 2 ||
      request.points.size() > kQuickRoutePoints ||
      request.corridor_m > kQuickCorridorM ||
      request.max_results > kQuickGeoStations) {
    return false;
  }
  // The bounding box of the points must span at most kQuickRouteDegrees in both axes: points
  // (10.0, 20.0) and (10.3, 20.1) span 0.3 in latitude and 0.1 in longitude.
  double min_lat = request.points[0].latitude, max_lat = min_lat;
  double min_lon = request.points[0].longitude, max_lon = min_lon;
  for (const LatLng& p : request.points) {
    min_lat = std::min(min_lat, p.latitude);
    max_lat = std::max(max_lat, p.latitude);
    min_lon = std::min(min_lon, p.longitude);
    max_lon = std::max(max_lon, p.longitude);
  }
  return max_lat - min_lat <= kQuickRouteDegrees &&
         max_lon - min_lon <= kQuickRouteDegrees;
}

bool quick_geo_call(const WhatIsHereRequest& request,
                    const VarnuGeoService& service) {
  // Even a small request counts as quick only when the service reports its place index ready.
  return request.limit <= kQuickPlaces && request.radius_m <= kQuickRadiusM &&
         service.what_is_here_ready();
}

namespace {

using NearestSvc =
    GeoMethodSvc<NearestChargingStationsRequest, NearbyChargingStationsResponse,
                 &decode_nearest_charging_stations_request,
                 &VarnuGeoService::get_nearest_charging_stations>;
using AlongRouteSvc =
    GeoMethodSvc<RouteChargingStationsRequest, NearbyChargingStationsResponse,
                 &decode_route_charging_stations_request,
                 &VarnuGeoService::get_charging_stations_along_route>;
using WhatIsHereSvc =
    GeoMethodSvc<WhatIsHereRequest, WhatIsHereResponse,
                 &decode_what_is_here_request, &VarnuGeoService::what_is_here>;

}  // namespace

VarnuGeoServiceServer::VarnuGeoServiceServer(
    std::shared_ptr<const VarnuGeoService> service)
    : service_(std::move(service)) {}

std::unique_ptr<grpc_server::UnaryCall> VarnuGeoServiceServer::start_call(
    std::string_view path) const {
  // Each call gets a fresh adapter holding the shared service; a path not listed here gets
  // nullptr.
  if (path == kNearestPath)
    return std::make_unique<MethodCall<NearestSvc>>(NearestSvc(service_));
  if (path == kAlongRoutePath)
    return std::make_unique<MethodCall<AlongRouteSvc>>(AlongRouteSvc(service_));
  if (path == kWhatIsHerePath)
    return std::make_unique<MethodCall<WhatIsHereSvc>>(WhatIsHereSvc(service_));
  return nullptr;
}

}  // namespace proto
