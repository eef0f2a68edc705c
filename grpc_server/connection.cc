#include "grpc_server/connection.h"

#include <array>
#include <string>

#include <asio/write.hpp>

#include "grpc_server/http2_session.h"

namespace grpc_server {

namespace {

constexpr std::size_t kReadBuffer = 32 * 1024;
// Output gathered into one write, at most (a frame may overshoot it).
constexpr std::size_t kWriteBatch = 256 * 1024;

class Connection final : public std::enable_shared_from_this<Connection>,
                         public Http2Session::Listener {
 public:
  Connection(ConnectionSocket socket, std::shared_ptr<Http2Session> session)
      : socket_(std::move(socket)), session_(std::move(session)) {}

  void start() {
    session_->set_listener(this);
    flush();
    read();
  }

  void on_session_output() override { flush(); }

 private:
  void read() {
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
          self->on_read(ec, n);
        });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      // The peer is gone, or the socket failed: nobody can receive what is
      // left.
      close();
      return;
    }
    if (!session_->receive(read_buffer_.data(), n)) {
      close();
      return;
    }
    flush();
    if (!closed_) read();
  }

  // Starts a write of everything the session has to send, unless one is under
  // way (its completion comes back here, so output coalesces meanwhile).
  void flush() {
    if (writing_ || closed_) return;
    write_buffer_.clear();
    session_->take_output(write_buffer_, kWriteBatch);
    if (write_buffer_.empty()) {
      if (!session_->wants_io()) close();
      return;
    }
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(write_buffer_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
          self->writing_ = false;
          if (ec) {
            self->close();
          } else {
            self->flush();
          }
        });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    session_->shutdown();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  ConnectionSocket socket_;
  const std::shared_ptr<Http2Session> session_;
  std::array<uint8_t, kReadBuffer> read_buffer_;
  std::string write_buffer_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

void serve_connection(ConnectionSocket socket,
                      std::shared_ptr<const Service> service,
                      asio::io_context::executor_type blocking) {
  std::shared_ptr<Http2Session> session = Http2Session::create(
      std::move(service), socket.get_executor(), std::move(blocking));
  std::make_shared<Connection>(std::move(socket), std::move(session))->start();
}

}  // namespace grpc_server
