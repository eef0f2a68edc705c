// Feeds arbitrary text to the JSON request decoding of the JSON port: the
// first byte picks a method and whether the rest is a JSON body or a query
// string. A request that decodes must be accepted by the service's own
// decoder (the one gRPC calls take), and must read back from its JSON form
// to the same JSON.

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

  std::string json(input);
  if (query) {
    routing_store::Result<std::string> mapped = t.query_to_json(method, input);
    if (!mapped.ok()) return 0;
    json = std::move(mapped).value();
  }
  routing_store::Result<std::string> binary = t.request_from_json(method, json);
  if (!binary.ok()) {
    require(!binary.error().message().empty());
    return 0;
  }
  if (which == 0) {
    require(proto::decode_search_locations_request(binary.value()).ok());
  } else if (which == 1) {
    require(proto::decode_charging_station_box_request(binary.value()).ok());
  }
  // The request in its canonical JSON form reads back to the same form.
  json_gateway::JsonMethod as_output = method;
  as_output.output = method.input;
  routing_store::Result<std::string> canonical =
      t.response_to_json(as_output, binary.value());
  require(canonical.ok());
  routing_store::Result<std::string> again =
      t.request_from_json(method, canonical.value());
  require(again.ok());
  routing_store::Result<std::string> canonical_again =
      t.response_to_json(as_output, again.value());
  require(canonical_again.ok() && canonical_again.value() == canonical.value());
  return 0;
}
