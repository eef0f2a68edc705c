/*
 * Implements the listener and its accept loop. bind opens, configures, binds and listens, stopping
 * at the first failing step. Each async accept completion on the accept strand admits the socket,
 * takes further waiting sockets synchronously up to a batch, and re-arms. Aborts end the loop,
 * per-connection errors re-arm at once, and other errors re-arm after a pause. admit sheds a
 * socket that breaches the descriptor reserve or the connection budget, and otherwise hands it to
 * serve_connection. drain closes the listener on the accept strand and drains every connection.
 */
#include "grpc_server/server.h"

#include <sys/resource.h>

#include <string>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "routing_store/log.h"

namespace grpc_server {

namespace {

constexpr std::string_view kLogTarget = "grpc_server";
// Connections taken per wake-up of the accept loop, at most.
constexpr int kAcceptBatch = 256;
// Waited after an accept error that is not tied to one connection, so a recurring error is logged
// about once a second instead of in a tight loop.
constexpr std::chrono::seconds kAcceptPause(1);

// An asio error as text: the operating system's text and number for system
// errors.
std::string error_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category())
    return routing_store::Error::os(ec.value()).message();
  return ec.message();
}

// The descriptor soft limit, or 0 when there is none.
rlim_t descriptor_limit() {
  rlimit limit{};
  // An unlimited soft limit, like a failed query, yields 0, which admit treats as "no reserve
  // check".
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 0;
  return limit.rlim_cur;
}

}  // namespace

Server::Server(Runtime& runtime, std::shared_ptr<const Service> service,
               const Limits& limits, std::shared_ptr<Observer> observer)
    : context_(runtime.context()),
      blocking_(runtime.blocking_executor()),
      accept_strand_(asio::make_strand(runtime.accept_context())),
      acceptor_(runtime.accept_context()),
      pause_(runtime.accept_context()),
      service_(std::move(service)),
      budget_(std::make_shared<Budget>(limits)),
      descriptor_limit_(descriptor_limit()),
      observer_(std::move(observer)),
      connections_(std::make_shared<ConnectionSet>()) {
  budget_->set_trimmer(std::make_shared<MemoryTrimmer>(context_, blocking_));
}

routing_store::Result<std::shared_ptr<Server>> Server::bind(
    Runtime& runtime, const asio::ip::tcp::endpoint& endpoint,
    std::shared_ptr<const Service> service, const Limits& limits,
    std::shared_ptr<Observer> observer) {
  std::shared_ptr<Server> server(
      new Server(runtime, std::move(service), limits, std::move(observer)));
  // Each step runs only if every earlier one succeeded, so ec holds the first failure.
  asio::ip::tcp::acceptor& acceptor = server->acceptor_;
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // The batch in accept() calls the synchronous accept. With the socket non-blocking, that call
  // returns an error when nobody is waiting instead of blocking the accept thread.
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // With port 0, this is where the port actually chosen becomes known.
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
  if (!acceptor_.is_open()) return;  // drained
  // Each accepted socket gets a fresh strand on the I/O context, while the completion handler
  // itself runs on the accept strand.
  acceptor_.async_accept(
      asio::make_strand(context_),
      asio::bind_executor(accept_strand_, [self = shared_from_this()](
                                              const asio::error_code& ec,
                                              ConnectionSocket socket) {
        if (!ec) {
          self->admit(std::move(socket));
          // Whoever else is waiting comes in now, not one per wake-up.
          for (int i = 1; i < kAcceptBatch; ++i) {
            asio::error_code next_ec;
            ConnectionSocket next = self->acceptor_.accept(
                asio::make_strand(self->context_), next_ec);
            // Also breaks on a real error, which the next async_accept then reports and handles.
            if (next_ec) break;  // none waiting; a real error recurs below
            self->admit(std::move(next));
          }
          // Re-arming keeps a shared_ptr to the Server alive in the pending handler.
          self->accept();
          return;
        }
        // This ends the loop without re-arming, which releases the loop's hold on the Server.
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
        self->pause_.async_wait(asio::bind_executor(
            self->accept_strand_, [self](const asio::error_code& wait_ec) {
              // drain may close the listener during the pause; its cancel makes wait_ec non-zero,
              // and is_open covers a close that lands just after expiry.
              if (!wait_ec && self->acceptor_.is_open()) self->accept();
            }));
      }));
}

// The descriptor number stands in for the count in use. For example, with a limit of 1024 and a
// reserve of 32, descriptor 992 gives 992 + 32 = 1024 ≥ 1024, so the socket is shed.
void Server::admit(ConnectionSocket socket) {
  // A connection on this descriptor would leave fewer than the reserve.
  const bool within_reserve =
      descriptor_limit_ != 0 && static_cast<rlim_t>(socket.native_handle()) +
                                        budget_->limits().descriptor_reserve >=
                                    descriptor_limit_;
  // Short-circuit order: a socket shed for the reserve never calls try_open_connection, so it
  // takes no budget slot.
  if (within_reserve || !budget_->try_open_connection()) {
    // Shed: the descriptors left serve the connections already here.
    asio::error_code ignored;
    socket.close(ignored);
    return;
  }
  asio::error_code nodelay_ec;
  // A failure here is logged only at trace level, and the connection is still served.
  socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
  if (nodelay_ec) {
    routing_store::log(
        routing_store::LogLevel::kTrace, kLogTarget,
        "error trying to set TCP nodelay: " + error_text(nodelay_ec));
  }
  serve_connection(std::move(socket), service_, blocking_, budget_, observer_,
                   connections_);
}

void Server::drain(std::chrono::milliseconds grace) {
  // Posted so that closing the listener and cancelling the pause happen on the accept strand, in
  // turn with the accept handlers that use acceptor_.
  asio::post(accept_strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
  });
  // Runs at once on the caller's thread and may start before the posted close has run.
  connections_->drain_all(grace);
}

}  // namespace grpc_server
