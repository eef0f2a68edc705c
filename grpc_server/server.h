#pragma once

// The HTTP/2 server: a TCP listener (address reuse, backlog 128,
// non-blocking) whose accept loop hands each connection, with TCP no-delay
// set, to an HTTP/2 session serving the unary methods of one Service.
//
// Start-up: create the Runtime, bind() the Server on it, then start() it; the
// workers then serve until the process ends. The accept loop and the
// connections run on the Runtime's I/O context, the call handlers on its
// blocking pool. The Server keeps itself alive through its accept loop.

#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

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
      std::shared_ptr<const Service> service);

  // The address the listener is bound to.
  asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }

  // Starts accepting connections; call once.
  void start();

 private:
  Server(Runtime& runtime, std::shared_ptr<const Service> service);

  void accept();

  asio::io_context& context_;
  const asio::io_context::executor_type blocking_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::ip::tcp::endpoint local_endpoint_;
  const std::shared_ptr<const Service> service_;
};

}  // namespace grpc_server
