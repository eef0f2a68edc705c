// What the session tells its observer: each stream as it begins and as it
// ends. Without an observer nothing is recorded and no clock is read.

#include <chrono>

#include "grpc_server/http2_session.h"
#include "grpc_server/http2_stream.h"

namespace grpc_server {

void Http2Session::observe_start(Stream* s) {
  if (observer_ == nullptr) return;
  s->observed.on = true;
  s->observed.known_method = false;
  s->end_code = StatusCode::kCancelled;
  s->observed.started = std::chrono::steady_clock::now();
  s->observed.method.clear();
  s->observed.request_bytes = 0;
  s->observed.response_bytes = 0;
  observer_->call_started();
}

void Http2Session::observe_end(Stream* s) {
  if (!s->observed.on) return;
  s->observed.on = false;
  CallRecord call;
  call.path = s->observed.method;
  call.known_method = s->observed.known_method;
  call.code = s->end_code;
  call.duration = std::chrono::steady_clock::now() - s->observed.started;
  call.peer = peer_;
  call.request_bytes = s->observed.request_bytes;
  call.response_bytes = s->observed.response_bytes;
  observer_->call_finished(call);
}

}  // namespace grpc_server
