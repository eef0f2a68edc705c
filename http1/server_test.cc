#include "http1/server.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "testing/loopback.h"

namespace http1 {
namespace {

// Echoes the method, target and body: "GET /x|body".
class EchoHandler final : public Handler {
 public:
  void handle(const Request& request,
              std::function<void(Answer)> done) const override {
    const std::string body = std::string(request.head.method) + " " +
                             std::string(request.head.target) + "|" +
                             request.body;
    Answer answer;
    write_response_head(answer.bytes, 200,
                        {{"Content-Length", std::to_string(body.size())}});
    answer.bytes += body;
    // Answered from another thread, as the blocking pool does.
    pending_.fetch_add(1);
    std::thread([this, answer = std::move(answer),
                 done = std::move(done)]() mutable {
      done(answer);
      // The connection, and its strand, let go before the test may end.
      done = nullptr;
      pending_.fetch_sub(1);
    }).detach();
  }
  // Waits until every answering thread has let its connection go: none may
  // outlive the context whose strand it holds.
  void wait_for_answers() const {
    while (pending_.load() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string refusal(int status) const override {
    std::string out;
    write_response_head(out, status,
                        {{"Content-Length", "0"}, {"Connection", "close"}});
    return out;
  }

 private:
  mutable std::atomic<int> pending_{0};
};

class Http1ServerConcurrencyTest : public testing::Test {
 protected:
  void start(ServerLimits limits) {
    auto server = Server::bind(context_, context_,
                               {asio::ip::make_address("127.0.0.1"), 0}, limits,
                               handler_);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = server.value();
    server_->start();
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { context_.run(); });
  }
  void TearDown() override {
    handler_->wait_for_answers();
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_->local_endpoint().port(); }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{
      context_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Server> server_;
  const std::shared_ptr<const EchoHandler> handler_ =
      std::make_shared<const EchoHandler>();
};

void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Reads until `count` responses with Content-Length have arrived, or the
// connection closes.
std::string read_responses(int fd, int count) {
  std::string in;
  char buf[4096];
  for (;;) {
    int seen = 0;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n", pos);
      if (end == std::string::npos) break;
      const std::size_t cl = in.find("Content-Length: ", pos);
      const std::size_t length = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
      if (in.size() < end + 4 + length) break;
      pos = end + 4 + length;
      ++seen;
    }
    if (seen >= count) return in;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(Http1ServerConcurrencyTest, KeepAlivePipeliningAndBodies) {
  start({});
  const int fd = varnu_testing::connect_loopback(port());
  ASSERT_GE(fd, 0);
  // Two requests in one write, the second with a body; then a third split
  // inside its head and body.
  send_all(fd,
           "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
           "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(read_responses(fd, 2),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /a|"
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nPOST /b|hello");
  send_all(fd, "POST /c HTTP/1.1\r\nHo");
  send_all(fd, "st: x\r\nContent-Length: 3\r\n\r\nab");
  send_all(fd, "c");
  EXPECT_EQ(read_responses(fd, 1),
            "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nPOST /c|abc");
  // Expect: 100-continue gets its interim answer before the body is sent.
  send_all(fd,
           "POST /d HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
           "Content-Length: 2\r\n\r\n");
  char interim[64] = {};
  ASSERT_EQ(::recv(fd, interim, 25, MSG_WAITALL), 25);
  EXPECT_EQ(std::string(interim), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "ok");
  EXPECT_EQ(read_responses(fd, 1),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nPOST /d|ok");
  // Connection: close is honoured after the answer.
  EXPECT_EQ(varnu_testing::exchange_until_closed(
                fd, "GET /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /e|");
  // HTTP/1.0 closes unless asked to keep alive.
  EXPECT_EQ(
      varnu_testing::exchange_until_closed(
          varnu_testing::connect_loopback(port()), "GET /f HTTP/1.0\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /f|");
}

TEST_F(Http1ServerConcurrencyTest, RefusesWhatItDoesNotRead) {
  ServerLimits limits;
  limits.max_head = 256;
  limits.max_body = 16;
  start(limits);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       431},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 431},  // never ends
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
       "Content-Length: 1\r\n\r\nx",
       400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: "
       "2\r\n\r\n",
       417},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = varnu_testing::exchange_until_closed(
        varnu_testing::connect_loopback(port()), c.request);
    EXPECT_EQ(answer, "HTTP/1.1 " + std::to_string(c.status) + " " +
                          std::string(reason_phrase(c.status)) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(Http1ServerConcurrencyTest, SlowIdleAndSurplusClientsAreClosed) {
  ServerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(100);
  limits.idle_timeout = std::chrono::milliseconds(100);
  limits.max_connections = 2;
  start(limits);
  // A client that starts a request and stalls gets 408, then the close.
  EXPECT_EQ(varnu_testing::exchange_until_closed(
                varnu_testing::connect_loopback(port()), "GET / HTTP/1.1\r\n"),
            "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  // A client that sends nothing, or nothing more after an answer, is closed
  // without a word.
  EXPECT_EQ(varnu_testing::exchange_until_closed(
                varnu_testing::connect_loopback(port()), ""),
            "");
  EXPECT_EQ(varnu_testing::exchange_until_closed(
                varnu_testing::connect_loopback(port()),
                "GET /g HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /g|");
}

TEST_F(Http1ServerConcurrencyTest, DeadlinesMoveWithTheRequests) {
  ServerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::minutes(1);
  start(limits);
  const int fd = varnu_testing::connect_loopback(port());
  // Far less than the idle time-out, far more than the header one: a 408
  // that waits for the idle time-out ends the exchange below empty.
  const timeval bound = {10, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  const auto ok = [](std::string_view target) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET " +
           std::string(target) + "|";
  };
  // A keep-alive connection waits past the header time-out of its last
  // request: the idle one is in force.
  for (const std::string_view target : {"/a", "/b"}) {
    send_all(fd, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_responses(fd, 1), ok(target));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // A request begun then has the header time-out again, the earlier one.
  EXPECT_EQ(varnu_testing::exchange_until_closed(fd, "GET /c HTTP/1.1\r\n"),
            "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
}

TEST(Http1ServerLimitConcurrencyTest,
     ConnectionsPastTheLimitAreClosedOnAccept) {
  asio::io_context context;
  ServerLimits limits;
  limits.max_connections = 2;
  const auto handler = std::make_shared<const EchoHandler>();
  auto bound =
      Server::bind(context, context, {asio::ip::make_address("127.0.0.1"), 0},
                   limits, handler);
  ASSERT_TRUE(bound.ok());
  auto server = bound.value();
  server->start();
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  const uint16_t port = server->local_endpoint().port();
  const int a = varnu_testing::connect_loopback(port);
  const int b = varnu_testing::connect_loopback(port);
  // Once both are held, a third gets no answer.
  std::string refused;
  do {
    refused = varnu_testing::exchange_until_closed(
        varnu_testing::connect_loopback(port),
        "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  } while (!refused.empty());
  ::close(a);
  ::close(b);
  std::string answer;
  do {
    answer = varnu_testing::exchange_until_closed(
        varnu_testing::connect_loopback(port),
        "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  } while (answer.empty());
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /h|");
  handler->wait_for_answers();
  work.reset();
  context.stop();
  runner.join();
}

}  // namespace
}  // namespace http1
