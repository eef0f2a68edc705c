// What an observer hears from the server, and the server's graceful drain,
// against the FakeService through the raw HTTP/2 client.

#include "grpc_server/observer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback.h"
#include "testing/raw_http2_client.h"
#include "testing/test_server.h"

namespace grpc_server::testing {
namespace {

struct Seen {
  std::string path;
  bool known_method;
  StatusCode code;
  std::string peer;
  std::size_t request_bytes;
  std::size_t response_bytes;
};

// Keeps what it is told; waits for counts. Thread-safe.
class RecordingObserver final : public Observer {
 public:
  void call_started() override {
    change([&] { ++started_; });
  }
  void call_finished(const CallRecord& call) override {
    change([&] {
      calls_.push_back({std::string(call.path), call.known_method, call.code,
                        std::string(call.peer), call.request_bytes,
                        call.response_bytes});
    });
  }
  void connection_opened() override {
    change([&] { ++opened_; });
  }
  void connection_closed() override {
    change([&] { ++closed_; });
  }
  void bytes_read(std::size_t n) override {
    change([&] { read_ += n; });
  }
  void bytes_written(std::size_t n) override {
    change([&] { written_ += n; });
  }

  // Blocks until `calls` calls have finished and `closed` connections have
  // closed.
  void await(std::size_t calls, int closed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return calls_.size() >= calls && closed_ >= closed; });
  }

  std::map<std::string, Seen> calls_by_path() {
    std::lock_guard lock(mutex_);
    std::map<std::string, Seen> out;
    for (const Seen& s : calls_) out.emplace(s.path, s);
    return out;
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t finished() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::size_t read() {
    std::lock_guard lock(mutex_);
    return read_;
  }
  std::size_t written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  template <typename F>
  void change(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> calls_;
  int started_ = 0;
  int opened_ = 0;
  int closed_ = 0;
  std::size_t read_ = 0;
  std::size_t written_ = 0;
};

TEST(ObserverConcurrencyTest, HearsEachCallOnceWithItsOutcome) {
  auto observer = std::make_shared<RecordingObserver>();
  TestServer server(2, 2, observer);
  {
    RawHttp2Client client(server.port());
    const int32_t echo =
        client.request("/test.Fake/Echo?x=1", grpc_frame("hello"));
    const int32_t fail =
        client.request("/test.Fake/Fail", grpc_frame("5 gone"));
    const int32_t unknown =
        client.request("/other.Service/Echo", grpc_frame("x"));
    const int32_t bad =
        client.request("/test.Fake/Metadata", grpc_frame("!bad"));
    const int32_t slow = client.request("/test.Fake/Slow", grpc_frame("s"));
    for (int32_t id : {echo, fail, unknown, bad}) client.wait(id);
    server.state().gate.await_waiting(1);
    // Left by its client while its handler runs.
    client.reset(slow);
    observer->await(5, 0);
    server.state().gate.open();
    client.close();
  }
  observer->await(5, 1);

  struct Expected {
    std::string path;
    bool known_method;
    StatusCode code;
    std::size_t request_bytes;
    std::size_t response_bytes;
  };
  const Expected expected[] = {
      // The query string is not part of the method.
      {"/test.Fake/Echo", true, StatusCode::kOk, 10, 10},
      {"/test.Fake/Fail", true, StatusCode::kNotFound, 11, 0},
      {"/other.Service/Echo", false, StatusCode::kUnimplemented, 6, 0},
      {"/test.Fake/Metadata", true, StatusCode::kInternal, 9, 0},
      {"/test.Fake/Slow", true, StatusCode::kCancelled, 6, 0},
  };
  std::map<std::string, Seen> seen = observer->calls_by_path();
  EXPECT_EQ(observer->finished(), 5u);
  EXPECT_EQ(observer->started(), 5);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(seen.contains(e.path));
    const Seen& s = seen.at(e.path);
    EXPECT_EQ(s.known_method, e.known_method);
    EXPECT_EQ(s.code, e.code);
    EXPECT_EQ(s.request_bytes, e.request_bytes);
    EXPECT_EQ(s.response_bytes, e.response_bytes);
    EXPECT_EQ(s.peer.rfind("127.0.0.1:", 0), 0u) << s.peer;
  }
  EXPECT_EQ(observer->opened(), 1);
  EXPECT_GT(observer->read(), 0u);
  EXPECT_GT(observer->written(), 0u);
}

// True once a TCP connection to 127.0.0.1:`port` is refused.
bool connection_refused(uint16_t port) {
  const int fd = varnu_testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

TEST(ServerDrainConcurrencyTest, CallsTakenAreAnsweredAndTheListenerCloses) {
  constexpr int kClients = 2;
  constexpr int kSlowPerClient = 25;
  // A pool thread for every slow handler, so that all of them are running.
  TestServer server(2, kClients * kSlowPerClient + 2);
  std::vector<std::unique_ptr<RawHttp2Client>> clients;
  std::vector<std::vector<int32_t>> ids(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawHttp2Client>(server.port()));
    for (int i = 0; i < kSlowPerClient; ++i) {
      ids[c].push_back(clients[c]->request(
          "/test.Fake/Slow",
          grpc_frame("call " + std::to_string(c) + "." + std::to_string(i))));
    }
  }
  // And one whose request body is still on its way.
  const int32_t partial = clients[0]->start("/test.Fake/Echo");
  const std::string frame = grpc_frame("late body");
  clients[0]->send(partial, frame.substr(0, 3), false);
  server.state().gate.await_waiting(kClients * kSlowPerClient);

  server.server().drain(std::chrono::milliseconds(20));
  while (!connection_refused(server.port())) std::this_thread::yield();

  clients[0]->send(partial, frame.substr(3), true);
  server.state().gate.open();
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kSlowPerClient; ++i) {
      const RawResponse& r = clients[c]->wait(ids[c][i]);
      EXPECT_EQ(r.trailer("grpc-status"), "0");
      EXPECT_EQ(r.body, grpc_frame("call " + std::to_string(c) + "." +
                                   std::to_string(i)));
    }
  }
  const RawResponse& late = clients[0]->wait(partial);
  EXPECT_EQ(late.trailer("grpc-status"), "0");
  EXPECT_EQ(late.body, frame);

  // Each client was told first that the connection is going, without a
  // stream taken away; the server then closed the connection. (The GOAWAY
  // that names the last stream follows, but a client without streams left
  // may stop reading before it.)
  for (int c = 0; c < kClients; ++c) {
    clients[c]->pump_until_closed();
    ASSERT_FALSE(clients[c]->goaways().empty()) << "client " << c;
    EXPECT_EQ(clients[c]->goaways()[0], 0x7fffffff);
  }
  while (server.server().budget().connections() != 0) std::this_thread::yield();
}

TEST(ServerDrainConcurrencyTest, RequestsCrossingTheFirstGoawayAreServed) {
  TestServer server(2, 4);
  RawHttp2Client client(server.port());
  const int32_t early = client.request("/test.Fake/Slow", grpc_frame("early"));
  server.state().gate.await_waiting(1);
  // A grace period that the client's next request easily falls within.
  server.server().drain(std::chrono::seconds(2));
  // Sent before the client has read the announcement (after it, a client
  // opens no more streams): still taken, and named by the second GOAWAY.
  const int32_t late = client.request("/test.Fake/Slow", grpc_frame("late"));
  server.state().gate.await_waiting(2);
  client.pump_until([&] { return client.goaways().size() == 2; });
  EXPECT_EQ(client.goaways()[0], 0x7fffffff);
  EXPECT_EQ(client.goaways()[1], late);

  server.state().gate.open();
  EXPECT_EQ(client.wait(early).body, grpc_frame("early"));
  EXPECT_EQ(client.wait(late).body, grpc_frame("late"));
  EXPECT_EQ(client.response(late).trailer("grpc-status"), "0");
  client.pump_until_closed();
}

}  // namespace
}  // namespace grpc_server::testing
