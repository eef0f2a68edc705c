#include "grpc_server/server.h"

#include <string>

#include "grpc_server/connection.h"
#include "routing_store/log.h"

namespace grpc_server {

namespace {

constexpr std::string_view kLogTarget = "grpc_server";
constexpr int kBacklog = 128;
constexpr std::chrono::seconds kAcceptPause(1);

// An asio error as text: the operating system's text and number for system
// errors.
std::string error_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category())
    return routing_store::Error::os(ec.value()).message();
  return ec.message();
}

}  // namespace

Server::Server(Runtime& runtime, std::shared_ptr<const Service> service)
    : context_(runtime.context()),
      blocking_(runtime.blocking_executor()),
      acceptor_(context_),
      pause_(context_),
      service_(std::move(service)) {}

routing_store::Result<std::shared_ptr<Server>> Server::bind(
    Runtime& runtime, const asio::ip::tcp::endpoint& endpoint,
    std::shared_ptr<const Service> service) {
  std::shared_ptr<Server> server(new Server(runtime, std::move(service)));
  asio::ip::tcp::acceptor& acceptor = server->acceptor_;
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (!ec) server->local_endpoint_ = acceptor.local_endpoint(ec);
  if (ec) {
    return routing_store::Error::os(ec.value())
        .context("error creating server listener")
        .context("transport error");
  }
  return server;
}

void Server::start() { accept(); }

void Server::accept() {
  acceptor_.async_accept(
      asio::make_strand(context_),
      [self = shared_from_this()](const asio::error_code& ec,
                                  ConnectionSocket socket) {
        if (!ec) {
          asio::error_code nodelay_ec;
          socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
          if (nodelay_ec) {
            routing_store::log(
                routing_store::LogLevel::kTrace, kLogTarget,
                "error trying to set TCP nodelay: " + error_text(nodelay_ec));
          }
          serve_connection(std::move(socket), self->service_, self->blocking_);
          self->accept();
          return;
        }
        if (ec == asio::error::operation_aborted)
          return;  // the listener was closed
        if (ec == asio::error::connection_refused ||
            ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset) {
          routing_store::log(
              routing_store::LogLevel::kDebug, kLogTarget,
              "accepted connection already errored: " + error_text(ec));
          self->accept();
          return;
        }
        routing_store::log(routing_store::LogLevel::kError, kLogTarget,
                           "accept error: " + error_text(ec));
        self->pause_.expires_after(kAcceptPause);
        self->pause_.async_wait([self](const asio::error_code& wait_ec) {
          if (!wait_ec) self->accept();
        });
      });
}

}  // namespace grpc_server
