#include "grpc_server/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "grpc_server/http2_session.h"
#include "routing_store/input_batch.h"

namespace grpc_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 32 * 1024;
// Input is handed to the session in slices of this size, so that a connection
// whose output backs up stops taking requests within one slice.
constexpr std::size_t kFeedSlice = 4 * 1024;
// Output gathered into one write, at most (a frame may overshoot it).
constexpr std::size_t kWriteBatch = 256 * 1024;
// How often a connection held back by the process budget looks again.
constexpr std::chrono::milliseconds kBacklogPoll(20);
// How long a drained connection waits for its peer to close after its own
// last frame.
constexpr std::chrono::seconds kLinger(2);

class Connection final : public std::enable_shared_from_this<Connection>,
                         public Http2Session::Listener,
                         public ConnectionHandle {
 public:
  Connection(ConnectionSocket socket, std::shared_ptr<Http2Session> session,
             std::shared_ptr<Budget> budget, std::shared_ptr<Observer> observer,
             std::shared_ptr<ConnectionSet> set)
      : socket_(std::move(socket)),
        session_(std::move(session)),
        budget_(std::move(budget)),
        observer_(std::move(observer)),
        set_(std::move(set)),
        timer_(socket_.get_executor()),
        poll_(socket_.get_executor()),
        drain_timer_(socket_.get_executor()),
        started_(Clock::now()) {}

  // Dropped without closing only when the run time goes first.
  ~Connection() {
    if (set_ != nullptr) set_->remove(this);
  }

  void drain(std::chrono::milliseconds grace) override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), grace] {
      self->start_drain(grace);
    });
  }

  // Starts serving, on the strand; the first `greeted` bytes of the
  // session's greeting went out before the connection was made.
  void start(std::size_t greeted) {
    session_->take_output(write_buffer_, kWriteBatch);
    write_buffer_.erase(0, std::min(greeted, write_buffer_.size()));
    unsent_ = write_buffer_.size();
    if (observer_ != nullptr) observer_->connection_opened();
    if (set_ != nullptr) set_->add(shared_from_this());
    session_->set_listener(this);
    check_time();
    flush();
    read();
  }

  void on_session_output() override {
    flush();
    resume();
  }

 private:
  const Limits& limits() const { return budget_->limits(); }

  void read() {
    if (reading_ || closed_) return;
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
          self->reading_ = false;
          self->on_read(ec, n);
        });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (observer_ != nullptr && n > 0) observer_->bytes_read(n);
    if (closed_) return;
    if (lingering_) {
      // Whatever the peer still sends is dropped until it closes too.
      if (ec) {
        close();
      } else {
        read();
      }
      return;
    }
    if (ec) {
      // The peer is gone, or the socket failed: nobody can receive what is
      // left.
      close();
      return;
    }
    input_pos_ = 0;
    input_end_ = n;
    process_input();
  }

  // Hands the input read so far to the session, unless its output is backed
  // up; reads more once all of it is in.
  void process_input() {
    // What one read brought in was all sent before it.
    const routing_store::InputBatch batch;
    while (input_pos_ < input_end_ && !session_->output_backlogged()) {
      const std::size_t n = std::min(kFeedSlice, input_end_ - input_pos_);
      if (!session_->receive(read_buffer_.data() + input_pos_, n)) {
        close();
        return;
      }
      input_pos_ += n;
    }
    flush();
    if (closed_) return;
    paused_ = input_pos_ < input_end_ || session_->output_backlogged();
    if (!paused_) read();
    poll_if_held_back();
  }

  // Takes up reading again once the output backlog has cleared.
  void resume() {
    if (closed_) return;
    if (session_->window_held_back()) {
      session_->retry_window();
      flush();
    }
    if (paused_ && !session_->output_backlogged()) {
      paused_ = false;
      process_input();
    }
    poll_if_held_back();
  }

  // Memory freed on another connection wakes nobody here: look again soon.
  void poll_if_held_back() {
    if (closed_ || polling_ || (!paused_ && !session_->window_held_back()))
      return;
    polling_ = true;
    poll_.expires_after(kBacklogPoll);
    poll_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      self->polling_ = false;
      if (!ec) self->resume();
    });
  }

  // Starts a write of everything the session has to send, unless one is under
  // way (its completion comes back here, so output coalesces meanwhile).
  void flush() {
    if (writing_ || closed_) return;
    write_buffer_.resize(unsent_);  // the rest of the greeting, if any
    unsent_ = 0;
    session_->take_output(write_buffer_, kWriteBatch);
    note_activity();
    if (write_buffer_.empty()) {
      if (!session_->wants_io()) {
        if (draining_) {
          linger();
        } else {
          close();
        }
      }
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    if (limits().idle_timeout.count() > 0)
      check_by(write_started_ + limits().idle_timeout);
    asio::async_write(
        socket_, asio::buffer(write_buffer_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
          self->writing_ = false;
          if (self->observer_ != nullptr && n > 0)
            self->observer_->bytes_written(n);
          if (ec) {
            self->close();
          } else {
            self->flush();
            self->resume();
          }
        });
  }

  // A connection is idle while no request is in progress on it; a request
  // that came and was answered since the last look ends the idle time too.
  void note_activity() {
    const uint64_t started = session_->requests_started();
    const bool arrived = started != requests_seen_;
    requests_seen_ = started;
    if (session_->active_requests() > 0) {
      idle_since_.reset();
    } else if (!idle_since_ || arrived) {
      idle_since_ = Clock::now();
      if (limits().idle_timeout.count() > 0)
        check_by(*idle_since_ + limits().idle_timeout);
    }
  }

  // Makes sure check_time() runs no later than `at`.
  void check_by(Clock::time_point at) {
    if (closed_ || at >= timer_.expiry()) return;
    arm_timer(at);
  }

  void arm_timer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->check_time();
    });
  }

  // Enforces the handshake and idle time-outs and closes a connection whose
  // writes make no progress; re-arms itself for the next deadline.
  void check_time() {
    if (closed_) return;
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    const auto due = [&](Clock::time_point at) {
      if (at <= now) return true;
      next = std::min(next, at);
      return false;
    };
    const auto handshake = limits().handshake_timeout;
    const auto idle = limits().idle_timeout;
    if (!session_->handshake_done()) {
      if (handshake.count() > 0 && due(started_ + handshake)) {
        close();
        return;
      }
    } else if (idle.count() > 0) {
      if (writing_ && due(write_started_ + idle)) {
        close();  // the peer does not read
        return;
      }
      note_activity();
      if (idle_since_ && !going_away_ && due(*idle_since_ + idle)) {
        going_away_ = true;
        session_->go_away();
        flush();
        if (closed_) return;
      }
    }
    if (next == Clock::time_point::max()) {
      const auto period = idle.count() > 0 ? idle : handshake;
      if (period.count() <= 0) return;  // nothing to enforce
      next = now + period;
    }
    arm_timer(next);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    session_->shutdown();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    poll_.cancel();
    drain_timer_.cancel();
    std::string().swap(write_buffer_);
    budget_->close_connection();
    if (observer_ != nullptr) observer_->connection_closed();
    if (set_ != nullptr) set_->remove(this);
  }

  // The end of a drained connection: its last frames are sent, then only the
  // sending side is shut, and the peer's last frames (acknowledgements,
  // window updates) are read and dropped until it closes or kLinger passes.
  // Closing at once with unread input would make the system reset the
  // connection, and the peer could lose the answers not yet read.
  void linger() {
    if (lingering_ || closed_) return;
    lingering_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    drain_timer_.expires_after(kLinger);
    drain_timer_.async_wait(
        [self = shared_from_this()](const asio::error_code& ec) {
          if (!ec) self->close();
        });
    read();
  }

  // Clients are told first that the connection is going, and only a grace
  // period later which of their streams it takes: a request already on its
  // way when the first GOAWAY left is still answered.
  void start_drain(std::chrono::milliseconds grace) {
    if (closed_ || draining_) return;
    draining_ = true;
    session_->announce_shutdown();
    flush();
    drain_timer_.expires_after(grace);
    drain_timer_.async_wait(
        [self = shared_from_this()](const asio::error_code& ec) {
          if (ec || self->closed_) return;
          self->session_->drain();
          self->flush();
        });
  }

  ConnectionSocket socket_;
  const std::shared_ptr<Http2Session> session_;
  const std::shared_ptr<Budget> budget_;
  const std::shared_ptr<Observer> observer_;  // may be null
  const std::shared_ptr<ConnectionSet> set_;  // may be null
  asio::steady_timer timer_;
  asio::steady_timer poll_;
  asio::steady_timer drain_timer_;
  const Clock::time_point started_;
  Clock::time_point write_started_{};
  std::optional<Clock::time_point> idle_since_;
  uint64_t requests_seen_ = 0;  // session_->requests_started() at the last look
  std::array<uint8_t, kReadBuffer> read_buffer_;
  std::size_t input_pos_ = 0;
  std::size_t input_end_ = 0;
  std::string write_buffer_;
  // The rest of the greeting, left in write_buffer_ by start().
  std::size_t unsent_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool paused_ = false;
  bool polling_ = false;
  bool going_away_ = false;
  bool draining_ = false;
  bool lingering_ = false;
  bool closed_ = false;
};

// "1.2.3.4:5", "[::1]:5"; "" when the socket has no peer any more.
std::string peer_address(const ConnectionSocket& socket) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const asio::ip::address address = peer.address();
  const std::string port = ":" + std::to_string(peer.port());
  if (address.is_v6()) return "[" + address.to_string() + "]" + port;
  return address.to_string() + port;
}

}  // namespace

void ConnectionSet::add(const std::shared_ptr<ConnectionHandle>& connection) {
  bool draining;
  {
    const std::lock_guard lock(mutex_);
    connections_.emplace(connection.get(), connection);
    draining = draining_;
  }
  if (draining) connection->drain(std::chrono::milliseconds(0));
}

void ConnectionSet::remove(const ConnectionHandle* connection) {
  const std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void ConnectionSet::drain_all(std::chrono::milliseconds grace) {
  std::vector<std::weak_ptr<ConnectionHandle>> connections;
  {
    const std::lock_guard lock(mutex_);
    if (draining_) return;
    draining_ = true;
    connections.reserve(connections_.size());
    for (const auto& entry : connections_) connections.push_back(entry.second);
  }
  for (const std::weak_ptr<ConnectionHandle>& weak : connections) {
    if (std::shared_ptr<ConnectionHandle> c = weak.lock()) c->drain(grace);
  }
}

void serve_connection(ConnectionSocket socket,
                      std::shared_ptr<const Service> service,
                      asio::io_context::executor_type blocking,
                      std::shared_ptr<Budget> budget,
                      std::shared_ptr<Observer> observer,
                      std::shared_ptr<ConnectionSet> set) {
  // The greeting is the same for every connection: it goes out now, on the
  // accepting thread and without waiting, and the session that it stands for
  // is made on the connection's strand, where its memory is first touched.
  // What the socket does not take now is sent from there.
  std::size_t greeted = 0;
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) {
    greeted = socket.write_some(asio::buffer(Http2Session::greeting()), ec);
    if (ec) greeted = 0;
  }
  if (observer != nullptr && greeted > 0) observer->bytes_written(greeted);
  const ConnectionStrand strand = socket.get_executor();
  asio::post(strand,
             [socket = std::move(socket), service = std::move(service),
              blocking = std::move(blocking), budget = std::move(budget),
              observer = std::move(observer), set = std::move(set),
              greeted]() mutable {
               std::string peer;
               if (observer != nullptr) peer = peer_address(socket);
               std::shared_ptr<Http2Session> session = Http2Session::create(
                   std::move(service), socket.get_executor(),
                   std::move(blocking), budget, observer, std::move(peer));
               auto connection = std::make_shared<Connection>(
                   std::move(socket), std::move(session), std::move(budget),
                   std::move(observer), std::move(set));
               connection->start(greeted);
             });
}

}  // namespace grpc_server
