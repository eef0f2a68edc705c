/*
 * Carries a unary gRPC call through an HTTP/2 stream: body chunks go through the stream's message
 * reader into the call's decode(), the end of the body dispatches the call, and its result becomes
 * a framed message with a grpc-status trailer, an error status or a stream reset. A call that is
 * quick(), or that answers in try_quick(), is handled right on the strand. Any other call runs on
 * the blocking executor, and finish_call() then comes back to the strand. The response buffer
 * starts with prefix bytes that respond_message() fills in once the handler has appended the
 * message.
 */
#include "grpc_server/unary_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <asio/post.hpp>
#include <nghttp2/nghttp2.h>

#include "grpc_server/http2_session.h"
#include "grpc_server/http2_stream.h"
#include "grpc_server/message_reader.h"

namespace grpc_server {

// nghttp2's data source for the response: it copies the unsent rest in pieces of at most `length`
// and tracks progress in `sent`. Example: a 1005-byte response read with length 1000 copies 1000
// bytes, then 5. On the last piece it sets EOF with NO_END_STREAM, so the submitted trailer, not
// the data, ends the stream.
ssize_t Http2Session::Callbacks::read_response(
    nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
    uint32_t* data_flags, nghttp2_data_source* source, void* /*user_data*/) {
  Stream* s = static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, s->response.size() - s->sent);
  std::memcpy(buf, s->response.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->response.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailer[] = {static_nv("grpc-status", "0")};
    if (nghttp2_submit_trailer(session, stream_id, trailer,
                               std::size(trailer)) != 0) {
      // If the trailer cannot be queued, a temporal failure makes nghttp2 reset this stream rather
      // than fail the whole session.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }
  return static_cast<ssize_t>(n);
}

// When the headers already end the stream the call is dispatched at once; otherwise a deadline, if
// any, guards the wait for the body.
void Http2Session::start_unary_call(Stream* s, bool end_stream) {
  s->state = Stream::State::kReceiving;
  if (end_stream) {
    on_request_body_done(s);
  } else if (s->has_deadline) {
    arm_deadline(s);
  }
}

// The reader keeps partial messages and passes each complete one to decode(). The stream is
// charged or released by the change in buffered bytes, not by the chunk size. Example: 10
// buffered, and a chunk completes that message and leaves 3: 7 are released.
void Http2Session::on_body_chunk(Stream* s, const uint8_t* data,
                                 std::size_t size) {
  const std::size_t before = s->reader.buffered();
  Status status = s->reader.feed(data, size, [s](std::string_view message) {
    return s->unary.call->decode(message);
  });
  // A framing error or a decode failure ends the call with that status.
  if (!status.ok()) {
    respond_status(s, status);
    return;
  }
  const std::size_t after = s->reader.buffered();
  if (after > before) {
    charge(s, after - before);
    // Past the process budget a stream that wants to buffer more is reset;
    // past the connection's own budget flow control holds the peer back.
    if (budget_->over()) refuse(s, NGHTTP2_ENHANCE_YOUR_CALM);
  } else if (after < before) {
    release(s, before - after);
  }
}

void Http2Session::on_request_body_done(Stream* s) {
  if (s->state == Stream::State::kStreaming) {
    on_stream_body_done(s);
    return;
  }
  // In any state other than kReceiving the call is already answered or being answered, so a late
  // end of body is ignored.
  if (s->state != Stream::State::kReceiving) return;
  if (Status status = s->reader.finish(); !status.ok()) {
    respond_status(s, status);
    return;
  }
  dispatch(s);
}

// The order matters here: the timer goes first so the deadline cannot fire on a dispatched call,
// and the reader and the stream's charge are dropped before the handler runs.
void Http2Session::dispatch(Stream* s) {
  s->timer.reset();
  // The request body is no longer needed.
  s->reader = MessageReader();
  release_all(s);
  // Placeholder prefix; the handler appends the message after it.
  s->response.assign(kFramePrefix, '\0');
  if (s->unary.call->quick()) {
    // Called from receive(): the answer goes out with the connection's next
    // output, which it takes once the input is in.
    s->state = Stream::State::kIgnoring;  // until answered
    invoke(s);
    s->unary.retire();
    answer_call(s);
    return;
  }
  if (try_quick(s)) {
    s->state = Stream::State::kIgnoring;  // until answered
    s->unary.retire();
    answer_call(s);
    return;
  }
  // calls_in_handler_ counts calls off the strand. The task holds the session through `self`, and
  // it posts finish_call() even when the stream was abandoned, so the count always comes down.
  s->state = Stream::State::kInHandler;
  ++calls_in_handler_;
  asio::post(blocking_, [self = shared_from_this(), s]() mutable {
    if (!s->abandoned.load(std::memory_order_relaxed)) invoke(s);
    Strand strand = self->strand_;
    asio::post(strand, [self = std::move(self), s] { self->finish_call(s); });
  });
}

// True when the call answered here, or threw. False means it needs the blocking executor.
bool Http2Session::try_quick(Stream* s) {
  try {
    std::optional<Status> status =
        s->unary.call->try_quick(s->metadata, s->response);
    if (!status) return false;
    s->status = std::move(*status);
  } catch (...) {
    s->handler_threw = true;
  }
  return true;
}

void Http2Session::invoke(Stream* s) {
  try {
    s->status = s->unary.call->invoke(s->metadata, s->response);
  } catch (...) {
    // A handler that fails this way gets its stream reset; the server goes
    // on.
    s->handler_threw = true;
  }
}

// The call is kept as the stream's spare before the stream can be freed.
void Http2Session::finish_call(Stream* s) {
  s->unary.retire();
  --calls_in_handler_;
  if (s->orphaned || session_ == nullptr) {
    // The stream is gone: nobody is waiting for the answer.
    free_stream(s);
    return;
  }
  answer_call(s);
  // This answer was made outside receive(), so output must be prompted.
  notify_output();
}

// A handler that threw gets a reset, with kInternal recorded as the end code.
void Http2Session::answer_call(Stream* s) {
  if (s->handler_threw) {
    s->end_code = StatusCode::kInternal;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id,
                              NGHTTP2_INTERNAL_ERROR);
  } else if (s->status.ok()) {
    respond_message(s);
  } else {
    respond_status(s, s->status);
  }
}

// The prefix is the gRPC message header: a zero compression byte, then the length in four
// big-endian bytes. Example: a 300-byte message gives 0, 0, 0, 1, 0x2C.
void Http2Session::respond_message(Stream* s) {
  s->state = Stream::State::kResponding;
  const std::size_t length = s->response.size() - kFramePrefix;
  if (length > UINT32_MAX) {
    // Beyond what the frame's length field can carry.
    s->end_code = StatusCode::kInternal;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id,
                              NGHTTP2_INTERNAL_ERROR);
    return;
  }
  s->response[0] = 0;
  s->response[1] = static_cast<char>(length >> 24);
  s->response[2] = static_cast<char>(length >> 16);
  s->response[3] = static_cast<char>(length >> 8);
  s->response[4] = static_cast<char>(length);
  // `sent` restarts so read_response() copies from the front. The whole response is charged and
  // counted in response_bytes_ until it is sent.
  s->sent = 0;
  s->end_code = StatusCode::kOk;
  s->observed.response_bytes = s->response.size();
  charge(s, s->response.size());
  s->response_held = s->response.size();
  response_bytes_ += s->response_held;
  submit_grpc_response(session_, s->id, s, Callbacks::read_response);
}

}  // namespace grpc_server
