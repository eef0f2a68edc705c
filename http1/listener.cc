/*
 * Runs an accept loop on a strand of the accept context and gives each accepted socket a strand of
 * its own on the socket context. Aborted, reset or refused client connections retry at once. Other
 * failures pause for kAcceptPause, and cancellation ends the loop. open_ counts connections handed
 * to `take_`; each connection takes itself out when it ends.
 */
#include "http1/listener.h"

#include <chrono>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace http1 {

namespace {

// How long accepting pauses after a failure other than a client's.
constexpr std::chrono::seconds kAcceptPause(1);

}  // namespace

Listener::Listener(asio::io_context& accept_context,
                   asio::io_context& socket_context,
                   std::size_t max_connections)
    : socket_context_(socket_context),
      strand_(asio::make_strand(accept_context)),
      acceptor_(accept_context),
      pause_(accept_context),
      max_connections_(max_connections),
      open_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// Each step runs only if the one before succeeded. The first error becomes the result, with
// `failure` as context. local_endpoint_ records the address actually bound, such as the port
// chosen for port 0.
routing_store::Result<std::shared_ptr<Listener>> Listener::bind(
    asio::io_context& accept_context, asio::io_context& socket_context,
    const asio::ip::tcp::endpoint& endpoint, std::size_t max_connections,
    const std::string& failure) {
  std::shared_ptr<Listener> listener(
      new Listener(accept_context, socket_context, max_connections));
  asio::ip::tcp::acceptor& acceptor = listener->acceptor_;
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) listener->local_endpoint_ = acceptor.local_endpoint(ec);
  if (ec) return routing_store::Error::os(ec.value()).context(failure);
  return listener;
}

void Listener::start(std::function<void(Socket)> take) {
  take_ = std::move(take);
  // The first accept is posted onto the strand, so every accept and its handler run there.
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
}

void Listener::accept() {
  acceptor_.async_accept(
      asio::make_strand(socket_context_),
      asio::bind_executor(
          strand_, [self = shared_from_this()](const asio::error_code& ec,
                                               Socket socket) {
            // Cancellation, as when the acceptor closes, stops the loop and lets go of `self`.
            if (ec == asio::error::operation_aborted) return;
            if (ec == asio::error::connection_aborted ||
                ec == asio::error::connection_reset ||
                ec == asio::error::connection_refused) {
              self->accept();
              return;
            }
            if (ec) {
              // Out of descriptors, most likely: let the other listeners have
              // them for a moment.
              self->pause_.expires_after(kAcceptPause);
              self->pause_.async_wait(asio::bind_executor(
                  self->strand_, [self](const asio::error_code& wait_ec) {
                    if (!wait_ec) self->accept();
                  }));
              return;
            }
            // fetch_add returns the old count. With max_connections 100 and 100 open, the old
            // count 100 refuses the socket and undoes the increment. A maximum of 0 refuses every
            // socket.
            if (self->open_->fetch_add(1, std::memory_order_relaxed) >=
                self->max_connections_) {
              self->open_->fetch_sub(1, std::memory_order_relaxed);
              asio::error_code ignored;
              socket.close(ignored);
            } else {
              self->take_(std::move(socket));
            }
            self->accept();
          }));
}

}  // namespace http1
