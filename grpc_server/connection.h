#pragma once

// One accepted TCP connection: its socket, its HTTP/2 session and a fixed read
// buffer, all used only on the connection's strand. Keeps itself alive through
// its pending operations; ends when the peer goes, the session is done or a
// time-out of the Limits passes.

#include <chrono>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "grpc_server/limits.h"
#include "grpc_server/observer.h"
#include "grpc_server/service.h"

namespace grpc_server {

using ConnectionStrand = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket =
    asio::basic_stream_socket<asio::ip::tcp, ConnectionStrand>;

// A connection being served, as its server sees it. Thread-safe.
class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;

  // Starts a graceful shutdown of the connection: a GOAWAY at once that
  // takes no stream away, and after `grace` the GOAWAY that names the last
  // stream taken. The calls taken are answered; then the connection closes.
  virtual void drain(std::chrono::milliseconds grace) = 0;
};

// Serves HTTP/2 on `socket` until the peer goes or a limit of `budget` ends
// it; `socket` runs on a strand of its own, the calls' handlers on `blocking`.
// The connection must already be counted in `budget`
// (try_open_connection()); it is uncounted when its socket closes. An
// `observer` (may be null) hears of the connection, its calls and its bytes.
// The handle lives as long as the connection.
std::shared_ptr<ConnectionHandle> serve_connection(
    ConnectionSocket socket, std::shared_ptr<const Service> service,
    asio::io_context::executor_type blocking, std::shared_ptr<Budget> budget,
    std::shared_ptr<Observer> observer = nullptr);

}  // namespace grpc_server
