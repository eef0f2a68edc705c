/*
 * Bridges an nghttp2 server session to the gRPC Service. Bytes given to receive() run through
 * nghttp2, whose callbacks build a Stream per request, collect its headers, charge their size
 * against the connection and the shared Budget, and, once the headers end, start a unary or
 * streaming call or answer at once with a status. take_output() pulls the frames nghttp2 has
 * queued, up to a limit, and then settles released window credit and resumes drained streams.
 * Streams sit on an intrusive live list and are recycled through a bounded free list. A stream
 * whose handler is still running when nghttp2 closes it is only marked and is freed later.
 */
#include "grpc_server/http2_session.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "grpc_server/grpc_timeout.h"
#include "grpc_server/http2_stream.h"
#include "grpc_server/http_date.h"
#include "grpc_server/message_reader.h"
#include "grpc_server/percent_encoding.h"
#include "routing_store/log.h"
#include "routing_store/utf8.h"

namespace grpc_server {

namespace {

constexpr std::string_view kLogTarget = "grpc_server";
// Recycled Stream objects kept per session.
constexpr std::size_t kMaxFreeStreams = 128;
constexpr std::size_t kExpectedHeaders = 8;
// A metadata entry whose strings are no larger is kept for the next request
// of a recycled Stream.
constexpr std::size_t kMaxKeptHeaderField = 64;
// HTTP/2 counts each header field as its name, its value and 32 bytes.
constexpr std::size_t kHeaderFieldOverhead = 32;

// Views bytes without copying; the view is valid only while the underlying buffer is.
std::string_view view(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The view lasts only while `buf` holds a reference, which is why :path and header fields are
// incref'd before being kept.
std::string_view view(nghttp2_rcbuf* buf) {
  const nghttp2_vec v = nghttp2_rcbuf_get_buf(buf);
  return view(v.base, v.len);
}

// Appends a header to `metadata`, in an entry of `spare` when there is one.
void add_metadata(Metadata& metadata, Metadata& spare, std::string_view name,
                  std::string_view value) {
  // Reusing a spare entry keeps its string buffers, and assign() writes into their capacity
  // instead of allocating.
  if (spare.empty()) {
    metadata.emplace_back(name, value);
    return;
  }
  auto& entry = metadata.emplace_back(std::move(spare.back()));
  spare.pop_back();
  entry.first.assign(name);
  entry.second.assign(value);
}

// True iff `value` is visible ASCII or tab, as a header value must be to be
// read as text.
bool is_header_text(std::string_view value) {
  // Bytes 0x20 to 0x7E and tab pass. "identity" passes; a value containing 0x01 or any byte at or
  // above 0x80 fails.
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// Codes 0..16 map to static text. Any other value is formatted into `storage`, which must outlive
// the returned view: code 42 gives "42" held in storage.
std::string_view status_code_text(StatusCode code, std::string& storage) {
  static constexpr std::string_view kCodes[] = {
      "0", "1",  "2",  "3",  "4",  "5",  "6",  "7", "8",
      "9", "10", "11", "12", "13", "14", "15", "16"};
  const int value = static_cast<int>(code);
  if (value >= 0 && value < static_cast<int>(std::size(kCodes)))
    return kCodes[value];
  storage = std::to_string(value);
  return storage;
}

// Submits a response; if nghttp2 cannot take it, the stream is reset rather
// than left without an answer.
void submit_response(nghttp2_session* session, int32_t stream_id,
                     const nghttp2_nv* headers, std::size_t count,
                     const nghttp2_data_provider* body) {
  // RST_STREAM with INTERNAL_ERROR still ends the stream for the peer.
  if (nghttp2_submit_response(session, stream_id, headers, count, body) != 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id,
                              NGHTTP2_INTERNAL_ERROR);
  }
}

void submit_grpc_response(nghttp2_session* session, int32_t stream_id,
                          void* stream,
                          nghttp2_data_source_read_callback read) {
  // The body is pulled later through `read`, with `stream` as the data source nghttp2 hands back
  // to it.
  const HttpDate date = http_date_now();
  nghttp2_nv headers[] = {
      static_nv(":status", "200"),
      static_nv("content-type", "application/grpc"),
      copied_nv("date", date.view()),
  };
  nghttp2_data_provider body;
  body.source.ptr = stream;
  body.read_callback = read;
  submit_response(session, stream_id, headers, std::size(headers), &body);
}

int Http2Session::Callbacks::on_begin_headers(nghttp2_session* session,
                                              const nghttp2_frame* frame,
                                              void* user_data) {
  // Trailer blocks reset header_list, so each block is measured against kMaxHeaderListSize by
  // itself.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    if (Stream* s = stream(session, frame->hd.stream_id)) s->header_list = 0;
    return 0;
  }
  Http2Session* h = self(user_data);
  // A request block creates the Stream, attaches it as nghttp2 stream data and caches it in
  // found_, so the on_header calls that follow find it without a lookup.
  Stream* s = h->new_stream(frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s);
  h->found_id_ = frame->hd.stream_id;
  h->found_ = s;
  return 0;
}

int Http2Session::Callbacks::on_header(nghttp2_session* /*session*/,
                                       const nghttp2_frame* frame,
                                       nghttp2_rcbuf* name,
                                       nghttp2_rcbuf* value, uint8_t /*flags*/,
                                       void* user_data) {
  // Request headers are taken only in kHeaders and trailers only in kReceiving. In any other state
  // the block is still decoded, because HPACK state must stay in step, but nothing is stored.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = self(user_data)->find_stream(frame->hd.stream_id);
  if (s == nullptr) return 0;
  const std::string_view n = view(name);
  const std::string_view v = view(value);
  const bool trailers = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
  if (trailers ? s->state != Stream::State::kReceiving
               : s->state != Stream::State::kHeaders)
    return 0;  // refused or answered: the rest is only decoded
  // The header-list size announced in SETTINGS holds for every block; the
  // stored headers count against the budgets.
  Http2Session* h = self(user_data);
  // Each field costs name + value + 32: "x-route: north" adds 7 + 5 + 32 = 44. Going past the
  // limit refuses the stream with ENHANCE_YOUR_CALM.
  s->header_list += n.size() + v.size() + kHeaderFieldOverhead;
  if (s->header_list > kMaxHeaderListSize) {
    h->refuse(s, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  // Request pseudo-headers are not charged; regular headers and trailers are. When the connection
  // or the shared budget goes over, the stream is refused with REFUSED_STREAM.
  if (trailers || n.empty() || n[0] != ':') {
    h->charge(s, n.size() + v.size());
    if (h->connection_over() || h->budget_->over()) {
      h->refuse(s, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
  }
  if (trailers) {
    // Trailers join the call's metadata.
    add_metadata(s->metadata, s->spare_metadata, n, v);
    return 0;
  }
  if (!n.empty() && n[0] == ':') {
    // Only the first :path is kept. Its reference keeps the view valid until
    // on_request_headers_done releases it.
    if (n == ":path" && s->path == nullptr) {
      nghttp2_rcbuf_incref(value);
      s->path = value;
    }
    return 0;
  }
  // The first grpc-timeout sets the deadline. A malformed one leaves the call without a deadline
  // and is only logged at trace level. Either way the header still falls through and is kept as
  // metadata.
  if (n == "grpc-timeout" && !s->has_deadline) {
    if (std::optional<std::chrono::nanoseconds> t = parse_grpc_timeout(v)) {
      s->has_deadline = true;
      s->timeout = *t;
    } else if (routing_store::log_enabled(routing_store::LogLevel::kTrace,
                                          kLogTarget)) {
      routing_store::log(routing_store::LogLevel::kTrace, kLogTarget,
                         "Error parsing `grpc-timeout` header",
                         {{"value", routing_store::lossy_utf8(v)}});
    }
  } else if (n == "grpc-encoding" && !s->has_encoding && is_header_text(v)) {
    s->has_encoding = true;
    s->encoding.assign(v);
  }
  // Fields are kept by reference so they can become metadata once the path is known, and only if
  // the chosen call reads metadata.
  nghttp2_rcbuf_incref(name);
  nghttp2_rcbuf_incref(value);
  s->header_fields.emplace_back(name, value);
  return 0;
}

int Http2Session::Callbacks::on_frame_recv(nghttp2_session* /*session*/,
                                           const nghttp2_frame* frame,
                                           void* user_data) {
  // The peer's first non-ACK SETTINGS marks the HTTP/2 handshake as done.
  if (frame->hd.type == NGHTTP2_SETTINGS &&
      (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    self(user_data)->handshake_done_ = true;
    return 0;
  }
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
    return 0;
  Stream* s = self(user_data)->find_stream(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // The end of the request headers starts the call. END_STREAM on DATA or on trailers ends the
  // request body.
  if (frame->hd.type == NGHTTP2_HEADERS &&
      frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self(user_data)->on_request_headers_done(s, end_stream);
  } else if (end_stream) {
    self(user_data)->on_request_body_done(s);
  }
  return 0;
}

int Http2Session::Callbacks::on_data_chunk_recv(nghttp2_session* /*session*/,
                                                uint8_t /*flags*/,
                                                int32_t stream_id,
                                                const uint8_t* data, size_t len,
                                                void* user_data) {
  Http2Session* h = self(user_data);
  Stream* s = h->find_stream(stream_id);
  // Every byte is counted for the observer, whatever the stream's state.
  if (s != nullptr) s->observed.request_bytes += len;
  if (s != nullptr && s->state == Stream::State::kReceiving) {
    h->on_body_chunk(s, data, len);
    // The chunk is handed over before its credit goes back to the peer, with the last argument
    // telling consume() whether the stream still holds unread body bytes.
    h->consume(stream_id, len,
               s->state == Stream::State::kReceiving && s->held > 0);
  } else if (s != nullptr && s->state == Stream::State::kStreaming &&
             !s->streaming.ended && !s->streaming.broken) {
    h->on_stream_chunk(s, data, len);
    if (s->state == Stream::State::kStreaming && !s->streaming.ended &&
        s->streaming.inbox_held > kStreamBuffer) {
      // Its step falls behind: the peer may send no more on this stream
      // until the queue shrinks.
      s->streaming.held_window += len;
      h->consume_connection(len, true);
    } else {
      h->consume(stream_id, len,
                 s->state == Stream::State::kStreaming && s->held > 0);
    }
  } else {
    // Data for a stream that is refused, answered or unknown is still consumed, so the connection
    // window does not shrink for bytes nobody reads.
    h->consume(stream_id, len, false);
  }
  return 0;
}

int Http2Session::Callbacks::on_frame_send(nghttp2_session* session,
                                           const nghttp2_frame* frame,
                                           void* /*user_data*/) {
  // A response that ends before its request did: ask the peer to stop
  // sending the rest of the request.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) ==
          0) {
    // NO_ERROR tells the peer this is not a failure, only that the rest of the request is not
    // needed.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Http2Session::Callbacks::on_stream_close(nghttp2_session* session,
                                             int32_t stream_id,
                                             uint32_t /*error_code*/,
                                             void* user_data) {
  Http2Session* h = self(user_data);
  Stream* s = h->find_stream(stream_id);
  if (s == nullptr) return 0;
  // Clearing the stream data and the found_ cache means no later callback or timer lookup can
  // reach this Stream.
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  h->found_ = nullptr;
  h->observe_end(s);
  // A handler thread may still be using the Stream, so it is only marked. abandoned is atomic
  // because that thread reads it.
  if (s->state == Stream::State::kInHandler || s->streaming.step_running) {
    s->orphaned = true;  // freed when its handler comes back
    s->abandoned.store(true, std::memory_order_relaxed);
  } else {
    h->free_stream(s);
  }
  return 0;
}

std::shared_ptr<Http2Session> Http2Session::create(
    std::shared_ptr<const Service> service, Strand strand, Executor blocking,
    std::shared_ptr<Budget> budget, std::shared_ptr<Observer> observer,
    std::string peer) {
  // With no budget given, the session gets one of its own.
  if (budget == nullptr) budget = std::make_shared<Budget>();
  std::shared_ptr<Http2Session> session(new Http2Session(
      std::move(service), std::move(strand), std::move(blocking),
      std::move(budget), std::move(observer), std::move(peer)));
  // A failed init does not throw. It sets bad_client_, which makes receive() fail, take_output()
  // write nothing and wants_io() false, so the connection ends.
  if (!session->init()) session->bad_client_ = true;
  return session;
}

Http2Session::Http2Session(std::shared_ptr<const Service> service,
                           Strand strand, Executor blocking,
                           std::shared_ptr<Budget> budget,
                           std::shared_ptr<Observer> observer, std::string peer)
    : service_(std::move(service)),
      strand_(std::move(strand)),
      blocking_(std::move(blocking)),
      budget_(std::move(budget)),
      observer_(std::move(observer)),
      peer_(std::move(peer)) {}

Http2Session::~Http2Session() {
  shutdown();
  // What this connection took (its buffers, its streams, its share of the
  // allocator's bookkeeping) goes back to the system; the trimmer keeps the
  // rate down when many connections end.
  budget_->request_trim();
  // Streams whose handler task was dropped without running (the run time was
  // torn down first).
  while (streams_ != nullptr) {
    Stream* next = streams_->next;
    observe_end(streams_);
    delete streams_;
    streams_ = next;
  }
  // The free list also holds streams that shutdown() recycled, because it freed them while
  // session_ was still set.
  while (free_streams_ != nullptr) {
    Stream* next = free_streams_->next;
    delete free_streams_;
    free_streams_ = next;
  }
}

bool Http2Session::init() {
  nghttp2_session_callbacks* callbacks;
  // nghttp2 copies the callbacks and options into the session, so both are deleted right after
  // session creation, on success and on failure.
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback2(callbacks,
                                                    Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(
      callbacks, Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, Callbacks::on_stream_close);
  // Flow-control credit is granted by consume(), so that a connection over its
  // budget stops being sent request bodies.
  nghttp2_option* option;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  // With no limit on concurrent streams nghttp2 would otherwise keep every
  // closed stream (for the priority tree) until the connection ends: memory
  // that grows with each call, fresh pages for each new stream.
  nghttp2_option_set_no_closed_streams(option, 1);
  // memory_ supplies nghttp2's allocator, so the session's memory is allocated through this
  // session's own allocator object.
  const int rv = nghttp2_session_server_new3(&session_, callbacks, this, option,
                                             memory_.mem());
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // The session queues the same SETTINGS and window increase that greeting() serializes, so it
  // applies the limits the peer was told.
  return submit_greeting(session_);
}

bool Http2Session::submit_greeting(nghttp2_session* session) {
  // No SETTINGS_MAX_CONCURRENT_STREAMS: the number of streams is not limited.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  // SETTINGS_INITIAL_WINDOW_SIZE covers streams only. The connection window (stream 0) is raised
  // separately to kInitialConnectionWindow.
  return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings,
                                 std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                               kInitialConnectionWindow) == 0;
}

const std::string& Http2Session::greeting() {
  // Built once, thread-safely as a function-local static, from a throwaway session with no user
  // data. If nghttp2 fails, it stays empty for the life of the process.
  static const std::string bytes = [] {
    std::string out;
    nghttp2_session_callbacks* callbacks;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return out;
    nghttp2_session* session;
    const int rv = nghttp2_session_server_new(&session, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return out;
    if (submit_greeting(session)) {
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
        out.append(reinterpret_cast<const char*>(data),
                   static_cast<std::size_t>(n));
    }
    nghttp2_session_del(session);
    return out;
  }();
  return bytes;
}

bool Http2Session::receive(const uint8_t* data, std::size_t size) {
  if (session_ == nullptr || bad_client_) return false;
  // nghttp2 either takes every byte or returns a negative error. After an error, every later
  // receive() returns false.
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) {
    // Not HTTP/2 at all, or a failure nghttp2 cannot answer: close without
    // another word.
    bad_client_ = true;
    return false;
  }
  return true;
}

void Http2Session::take_output(std::string& out, std::size_t limit) {
  if (session_ == nullptr || bad_client_) return;
  // The limit is checked before each append, so `out` can end up past `limit` by one chunk from
  // nghttp2.
  while (out.size() < limit) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      bad_client_ = true;
      return;
    }
    if (n == 0) {
      // When nghttp2 has nothing left, credit released while sending or streams that drained may
      // still queue more frames, so they are settled and the loop asks again.
      if (!released_in_send_ && drained_streams_.empty()) return;
      // Window updates and further responses may follow.
      settle_sent_output();
      continue;
    }
    out.append(reinterpret_cast<const char*>(data),
               static_cast<std::size_t>(n));
  }
  settle_sent_output();
}

void Http2Session::settle_sent_output() {
  if (released_in_send_) {
    released_in_send_ = false;
    retry_window();
  }
  if (drained_streams_.empty() || session_ == nullptr) return;
  // The ids are swapped out first, so run_steps can queue newly drained streams without disturbing
  // this loop. Ids whose stream has closed find nothing and are skipped.
  std::vector<int32_t> ids;
  ids.swap(drained_streams_);
  for (const int32_t id : ids) {
    if (Stream* s = Callbacks::stream(session_, id)) run_steps(s);
  }
}

bool Http2Session::wants_io() const {
  // False once nghttp2 wants neither to read nor to write, for example after a GOAWAY has gone out
  // and every stream has ended.
  return session_ != nullptr && !bad_client_ &&
         (nghttp2_session_want_read(session_) != 0 ||
          nghttp2_session_want_write(session_) != 0);
}

void Http2Session::shutdown() {
  // The listener is dropped first, so notify_output() does nothing from here on.
  listener_ = nullptr;
  if (session_ == nullptr) return;
  // Orphaned streams stay linked after this loop; the destructor deletes whatever is still on
  // streams_.
  for (Stream* s = streams_; s != nullptr;) {
    Stream* next = s->next;
    observe_end(s);
    if (s->state == Stream::State::kInHandler || s->streaming.step_running) {
      s->orphaned = true;  // freed when its handler comes back
      s->abandoned.store(true, std::memory_order_relaxed);
    } else {
      free_stream(s);
    }
    s = next;
  }
  nghttp2_session_del(session_);
  session_ = nullptr;
}

Http2Session::Stream* Http2Session::new_stream(int32_t id) {
  // A recycled Stream keeps the capacity of its vectors and strings, so the reserve below happens
  // only for one that is newly allocated.
  Stream* s = free_streams_;
  if (s != nullptr) {
    free_streams_ = s->next;
    --free_count_;
  } else {
    s = new Stream;
  }
  s->id = id;
  // A gRPC request carries a handful of headers; one allocation for them.
  if (s->metadata.capacity() == 0) {
    s->metadata.reserve(kExpectedHeaders);
    s->spare_metadata.reserve(kExpectedHeaders);
    s->header_fields.reserve(kExpectedHeaders);
  }
  s->prev = nullptr;
  // The new stream goes at the head of the doubly linked live list.
  s->next = streams_;
  if (streams_ != nullptr) streams_->prev = s;
  streams_ = s;
  s->linked = true;
  ++live_streams_;
  observe_start(s);
  return s;
}

void Http2Session::unlink(Stream* s) {
  // Guarded by `linked`, so unlinking twice leaves the list unchanged.
  if (!s->linked) return;
  if (s->prev != nullptr) s->prev->next = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  if (streams_ == s) streams_ = s->next;
  s->prev = s->next = nullptr;
  s->linked = false;
}

Http2Session::Stream* Http2Session::find_stream(int32_t id) {
  // A one-entry cache in front of nghttp2's lookup. Every path that frees or detaches a Stream
  // must clear found_, or this would return a dangling pointer.
  if (found_ != nullptr && found_id_ == id) return found_;
  Stream* s = Callbacks::stream(session_, id);
  if (s != nullptr) {
    found_id_ = id;
    found_ = s;
  }
  return s;
}

void Http2Session::free_stream(Stream* s) {
  if (found_ == s) found_ = nullptr;
  observe_end(s);
  unlink(s);
  --live_streams_;
  if (s->active) --active_requests_;
  s->active = false;
  release_all(s);
  // References are released on both paths, before the Stream is either deleted or reset for reuse.
  if (s->path != nullptr) nghttp2_rcbuf_decref(s->path);
  release_header_fields(s);
  // With no session (during teardown) or with 128 streams already free, the Stream is deleted
  // instead of kept.
  if (session_ == nullptr || free_count_ >= kMaxFreeStreams) {
    delete s;
    return;
  }
  s->state = Stream::State::kHeaders;
  s->orphaned = false;
  s->abandoned.store(false, std::memory_order_relaxed);
  s->has_deadline = false;
  s->has_encoding = false;
  s->path = nullptr;
  s->unary.retire();
  s->streaming.reset();
  // At most 8 metadata entries whose strings fit in 64 bytes become spares: a 100-byte value is
  // dropped with its buffer.
  for (auto& entry : s->metadata) {
    if (s->spare_metadata.size() < kExpectedHeaders &&
        entry.first.capacity() <= kMaxKeptHeaderField &&
        entry.second.capacity() <= kMaxKeptHeaderField)
      s->spare_metadata.push_back(std::move(entry));
  }
  s->metadata.clear();
  s->reader = MessageReader();
  s->timer.reset();
  if (s->response.capacity() > kMaxKeptResponse) {
    std::string().swap(s->response);
  } else {
    s->response.clear();
  }
  s->sent = 0;
  s->status = Status();
  s->handler_threw = false;
  s->header_list = 0;
  // Vectors that grew past 8 entries are swapped for empty ones, so a stream with many headers
  // does not pin its memory while it sits in the free list.
  if (s->metadata.capacity() > kExpectedHeaders) Metadata().swap(s->metadata);
  if (s->header_fields.capacity() > kExpectedHeaders) {
    std::vector<std::pair<nghttp2_rcbuf*, nghttp2_rcbuf*>>().swap(
        s->header_fields);
  }
  s->next = free_streams_;
  free_streams_ = s;
  ++free_count_;
}

void Http2Session::release_header_fields(Stream* s) {
  for (const auto& [name, value] : s->header_fields) {
    nghttp2_rcbuf_decref(name);
    nghttp2_rcbuf_decref(value);
  }
  s->header_fields.clear();
}

void Http2Session::on_request_headers_done(Stream* s, bool end_stream) {
  // Runs once per stream: later header blocks find it out of kHeaders.
  if (s->state != Stream::State::kHeaders) return;
  s->active = true;
  ++active_requests_;
  ++requests_started_;
  std::string_view path =
      s->path != nullptr ? view(s->path) : std::string_view();
  // A query string is cut off before routing: "/test.Fake/Echo?x=1" routes as "/test.Fake/Echo".
  if (const std::size_t query = path.find('?');
      query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  if (path.starts_with(service_->prefix())) {
    // A spare unary call for the same path is reused first. Otherwise a unary call is started, and
    // only if the service has none for the path is a streaming call tried.
    s->unary.call = s->unary.take_spare(path);
    if (s->unary.call == nullptr) {
      s->unary.call = service_->start_call(path);
      if (s->unary.call != nullptr) s->unary.path.assign(path);
    }
    if (s->unary.call == nullptr)
      s->streaming.call = service_->start_streaming_call(path);
  }
  if (s->observed.on) {
    s->observed.method.assign(path);
    s->observed.known_method =
        s->unary.call != nullptr || s->streaming.call != nullptr;
  }
  if (s->path != nullptr) {
    nghttp2_rcbuf_decref(s->path);
    s->path = nullptr;
  }
  // Header fields become call metadata only for a unary call that reads it; their references are
  // released either way.
  if (s->unary.call != nullptr && s->unary.call->reads_metadata()) {
    for (const auto& [name, value] : s->header_fields)
      add_metadata(s->metadata, s->spare_metadata, view(name), view(value));
  }
  release_header_fields(s);
  // No call for the path, or a path outside the service's prefix, gets grpc-status 12 at once.
  if (s->unary.call == nullptr && s->streaming.call == nullptr) {
    respond_unknown_path(s);
    return;
  }
  // Only "identity" or no grpc-encoding is accepted. "gzip" gets UNIMPLEMENTED, with
  // grpc-accept-encoding naming identity.
  if (s->has_encoding && s->encoding != "identity") {
    respond_status(s, {StatusCode::kUnimplemented,
                       "Content is compressed with `" + s->encoding +
                           "` which isn't supported",
                       {{"grpc-accept-encoding", "identity"}}});
    return;
  }
  if (s->streaming.call != nullptr) {
    start_streaming_call(s, end_stream);
  } else {
    start_unary_call(s, end_stream);
  }
}

void Http2Session::arm_deadline(Stream* s) {
  // The timer runs on the connection's strand, so on_deadline never races the session's other
  // work.
  s->timer.emplace(strand_);
  s->timer->expires_after(s->timeout);
  s->timer->async_wait(
      [self = shared_from_this(), id = s->id](const asio::error_code& ec) {
        if (!ec) self->on_deadline(id);
      });
}

void Http2Session::on_deadline(int32_t stream_id) {
  if (session_ == nullptr) return;
  Stream* s = Callbacks::stream(session_, stream_id);
  if (s == nullptr) return;
  // Only a streaming call not yet ended, or a request still receiving its body, is cut. A call
  // already in its handler, or already answered, runs to its end.
  if (s->state == Stream::State::kStreaming && !s->streaming.ended) {
    end_streaming_call(s, {StatusCode::kCancelled, "Timeout expired", {}});
  } else if (s->state == Stream::State::kReceiving) {
    respond_status(s, {StatusCode::kCancelled, "Timeout expired", {}});
  } else {
    return;
  }
  // The listener is told because the status frames are queued but not yet written.
  notify_output();
}

void Http2Session::respond_unknown_path(Stream* s) {
  // kIgnoring drops any body that follows. The answer is trailers-only: headers with grpc-status
  // and END_STREAM, and no body.
  s->state = Stream::State::kIgnoring;
  s->end_code = StatusCode::kUnimplemented;
  const HttpDate date = http_date_now();
  nghttp2_nv headers[] = {
      static_nv(":status", "200"),
      static_nv("grpc-status", "12"),
      static_nv("content-type", "application/grpc"),
      static_nv("content-length", "0"),
      copied_nv("date", date.view()),
  };
  submit_response(session_, s->id, headers, std::size(headers), nullptr);
}

void Http2Session::respond_status(Stream* s, const Status& status) {
  s->state = Stream::State::kIgnoring;
  s->end_code = status.code;
  s->timer.reset();
  const HttpDate date = http_date_now();
  std::string code_storage;
  const std::string_view code = status_code_text(status.code, code_storage);
  // The message is percent-encoded and left out when it is empty. The reserve covers the six fixed
  // headers plus the status metadata.
  const std::string message = percent_encode_grpc_message(status.message);
  std::vector<nghttp2_nv> headers;
  headers.reserve(6 + status.metadata.size());
  headers.push_back(static_nv(":status", "200"));
  headers.push_back(static_nv("content-type", "application/grpc"));
  headers.push_back(copied_nv("grpc-status", code));
  if (!message.empty()) headers.push_back(copied_nv("grpc-message", message));
  for (const auto& [name, value] : status.metadata)
    headers.push_back(copied_nv(name, value));
  headers.push_back(copied_nv("date", date.view()));
  headers.push_back(static_nv("content-length", "0"));
  submit_response(session_, s->id, headers.data(), headers.size(), nullptr);
}

void Http2Session::notify_output() {
  if (listener_ != nullptr) listener_->on_session_output();
}

void Http2Session::go_away() {
  if (session_ == nullptr || bad_client_) return;
  // Sends GOAWAY and ends the session once pending output is written; nghttp2 then reports no
  // further I/O wanted.
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void Http2Session::announce_shutdown() {
  if (session_ == nullptr || bad_client_) return;
  // nghttp2's shutdown notice is a GOAWAY naming the largest stream id, so streams still in flight
  // are kept. drain() later names the real last stream.
  nghttp2_submit_shutdown_notice(session_);
}

void Http2Session::drain() {
  if (session_ == nullptr || bad_client_) return;
  // Names the last stream nghttp2 processed, so the calls already taken are still answered and
  // newer streams are refused.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

}  // namespace grpc_server
