#pragma once

// A small HTTP/1.1 listener for Prometheus: GET (or HEAD) /metrics answers
// the text exposition, every other request a short error, and each
// connection closes after its one answer. Built for hostile peers: a request
// head may be at most kMaxRequestHead bytes and must arrive within the
// time-out, at most kMaxConnections are served at once (more are closed on
// accept), and the body of a request is never read.
//
// Runs on the I/O context given to bind(); each connection on a strand of its
// own. Keeps itself alive through its accept loop; close() ends it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http1/listener.h"
#include "routing_store/error.h"

namespace varnu_search {

inline constexpr std::size_t kMaxRequestHead = 8192;

// What one parsed request head asks for.
struct HttpAnswer {
  int status = 0;        // 200, 400, 404, 405, 431 or 505
  bool head = false;     // HEAD: the headers of the answer only
  bool metrics = false;  // status 200: the exposition is the body
};

// Decides the answer to `head`, the request line and header fields up to and
// including the blank line that ends them, read by http1's strict reader.
HttpAnswer answer_request_head(std::string_view head);

// The bytes of a whole answer (status line, headers, body); `body` is sent
// only for a 200 to GET.
std::string http_response(const HttpAnswer& answer, std::string_view body);

class MetricsEndpoint final
    : public std::enable_shared_from_this<MetricsEndpoint> {
 public:
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::chrono::seconds kTimeout{10};

  // Opens the listener on `endpoint`. A failure is "metrics listener error",
  // caused by the operating system's error. `render` runs on an I/O worker
  // once per scrape.
  static routing_store::Result<std::shared_ptr<MetricsEndpoint>> bind(
      asio::io_context& context, const asio::ip::tcp::endpoint& endpoint,
      std::function<std::string()> render);

  asio::ip::tcp::endpoint local_endpoint() const { return local_endpoint_; }

  // Starts accepting; call once.
  void start();

 private:
  class Connection;

  MetricsEndpoint(std::function<std::string()> render,
                  std::shared_ptr<http1::Listener> listener);

  const std::function<std::string()> render_;
  std::shared_ptr<http1::Listener> listener_;  // until start()
  const asio::ip::tcp::endpoint local_endpoint_;
  const http1::Listener::OpenCount open_;
};

}  // namespace varnu_search
