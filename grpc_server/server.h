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

#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "grpc_server/connection.h"
#include "grpc_server/limits.h"
#include "grpc_server/runtime.h"
#include "grpc_server/service.h"
#include "routing_store/error.h"

namespace grpc_server {

class Server final : public std::enable_shared_from_this<Server> {
 public:
  // Opens the listening socket on `endpoint` (port 0: any free port). A
  // failure is "transport error", caused by "error creating server listener",
  // caused by the operating system's error.
  static routing_store::Result<std::shared_ptr<Server>> bind(
      Runtime& runtime, const asio::ip::tcp::endpoint& endpoint,
      std::shared_ptr<const Service> service, const Limits& limits = {});

  // The address the listener is bound to.
  asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }

  // Starts accepting connections; call once.
  void start();

  // What the connections currently hold and how many there are.
  const Budget& budget() const { return *budget_; }

 private:
  Server(Runtime& runtime, std::shared_ptr<const Service> service,
         const Limits& limits);

  void accept();
  void admit(ConnectionSocket socket);

  asio::io_context& context_;
  const asio::io_context::executor_type blocking_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::ip::tcp::endpoint local_endpoint_;
  const std::shared_ptr<const Service> service_;
  const std::shared_ptr<Budget> budget_;
  // The descriptor soft limit when the server was made (0: none); the process
  // sets it before it binds.
  const rlim_t descriptor_limit_;
};

}  // namespace grpc_server
