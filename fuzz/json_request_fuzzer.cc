// Feeds arbitrary text to the JSON request decoding of the JSON port: the
// first byte picks a method and whether the rest is a JSON body or a query
// string. A request that decodes must be accepted by the service's own
// decoder (the one gRPC calls take), and its canonical JSON form must read
// back to the same request (libprotobuf writes -0.0 as -0 and reads that as
// 0: the values are compared as numbers, where the two are equal). A query
// string that the straight encoding takes must decode through JSON as well,
// to the same request, and so must a body that the straight encoding of
// bodies takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_gateway/transcoder.h"
#include "proto/codec.h"
#include "proto/reflection.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(double a, double b) { return a == b || (a != a && b != b); }

bool same(const proto::SearchLocationsRequest& a,
          const proto::SearchLocationsRequest& b) {
  return a.query == b.query && a.limit == b.limit &&
         same(a.near_latitude, b.near_latitude) &&
         same(a.near_longitude, b.near_longitude) &&
         same(a.near_radius_m, b.near_radius_m) &&
         a.complete_last_token == b.complete_last_token &&
         a.max_typos == b.max_typos && a.fold_accents == b.fold_accents &&
         a.rank_by_importance == b.rank_by_importance;
}

bool same(const proto::ChargingStationBoxRequest& a,
          const proto::ChargingStationBoxRequest& b) {
  return same(a.min_longitude, b.min_longitude) &&
         same(a.min_latitude, b.min_latitude) &&
         same(a.max_longitude, b.max_longitude) &&
         same(a.max_latitude, b.max_latitude) && a.max_results == b.max_results;
}

const std::vector<std::string> kPaths = {
    "/varnu_search.VarnuSearchService/SearchLocations",
    "/varnu_search.VarnuSearchService/GetChargingStationsInBox",
    "/grpc.health.v1.Health/Check",
};

const json_gateway::Transcoder& transcoder() {
  static const std::shared_ptr<const json_gateway::Transcoder> made =
      json_gateway::Transcoder::create(proto::compiled_descriptor_set(), kPaths)
          .value();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const json_gateway::Transcoder& t = transcoder();
  const std::size_t which = data[0] % 3;
  const bool query = (data[0] / 3) % 2 == 1;
  const json_gateway::JsonMethod& method = t.methods()[which];
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  std::string straight;
  const bool taken = query ? t.request_from_query(method, input, straight)
                           : t.request_from_plain_json(method, input, straight);
  std::string json(input);
  if (query) {
    routing_store::Result<std::string> mapped = t.query_to_json(method, input);
    require(mapped.ok() || !taken);
    if (!mapped.ok()) return 0;
    json = std::move(mapped).value();
  }
  routing_store::Result<std::string> binary = t.request_from_json(method, json);
  if (!binary.ok()) {
    require(!binary.error().message().empty() && !taken);
    return 0;
  }
  // The request in its canonical JSON form reads back to the same request.
  json_gateway::JsonMethod as_output = method;
  as_output.output = method.input;
  routing_store::Result<std::string> canonical =
      t.response_to_json(as_output, binary.value());
  require(canonical.ok());
  routing_store::Result<std::string> again =
      t.request_from_json(method, canonical.value());
  require(again.ok());
  if (which == 0) {
    auto first = proto::decode_search_locations_request(binary.value());
    auto second = proto::decode_search_locations_request(again.value());
    require(first.ok() && second.ok() && same(first.value(), second.value()));
    if (taken) {
      auto third = proto::decode_search_locations_request(straight);
      require(third.ok() && same(first.value(), third.value()));
    }
  } else if (which == 1) {
    auto first = proto::decode_charging_station_box_request(binary.value());
    auto second = proto::decode_charging_station_box_request(again.value());
    require(first.ok() && second.ok() && same(first.value(), second.value()));
    if (taken) {
      auto third = proto::decode_charging_station_box_request(straight);
      require(third.ok() && same(first.value(), third.value()));
    }
  } else {
    require(again.value() == binary.value());
  }
  return 0;
}
