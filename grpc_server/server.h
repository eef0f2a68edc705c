#pragma once

// The HTTP/2 server: a TCP listener (address reuse, the system's largest
// backlog, non-blocking) whose accept loop hands each connection, with TCP
// no-delay set, to an HTTP/2 session serving the unary methods of one Service.
// Each wake-up of the accept loop takes every connection already waiting, so
// that new clients get in however busy the connections are. A connection
// beyond the Limits' connection count, or accepted when fewer descriptors than
// their reserve are left, is closed at once.
//
// Start-up: create the Runtime, bind() the Server on it, then start() it; the
// workers then serve until the process ends. The accept loop runs on the
// Runtime's accept context, where it greets each new client with the server's
// SETTINGS; the connections then run on its I/O context, the call handlers on
// its blocking pool. The Server keeps itself alive through its accept loop.

#include <sys/resource.h>

#include <chrono>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "grpc_server/connection.h"
#include "grpc_server/limits.h"
#include "grpc_server/observer.h"
#include "grpc_server/runtime.h"
#include "grpc_server/service.h"
#include "routing_store/error.h"

namespace grpc_server {

class Server final : public std::enable_shared_from_this<Server> {
 public:
  // Opens the listening socket on `endpoint` (port 0: any free port). A
  // failure is "transport error", caused by "error creating server listener",
  // caused by the operating system's error. An `observer` (may be null)
  // hears of every connection, call and byte.
  static routing_store::Result<std::shared_ptr<Server>> bind(
      Runtime& runtime, const asio::ip::tcp::endpoint& endpoint,
      std::shared_ptr<const Service> service, const Limits& limits = {},
      std::shared_ptr<Observer> observer = nullptr);

  // The address the listener is bound to.
  asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }

  // Starts accepting connections; call once.
  void start();

  // What the connections currently hold and how many there are.
  const Budget& budget() const { return *budget_; }

  // Graceful shutdown: closes the listener and drains every connection (see
  // ConnectionHandle::drain); the connections close once their calls are
  // answered, so budget().connections() falls to 0. Thread-safe; later calls
  // do nothing.
  void drain(std::chrono::milliseconds grace);

 private:
  Server(Runtime& runtime, std::shared_ptr<const Service> service,
         const Limits& limits, std::shared_ptr<Observer> observer);

  void accept();
  void admit(ConnectionSocket socket);

  asio::io_context& context_;
  const asio::io_context::executor_type blocking_;
  // The accept loop and drain() take turns on the listener here.
  asio::strand<asio::io_context::executor_type> accept_strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::ip::tcp::endpoint local_endpoint_;
  const std::shared_ptr<const Service> service_;
  const std::shared_ptr<Budget> budget_;
  // The descriptor soft limit when the server was made (0: none); the process
  // sets it before it binds.
  const rlim_t descriptor_limit_;
  const std::shared_ptr<Observer> observer_;  // may be null
  const std::shared_ptr<ConnectionSet> connections_;
};

}  // namespace grpc_server
