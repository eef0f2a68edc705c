#include "grpc_server/http2_session.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "grpc_server/grpc_timeout.h"
#include "grpc_server/http_date.h"
#include "grpc_server/message_reader.h"
#include "grpc_server/percent_encoding.h"
#include "routing_store/log.h"
#include "routing_store/utf8.h"

namespace grpc_server {

namespace {

constexpr std::string_view kLogTarget = "grpc_server";
constexpr std::size_t kFramePrefix = 5;
// Recycled Stream objects kept per session, and the response capacity a
// recycled Stream may keep.
constexpr std::size_t kMaxFreeStreams = 128;
constexpr std::size_t kMaxKeptResponse = 64 * 1024;
constexpr std::size_t kExpectedHeaders = 8;
// HTTP/2 counts each header field as its name, its value and 32 bytes.
constexpr std::size_t kHeaderFieldOverhead = 32;
// What a call in its handler is expected to add in response bytes: the
// connection stops reading once these and the unsent responses fill its
// budget.
constexpr std::size_t kCallReserve = 16 * 1024;
// What a request message waiting in a streaming call's queue costs besides its
// bytes.
constexpr std::size_t kQueuedMessageOverhead = sizeof(std::string);
// Streams reset for exceeding a limit before the connection is told to go away
// with ENHANCE_YOUR_CALM.
constexpr std::size_t kMaxRefusedStreams = 16;

std::string_view view(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string_view view(nghttp2_rcbuf* buf) {
  const nghttp2_vec v = nghttp2_rcbuf_get_buf(buf);
  return view(v.base, v.len);
}

// A header whose name and value live as long as the program.
nghttp2_nv static_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// A header that nghttp2 copies when the frame is submitted.
nghttp2_nv copied_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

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

// True iff `value` is visible ASCII or tab, as a header value must be to be
// read as text.
bool is_header_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// Submits a response; if nghttp2 cannot take it, the stream is reset rather
// than left without an answer.
void submit_response(nghttp2_session* session, int32_t stream_id,
                     const nghttp2_nv* headers, std::size_t count,
                     const nghttp2_data_provider* body) {
  if (nghttp2_submit_response(session, stream_id, headers, count, body) != 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id,
                              NGHTTP2_INTERNAL_ERROR);
  }
}

}  // namespace

struct Http2Session::Stream {
  enum class State : uint8_t {
    kHeaders,     // request headers arriving
    kReceiving,   // known method, body arriving
    kIgnoring,    // answered before the request ended; the rest is dropped
    kInHandler,   // owned by the handler task
    kResponding,  // response submitted
    kStreaming    // streaming call, until its trailers are submitted
  };

  int32_t id = 0;
  State state = State::kHeaders;
  // The nghttp2 stream closed while the handler ran; the handler's result is
  // dropped when it comes back.
  bool orphaned = false;
  // Set with `orphaned`: a handler task that has not started yet skips the
  // handler, since nobody waits for its answer.
  std::atomic<bool> abandoned{false};
  bool linked = false;
  bool has_deadline = false;
  bool has_encoding = false;
  std::chrono::nanoseconds timeout{0};
  nghttp2_rcbuf* path = nullptr;  // referenced until the request headers end
  std::string encoding;
  std::unique_ptr<UnaryCall> call;
  Metadata metadata;
  MessageReader reader;
  std::optional<asio::steady_timer> timer;
  // Unary: kFramePrefix bytes of gRPC framing, then the response message.
  // Streaming: the framed response messages not yet sent in full.
  std::string response;
  std::size_t sent = 0;
  // Unary: the handler's status. Streaming: the status that ends the call.
  Status status;

  // Streaming calls only.
  std::unique_ptr<StreamingCall> streaming;
  std::shared_ptr<CallWaker> waker;
  std::deque<std::string> inbox;  // request messages waiting for their step
  std::size_t inbox_held = 0;   // charged for the inbox and the step's message
  std::size_t held_window = 0;  // stream flow-control credit held back
  bool step_running = false;    // a step task holds the stream
  bool half_closed = false;     // on_half_close() is due
  bool wake_pending = false;    // on_wake() is due
  bool ended = false;           // `status` ends the call
  // The request body broke off here: the call ends with this status once the
  // messages before it are handled.
  std::optional<Status> broken;
  bool headers_sent = false;
  bool data_deferred = false;  // the body waits for resume_data
  std::string step_message;    // read by the running step
  std::size_t step_charge = 0;
  std::optional<Status> step_result;  // written by the running step
  std::string step_out;               // written by the running step
  bool handler_threw = false;
  bool active = false;  // counted in active_requests_
  // Header-list size of the header block arriving, as HTTP/2 counts it.
  std::size_t header_list = 0;
  std::size_t held = 0;           // bytes charged to the budgets
  std::size_t response_held = 0;  // of which the response
  // What the observer is told when the stream ends; kept only while
  // `observed`.
  bool observed = false;
  bool known_method = false;
  StatusCode end_code = StatusCode::kCancelled;
  std::chrono::steady_clock::time_point started{};
  std::string method;
  std::size_t request_bytes = 0;
  std::size_t response_bytes = 0;
  Stream* prev = nullptr;
  Stream* next = nullptr;
};

// The nghttp2 callbacks, forwarding to the session.
struct Http2Session::Callbacks {
  static Http2Session* self(void* user_data) {
    return static_cast<Http2Session*>(user_data);
  }

  static Stream* stream(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(
        nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_begin_headers(nghttp2_session* session,
                              const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      if (Stream* s = stream(session, frame->hd.stream_id)) s->header_list = 0;
      return 0;
    }
    Stream* s = self(user_data)->new_stream(frame->hd.stream_id);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       nghttp2_rcbuf* name, nghttp2_rcbuf* value,
                       uint8_t /*flags*/, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = stream(session, frame->hd.stream_id);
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
    s->header_list += n.size() + v.size() + kHeaderFieldOverhead;
    if (s->header_list > kMaxHeaderListSize) {
      h->refuse(s, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (trailers || n.empty() || n[0] != ':') {
      h->charge(s, n.size() + v.size());
      if (h->connection_over() || h->budget_->over()) {
        h->refuse(s, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
    }
    if (trailers) {
      // Trailers join the call's metadata.
      s->metadata.emplace_back(n, v);
      return 0;
    }
    if (!n.empty() && n[0] == ':') {
      if (n == ":path" && s->path == nullptr) {
        nghttp2_rcbuf_incref(value);
        s->path = value;
      }
      return 0;
    }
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
    s->metadata.emplace_back(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                           void* user_data) {
    if (frame->hd.type == NGHTTP2_SETTINGS &&
        (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self(user_data)->handshake_done_ = true;
      return 0;
    }
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
      return 0;
    Stream* s = stream(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS &&
        frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user_data)->on_request_headers_done(s, end_stream);
    } else if (end_stream) {
      self(user_data)->on_request_body_done(s);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, uint8_t /*flags*/,
                                int32_t stream_id, const uint8_t* data,
                                size_t len, void* user_data) {
    Stream* s = stream(session, stream_id);
    Http2Session* h = self(user_data);
    if (s != nullptr) s->request_bytes += len;
    if (s != nullptr && s->state == Stream::State::kReceiving) {
      h->on_body_chunk(s, data, len);
      h->consume(stream_id, len,
                 s->state == Stream::State::kReceiving && s->held > 0);
    } else if (s != nullptr && s->state == Stream::State::kStreaming &&
               !s->ended && !s->broken) {
      h->on_stream_chunk(s, data, len);
      if (s->state == Stream::State::kStreaming && !s->ended &&
          s->inbox_held > kStreamBuffer) {
        // Its step falls behind: the peer may send no more on this stream
        // until the queue shrinks.
        s->held_window += len;
        h->consume_connection(len, true);
      } else {
        h->consume(stream_id, len,
                   s->state == Stream::State::kStreaming && s->held > 0);
      }
    } else {
      h->consume(stream_id, len, false);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                           void* /*user_data*/) {
    // A response that ends before its request did: ask the peer to stop
    // sending the rest of the request.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) ==
            0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t stream_id,
                             uint32_t /*error_code*/, void* user_data) {
    Stream* s = stream(session, stream_id);
    if (s == nullptr) return 0;
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    Http2Session* h = self(user_data);
    h->observe_end(s);
    if (s->state == Stream::State::kInHandler || s->step_running) {
      s->orphaned = true;  // freed when its handler comes back
      s->abandoned.store(true, std::memory_order_relaxed);
    } else {
      h->free_stream(s);
    }
    return 0;
  }

  static ssize_t read_response(nghttp2_session* session, int32_t stream_id,
                               uint8_t* buf, size_t length,
                               uint32_t* data_flags,
                               nghttp2_data_source* source,
                               void* /*user_data*/) {
    Stream* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->response.size() - s->sent);
    std::copy_n(s->response.data() + s->sent, n, buf);
    s->sent += n;
    if (s->sent == s->response.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_nv trailer[] = {static_nv("grpc-status", "0")};
      if (nghttp2_submit_trailer(session, stream_id, trailer,
                                 std::size(trailer)) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // The body of a streaming call: what its steps wrote, then its trailers.
  static ssize_t read_stream(nghttp2_session* session, int32_t stream_id,
                             uint8_t* buf, size_t length, uint32_t* data_flags,
                             nghttp2_data_source* source, void* user_data) {
    Stream* s = static_cast<Stream*>(source->ptr);
    Http2Session* h = self(user_data);
    const std::size_t unsent = s->response.size() - s->sent;
    const std::size_t n = std::min(length, unsent);
    std::copy_n(s->response.data() + s->sent, n, buf);
    s->sent += n;
    if (n > 0) h->release_sent(s, n, unsent);
    if (s->sent < s->response.size()) return static_cast<ssize_t>(n);
    if (s->response.capacity() > kMaxKeptResponse) {
      std::string().swap(s->response);
    } else {
      s->response.clear();
    }
    s->sent = 0;
    if (!s->ended) {
      if (n > 0) return static_cast<ssize_t>(n);
      s->data_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::string code_storage;
    const std::string_view code =
        status_code_text(s->status.code, code_storage);
    const std::string message = percent_encode_grpc_message(s->status.message);
    std::vector<nghttp2_nv> trailers;
    trailers.reserve(2 + s->status.metadata.size());
    trailers.push_back(copied_nv("grpc-status", code));
    if (!message.empty())
      trailers.push_back(copied_nv("grpc-message", message));
    for (const auto& [name, value] : s->status.metadata)
      trailers.push_back(copied_nv(name, value));
    if (nghttp2_submit_trailer(session, stream_id, trailers.data(),
                               trailers.size()) != 0) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->state = Stream::State::kResponding;
    return static_cast<ssize_t>(n);
  }
};

// Runs on_wake() of a streaming call on the session's strand. Holds nothing
// of the session but a weak reference, so that it may outlive the session and
// its run time.
class Http2Session::Waker final : public CallWaker {
 public:
  Waker(std::weak_ptr<Http2Session> session, int32_t stream_id)
      : session_(std::move(session)), stream_id_(stream_id) {}

  void wake() override {
    std::shared_ptr<Http2Session> self = session_.lock();
    if (self == nullptr) return;
    Strand strand = self->strand_;
    asio::post(strand, [self = std::move(self), id = stream_id_] {
      self->on_wake(id);
    });
  }

 private:
  const std::weak_ptr<Http2Session> session_;
  const int32_t stream_id_;
};

std::shared_ptr<Http2Session> Http2Session::create(
    std::shared_ptr<const Service> service, Strand strand, Executor blocking,
    std::shared_ptr<Budget> budget, std::shared_ptr<Observer> observer,
    std::string peer) {
  if (budget == nullptr) budget = std::make_shared<Budget>();
  std::shared_ptr<Http2Session> session(new Http2Session(
      std::move(service), std::move(strand), std::move(blocking),
      std::move(budget), std::move(observer), std::move(peer)));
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
  while (free_streams_ != nullptr) {
    Stream* next = free_streams_->next;
    delete free_streams_;
    free_streams_ = next;
  }
}

bool Http2Session::init() {
  nghttp2_session_callbacks* callbacks;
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
  const int rv =
      nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  return submit_greeting(session_);
}

bool Http2Session::submit_greeting(nghttp2_session* session) {
  // No SETTINGS_MAX_CONCURRENT_STREAMS: the number of streams is not limited.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings,
                                 std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                               kInitialConnectionWindow) == 0;
}

const std::string& Http2Session::greeting() {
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
  while (out.size() < limit) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      bad_client_ = true;
      return;
    }
    if (n == 0) {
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
  std::vector<int32_t> ids;
  ids.swap(drained_streams_);
  for (const int32_t id : ids) {
    if (Stream* s = Callbacks::stream(session_, id)) run_steps(s);
  }
}

bool Http2Session::wants_io() const {
  return session_ != nullptr && !bad_client_ &&
         (nghttp2_session_want_read(session_) != 0 ||
          nghttp2_session_want_write(session_) != 0);
}

void Http2Session::shutdown() {
  listener_ = nullptr;
  if (session_ == nullptr) return;
  for (Stream* s = streams_; s != nullptr;) {
    Stream* next = s->next;
    observe_end(s);
    if (s->state == Stream::State::kInHandler || s->step_running) {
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
  Stream* s = free_streams_;
  if (s != nullptr) {
    free_streams_ = s->next;
    --free_count_;
  } else {
    s = new Stream;
  }
  s->id = id;
  // A gRPC request carries a handful of headers; one allocation for them.
  if (s->metadata.capacity() == 0) s->metadata.reserve(kExpectedHeaders);
  s->prev = nullptr;
  s->next = streams_;
  if (streams_ != nullptr) streams_->prev = s;
  streams_ = s;
  s->linked = true;
  ++live_streams_;
  if (observer_ != nullptr) {
    s->observed = true;
    s->known_method = false;
    s->end_code = StatusCode::kCancelled;
    s->started = std::chrono::steady_clock::now();
    s->method.clear();
    s->request_bytes = 0;
    s->response_bytes = 0;
    observer_->call_started();
  }
  return s;
}

void Http2Session::unlink(Stream* s) {
  if (!s->linked) return;
  if (s->prev != nullptr) s->prev->next = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  if (streams_ == s) streams_ = s->next;
  s->prev = s->next = nullptr;
  s->linked = false;
}

void Http2Session::free_stream(Stream* s) {
  observe_end(s);
  unlink(s);
  --live_streams_;
  if (s->active) --active_requests_;
  s->active = false;
  release_all(s);
  if (s->path != nullptr) nghttp2_rcbuf_decref(s->path);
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
  s->call.reset();
  s->streaming.reset();
  s->waker.reset();
  s->inbox.clear();
  s->inbox_held = 0;
  s->held_window = 0;
  s->half_closed = false;
  s->wake_pending = false;
  s->ended = false;
  s->broken.reset();
  s->headers_sent = false;
  s->data_deferred = false;
  std::string().swap(s->step_message);
  s->step_charge = 0;
  s->step_result.reset();
  std::string().swap(s->step_out);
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
  if (s->metadata.capacity() > kExpectedHeaders) Metadata().swap(s->metadata);
  s->next = free_streams_;
  free_streams_ = s;
  ++free_count_;
}

void Http2Session::on_request_headers_done(Stream* s, bool end_stream) {
  if (s->state != Stream::State::kHeaders) return;
  s->active = true;
  ++active_requests_;
  std::string_view path =
      s->path != nullptr ? view(s->path) : std::string_view();
  if (const std::size_t query = path.find('?');
      query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  if (path.starts_with(service_->prefix())) {
    s->call = service_->start_call(path);
    if (s->call == nullptr) s->streaming = service_->start_streaming_call(path);
  }
  if (s->observed) {
    s->method.assign(path);
    s->known_method = s->call != nullptr || s->streaming != nullptr;
  }
  if (s->path != nullptr) {
    nghttp2_rcbuf_decref(s->path);
    s->path = nullptr;
  }
  if (s->call == nullptr && s->streaming == nullptr) {
    respond_unknown_path(s);
    return;
  }
  if (s->has_encoding && s->encoding != "identity") {
    respond_status(s, {StatusCode::kUnimplemented,
                       "Content is compressed with `" + s->encoding +
                           "` which isn't supported",
                       {{"grpc-accept-encoding", "identity"}}});
    return;
  }
  if (s->streaming != nullptr) {
    s->state = Stream::State::kStreaming;
    s->waker = std::make_shared<Waker>(weak_from_this(), s->id);
    if (s->has_deadline) arm_deadline(s);
    if (end_stream) on_stream_body_done(s);
    return;
  }
  s->state = Stream::State::kReceiving;
  if (end_stream) {
    on_request_body_done(s);
  } else if (s->has_deadline) {
    arm_deadline(s);
  }
}

void Http2Session::on_body_chunk(Stream* s, const uint8_t* data,
                                 std::size_t size) {
  const std::size_t before = s->reader.buffered();
  Status status = s->reader.feed(data, size, [s](std::string_view message) {
    return s->call->decode(message);
  });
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
  if (s->state != Stream::State::kReceiving) return;
  if (Status status = s->reader.finish(); !status.ok()) {
    respond_status(s, status);
    return;
  }
  dispatch(s);
}

void Http2Session::arm_deadline(Stream* s) {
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
  if (s->state == Stream::State::kStreaming && !s->ended) {
    end_streaming_call(s, {StatusCode::kCancelled, "Timeout expired", {}});
  } else if (s->state == Stream::State::kReceiving) {
    respond_status(s, {StatusCode::kCancelled, "Timeout expired", {}});
  } else {
    return;
  }
  notify_output();
}

void Http2Session::on_stream_chunk(Stream* s, const uint8_t* data,
                                   std::size_t size) {
  const std::size_t before = s->reader.buffered();
  Status status = s->reader.feed(data, size, [this, s](std::string_view m) {
    const std::size_t cost = m.size() + kQueuedMessageOverhead;
    s->inbox.emplace_back(m);
    s->inbox_held += cost;
    charge(s, cost);
    return Status::Ok();
  });
  const std::size_t after = s->reader.buffered();
  if (after > before) {
    charge(s, after - before);
  } else if (after < before) {
    release(s, before - after);
  }
  if (!status.ok()) {
    s->broken = std::move(status);
    release(s, std::min(s->reader.buffered(), s->held));
    s->reader = MessageReader();
    run_steps(s);
    return;
  }
  if (budget_->over()) {
    refuse(s, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  run_steps(s);
}

void Http2Session::on_stream_body_done(Stream* s) {
  if (s->ended || s->broken) return;
  if (s->reader.in_frame()) {
    s->broken =
        Status{StatusCode::kInternal, "Unexpected EOF decoding stream.", {}};
  } else {
    s->half_closed = true;
  }
  run_steps(s);
}

void Http2Session::on_wake(int32_t stream_id) {
  if (session_ == nullptr) return;
  Stream* s = Callbacks::stream(session_, stream_id);
  if (s == nullptr || s->state != Stream::State::kStreaming || s->ended) return;
  s->wake_pending = true;
  run_steps(s);
  notify_output();
}

void Http2Session::run_steps(Stream* s) {
  if (s->state != Stream::State::kStreaming || s->ended || s->step_running ||
      s->response.size() - s->sent > kStreamBuffer) {
    return;
  }
  enum class Step { kMessage, kHalfClose, kWake } step;
  if (s->wake_pending) {
    step = Step::kWake;
    s->wake_pending = false;
  } else if (!s->inbox.empty()) {
    step = Step::kMessage;
    s->step_message = std::move(s->inbox.front());
    s->inbox.pop_front();
    s->step_charge = s->step_message.size() + kQueuedMessageOverhead;
  } else if (s->broken) {
    Status status = std::move(*s->broken);
    s->broken.reset();
    end_streaming_call(s, std::move(status));
    return;
  } else if (s->half_closed) {
    step = Step::kHalfClose;
    s->half_closed = false;
  } else {
    return;
  }
  s->step_running = true;
  ++calls_in_handler_;
  asio::post(blocking_, [self = shared_from_this(), s, step]() mutable {
    StreamOutput out(s->waker);
    try {
      if (!s->abandoned.load(std::memory_order_relaxed)) {
        switch (step) {
          case Step::kMessage:
            s->step_result = s->streaming->on_message(s->step_message, out);
            break;
          case Step::kHalfClose:
            s->step_result = s->streaming->on_half_close(out);
            break;
          case Step::kWake:
            s->step_result = s->streaming->on_wake(out);
            break;
        }
      }
    } catch (...) {
      // As with a unary handler: the stream is reset, the server goes on.
      s->handler_threw = true;
    }
    s->step_out = std::move(out.bytes());
    Strand strand = self->strand_;
    asio::post(strand, [self = std::move(self), s] { self->finish_step(s); });
  });
}

void Http2Session::finish_step(Stream* s) {
  s->step_running = false;
  --calls_in_handler_;
  std::string().swap(s->step_message);
  std::optional<Status> result = std::move(s->step_result);
  s->step_result.reset();
  std::string out = std::move(s->step_out);
  s->step_out.clear();
  if (s->orphaned || session_ == nullptr) {
    free_stream(s);
    return;
  }
  if (s->state != Stream::State::kStreaming || s->ended) {
    // Ended meanwhile (a deadline, a refusal): the step's work is dropped.
    s->step_charge = 0;
    return;
  }
  release(s, std::min(s->step_charge, s->held));
  s->inbox_held -= std::min(s->step_charge, s->inbox_held);
  s->step_charge = 0;
  if (s->held_window > 0 && s->inbox_held <= kStreamBuffer) {
    nghttp2_session_consume_stream(session_, s->id, s->held_window);
    s->held_window = 0;
  }
  if (s->handler_threw) {
    refuse(s, NGHTTP2_INTERNAL_ERROR);
    notify_output();
    return;
  }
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
    flush_stream(s);
    run_steps(s);
  }
  notify_output();
}

void Http2Session::end_streaming_call(Stream* s, Status status) {
  s->ended = true;
  s->end_code = status.code;
  s->status = std::move(status);
  s->timer.reset();
  s->half_closed = false;
  s->wake_pending = false;
  if (s->inbox_held > s->step_charge) {
    const std::size_t queued = s->inbox_held - s->step_charge;
    release(s, std::min(queued, s->held));
    s->inbox_held = s->step_charge;
  }
  s->inbox.clear();
  flush_stream(s);
}

void Http2Session::flush_stream(Stream* s) {
  if (!s->headers_sent) {
    if (s->response.size() == s->sent) {
      // Nothing written: a status alone is answered trailers-only.
      if (s->ended) respond_status(s, s->status);
      return;
    }
    s->headers_sent = true;
    const HttpDate date = http_date_now();
    nghttp2_nv headers[] = {
        static_nv(":status", "200"),
        static_nv("content-type", "application/grpc"),
        copied_nv("date", date.view()),
    };
    nghttp2_data_provider body;
    body.source.ptr = s;
    body.read_callback = Callbacks::read_stream;
    submit_response(session_, s->id, headers, std::size(headers), &body);
  } else if (s->data_deferred) {
    s->data_deferred = false;
    nghttp2_session_resume_data(session_, s->id);
  }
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

void Http2Session::dispatch(Stream* s) {
  s->timer.reset();
  s->state = Stream::State::kInHandler;
  ++calls_in_handler_;
  // The request body is no longer needed.
  s->reader = MessageReader();
  release_all(s);
  s->response.assign(kFramePrefix, '\0');
  asio::post(blocking_, [self = shared_from_this(), s]() mutable {
    try {
      if (!s->abandoned.load(std::memory_order_relaxed))
        s->status = s->call->invoke(std::move(s->metadata), s->response);
    } catch (...) {
      // A handler that fails this way gets its stream reset; the server goes
      // on.
      s->handler_threw = true;
    }
    Strand strand = self->strand_;
    asio::post(strand, [self = std::move(self), s] { self->finish_call(s); });
  });
}

void Http2Session::finish_call(Stream* s) {
  s->call.reset();
  --calls_in_handler_;
  if (s->orphaned || session_ == nullptr) {
    // The stream is gone: nobody is waiting for the answer.
    free_stream(s);
    return;
  }
  if (s->handler_threw) {
    s->end_code = StatusCode::kInternal;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id,
                              NGHTTP2_INTERNAL_ERROR);
  } else if (s->status.ok()) {
    respond_message(s);
  } else {
    respond_status(s, s->status);
  }
  notify_output();
}

void Http2Session::respond_unknown_path(Stream* s) {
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
  s->sent = 0;
  s->end_code = StatusCode::kOk;
  s->response_bytes = s->response.size();
  charge(s, s->response.size());
  s->response_held = s->response.size();
  response_bytes_ += s->response_held;
  const HttpDate date = http_date_now();
  nghttp2_nv headers[] = {
      static_nv(":status", "200"),
      static_nv("content-type", "application/grpc"),
      copied_nv("date", date.view()),
  };
  nghttp2_data_provider body;
  body.source.ptr = s;
  body.read_callback = Callbacks::read_response;
  submit_response(session_, s->id, headers, std::size(headers), &body);
}

void Http2Session::notify_output() {
  if (listener_ != nullptr) listener_->on_session_output();
}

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
  s->call.reset();
  if (!s->step_running) s->streaming.reset();
  s->inbox.clear();
  s->inbox_held = 0;
  Metadata().swap(s->metadata);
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

void Http2Session::go_away() {
  if (session_ == nullptr || bad_client_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void Http2Session::announce_shutdown() {
  if (session_ == nullptr || bad_client_) return;
  nghttp2_submit_shutdown_notice(session_);
}

void Http2Session::drain() {
  if (session_ == nullptr || bad_client_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Session::observe_end(Stream* s) {
  if (!s->observed) return;
  s->observed = false;
  CallRecord call;
  call.path = s->method;
  call.known_method = s->known_method;
  call.code = s->end_code;
  call.duration = std::chrono::steady_clock::now() - s->started;
  call.peer = peer_;
  call.request_bytes = s->request_bytes;
  call.response_bytes = s->response_bytes;
  observer_->call_finished(call);
}

}  // namespace grpc_server
