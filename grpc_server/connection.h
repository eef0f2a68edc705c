#pragma once

// One accepted TCP connection: its socket, its HTTP/2 session and a fixed read
// buffer, all used only on the connection's strand. Keeps itself alive through
// its pending operations; ends when the peer goes, the session is done or a
// time-out of the Limits passes.

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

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
  // Starts a graceful shutdown of the connection: a GOAWAY at once that
  // takes no stream away, and after `grace` the GOAWAY that names the last
  // stream taken. The calls taken are answered; then the connection closes.
  virtual void drain(std::chrono::milliseconds grace) = 0;

 protected:
  ~ConnectionHandle() = default;
};

// The connections a server is serving, so that it can drain them. A
// connection is in the set from its start until it closes. Thread-safe.
class ConnectionSet final {
 public:
  void add(const std::shared_ptr<ConnectionHandle>& connection);
  void remove(const ConnectionHandle* connection);

  // Drains every connection in the set, and from now on every connection
  // added (with no grace: it came after the announcement). Later calls do
  // nothing.
  void drain_all(std::chrono::milliseconds grace);

 private:
  std::mutex mutex_;
  std::unordered_map<const ConnectionHandle*, std::weak_ptr<ConnectionHandle>>
      connections_;
  bool draining_ = false;
};

// Serves HTTP/2 on `socket` until the peer goes or a limit of `budget` ends
// it; `socket` runs on a strand of its own, the calls' handlers on `blocking`.
// The server's greeting (Http2Session::greeting) is written from the calling
// thread before the connection is made on its strand, so that a new client
// is greeted however long the I/O context's queue is.
// The connection must already be counted in `budget`
// (try_open_connection()); it is uncounted when its socket closes. An
// `observer` (may be null) hears of the connection, its calls and its bytes;
// a `set` (may be null) holds it while it is open.
void serve_connection(ConnectionSocket socket,
                      std::shared_ptr<const Service> service,
                      asio::io_context::executor_type blocking,
                      std::shared_ptr<Budget> budget,
                      std::shared_ptr<Observer> observer = nullptr,
                      std::shared_ptr<ConnectionSet> set = nullptr);

}  // namespace grpc_server
