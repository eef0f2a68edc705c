// What a session holds, counted against its connection's budget and the
// process's, and the flow-control credit it grants or holds back for it.

#include <algorithm>
#include <cstdint>

#include <nghttp2/nghttp2.h>

#include "grpc_server/http2_session.h"
#include "grpc_server/http2_stream.h"
#include "grpc_server/message_reader.h"

namespace grpc_server {

namespace {

// What a call in its handler is expected to add in response bytes: the
// connection stops reading once these and the unsent responses fill its
// budget.
constexpr std::size_t kCallReserve = 16 * 1024;
// Streams reset for exceeding a limit before the connection is told to go away
// with ENHANCE_YOUR_CALM.
constexpr std::size_t kMaxRefusedStreams = 16;

}  // namespace

void Http2Session::charge(Stream* s, std::size_t bytes) {
  s->held += bytes;
  held_ += bytes;
  budget_->charge(bytes);
}

void Http2Session::release(Stream* s, std::size_t bytes) {
  s->held -= bytes;
  held_ -= bytes;
  budget_->release(bytes);
  retry_window();
}

void Http2Session::release_all(Stream* s) {
  response_bytes_ -= s->response_held;
  s->response_held = 0;
  if (s->held > 0) release(s, s->held);
}

bool Http2Session::connection_over() const {
  return held_ > budget_->limits().connection_memory;
}

bool Http2Session::output_backlogged() const {
  if (session_ == nullptr || bad_client_) return false;
  const std::size_t pending =
      response_bytes_ + calls_in_handler_ * kCallReserve;
  return pending > budget_->limits().connection_memory ||
         (pending > 0 && budget_->over());
}

void Http2Session::refuse(Stream* s, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, error_code);
  s->end_code = StatusCode::kResourceExhausted;
  if (!s->active) {
    s->active = true;
    ++active_requests_;
  }
  s->state = Stream::State::kIgnoring;
  s->timer.reset();
  s->unary.call.reset();
  if (!s->streaming.step_running) s->streaming.call.reset();
  s->streaming.inbox.clear();
  s->streaming.inbox_held = 0;
  Metadata().swap(s->metadata);
  release_header_fields(s);
  s->reader = MessageReader();
  release_all(s);
  if (++refused_streams_ == kMaxRefusedStreams) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

void Http2Session::consume(int32_t stream_id, std::size_t bytes,
                           bool buffering) {
  // The stream's own window always comes back: a message is limited in size
  // anyway. The connection's comes back only while there is room.
  nghttp2_session_consume_stream(session_, stream_id, bytes);
  consume_connection(bytes, buffering);
}

void Http2Session::consume_connection(std::size_t bytes, bool buffering) {
  if (buffering &&
      (deferred_window_ > 0 || connection_over() || budget_->over())) {
    deferred_window_ += bytes;
  } else {
    nghttp2_session_consume_connection(session_, bytes);
  }
}

void Http2Session::retry_window() {
  if (deferred_window_ == 0 || session_ == nullptr || connection_over() ||
      budget_->over())
    return;
  nghttp2_session_consume_connection(session_, deferred_window_);
  deferred_window_ = 0;
}

void Http2Session::release_sent(Stream* s, std::size_t n,
                                std::size_t unsent_before) {
  // Without retry_window(): this runs inside nghttp2's send loop;
  // settle_sent_output() grants the window afterwards.
  const std::size_t bytes = std::min({n, s->held, s->response_held});
  s->held -= bytes;
  held_ -= bytes;
  budget_->release(bytes);
  s->response_held -= bytes;
  response_bytes_ -= bytes;
  released_in_send_ = true;
  if (unsent_before > kStreamBuffer && unsent_before - n <= kStreamBuffer)
    drained_streams_.push_back(s->id);
}

}  // namespace grpc_server
