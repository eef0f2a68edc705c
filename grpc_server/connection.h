#pragma once

// One accepted TCP connection: its socket, its HTTP/2 session and a fixed read
// buffer, all used only on the connection's strand. Keeps itself alive through
// its pending operations; ends when the peer goes or the session is done.

#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "grpc_server/service.h"

namespace grpc_server {

using ConnectionStrand = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket =
    asio::basic_stream_socket<asio::ip::tcp, ConnectionStrand>;

// Serves HTTP/2 on `socket` until the peer goes; `socket` runs on a strand of
// its own, the calls' handlers on `blocking`.
void serve_connection(ConnectionSocket socket,
                      std::shared_ptr<const Service> service,
                      asio::io_context::executor_type blocking);

}  // namespace grpc_server
