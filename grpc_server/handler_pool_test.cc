// Handlers run on the Runtime's blocking pool: whatever the handlers do, the
// connections keep reading and writing, new connections are accepted and a
// finished call is answered without waiting for other calls. Slow calls wait
// at the FakeService's gate until the test opens it for them.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_http2_client.h"
#include "testing/test_server.h"

namespace grpc_server::testing {
namespace {

void expect_echo(const RawResponse& r, const std::string& message) {
  SCOPED_TRACE(message);
  EXPECT_EQ(r.body, grpc_frame(message));
  EXPECT_EQ(r.trailer("grpc-status"), "0");
}

TEST(HandlerPoolConcurrencyTest, FastCallsAreAnsweredWhileASlowHandlerBlocks) {
  // One I/O worker: were handlers run on it, the slow one would stop all
  // reading and writing.
  TestServer server(1, 2);
  RawHttp2Client client(server.port());
  const int32_t slow = client.request("/test.Fake/Slow", grpc_frame("slow"));
  server.state().gate.await_waiting(1);
  std::vector<int32_t> fast;
  for (int i = 0; i < 50; ++i) {
    fast.push_back(client.request("/test.Fake/Echo",
                                  grpc_frame("fast " + std::to_string(i))));
  }
  const auto all_answered = [&] {
    return std::all_of(fast.begin(), fast.end(),
                       [&](int32_t id) { return client.response(id).closed; });
  };
  client.pump_until(all_answered);
  ASSERT_TRUE(all_answered());
  for (int i = 0; i < 50; ++i)
    expect_echo(client.response(fast[i]), "fast " + std::to_string(i));
  EXPECT_FALSE(client.response(slow).closed);
  EXPECT_EQ(server.state().gate.waiting(), (std::vector<std::string>{"slow"}));
  server.state().gate.open();
  expect_echo(client.wait(slow), "slow");
}

TEST(HandlerPoolConcurrencyTest, EachAnswerLeavesWhenItsHandlerEnds) {
  // More slow calls than pool threads: the others wait in the pool's queue,
  // and an answer must not queue behind them.
  constexpr int kPool = 2;
  constexpr int kCalls = 8;
  TestServer server(2, kPool);
  RawHttp2Client client(server.port());
  std::vector<int32_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    ids.push_back(client.request("/test.Fake/Slow",
                                 grpc_frame("call " + std::to_string(i))));
  }
  std::vector<bool> released(kCalls, false);
  for (int round = 0; round < kCalls; ++round) {
    Gate& gate = server.state().gate;
    gate.await_waiting(std::min(kPool, kCalls - round));
    const std::string name = gate.waiting().front();
    const int index = std::stoi(name.substr(5));
    SCOPED_TRACE(name);
    gate.open(name);
    released[index] = true;
    const RawResponse& r = client.wait(ids[index]);
    ASSERT_TRUE(r.closed);
    expect_echo(r, name);
    // The other handlers are still held, so none of their answers is out.
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_TRUE(released[i] || !client.response(ids[i]).closed) << i;
    }
  }
}

TEST(HandlerPoolConcurrencyTest,
     NewConnectionsAreServedWhileEveryPoolThreadBlocks) {
  constexpr int kPool = 2;
  TestServer server(2, kPool);
  RawHttp2Client busy(server.port());
  std::vector<int32_t> slow;
  for (int i = 0; i < kPool; ++i) {
    slow.push_back(busy.request("/test.Fake/Slow",
                                grpc_frame("slow " + std::to_string(i))));
  }
  server.state().gate.await_waiting(kPool);

  // Accepted, and answered by what needs no handler: an unknown method and a
  // deadline that passes while the body is held back.
  RawHttp2Client fresh(server.port());
  const int32_t queued = fresh.request("/test.Fake/Echo", grpc_frame("queued"));
  const RawResponse& unknown = fresh.wait(fresh.start("/test.Fake/Nope"));
  ASSERT_TRUE(unknown.closed);
  EXPECT_EQ(unknown.header("grpc-status"), "12");
  const RawResponse& expired =
      fresh.wait(fresh.start("/test.Fake/Echo", {{"grpc-timeout", "1m"}}));
  ASSERT_TRUE(expired.closed);
  EXPECT_EQ(expired.header("grpc-status"), "1");
  EXPECT_EQ(expired.header("grpc-message"), "Timeout expired");
  // The busy connection is read and answered too.
  const RawResponse& busy_unknown = busy.wait(busy.start("/other.Service/X"));
  ASSERT_TRUE(busy_unknown.closed);
  EXPECT_EQ(busy_unknown.header("grpc-status"), "12");

  // A complete call waits for a pool thread, and is not cut by that wait.
  EXPECT_FALSE(fresh.response(queued).closed);
  EXPECT_EQ(server.state().invoked, kPool);
  server.state().gate.open();
  expect_echo(fresh.wait(queued), "queued");
  for (int i = 0; i < kPool; ++i)
    expect_echo(busy.wait(slow[i]), "slow " + std::to_string(i));
}

}  // namespace
}  // namespace grpc_server::testing
