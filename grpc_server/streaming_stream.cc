/*
 * Drives the streaming calls of an Http2Session. Request bytes pass through each stream's
 * MessageReader into an inbox. run_steps() picks one step at a time and posts it to the blocking
 * pool. finish_step(), back on the strand, appends the step's output to the stream's response or
 * ends the call, then looks for the next step. flush_stream() submits the headers with
 * read_stream() as the data source, or resumes that source. read_stream() hands bytes to nghttp2,
 * defers while the call still runs, and submits the trailers once it has ended.
 */
#include "grpc_server/streaming_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <nghttp2/nghttp2.h>

#include "grpc_server/http2_session.h"
#include "grpc_server/http2_stream.h"
#include "grpc_server/message_reader.h"
#include "grpc_server/percent_encoding.h"

namespace grpc_server {

// Runs on_wake() of a streaming call on the session's strand. Holds nothing
// of the session but a weak reference, so that it may outlive the session and
// its run time.
class Http2Session::Waker final : public CallWaker {
 public:
  // Holds only a weak reference, so a waker kept by a handler never keeps the session alive.
  Waker(std::weak_ptr<Http2Session> session, int32_t stream_id)
      : session_(std::move(session)), stream_id_(stream_id) {}

  void wake() override {
    // If the session is gone, the wake is simply dropped.
    std::shared_ptr<Http2Session> self = session_.lock();
    if (self == nullptr) return;
    // The strand is copied before `self` is moved into the lambda below, so it is never read
    // through a moved-from pointer.
    Strand strand = self->strand_;
    asio::post(strand, [self = std::move(self), id = stream_id_] {
      self->on_wake(id);
    });
  }

 private:
  const std::weak_ptr<Http2Session> session_;
  const int32_t stream_id_;
};

ssize_t Http2Session::Callbacks::read_stream(
    nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
    uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
  Stream* s = static_cast<Stream*>(source->ptr);
  Http2Session* h = self(user_data);
  // s->sent is how far into s->response nghttp2 has already been given bytes.
  const std::size_t unsent = s->response.size() - s->sent;
  const std::size_t n = std::min(length, unsent);
  std::memcpy(buf, s->response.data() + s->sent, n);
  s->sent += n;
  // Passes the unsent count from before this copy, so release_sent() can tell when the stream
  // falls back under kStreamBuffer.
  if (n > 0) h->release_sent(s, n, unsent);
  if (s->sent < s->response.size()) return static_cast<ssize_t>(n);
  // Everything has been sent: a buffer whose capacity exceeds kMaxKeptResponse is dropped; a
  // smaller one is cleared and kept for reuse.
  if (s->response.capacity() > kMaxKeptResponse) {
    std::string().swap(s->response);
  } else {
    s->response.clear();
  }
  s->sent = 0;
  // While the call is still running, bytes copied in this call are returned first. The next call,
  // finding nothing, returns NGHTTP2_ERR_DEFERRED and sets data_deferred so that flush_stream()
  // resumes the source.
  if (!s->streaming.ended) {
    if (n > 0) return static_cast<ssize_t>(n);
    s->streaming.data_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  // code_storage lives until the trailers are submitted, so the view `code` can point into it.
  std::string code_storage;
  const std::string_view code = status_code_text(s->status.code, code_storage);
  const std::string message = percent_encode_grpc_message(s->status.message);
  std::vector<nghttp2_nv> trailers;
  trailers.reserve(2 + s->status.metadata.size());
  trailers.push_back(copied_nv("grpc-status", code));
  // grpc-message is left out when the percent-encoded message is empty.
  if (!message.empty()) trailers.push_back(copied_nv("grpc-message", message));
  for (const auto& [name, value] : s->status.metadata)
    trailers.push_back(copied_nv(name, value));
  if (nghttp2_submit_trailer(session, stream_id, trailers.data(),
                             trailers.size()) != 0) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // The trailers are queued at this point, so the stream only has to finish sending.
  s->state = Stream::State::kResponding;
  return static_cast<ssize_t>(n);
}

void Http2Session::start_streaming_call(Stream* s, bool end_stream) {
  s->state = Stream::State::kStreaming;
  s->streaming.waker = std::make_shared<Waker>(weak_from_this(), s->id);
  // The deadline is armed only for a request that carried one.
  if (s->has_deadline) arm_deadline(s);
  // If the headers already ended the request, the call is half-closed at once.
  if (end_stream) on_stream_body_done(s);
}

void Http2Session::on_stream_chunk(Stream* s, const uint8_t* data,
                                   std::size_t size) {
  // Measuring the reader's buffered bytes before and after lets only the change in a partly
  // received frame be charged or released.
  const std::size_t before = s->reader.buffered();
  Status status = s->reader.feed(data, size, [this, s](std::string_view m) {
    // Each complete message costs its size plus kQueuedMessageOverhead until a step consumes it.
    const std::size_t cost = m.size() + kQueuedMessageOverhead;
    s->streaming.inbox.emplace_back(m);
    s->streaming.inbox_held += cost;
    charge(s, cost);
    return Status::Ok();
  });
  const std::size_t after = s->reader.buffered();
  if (after > before) {
    charge(s, after - before);
  } else if (after < before) {
    release(s, before - after);
  }
  // On a decode failure, the reader's buffer is released and the reader reset. The status is kept
  // in `broken`, and run_steps() ends the call with it only after the queued messages have been
  // delivered.
  if (!status.ok()) {
    s->streaming.broken = std::move(status);
    release(s, std::min(s->reader.buffered(), s->held));
    s->reader = MessageReader();
    run_steps(s);
    return;
  }
  // Once the process-wide budget is over its limit, the stream is reset with ENHANCE_YOUR_CALM
  // instead of queuing more.
  if (budget_->over()) {
    refuse(s, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  run_steps(s);
}

void Http2Session::on_stream_body_done(Stream* s) {
  if (s->streaming.ended || s->streaming.broken) return;
  // A body that ends inside a frame is an Internal error; only a clean end half-closes the call.
  if (s->reader.in_frame()) {
    s->streaming.broken =
        Status{StatusCode::kInternal, "Unexpected EOF decoding stream.", {}};
  } else {
    s->streaming.half_closed = true;
  }
  run_steps(s);
}

void Http2Session::on_wake(int32_t stream_id) {
  if (session_ == nullptr) return;
  Stream* s = Callbacks::stream(session_, stream_id);
  // A wake for a stream that is gone, no longer streaming, or ended is dropped.
  if (s == nullptr || s->state != Stream::State::kStreaming ||
      s->streaming.ended)
    return;
  // Several wakes before a step runs set this one flag, so on_wake() runs once for all of them.
  s->streaming.wake_pending = true;
  run_steps(s);
  notify_output();
}

// At most one step runs at a time, and none runs while the unsent response exceeds kStreamBuffer.
void Http2Session::run_steps(Stream* s) {
  if (s->state != Stream::State::kStreaming || s->streaming.ended ||
      s->streaming.step_running ||
      s->response.size() - s->sent > kStreamBuffer) {
    return;
  }
  enum class Step { kMessage, kHalfClose, kWake } step;
  // Order of precedence: a wake, then a queued message, then a decode failure, then half-close.
  // Every message decoded before a failure or half-close therefore reaches the handler first.
  if (s->streaming.wake_pending) {
    step = Step::kWake;
    s->streaming.wake_pending = false;
  } else if (!s->streaming.inbox.empty()) {
    step = Step::kMessage;
    s->streaming.step_message = std::move(s->streaming.inbox.front());
    s->streaming.inbox.pop_front();
    // Remembers the message's cost so that finish_step() releases exactly that amount.
    s->streaming.step_charge =
        s->streaming.step_message.size() + kQueuedMessageOverhead;
  } else if (s->streaming.broken) {
    Status status = std::move(*s->streaming.broken);
    s->streaming.broken.reset();
    end_streaming_call(s, std::move(status));
    return;
  } else if (s->streaming.half_closed) {
    step = Step::kHalfClose;
    s->streaming.half_closed = false;
  } else {
    return;
  }
  s->streaming.step_running = true;
  // Each running step adds kCallReserve to the pending output counted by output_backlogged().
  ++calls_in_handler_;
  // `self` keeps the session alive until finish_step() runs; `s` is a raw pointer, valid because
  // an orphaned stream is freed only in finish_step().
  asio::post(blocking_, [self = shared_from_this(), s, step]() mutable {
    StreamOutput out(s->streaming.waker);
    try {
      // An abandoned stream skips its handler but still posts finish_step(), so the counters are
      // restored.
      if (!s->abandoned.load(std::memory_order_relaxed)) {
        switch (step) {
          case Step::kMessage:
            s->streaming.step_result =
                s->streaming.call->on_message(s->streaming.step_message, out);
            break;
          case Step::kHalfClose:
            s->streaming.step_result = s->streaming.call->on_half_close(out);
            break;
          case Step::kWake:
            s->streaming.step_result = s->streaming.call->on_wake(out);
            break;
        }
      }
    } catch (...) {
      // As with a unary handler: the stream is reset, the server goes on.
      s->handler_threw = true;
    }
    s->streaming.step_out = std::move(out.bytes());
    // As in wake(): the strand is copied before `self` is moved.
    Strand strand = self->strand_;
    asio::post(strand, [self = std::move(self), s] { self->finish_step(s); });
  });
}

void Http2Session::finish_step(Stream* s) {
  // The running flag and the handler count are undone before any early return, so later steps are
  // never blocked.
  s->streaming.step_running = false;
  --calls_in_handler_;
  // Swapping with an empty string frees the message's memory, not just its contents.
  std::string().swap(s->streaming.step_message);
  std::optional<Status> result = std::move(s->streaming.step_result);
  s->streaming.step_result.reset();
  std::string out = std::move(s->streaming.step_out);
  s->streaming.step_out.clear();
  // A stream orphaned while its step ran is freed here, because the step still referred to it.
  if (s->orphaned || session_ == nullptr) {
    free_stream(s);
    return;
  }
  if (s->state != Stream::State::kStreaming || s->streaming.ended) {
    // Ended meanwhile (a deadline, a refusal): the step's work is dropped.
    s->streaming.step_charge = 0;
    return;
  }
  // The release is capped at s->held so that neither counter can drop below zero.
  release(s, std::min(s->streaming.step_charge, s->held));
  s->streaming.inbox_held -=
      std::min(s->streaming.step_charge, s->streaming.inbox_held);
  s->streaming.step_charge = 0;
  // Stream window held back while the inbox was full is granted once the inbox is back within
  // kStreamBuffer.
  if (s->streaming.held_window > 0 &&
      s->streaming.inbox_held <= kStreamBuffer) {
    nghttp2_session_consume_stream(session_, s->id, s->streaming.held_window);
    s->streaming.held_window = 0;
  }
  if (s->handler_threw) {
    refuse(s, NGHTTP2_INTERNAL_ERROR);
    notify_output();
    return;
  }
  // The step's output is charged and counted as response bytes until release_sent() finds it sent;
  // it is moved in whole when nothing is pending.
  if (!out.empty()) {
    charge(s, out.size());
    s->response_held += out.size();
    response_bytes_ += out.size();
    if (s->response.empty()) {
      s->response = std::move(out);
    } else {
      s->response += out;
    }
  }
  if (result) {
    end_streaming_call(s, std::move(*result));
  } else {
    // With no final status, the output is flushed and the next queued event, if any, is started.
    flush_stream(s);
    run_steps(s);
  }
  notify_output();
}

void Http2Session::end_streaming_call(Stream* s, Status status) {
  s->streaming.ended = true;
  s->end_code = status.code;
  s->status = std::move(status);
  s->timer.reset();
  s->streaming.half_closed = false;
  s->streaming.wake_pending = false;
  // Releases the queued messages' charge but keeps the running step's share in inbox_held, since
  // finish_step() releases that.
  if (s->streaming.inbox_held > s->streaming.step_charge) {
    const std::size_t queued =
        s->streaming.inbox_held - s->streaming.step_charge;
    release(s, std::min(queued, s->held));
    s->streaming.inbox_held = s->streaming.step_charge;
  }
  s->streaming.inbox.clear();
  flush_stream(s);
}

// The first output submits the response headers with read_stream() as the data source; later
// output resumes a source that had deferred.
void Http2Session::flush_stream(Stream* s) {
  if (!s->streaming.headers_sent) {
    if (s->response.size() == s->sent) {
      // Nothing written: a status alone is answered trailers-only.
      if (s->streaming.ended) respond_status(s, s->status);
      return;
    }
    s->streaming.headers_sent = true;
    submit_grpc_response(session_, s->id, s, Callbacks::read_stream);
  } else if (s->streaming.data_deferred) {
    s->streaming.data_deferred = false;
    nghttp2_session_resume_data(session_, s->id);
  }
}

}  // namespace grpc_server
