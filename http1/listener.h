#pragma once

// The accepting half of an HTTP/1.1 server, shared by the JSON port and the
// metrics endpoint: the listening socket, bound at once, and a loop on a
// strand that hands each accepted socket to its owner while fewer than the
// most connections are open, closes it otherwise, and pauses a moment when
// accepting fails for want of descriptors.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "routing_store/error.h"

namespace http1 {

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // A connection's socket, on a strand of its own.
  using Socket =
      asio::basic_stream_socket<asio::ip::tcp,
                                asio::strand<asio::io_context::executor_type>>;
  // How many connections are open. A connection handed out counts in it,
  // and takes itself out when it ends (fetch_sub).
  using OpenCount = std::shared_ptr<std::atomic<std::size_t>>;

  // Opens the listener on `endpoint`, accepting on `accept_context`, with
  // sockets on `socket_context`. A failure is `failure` (such as "HTTP
  // listener error"), caused by the operating system's error.
  static routing_store::Result<std::shared_ptr<Listener>> bind(
      asio::io_context& accept_context, asio::io_context& socket_context,
      const asio::ip::tcp::endpoint& endpoint, std::size_t max_connections,
      const std::string& failure);

  asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }
  const OpenCount& open() const { return open_; }

  // Starts accepting, handing each socket to `take`; call once. The loop
  // keeps the listener and `take` alive for as long as it runs.
  void start(std::function<void(Socket)> take);

 private:
  Listener(asio::io_context& accept_context, asio::io_context& socket_context,
           std::size_t max_connections);
  void accept();

  asio::io_context& socket_context_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::ip::tcp::endpoint local_endpoint_;
  const std::size_t max_connections_;
  const OpenCount open_;
  std::function<void(Socket)> take_;
};

}  // namespace http1
