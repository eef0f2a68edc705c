/*
 * Serves Prometheus scrapes over HTTP/1.1. The listener's accept callback makes one Connection per
 * socket. That connection arms a time-out, reads until the blank line that ends the request head,
 * turns the head into an HttpAnswer, writes the framed answer and closes. answer_request_head and
 * http_response are pure functions that decide and frame the answer, so they can be tested without
 * sockets. Every pending async handler holds a shared_ptr to its Connection, so a connection lives
 * until its last handler has run, and only then is the listener's open count lowered.
 */
#include "metrics_endpoint.h"

#include <array>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "http1/request_head.h"
#include "http1/response.h"

namespace varnu_search {

namespace {

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

HttpAnswer answer_request_head(std::string_view head) {
  const http1::ParsedHead parsed = http1::parse_request_head(head);
  // A parse error keeps the parser's status (400 or 505 in the tests) and drops the HEAD flag, so
  // even a malformed HEAD request gets the short error body.
  if (parsed.error != 0) return {parsed.error, false, false};
  const bool get = parsed.head.method == "GET";
  const bool head_only = parsed.head.method == "HEAD";
  // The path is checked before the method, so POST to another path is a 404, not a 405. A 404
  // keeps head_only, so HEAD gets no body.
  if (parsed.head.path() != kMetricsPath) return {404, head_only, false};
  if (!get && !head_only) return {405, false, false};
  return {200, head_only, true};
}

std::string http_response(const HttpAnswer& answer, std::string_view body) {
  std::string text;
  // Error answers replace the body with the reason phrase and a newline. `text` must outlive
  // `body`, which views it. For 405 that is "Method Not Allowed\n", 19 bytes.
  if (answer.status != 200) {
    text = std::string(http1::reason_phrase(answer.status)) + "\n";
    body = text;
  }
  http1::HeaderFields fields = {
      {"Content-Type",
       std::string(answer.status == 200 ? kContentType
                                        : "text/plain; charset=utf-8")},
      {"Content-Length", std::to_string(body.size())}};
  if (answer.status == 405) fields.emplace_back("Allow", "GET, HEAD");
  fields.emplace_back("Connection", "close");
  std::string out;
  http1::write_response_head(out, answer.status, fields);
  if (!answer.head) out += body;
  return out;
}

// One scrape: reads the request head (at most kMaxRequestHead bytes, within
// the time-out), writes the answer, closes. Runs on its strand only.
class MetricsEndpoint::Connection final
    : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = http1::Listener::Socket;

  Connection(Socket socket, std::shared_ptr<MetricsEndpoint> endpoint)
      : socket_(std::move(socket)),
        endpoint_(std::move(endpoint)),
        timer_(socket_.get_executor()) {}

  // This runs when the last handler releases its reference, so a connection still waiting on its
  // timer or write is still counted as open.
  ~Connection() { endpoint_->open_->fetch_sub(1, std::memory_order_relaxed); }

  void start() {
    timer_.expires_after(kTimeout);
    // The timer completes without error only on expiry. The cancel in close() completes it with an
    // error, which is ignored.
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->close();
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(
        asio::buffer(buffer_.data() + size_, buffer_.size() - size_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
          self->on_read(ec, n);
        });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    // closed_ covers a read that finished just before the timer closed the socket.
    if (ec || closed_) {
      close();
      return;
    }
    // The blank line may straddle reads: look from a little before the new
    // bytes.
    const std::size_t from = size_ >= 3 ? size_ - 3 : 0;
    size_ += n;
    const std::string_view seen(buffer_.data(), size_);
    const std::size_t end = seen.find("\r\n\r\n", from);
    if (end != std::string_view::npos) {
      // The head is passed with its blank line; any bytes after it, such as a request body, are
      // ignored.
      respond(answer_request_head(seen.substr(0, end + 4)));
      return;
    }
    // A full buffer with no blank line means a head longer than kMaxRequestHead, answered with
    // 431.
    if (size_ == buffer_.size()) {
      respond({431, false, false});
      return;
    }
    read();
  }

  void respond(const HttpAnswer& answer) {
    // response_ is a member because async_write needs its buffer alive until the write completes.
    response_ = http_response(
        answer, answer.metrics ? endpoint_->render_() : std::string());
    asio::async_write(
        socket_, asio::buffer(response_),
        [self = shared_from_this()](const asio::error_code&, std::size_t) {
          // Success or failure, the connection closes after one answer.
          self->close();
        });
  }

  void close() {
    // close() may be reached from the timer, a read error and the write handler; only the first
    // call acts.
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Cancelling releases the timer handler's reference, so the Connection can be destroyed.
    timer_.cancel();
  }

  Socket socket_;
  const std::shared_ptr<MetricsEndpoint> endpoint_;
  asio::steady_timer timer_;
  std::array<char, kMaxRequestHead> buffer_;
  std::size_t size_ = 0;
  std::string response_;
  bool closed_ = false;
};

MetricsEndpoint::MetricsEndpoint(std::function<std::string()> render,
                                 std::shared_ptr<http1::Listener> listener)
    : render_(std::move(render)),
      listener_(std::move(listener)),
      local_endpoint_(listener_->local_endpoint()),
      open_(listener_->open()) {}

routing_store::Result<std::shared_ptr<MetricsEndpoint>> MetricsEndpoint::bind(
    asio::io_context& context, const asio::ip::tcp::endpoint& endpoint,
    std::function<std::string()> render) {
  auto listener = http1::Listener::bind(
      context, context, endpoint, kMaxConnections, "metrics listener error");
  if (!listener.ok()) return std::move(listener).error();
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<MetricsEndpoint>(
      new MetricsEndpoint(std::move(render), std::move(listener).value()));
}

void MetricsEndpoint::start() {
  // From now on the accepting loop holds the listener, and through it the
  // endpoint.
  const std::shared_ptr<http1::Listener> listener = std::move(listener_);
  listener->start([self = shared_from_this()](http1::Listener::Socket socket) {
    // Each Connection holds the endpoint, keeping render_ and the open count alive for as long as
    // any connection does.
    std::make_shared<Connection>(std::move(socket), self)->start();
  });
}

}  // namespace varnu_search
