#pragma once

// One accepted TCP connection: its socket, its HTTP/2 session and a fixed read
// buffer, all used only on the connection's strand. Keeps itself alive through
// its pending operations; ends when the peer goes, the session is done or a
// time-out of the Limits passes.

#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "grpc_server/limits.h"
#include "grpc_server/service.h"

namespace grpc_server {

using ConnectionStrand = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket =
    asio::basic_stream_socket<asio::ip::tcp, ConnectionStrand>;

// Serves HTTP/2 on `socket` until the peer goes or a limit of `budget` ends
// it; `socket` runs on a strand of its own, the calls' handlers on `blocking`.
// The server's SETTINGS are written from the calling thread before the
// connection moves to its strand, so that a new client is greeted however
// long the I/O context's queue is.
// The connection must already be counted in `budget`
// (try_open_connection()); it is uncounted when its socket closes.
void serve_connection(ConnectionSocket socket,
                      std::shared_ptr<const Service> service,
                      asio::io_context::executor_type blocking,
                      std::shared_ptr<Budget> budget);

}  // namespace grpc_server
