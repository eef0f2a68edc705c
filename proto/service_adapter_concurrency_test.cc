// Many calls at once on one shared adapter, as the server's workers make them.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/codec.h"
#include "proto/service_adapter.h"

namespace proto {
namespace {

using grpc_server::Metadata;
using grpc_server::StatusOr;

// Answers with what it was asked, so that crossed requests would show.
class EchoService final : public VarnuSearchService {
 public:
  // Echoes limit into a hit and query into its text, so a response built from another thread's
  // request would not match.
  StatusOr<SearchLocationsResponse> search_locations(
      const SearchLocationsRequest& request, const Metadata&) const override {
    SearchLocationsResponse response;
    response.hits.push_back({0, 0, 0, request.limit, 0, 0, request.query, 0});
    return response;
  }

  StatusOr<ChargingStationBoxResponse> get_charging_stations_in_box(
      const ChargingStationBoxRequest& request,
      const Metadata&) const override {
    ChargingStationBoxResponse response;
    // Echoes max_results as the one station's first field.
    response.stations.push_back({request.max_results, 0, 0, "", 0});
    return response;
  }
};

// Four threads each make 300 calls on one shared server, alternating methods. Each request carries
// a distinct number n, and each response must encode exactly that n.
TEST(ServiceAdapterConcurrencyTest, ParallelCallsShareOneAdapter) {
  auto service = std::make_shared<const EchoService>();
  std::weak_ptr<const EchoService> weak = service;
  auto server = std::make_shared<const VarnuSearchServiceServer>(service);
  // From here the server alone keeps the service alive.
  service.reset();

  constexpr int kThreads = 4;
  constexpr int kCalls = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique across threads: n runs 0 to 1199.
        const int32_t n = t * kCalls + i;
        const bool search = i % 2 == 0;
        auto call = server->start_call(
            search
                ? "/varnu_search.VarnuSearchService/SearchLocations"
                : "/varnu_search.VarnuSearchService/GetChargingStationsInBox");
        std::string request;
        request +=
            static_cast<char>(search ? 0x10 : 0x28);  // limit / max_results
        char buf[10];
        char* end = buf;
        // Emits n as a varint, 7 bits at a time, with the high bit set on every byte but the last.
        // For example, 300 becomes 0xAC 0x02.
        for (uint32_t v = static_cast<uint32_t>(n);; v >>= 7) {
          *end++ = static_cast<char>(v < 0x80 ? v : (v & 0x7F) | 0x80);
          if (v < 0x80) break;
        }
        request.append(buf, end);
        // Field 1 (query), length-delimited, two bytes "xy".
        if (search) request += std::string("\x0A\x02xy", 4);
        std::string response;
        // A failing decode or invoke counts as a mismatch, so the one final check also catches
        // errors.
        if (!call->decode(request).ok() || !call->invoke({}, response).ok()) {
          ++mismatches;
          continue;
        }
        std::string want;
        if (search) {
          encode(SearchLocationsResponse{{{0, 0, 0, n, 0, 0, "xy", 0}}}, want);
        } else {
          encode(ChargingStationBoxResponse{{{n, 0, 0, "", 0}}}, want);
        }
        if (response != want) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);

  // Destroying the server must release the last reference, so no call kept the service alive.
  server.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace proto
