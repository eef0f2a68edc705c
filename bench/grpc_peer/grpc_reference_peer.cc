// The reference peer: the official gRPC C++ server, callback API, generated
// classes, answering every box query with the same one station as
// grpc_bench_server. Listens on 127.0.0.1:<port> (0: any), prints
// "listening on <port>" and serves until killed, with gRPC's own threading.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpcpp/grpcpp.h>

#include "varnu_search.grpc.pb.h"

namespace {

class OneStation final
    : public varnu_search::VarnuSearchService::CallbackService {
  grpc::ServerUnaryReactor* SearchLocations(
      grpc::CallbackServerContext* context,
      const varnu_search::SearchLocationsRequest*,
      varnu_search::SearchLocationsResponse*) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* GetChargingStationsInBox(
      grpc::CallbackServerContext* context,
      const varnu_search::ChargingStationBoxRequest*,
      varnu_search::ChargingStationBoxResponse* response) override {
    varnu_search::MapChargingStation* station = response->add_stations();
    station->set_id(42);
    station->set_latitude(47.5);
    station->set_longitude(8.25);
    station->set_name("A");
    station->set_power_kw(22.0);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "0";
  OneStation service;
  int selected = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + port,
                           grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || selected == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", port.c_str());
    return 1;
  }
  std::printf("listening on %d\n", selected);
  std::fflush(stdout);
  server->Wait();
  return 0;
}
