#pragma once

// What the session keeps of a unary call on top of the stream's own state:
// the call, from its request headers until its handler has come back. The
// request's metadata, message reader, response and status live on the stream.
// Internal to Http2Session; used on its strand and by the handler task that
// holds the stream.

#include <memory>

#include "grpc_server/service.h"

namespace grpc_server {

struct UnaryState {
  std::unique_ptr<UnaryCall> call;
};

}  // namespace grpc_server
