/*
 * Drives VarnuSearchServiceServer through a FakeService that records each request and metadata and
 * answers with canned results or a set status. Requests go in as protobuf wire bytes written with
 * hex(), and responses are compared with codec.h's encode() of the same objects. The tests cover
 * exact path routing, decoding into requests, passing metadata through, appending encoded
 * responses, error statuses, call reuse and the service object's reference count. Further tests
 * cover the method list of a ServiceSet and which geography requests quick_geo_call() accepts.
 */
#include "proto/service_adapter.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_server/service_set.h"
#include "proto/codec.h"
#include "proto/health.h"
#include "proto/reflection.h"
#include "proto/test_bytes.h"

namespace proto {
namespace {

using grpc_server::Metadata;
using grpc_server::Status;
using grpc_server::StatusCode;
using grpc_server::StatusOr;
using test_bytes::hex;
using namespace std::literals;

// Written out as literals rather than taken from the adapter's kPath constants, so a change to
// those constants fails these tests.
constexpr std::string_view kSearchPath =
    "/varnu_search.VarnuSearchService/SearchLocations";
constexpr std::string_view kBoxPath =
    "/varnu_search.VarnuSearchService/GetChargingStationsInBox";

// Records what the adapter hands it and answers with canned results.
class FakeService final : public VarnuSearchService {
 public:
  // Both operations record the request and metadata under mu_ before anything else, so a failing
  // call is still recorded; a non-ok `status` is then returned in place of the canned response.
  StatusOr<SearchLocationsResponse> search_locations(
      const SearchLocationsRequest& request,
      const Metadata& metadata) const override {
    std::lock_guard lock(mu_);
    searches.push_back(request);
    last_metadata = metadata;
    if (!status.ok()) return status;
    return search_response;
  }

  StatusOr<ChargingStationBoxResponse> get_charging_stations_in_box(
      const ChargingStationBoxRequest& request,
      const Metadata& metadata) const override {
    std::lock_guard lock(mu_);
    boxes.push_back(request);
    last_metadata = metadata;
    if (!status.ok()) return status;
    return box_response;
  }

  // Shared by both operations: setting it makes search and box calls fail alike.
  Status status;
  SearchLocationsResponse search_response;
  ChargingStationBoxResponse box_response;

  mutable std::vector<SearchLocationsRequest> searches;
  mutable std::vector<ChargingStationBoxRequest> boxes;
  mutable Metadata last_metadata;

 private:
  mutable std::mutex mu_;
};

class ServiceAdapterTest : public ::testing::Test {
 protected:
  // Declared before server_ so it is built first; server_ takes its own shared reference to it at
  // construction.
  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
  VarnuSearchServiceServer server_{fake_};
};

// No normalisation is done: case changes, a trailing slash, a percent escape, a missing leading
// slash, another service name and an embedded NUL all give nullptr.
TEST_F(ServiceAdapterTest, RoutesOnlyTheExactMethodPaths) {
  EXPECT_EQ(server_.prefix(), "/varnu_search.VarnuSearchService/");
  EXPECT_NE(server_.start_call(kSearchPath), nullptr);
  EXPECT_NE(server_.start_call(kBoxPath), nullptr);

  const std::string_view unknown[] = {
      "",
      "/varnu_search.VarnuSearchService/",
      "/varnu_search.VarnuSearchService/searchlocations",
      "/varnu_search.VarnuSearchService/SEARCHLOCATIONS",
      "/varnu_search.VarnuSearchService/SearchLocations/",
      "/varnu_search.VarnuSearchService/SearchLocation",
      "/varnu_search.VarnuSearchService/SearchLocationsX",
      "/varnu_search.VarnuSearchService/Search%4Cocations",
      "/varnu_search.VarnuSearchService/GetChargingStationsInBox/",
      "/varnu_search.OtherService/SearchLocations",
      "varnu_search.VarnuSearchService/SearchLocations",
      "/varnu_search.VarnuSearchService/SearchLocations\0"sv,
  };
  for (std::string_view path : unknown)
    EXPECT_EQ(server_.start_call(path), nullptr) << path;
}

TEST_F(ServiceAdapterTest, SearchCallDecodesCallsAndEncodes) {
  fake_->search_response.hits.push_back(
      {42, 1, 2, -1, 47.5, 8.25, "Bern", 3.5});
  auto call = server_.start_call(kSearchPath);
  ASSERT_NE(call, nullptr);

  // query "Bern", limit 5, radius 1000
  ASSERT_TRUE(
      call->decode(hex("0A 04 42 65 72 6E 10 05 29 00 00 00 00 00 40 8F 40"))
          .ok());
  // Starting from "keep" shows that invoke() appends the encoded response after what `out` already
  // holds rather than replacing it.
  std::string response = "keep";
  const Status status = call->invoke({{"x-trace", "1"}}, response);
  ASSERT_TRUE(status.ok()) << status.message;

  ASSERT_EQ(fake_->searches.size(), 1u);
  EXPECT_EQ(fake_->searches[0].query, "Bern");
  EXPECT_EQ(fake_->searches[0].limit, 5);
  EXPECT_EQ(fake_->searches[0].near_radius_m, 1000.0);
  // The metadata reaches the operation exactly as invoke() was given it.
  EXPECT_EQ(fake_->last_metadata, (Metadata{{"x-trace", "1"}}));
  std::string want = "keep";
  encode(fake_->search_response, want);
  EXPECT_EQ(response, want);
  EXPECT_TRUE(fake_->boxes.empty());
}

TEST_F(ServiceAdapterTest, BoxCallDecodesCallsAndEncodes) {
  fake_->box_response.stations.push_back({42, 47.5, 8.25, "A", 22.0});
  auto call = server_.start_call(kBoxPath);
  ASSERT_NE(call, nullptr);
  // The call decodes the whole message into a request before invoke() runs the operation.
  ASSERT_TRUE(call->decode(hex("28 03")).ok());  // max_results 3
  std::string response;
  ASSERT_TRUE(call->invoke({}, response).ok());
  ASSERT_EQ(fake_->boxes.size(), 1u);
  EXPECT_EQ(fake_->boxes[0].max_results, 3);
  EXPECT_EQ(response.size(), 34u);
  EXPECT_TRUE(fake_->searches.empty());
}

// A reused call answers its new request, not the one it answered before
// (whose message a fresh call would keep over later ones).
TEST_F(ServiceAdapterTest, ReusedCallTakesItsNewRequest) {
  auto call = server_.start_call(kBoxPath);
  ASSERT_TRUE(call->decode(hex("28 03")).ok());  // max_results 3
  std::string response;
  ASSERT_TRUE(call->invoke({}, response).ok());
  ASSERT_TRUE(call->reuse());
  ASSERT_TRUE(call->decode(hex("28 05")).ok());  // max_results 5
  ASSERT_TRUE(call->invoke({}, response).ok());
  ASSERT_TRUE(call->reuse());
  // An empty message after reuse() yields max_results 0, not the 5 from before, so reuse() drops
  // the earlier request rather than keeping it.
  ASSERT_TRUE(call->decode("").ok());
  ASSERT_TRUE(call->invoke({}, response).ok());
  ASSERT_EQ(fake_->boxes.size(), 3u);
  EXPECT_EQ(fake_->boxes[0].max_results, 3);
  EXPECT_EQ(fake_->boxes[1].max_results, 5);
  EXPECT_EQ(fake_->boxes[2].max_results, 0);
}

TEST_F(ServiceAdapterTest, EmptyMessageIsADefaultRequest) {
  auto call = server_.start_call(kBoxPath);
  ASSERT_TRUE(call->decode("").ok());
  std::string response;
  ASSERT_TRUE(call->invoke({}, response).ok());
  // A response with no stations encodes to zero bytes, so nothing is appended.
  EXPECT_EQ(response, "");  // no stations: a zero-length message
  ASSERT_EQ(fake_->boxes.size(), 1u);
  EXPECT_EQ(fake_->boxes[0].max_results, 0);
}

// Each case is a different decoder error: invalid UTF-8 in a string field, a wrong wire type for a
// field, and tag 0. The decoder's text is passed through verbatim with no metadata.
TEST_F(ServiceAdapterTest, DecodeFailureIsInternalWithTheDecoderText) {
  struct Case {
    std::string_view path;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {kSearchPath, hex("0A 02 C3 28"),
       "failed to decode Protobuf message: SearchLocationsRequest.query: "
       "invalid string value: "
       "data is not UTF-8 encoded"},
      {kBoxPath, hex("25 00 00 00 00"),
       "failed to decode Protobuf message: "
       "ChargingStationBoxRequest.max_latitude: invalid wire "
       "type: ThirtyTwoBit (expected SixtyFourBit)"},
      {kBoxPath, hex("00"),
       "failed to decode Protobuf message: invalid tag value: 0"},
  };
  for (const Case& c : cases) {
    auto call = server_.start_call(c.path);
    const Status status = call->decode(c.message);
    EXPECT_EQ(status.code, StatusCode::kInternal);
    EXPECT_EQ(status.message, c.text);
    EXPECT_TRUE(status.metadata.empty());
  }
}

// Every later message is still decoded, so a bad third message fails even though only the first is
// used.
TEST_F(ServiceAdapterTest, LaterMessagesAreDecodedAndDropped) {
  auto call = server_.start_call(kSearchPath);
  ASSERT_TRUE(call->decode(hex("0A 02 61 62")).ok());  // "ab"
  ASSERT_TRUE(call->decode(hex("0A 02 63 64")).ok());  // "cd", dropped
  const Status bad = call->decode(hex("0A 02 C3 28"));
  EXPECT_EQ(bad.code, StatusCode::kInternal);
  EXPECT_EQ(bad.message,
            "failed to decode Protobuf message: SearchLocationsRequest.query: "
            "invalid string "
            "value: data is not UTF-8 encoded");

  // A fresh call given two good messages sends only the first ("ab") to the operation.
  auto call2 = server_.start_call(kSearchPath);
  ASSERT_TRUE(call2->decode(hex("0A 02 61 62")).ok());
  ASSERT_TRUE(call2->decode(hex("0A 02 63 64")).ok());
  std::string response;
  ASSERT_TRUE(call2->invoke({}, response).ok());
  ASSERT_EQ(fake_->searches.size(), 1u);
  EXPECT_EQ(fake_->searches[0].query, "ab");
}

// The operation's status, metadata included, comes back from invoke() unchanged, and `out` is left
// empty for either method.
TEST_F(ServiceAdapterTest, HandlerStatusIsPassedOnAndNothingIsEncoded) {
  fake_->status = Status{StatusCode::kInvalidArgument,
                         "query must be at least 2 characters",
                         {{"x-a", "b"}}};
  for (std::string_view path : {kSearchPath, kBoxPath}) {
    auto call = server_.start_call(path);
    ASSERT_TRUE(call->decode("").ok());
    std::string response;
    const Status status = call->invoke({}, response);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "query must be at least 2 characters");
    EXPECT_EQ(status.metadata, (Metadata{{"x-a", "b"}}));
    EXPECT_EQ(response, "");
  }
}

// invoke() before any successful decode() fails with INTERNAL and never reaches the operation.
TEST_F(ServiceAdapterTest, InvokeWithoutRequestIsMissingRequestMessage) {
  auto call = server_.start_call(kSearchPath);
  std::string response;
  const Status status = call->invoke({}, response);
  EXPECT_EQ(status.code, StatusCode::kInternal);
  EXPECT_EQ(status.message, "Missing request message.");
  EXPECT_TRUE(fake_->searches.empty());
}

constexpr std::string_view kV1AlphaInfo =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// The paths a set of services names are the paths it serves, service by
// service: what the metrics get a series for.
TEST(ServiceMethodsTest, TheServedSetNamesEachOfItsMethodsInOrder) {
  routing_store::Result<DescriptorIndex> descriptors =
      DescriptorIndex::parse(compiled_descriptor_set());
  // Checked before value() is taken, since the index is parsed from the compiled descriptor set.
  ASSERT_TRUE(descriptors.ok());
  auto index =
      std::make_shared<const DescriptorIndex>(std::move(descriptors).value());
  const grpc_server::ServiceSet services(
      {std::make_shared<const VarnuSearchServiceServer>(
           std::make_shared<FakeService>()),
       std::make_shared<const HealthService>(std::make_shared<HealthStatus>()),
       std::make_shared<const ReflectionService>(kReflectionV1Prefix, index),
       std::make_shared<const ReflectionService>(kReflectionV1AlphaPrefix,
                                                 index)});
  const std::vector<std::string> methods = services.methods();
  EXPECT_EQ(methods,
            (std::vector<std::string>{
                "/varnu_search.VarnuSearchService/SearchLocations",
                "/varnu_search.VarnuSearchService/GetChargingStationsInBox",
                "/grpc.health.v1.Health/Check",
                "/grpc.health.v1.Health/Watch",
                "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                std::string(kV1AlphaInfo),
            }));
  for (const std::string& path : methods) {
    EXPECT_TRUE(services.start_call(path) != nullptr ||
                services.start_streaming_call(path) != nullptr)
        << path;
  }
}

// The server keeps the service object alive, and each call holds one more
// reference until it is destroyed, even if the server goes first.
TEST(ServiceAdapterLifetimeTest, CallsHoldTheServiceObject) {
  auto fake = std::make_shared<FakeService>();
  std::weak_ptr<FakeService> weak = fake;
  auto server = std::make_unique<VarnuSearchServiceServer>(fake);
  // Taken after construction, so it includes whatever references the server and its per-method
  // adapters hold; only "more than one" is checked, not an exact count.
  const long with_server = fake.use_count();
  EXPECT_GT(with_server, 1);

  auto call = server->start_call(kSearchPath);
  EXPECT_EQ(fake.use_count(), with_server + 1);
  auto box_call = server->start_call(kBoxPath);
  EXPECT_EQ(fake.use_count(), with_server + 2);
  box_call.reset();
  EXPECT_EQ(fake.use_count(), with_server + 1);
  EXPECT_EQ(server->start_call("/varnu_search.VarnuSearchService/Nope"),
            nullptr);
  EXPECT_EQ(fake.use_count(), with_server + 1);

  // With both the server and the local pointer gone, the call alone keeps the service alive and
  // can still decode and invoke. Destroying the call frees the service.
  server.reset();
  fake.reset();
  ASSERT_FALSE(weak.expired());
  ASSERT_TRUE(call->decode(hex("0A 02 61 62")).ok());
  std::string response;
  EXPECT_TRUE(call->invoke({}, response).ok());
  call.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
// ---- Which geography calls run on the connection's thread ----

class GeoServiceStub final : public VarnuGeoService {
 public:
  // ready_ is what what_is_here_ready() reports, which decides whether a what-is-here call can be
  // quick.
  explicit GeoServiceStub(bool ready) : ready_(ready) {}
  StatusOr<NearbyChargingStationsResponse> get_nearest_charging_stations(
      const NearestChargingStationsRequest&) const override {
    return NearbyChargingStationsResponse{};
  }
  StatusOr<NearbyChargingStationsResponse> get_charging_stations_along_route(
      const RouteChargingStationsRequest&) const override {
    return NearbyChargingStationsResponse{};
  }
  StatusOr<WhatIsHereResponse> what_is_here(
      const WhatIsHereRequest&) const override {
    return WhatIsHereResponse{};
  }
  bool what_is_here_ready() const override { return ready_; }

 private:
  const bool ready_;
};

// Each case moves one field just past a bound. 101 stations exceeds kQuickGeoStations, and 50001 m
// exceeds kQuickNearestDistanceM; a request with all fields at default asks for defaults within
// the bounds.
TEST(GeoQuickTest, BoundedCallsAreQuickOthersGoToThePool) {
  const GeoServiceStub ready(true), not_ready(false);
  struct Case {
    const char* name;
    NearestChargingStationsRequest r;
    bool quick;
  };
  NearestChargingStationsRequest many, far, excluding, filtered;
  many.max_results = 101;
  far.max_distance_m = 50001;
  // Excluding any operator is never quick, while the mix of power, plug and operator filters in
  // `filtered` stays quick.
  excluding.filter.excluded_operators = {"EnBW"};
  filtered.filter.min_power_kw = 150;
  filtered.filter.plugs = {"CCS"};
  filtered.filter.operators = {"IONITY"};
  for (const Case& c :
       {Case{"defaults", {}, true}, Case{"101 stations", many, false},
        Case{"beyond 50 km", far, false},
        Case{"operators excluded", excluding, false},
        Case{"summarized filter", filtered, true}}) {
    EXPECT_EQ(quick_geo_call(c.r, ready), c.quick) << c.name;
  }

  RouteChargingStationsRequest route;
  // 64 points spaced 0.005 degrees span 0.315 degrees of latitude at a single longitude, so this
  // is within kQuickRoutePoints and kQuickRouteDegrees.
  for (int k = 0; k < 64; ++k) route.points.push_back({48 + k * 0.005, 11});
  EXPECT_TRUE(quick_geo_call(route, ready));
  RouteChargingStationsRequest longer = route;
  // 48.33 keeps the latitude span at 0.33, so only the 65th point breaks a bound.
  longer.points.push_back({48.33, 11});  // 65 points
  RouteChargingStationsRequest wide = route;
  // The longitude span grows from 11 to 11.6, which is 0.6 degrees, past kQuickRouteDegrees.
  wide.points.back().longitude = 11.6;
  RouteChargingStationsRequest broad = route;
  broad.corridor_m = 2001;
  RouteChargingStationsRequest polyline;
  polyline.encoded_polyline = "_p~iF~ps|U_ulLnnqC";
  for (const RouteChargingStationsRequest& r :
       {longer, wide, broad, polyline, RouteChargingStationsRequest{}}) {
    EXPECT_FALSE(quick_geo_call(r, ready));
  }

  WhatIsHereRequest here;
  EXPECT_TRUE(quick_geo_call(here, ready));
  EXPECT_FALSE(quick_geo_call(here, not_ready));  // the index is still made
  // 11 is one past kQuickPlaces.
  here.limit = 11;
  EXPECT_FALSE(quick_geo_call(here, ready));
}

// The adapters' quick() asks quick_geo_call() with the server's own service. A default nearest
// call is quick either way, while a default what-is-here call follows the service's readiness.
TEST(GeoQuickTest, TheServersCallsAskTheRules) {
  for (const bool ready : {false, true}) {
    const VarnuGeoServiceServer server(std::make_shared<GeoServiceStub>(ready));
    auto nearest = server.start_call(VarnuGeoServiceServer::kNearestPath);
    ASSERT_TRUE(nearest->decode("").ok());
    EXPECT_TRUE(nearest->quick());
    auto here = server.start_call(VarnuGeoServiceServer::kWhatIsHerePath);
    ASSERT_TRUE(here->decode("").ok());
    EXPECT_EQ(here->quick(), ready);
  }
}

}  // namespace proto
