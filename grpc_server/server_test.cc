/*
 * Tests of the server's listener against a TestServer on a loopback port. An HTTP/1.1 request must
 * get no HTTP/1 answer and must not reach a handler. A second bind to a port in use must fail with
 * a three-level error chain. A Runtime created with no worker count must size both of its pools to
 * available_processors().
 */
#include "grpc_server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/loopback.h"
#include "testing/test_server.h"

namespace grpc_server::testing {
namespace {

TEST(ServerListenerConcurrencyTest, RefusesHttp1) {
  TestServer server;
  // A negative descriptor means the connection failed, so the test stops here rather than sending
  // on it.
  const int fd = varnu_testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "POST /test.Fake/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/grpc\r\n"
      "Content-Length: 6\r\n\r\n" +
      std::string("\0\0\0\0\x01x", 6);
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
  // The whole request must go out in one send.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The server closes the connection without an HTTP/1.x answer.
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
  ::close(fd);
  // rfind with position 0 tests only whether the answer begins with "HTTP/1", so an empty answer
  // passes.
  EXPECT_EQ(answer.rfind("HTTP/1", 0), std::string::npos) << answer;
  EXPECT_EQ(server.state().invoked, 0);
}

TEST(ServerListenerConcurrencyTest, BindFailureNamesTheTransportError) {
  TestServer first;
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime.ok());
  // Address reuse does not let a second listener take a port in use.
  auto second = Server::bind(
      *runtime.value(), {asio::ip::make_address("127.0.0.1"), first.port()},
      std::make_shared<FakeService>(std::make_shared<FakeState>()));
  ASSERT_FALSE(second.ok());
  // The chain runs from the outermost context down to the operating system's message.
  EXPECT_EQ(second.error().chain(),
            (std::vector<std::string>{"transport error",
                                      "error creating server listener",
                                      "Address already in use (os error 98)"}));
}

TEST(ServerListenerConcurrencyTest, RuntimeRunsOneWorkerPerProcessorByDefault) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime.ok());
  // Without an argument, the worker pool and the blocking pool are each sized to the processor
  // count.
  EXPECT_EQ(runtime.value()->threads(), available_processors());
  EXPECT_EQ(runtime.value()->blocking_threads(), available_processors());
  EXPECT_GE(available_processors(), 1u);
}

}  // namespace
}  // namespace grpc_server::testing
