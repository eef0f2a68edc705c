#pragma once

// An HTTP/1.1 listener with keep-alive: each connection reads one request at
// a time (head, then a body of Content-Length bytes), hands it to the
// Handler and writes its answer before it reads the next; requests a client
// sends ahead are answered in order. Built for hostile peers: the head and
// the body are bounded, a request must arrive whole within the header
// time-out from its first byte, a connection without a request is closed
// after the idle time-out, a write that makes no progress for as long is
// closed, and at most max_connections are served at once (more are closed
// on accept). No transfer codings are read: a request with
// Transfer-Encoding is refused with 501.
//
// Accepts on one io_context and runs each connection on a strand of another;
// keeps itself alive through its accept loop; close() ends it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http1/listener.h"
#include "http1/request_head.h"
#include "http1/response.h"
#include "routing_store/error.h"

namespace http1 {

struct ServerLimits {
  std::size_t max_head = 8192;                  // request line and fields
  std::size_t max_body = std::size_t{4} << 20;  // Content-Length
  // Request bodies of all connections together; a request that would take
  // more is refused with 503.
  std::size_t max_buffered = std::size_t{512} << 20;
  // From a request's first byte to its last; zero: no limit.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Without a request, or a write without progress; zero: no limit.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  std::size_t max_connections = 10000;
};

// One whole request. The head's views point into `head_text`.
struct Request {
  std::string head_text;
  RequestHead head;
  std::string body;
  bool keep_alive = true;  // the client lets the connection live on
};

// One whole answer: the response bytes, and whether the connection closes
// after them.
struct Answer {
  std::string bytes;
  bool close = false;
};

// What the server calls. Thread-safe: called from many connections at once.
class Handler {
 public:
  virtual ~Handler() = default;

  // Answers `request` by calling `done` exactly once, on any thread, now or
  // later. The request stays valid until then.
  virtual void handle(const Request& request,
                      std::function<void(Answer)> done) const = 0;

  // The answer to a request the server refuses itself: 400 (malformed),
  // 408 (time-out), 413 (body too large), 503 (bodies of all connections
  // too large), 417 (an expectation other than
  // 100-continue), 431 (head too large), 501
  // (transfer coding) or 505 (version). The connection closes after it.
  virtual std::string refusal(int status) const = 0;
};

class Server final : public std::enable_shared_from_this<Server> {
 public:
  // Opens the listener on `endpoint`, accepting on `accept_context`, with
  // connections on `context`. A failure is "HTTP listener error", caused by
  // the operating system's error.
  static routing_store::Result<std::shared_ptr<Server>> bind(
      asio::io_context& accept_context, asio::io_context& context,
      const asio::ip::tcp::endpoint& endpoint, ServerLimits limits,
      std::shared_ptr<const Handler> handler);

  asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }

  // Starts accepting; call once.
  void start();

  // Connections served now.
  std::size_t connections() const {
    return open_->load(std::memory_order_relaxed);
  }

 private:
  class Connection;

  Server(ServerLimits limits, std::shared_ptr<const Handler> handler,
         std::shared_ptr<Listener> listener);

  const ServerLimits limits_;
  const std::shared_ptr<const Handler> handler_;
  std::shared_ptr<Listener> listener_;  // until start()
  const asio::ip::tcp::endpoint local_endpoint_;
  const Listener::OpenCount open_;
  std::atomic<std::size_t> buffered_{0};
};

}  // namespace http1
