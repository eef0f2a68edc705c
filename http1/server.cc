#include "http1/server.h"

#include <array>
#include <charconv>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace http1 {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A Content-Length value: decimal digits only, at most 18 of them.
bool parse_length(std::string_view text, std::size_t& out) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return true;
}

}  // namespace

// One client: reads a request, answers it, and reads the next, until the
// client or an answer closes the connection. Runs on its strand only, but for
// the Handler, whose answer is posted back to it.
class Server::Connection final
    : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = Listener::Socket;
  using Clock = asio::steady_timer::clock_type;

  Connection(Socket socket, std::shared_ptr<Server> server)
      : socket_(std::move(socket)),
        server_(std::move(server)),
        timer_(socket_.get_executor()) {}

  ~Connection() {
    release_body();
    server_->open_->fetch_sub(1, std::memory_order_relaxed);
  }

  void start() { next_request(); }

  Socket::executor_type socket_executor() { return socket_.get_executor(); }

 private:
  const ServerLimits& limits() const { return server_->limits_; }

  // Waits for the next request, or takes it from bytes already read.
  void next_request() {
    request_started_ = false;
    if (!in_.empty()) {
      begin_request();
      if (process()) return;
    } else {
      arm(limits().idle_timeout, false);
    }
    read();
  }

  void begin_request() {
    request_started_ = true;
    arm(limits().header_timeout, true);
  }

  // Closes after `timeout`, answering 408 first when `answer`; zero: never.
  // Only the deadline is kept: the timer waits until the earliest deadline
  // set since it was last started, and, when it expires before the deadline
  // in force, waits again. A deadline that moves later, as it does with each
  // request, leaves the timer alone.
  void arm(std::chrono::milliseconds timeout, bool answer) {
    if (timeout.count() == 0) {
      deadline_ = Clock::time_point::max();
      return;
    }
    deadline_ = Clock::now() + timeout;
    deadline_answers_ = answer;
    if (!timer_waiting_ || deadline_ < timer_.expiry()) wait_for_deadline();
  }

  void wait_for_deadline() {
    // Setting the expiry cancels a wait in progress; its handler then finds
    // its generation outdated.
    timer_.expires_at(deadline_);
    timer_waiting_ = true;
    timer_.async_wait(
        [self = shared_from_this(),
         generation = ++timer_generation_](const asio::error_code& ec) {
          if (generation != self->timer_generation_) return;
          self->timer_waiting_ = false;
          if (ec || self->closed_) return;
          self->on_timer();
        });
  }

  void on_timer() {
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      wait_for_deadline();
    } else if (deadline_answers_ && !writing_) {
      refuse(408);
    } else {
      close();
    }
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
          self->on_read(ec, n);
        });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (ec || closed_) {
      close();
      return;
    }
    in_.append(chunk_.data(), n);
    if (!request_started_) begin_request();
    if (!process()) read();
  }

  // Acts on the bytes read so far; true iff the connection no longer reads
  // (a request is being answered, or the connection is closing).
  bool process() {
    if (!head_parsed_) {
      const std::size_t end = in_.find("\r\n\r\n", scanned_);
      if (end == std::string::npos) {
        if (in_.size() > limits().max_head) {
          refuse(431);
          return true;
        }
        scanned_ = in_.size() >= 3 ? in_.size() - 3 : 0;
        return false;
      }
      if (end + 4 > limits().max_head) {
        refuse(431);
        return true;
      }
      if (!take_head(end + 4)) return true;
    }
    if (in_.size() < body_length_) return false;
    request_.body.assign(in_, 0, body_length_);
    in_.erase(0, body_length_);
    head_parsed_ = false;
    scanned_ = 0;
    dispatch();
    return true;
  }

  // Parses the head of `size` bytes at the front of in_; false when the
  // request was refused.
  bool take_head(std::size_t size) {
    request_ = Request();
    request_.head_text.assign(in_, 0, size);
    in_.erase(0, size);
    ParsedHead parsed = parse_request_head(request_.head_text);
    if (parsed.error != 0) {
      refuse(parsed.error);
      return false;
    }
    request_.head = std::move(parsed.head);
    const RequestHead& head = request_.head;
    if (head.field("Transfer-Encoding")) {
      refuse(501);
      return false;
    }
    // HTTP/1.1 names its host exactly once.
    if (head.minor_version == 1 && head.count("Host") != 1) {
      refuse(400);
      return false;
    }
    body_length_ = 0;
    if (const std::size_t lengths = head.count("Content-Length")) {
      if (lengths != 1 ||
          !parse_length(*head.field("Content-Length"), body_length_)) {
        refuse(400);
        return false;
      }
      if (body_length_ > limits().max_body) {
        refuse(413);
        return false;
      }
      // Counted until the request is answered.
      if (server_->buffered_.fetch_add(body_length_,
                                       std::memory_order_relaxed) +
              body_length_ >
          limits().max_buffered) {
        server_->buffered_.fetch_sub(body_length_, std::memory_order_relaxed);
        refuse(503);
        return false;
      }
      reserved_ = body_length_;
    }
    const std::optional<std::string_view> connection = head.field("Connection");
    request_.keep_alive =
        head.minor_version == 1
            ? !(connection && list_contains(*connection, "close"))
            : connection && list_contains(*connection, "keep-alive");
    head_parsed_ = true;
    const std::optional<std::string_view> expect = head.field("Expect");
    if (expect && body_length_ > in_.size()) {
      if (!equals_ignoring_case(*expect, "100-continue")) {
        refuse(417);
        return false;
      }
      // The client waits for this before it sends the body. Nothing else is
      // being written, so the few bytes go at once.
      asio::error_code ec;
      asio::write(socket_, asio::buffer(kContinue), ec);
      if (ec) {
        close();
        return false;
      }
    }
    return true;
  }

  void dispatch() {
    arm(std::chrono::milliseconds(0), false);
    // The connection, and with it the request, lives until answered. An
    // answer given at once, on this strand, is written at once; one from
    // another thread comes back to the strand.
    server_->handler_->handle(
        request_, [self = shared_from_this()](Answer answer) mutable {
          auto executor = self->socket_.get_executor();
          asio::dispatch(executor, [self = std::move(self),
                                    answer = std::move(answer)]() mutable {
            self->respond(std::move(answer));
          });
        });
  }

  void release_body() {
    server_->buffered_.fetch_sub(reserved_, std::memory_order_relaxed);
    reserved_ = 0;
  }

  void respond(Answer answer) {
    release_body();
    if (closed_) return;
    if (!request_.keep_alive) answer.close = true;
    write(std::move(answer.bytes), answer.close);
  }

  // Answers a request the server refuses, then closes.
  void refuse(int status) {
    if (closed_) return;
    write(server_->handler_->refusal(status), true);
  }

  void write(std::string bytes, bool close_after) {
    out_ = std::move(bytes);
    writing_ = true;
    arm(limits().idle_timeout, false);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), close_after](
                          const asio::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec || close_after || self->closed_) {
                          self->close();
                          return;
                        }
                        self->out_.clear();
                        self->next_request();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  Socket socket_;
  const std::shared_ptr<Server> server_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // none
  bool deadline_answers_ = false;                          // with 408
  bool timer_waiting_ = false;
  uint64_t timer_generation_ = 0;
  std::array<char, 16384> chunk_;
  std::string in_;           // read, not yet taken into a request
  std::size_t scanned_ = 0;  // in_ holds no blank line before this
  bool request_started_ = false;
  bool head_parsed_ = false;
  std::size_t body_length_ = 0;
  std::size_t reserved_ = 0;  // of the server's buffered_
  Request request_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
};

Server::Server(ServerLimits limits, std::shared_ptr<const Handler> handler,
               std::shared_ptr<Listener> listener)
    : limits_(limits),
      handler_(std::move(handler)),
      listener_(std::move(listener)),
      local_endpoint_(listener_->local_endpoint()),
      open_(listener_->open()) {}

routing_store::Result<std::shared_ptr<Server>> Server::bind(
    asio::io_context& accept_context, asio::io_context& context,
    const asio::ip::tcp::endpoint& endpoint, ServerLimits limits,
    std::shared_ptr<const Handler> handler) {
  auto listener = Listener::bind(accept_context, context, endpoint,
                                 limits.max_connections, "HTTP listener error");
  if (!listener.ok()) return std::move(listener).error();
  return std::shared_ptr<Server>(
      new Server(limits, std::move(handler), std::move(listener).value()));
}

void Server::start() {
  // From now on the accepting loop holds the listener, and through it the
  // server.
  const std::shared_ptr<Listener> listener = std::move(listener_);
  listener->start([self = shared_from_this()](Listener::Socket socket) {
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), self);
    asio::post(connection->socket_executor(),
               [connection] { connection->start(); });
  });
}

}  // namespace http1
