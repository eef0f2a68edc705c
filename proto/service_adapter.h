#pragma once

// The gRPC adapter of the service: routes the two method paths of
// varnu_search.VarnuSearchService to the operations of a VarnuSearchService,
// decoding each request and encoding each response with proto/codec.h.
//
// Immutable after construction; safe to share across connections and calls.
// The server and each per-method adapter hold their own shared reference to
// the service object, and each call holds one more until it is destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc_server/service.h"
#include "grpc_server/status.h"
#include "proto/messages.h"
#include "proto/service.h"
#include "routing_store/error.h"

namespace proto {

inline constexpr std::string_view kServiceName =
    "varnu_search.VarnuSearchService";
inline constexpr std::string_view kServicePrefix =
    "/varnu_search.VarnuSearchService/";

// SearchLocations: calls search_locations.
class SearchLocationsSvc final {
 public:
  using Request = SearchLocationsRequest;
  using Response = SearchLocationsResponse;
  static constexpr std::string_view kPath =
      "/varnu_search.VarnuSearchService/SearchLocations";

  // REQUIRES: service != nullptr
  explicit SearchLocationsSvc(std::shared_ptr<const VarnuSearchService> service)
      : service_(std::move(service)) {}

  static routing_store::Result<Request> decode(std::string_view message);

  // A search may read index files, or even build one: not quick as such,
  // but see answer_quick().
  static bool quick(const Request& /*request*/) { return false; }

  bool reads_metadata() const { return service_->reads_metadata(); }

  grpc_server::StatusOr<Response> call(
      const Request& request, const grpc_server::Metadata& metadata) const {
    return service_->search_locations(request, metadata);
  }

  // call(), its answer appended to `out` encoded.
  grpc_server::Status answer(const Request& request,
                             const grpc_server::Metadata& metadata,
                             std::string& out) const;

  // answer() through VarnuSearchService::search_locations_quick(), on the
  // connection's thread; std::nullopt when that cannot answer at once.
  std::optional<grpc_server::Status> answer_quick(
      const Request& request, const grpc_server::Metadata& metadata,
      std::string& out) const;

 private:
  std::shared_ptr<const VarnuSearchService> service_;
};

// GetChargingStationsInBox: calls get_charging_stations_in_box.
class GetChargingStationsInBoxSvc final {
 public:
  using Request = ChargingStationBoxRequest;
  using Response = ChargingStationBoxResponse;
  static constexpr std::string_view kPath =
      "/varnu_search.VarnuSearchService/GetChargingStationsInBox";

  // REQUIRES: service != nullptr
  explicit GetChargingStationsInBoxSvc(
      std::shared_ptr<const VarnuSearchService> service)
      : service_(std::move(service)) {}

  static routing_store::Result<Request> decode(std::string_view message);

  // A box scans the stations in memory; quick while it answers at most
  // kQuickStations of them (max_results 0 or less asks for 800).
  static constexpr int32_t kQuickStations = 1000;
  static bool quick(const Request& request) {
    return request.max_results <= kQuickStations;
  }

  bool reads_metadata() const { return service_->reads_metadata(); }

  grpc_server::StatusOr<Response> call(
      const Request& request, const grpc_server::Metadata& metadata) const {
    return service_->get_charging_stations_in_box(request, metadata);
  }

  // call(), its answer appended to `out` encoded.
  grpc_server::Status answer(const Request& request,
                             const grpc_server::Metadata& metadata,
                             std::string& out) const {
    return service_->encode_charging_stations_in_box(request, metadata, out);
  }

 private:
  std::shared_ptr<const VarnuSearchService> service_;
};

class VarnuSearchServiceServer final : public grpc_server::Service {
 public:
  // REQUIRES: service != nullptr
  explicit VarnuSearchServiceServer(
      std::shared_ptr<const VarnuSearchService> service);

  std::string_view prefix() const override { return kServicePrefix; }

  // SearchLocationsSvc::kPath, then GetChargingStationsInBoxSvc::kPath.
  std::vector<std::string> methods() const override {
    return {std::string(SearchLocationsSvc::kPath),
            std::string(GetChargingStationsInBoxSvc::kPath)};
  }

  // A call for exactly SearchLocationsSvc::kPath or
  // GetChargingStationsInBoxSvc::kPath, compared byte for byte; nullptr for any
  // other path.
  //
  // A call's decode() fails with INTERNAL and the decoder's text for a message
  // that does not decode; its first message is the request and later ones are
  // decoded and dropped. invoke() calls the operation and appends the encoded
  // response, or returns the operation's status.
  std::unique_ptr<grpc_server::UnaryCall> start_call(
      std::string_view path) const override;

 private:
  const std::shared_ptr<const VarnuSearchService> service_;
  const SearchLocationsSvc search_locations_;
  const GetChargingStationsInBoxSvc get_charging_stations_in_box_;
};

// ---- varnu_search.VarnuGeoService ----

inline constexpr std::string_view kGeoServiceName =
    "varnu_search.VarnuGeoService";
inline constexpr std::string_view kGeoServicePrefix =
    "/varnu_search.VarnuGeoService/";

// Whether a geography call is cheap enough to be answered on the
// connection's own thread, as a small box is; else it runs on the blocking
// pool. Quick are: nearest stations, at most kQuickGeoStations of them
// within kQuickNearestDistanceM, with no operators excluded (the index's
// summaries bound the walk for every other filter, however few stations
// pass it); a route of points (not a polyline) of at most kQuickRoutePoints
// within kQuickRouteDegrees of latitude and of longitude, with a corridor of
// at most kQuickCorridorM and at most kQuickGeoStations stations; what is
// here, at most kQuickPlaces places within kQuickRadiusM, once the service
// has its place index in memory. A field at 0 or less asks for its default,
// which is within these bounds.
inline constexpr int32_t kQuickGeoStations = 100;
inline constexpr double kQuickNearestDistanceM = 50000;
inline constexpr std::size_t kQuickRoutePoints = 64;
inline constexpr double kQuickRouteDegrees = 0.5;
inline constexpr double kQuickCorridorM = 2000;
inline constexpr int32_t kQuickPlaces = 10;
inline constexpr double kQuickRadiusM = 1000;
bool quick_geo_call(const NearestChargingStationsRequest& request,
                    const VarnuGeoService& service);
bool quick_geo_call(const RouteChargingStationsRequest& request,
                    const VarnuGeoService& service);
bool quick_geo_call(const WhatIsHereRequest& request,
                    const VarnuGeoService& service);

// One method of the geography service: decodes its request with kDecode and
// calls kOperation, on the connection's thread when quick_geo_call() says so.
template <typename Req, typename Resp,
          routing_store::Result<Req> (*kDecode)(std::string_view),
          grpc_server::StatusOr<Resp> (VarnuGeoService::*kOperation)(const Req&)
              const>
class GeoMethodSvc final {
 public:
  using Request = Req;
  using Response = Resp;

  // REQUIRES: service != nullptr
  explicit GeoMethodSvc(std::shared_ptr<const VarnuGeoService> service)
      : service_(std::move(service)) {}

  static routing_store::Result<Request> decode(std::string_view message) {
    return kDecode(message);
  }
  bool quick(const Request& request) const {
    return quick_geo_call(request, *service_);
  }
  bool reads_metadata() const { return false; }

  grpc_server::Status answer(const Request& request,
                             const grpc_server::Metadata& /*metadata*/,
                             std::string& out) const;

 private:
  std::shared_ptr<const VarnuGeoService> service_;
};

class VarnuGeoServiceServer final : public grpc_server::Service {
 public:
  static constexpr std::string_view kNearestPath =
      "/varnu_search.VarnuGeoService/GetNearestChargingStations";
  static constexpr std::string_view kAlongRoutePath =
      "/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute";
  static constexpr std::string_view kWhatIsHerePath =
      "/varnu_search.VarnuGeoService/WhatIsHere";

  // REQUIRES: service != nullptr
  explicit VarnuGeoServiceServer(
      std::shared_ptr<const VarnuGeoService> service);

  std::string_view prefix() const override { return kGeoServicePrefix; }

  // kNearestPath, kAlongRoutePath, kWhatIsHerePath.
  std::vector<std::string> methods() const override {
    return {std::string(kNearestPath), std::string(kAlongRoutePath),
            std::string(kWhatIsHerePath)};
  }

  // A call for exactly one of the three paths, compared byte for byte;
  // nullptr for any other. Calls behave as VarnuSearchServiceServer's.
  std::unique_ptr<grpc_server::UnaryCall> start_call(
      std::string_view path) const override;

 private:
  const std::shared_ptr<const VarnuGeoService> service_;
};

}  // namespace proto
