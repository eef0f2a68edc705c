// The server library under load: the service adapter in front of a fake
// service that answers every box query with one station. Listens on
// 127.0.0.1:<port> (0: any), prints "listening on <port>" and serves until
// killed, on one worker per processor.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "grpc_server/runtime.h"
#include "grpc_server/server.h"
#include "proto/service.h"
#include "proto/service_adapter.h"

namespace {

class OneStation final : public proto::VarnuSearchService {
 public:
  grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
      const proto::SearchLocationsRequest&,
      const grpc_server::Metadata&) const override {
    return proto::SearchLocationsResponse{};
  }

  grpc_server::StatusOr<proto::ChargingStationBoxResponse>
  get_charging_stations_in_box(const proto::ChargingStationBoxRequest&,
                               const grpc_server::Metadata&) const override {
    proto::ChargingStationBoxResponse response;
    response.stations.push_back({42, 47.5, 8.25, "A", 22.0});
    return response;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto port =
      static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  auto runtime = grpc_server::Runtime::create();
  if (!runtime.ok()) {
    std::fprintf(stderr, "%s", runtime.error().report().c_str());
    return 101;
  }
  auto adapter = std::make_shared<const proto::VarnuSearchServiceServer>(
      std::make_shared<const OneStation>());
  auto server = grpc_server::Server::bind(
      *runtime.value(), {asio::ip::make_address("127.0.0.1"), port}, adapter);
  if (!server.ok()) {
    std::fprintf(stderr, "%s", server.error().report().c_str());
    return 1;
  }
  server.value()->start();
  std::printf("listening on %u\n", server.value()->local_endpoint().port());
  std::fflush(stdout);
  runtime.value()->join();
  return 0;
}
