/*
 * Tests the endpoint at two levels. First come the pure request and response functions, checked
 * against tables of heads and exact bytes. Then a live endpoint, bound to a loopback port the OS
 * picks, is driven over raw sockets. The live test covers a head split across writes, the 431
 * bound, and the connection cap with recovery once idle peers leave.
 */
#include "metrics_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_server/runtime.h"
#include "testing/loopback.h"

namespace varnu_search {
namespace {

TEST(MetricsEndpointTest, AnswersOnlyAWellFormedGetOfMetrics) {
  struct Case {
    std::string head;
    int status;
    bool metrics;
  };
  // The cases cover HTTP/1.0, query strings, exact path matching, disallowed methods, other
  // versions, strict single spaces, control bytes, header lines without a colon or with a space in
  // the name, and bare LF line ends.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200, true},
      {"GET /metrics?name[]=up HTTP/1.1\r\nAccept: text/plain;q=0.5\r\n\r\n",
       200, true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, true},
      {"GET / HTTP/1.1\r\n\r\n", 404, false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404, false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 405, false},
      {"GET /metrics HTTP/2.0\r\n\r\n", 505, false},
      {"PRI * HTTP/2.0\r\n\r\n", 505, false},
      {"GET /metrics\r\n\r\n", 400, false},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1 \r\n\r\n", 400, false},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1\r\nX: a\nb\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1\nHost: x\n\n\r\n\r\n", 400, false},
      {"\r\n\r\n", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const HttpAnswer answer = answer_request_head(c.head);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.metrics, c.metrics);
  }
  // Case has no field for the HEAD flag, so it is checked here.
  EXPECT_TRUE(answer_request_head("HEAD /metrics HTTP/1.1\r\n\r\n").head);
}

TEST(MetricsEndpointTest, ResponseFraming) {
  EXPECT_EQ(http_response({200, false, true}, "a 1\n"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\na 1\n");
  // HEAD: the length of the body that GET would have had, no body.
  EXPECT_EQ(http_response({200, true, true}, "a 1\n"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\n");
  // The reason body "Method Not Allowed\n" is 19 bytes, and Allow comes before Connection.
  EXPECT_EQ(http_response({405, false, false}, ""),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nAllow: GET, HEAD\r\nConnection: "
            "close\r\n\r\nMethod Not Allowed\n");
}

int connect_to(uint16_t port) {
  const int fd = varnu_testing::connect_loopback(port);
  // A failed connect is recorded as a failure, but the descriptor is still returned to the caller.
  EXPECT_GE(fd, 0);
  return fd;
}

std::string exchange(int fd, const std::string& request) {
  // Relies on the server closing the connection after its one answer.
  return varnu_testing::exchange_until_closed(fd, request);
}

class MetricsEndpointConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override {
    auto runtime = grpc_server::Runtime::create(2, 1);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    auto endpoint = MetricsEndpoint::bind(
        runtime_->context(), {asio::ip::make_address("127.0.0.1"), 0},
        [] { return std::string("up 1\n"); });
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
    endpoint_ = endpoint.value();
    endpoint_->start();
  }

  uint16_t port() const { return endpoint_->local_endpoint().port(); }

  std::unique_ptr<grpc_server::Runtime> runtime_;
  std::shared_ptr<MetricsEndpoint> endpoint_;
};

TEST_F(MetricsEndpointConcurrencyTest, ServesScrapesAndBoundsHostilePeers) {
  // A request head split across writes.
  {
    const int fd = connect_to(port());
    // 23 bytes of request line plus 8 of "Host: x\r" make 31. The "\n\r\n" sent next completes the
    // blank line across two reads, exercising the three-byte look-back.
    ASSERT_EQ(::send(fd, "GET /metrics HTTP/1.1\r\nHost: x\r", 31, 0), 31);
    EXPECT_EQ(exchange(fd, "\n\r\n"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 5\r\nConnection: close\r\n\r\nup 1\n");
  }
  // A head that never ends is cut off at the bound.
  {
    // The prefix plus 8192 bytes overflows the head buffer before any blank line arrives, so the
    // server answers 431.
    const std::string endless =
        "GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a');
    const std::string answer = exchange(connect_to(port()), endless);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer;
  }
  // Idle connections up to the cap are held; one more is closed at once and
  // a scrape after the idle ones leave is served.
  std::vector<int> idle;
  // Thirty-two silent connections take every slot. Each is held until the peer closes or kTimeout
  // passes.
  for (std::size_t i = 0; i < MetricsEndpoint::kMaxConnections; ++i)
    idle.push_back(connect_to(port()));
  // The held connections are counted once the server has taken them: the
  // connection beyond the cap is closed without an answer.
  std::string refused;
  // A connection made before the server has counted the idle ones may still be served with 200, so
  // the test retries until one is refused. An empty string means closed without an answer.
  do {
    refused = exchange(connect_to(port()), "GET /metrics HTTP/1.1\r\n\r\n");
  } while (refused.rfind("HTTP/1.1 200", 0) == 0);
  EXPECT_EQ(refused, "");
  for (int fd : idle) ::close(fd);
  std::string answer;
  // Slots free only after the server sees each close and destroys its Connection, so the test
  // retries until an answer arrives.
  do {
    answer = exchange(connect_to(port()), "GET /metrics HTTP/1.1\r\n\r\n");
  } while (answer.empty());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

}  // namespace
}  // namespace varnu_search
