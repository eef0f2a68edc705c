#pragma once

// What the session keeps of a unary call on top of the stream's own state:
// the call, from its request headers until its handler has come back, and
// then until the stream's next request. The
// request's metadata, message reader, response and status live on the stream.
// Internal to Http2Session; used on its strand and by the handler task that
// holds the stream.

#include <memory>
#include <string>
#include <string_view>

#include "grpc_server/service.h"

namespace grpc_server {

struct UnaryState {
  // Keeps the call that has answered for the stream's next request.
  void retire() {
    if (call != nullptr) spare = std::move(call);
  }

  // The retired call, made ready for a new request of `for_path`, if it was
  // made for that path and can be reused; nullptr otherwise.
  std::unique_ptr<UnaryCall> take_spare(std::string_view for_path) {
    std::unique_ptr<UnaryCall> taken = std::move(spare);
    if (taken != nullptr && (for_path != path || !taken->reuse()))
      taken.reset();
    return taken;
  }

  std::unique_ptr<UnaryCall> call;
  // A call that has answered, kept so that the stream's next request of the
  // same method needs no new one.
  std::unique_ptr<UnaryCall> spare;
  // The request path `call`, or else `spare`, was made for.
  std::string path;
};

}  // namespace grpc_server
