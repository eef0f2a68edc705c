// The graceful drain of the real binary: SIGTERM while calls are in flight.
// The calls are slow because their clients are: each request's body is held
// back until the drain has begun, so the calls are provably in flight (the
// service's own metrics count them) when the signal arrives. Kept apart from
// the gRPC client's headers, which claim the name `grpc_server`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "service_process.h"
#include "testing/loopback.h"
#include "testing/raw_http2_client.h"

namespace varnu_test {
namespace {

using grpc_server::testing::grpc_frame;
using grpc_server::testing::RawHttp2Client;

constexpr char kBoxPath[] =
    "/varnu_search.VarnuSearchService/GetChargingStationsInBox";

// A ChargingStationBoxRequest for the box 8..9 x 47..48: four doubles,
// fields 1 to 4.
std::string box_request() {
  std::string out;
  const double values[] = {8, 47, 9, 48};
  for (int field = 1; field <= 4; ++field) {
    out += static_cast<char>(field << 3 | 1);
    const auto bits = std::bit_cast<uint64_t>(values[field - 1]);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
  }
  return out;
}

// The body of GET /metrics on `port`.
std::string scrape(uint16_t port) {
  const int fd = varnu_testing::connect_loopback(port);
  if (fd < 0) return "";
  const std::string answer = varnu_testing::exchange_until_closed(
      fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// The value of an unlabelled sample, or -1.
long sample(const std::string& text, const std::string& name) {
  const std::size_t at = ("\n" + text).find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + name.size() + 1));
}

TEST(DrainConcurrencyTest, SigtermWithFiftyCallsInFlightLosesNone) {
  constexpr int kConnections = 5;
  constexpr int kCallsEach = 10;
  const Fixture& f = fixture();
  const uint16_t metrics_port = free_port();
  RunningService service(f.manifest, f.overlay,
                         {{"VARNU_SEARCH_DRAIN_TIMEOUT", "2m"},
                          {"VARNU_SEARCH_METRICS_LISTEN",
                           "127.0.0.1:" + std::to_string(metrics_port)}});
  ASSERT_TRUE(service.process().wait_for_port(metrics_port));

  // The answer every call must get.
  const std::string request = grpc_frame(box_request());
  std::string expected;
  {
    RawHttp2Client reference(service.port());
    const auto& r = reference.wait(reference.request(kBoxPath, request));
    ASSERT_EQ(r.trailer("grpc-status"), "0");
    expected = r.body;
    ASSERT_FALSE(expected.empty());
  }

  // Fifty calls whose request bodies stop after their first three bytes.
  std::vector<std::unique_ptr<RawHttp2Client>> clients;
  std::vector<std::vector<int32_t>> ids(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<RawHttp2Client>(service.port()));
    for (int i = 0; i < kCallsEach; ++i) {
      const int32_t id = clients[c]->start(kBoxPath);
      clients[c]->send(id, std::string_view(request).substr(0, 3), false);
      ids[c].push_back(id);
    }
    // Until the server has settled the connection, the streams may not have
    // left: exchange one whole call on it.
    clients[c]->wait(clients[c]->request(kBoxPath, request));
  }
  while (sample(scrape(metrics_port), "varnu_search_grpc_calls_in_flight") !=
         kConnections * kCallsEach)
    std::this_thread::yield();

  service.process().signal(SIGTERM);
  ASSERT_TRUE(service.process().wait_for_output("Draining"));
  // The listener closes: new clients are refused.
  for (;;) {
    const int fd = varnu_testing::connect_loopback(service.port());
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::yield();
  }

  for (int c = 0; c < kConnections; ++c) {
    for (int32_t id : ids[c])
      clients[c]->send(id, std::string_view(request).substr(3), true);
  }
  for (int c = 0; c < kConnections; ++c) {
    for (int32_t id : ids[c]) {
      SCOPED_TRACE("connection " + std::to_string(c) + " stream " +
                   std::to_string(id));
      const auto& r = clients[c]->wait(id);
      EXPECT_EQ(r.trailer("grpc-status"), "0");
      EXPECT_EQ(r.body, expected);
    }
    clients[c]->pump_until_closed();
    ASSERT_FALSE(clients[c]->goaways().empty());
  }

  const Exit exit = service.process().wait();
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(exit.err, "");
  EXPECT_NE(exit.out.find(" INFO varnu_search: Draining timeout_ms=120000 "
                          "connections="),
            std::string::npos)
      << exit.out;
  EXPECT_NE(exit.out.find(" INFO varnu_search: Drained\n"), std::string::npos)
      << exit.out;
}

TEST(DrainConcurrencyTest, CallsStillOpenAtTheTimeOutAreCutOff) {
  const Fixture& f = fixture();
  RunningService service(f.manifest, f.overlay,
                         {{"VARNU_SEARCH_DRAIN_TIMEOUT", "200ms"}});
  RawHttp2Client client(service.port());
  const std::string request = grpc_frame(box_request());
  const int32_t stuck = client.start(kBoxPath);
  client.send(stuck, std::string_view(request).substr(0, 3), false);
  client.wait(client.request(kBoxPath, request));

  service.process().signal(SIGTERM);
  const Exit exit = service.process().wait();
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_NE(
      exit.out.find(" WARN varnu_search: Drain timed out connections=1\n"),
      std::string::npos)
      << exit.out;
  EXPECT_EQ(exit.out.find("Drained"), std::string::npos) << exit.out;
}

}  // namespace
}  // namespace varnu_test
