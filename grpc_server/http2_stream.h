#pragma once

// The state Http2Session keeps for one request stream, the nghttp2 callbacks
// that reach it, and the helpers the session's parts share to answer it.
// Internal to the session (http2_session.cc, unary_stream.cc,
// streaming_stream.cc, session_budget.cc, session_observer.cc). A stream is
// used on the session's strand, and by the one handler or step task that
// holds it meanwhile.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "grpc_server/http2_session.h"
#include "grpc_server/message_reader.h"
#include "grpc_server/status.h"
#include "grpc_server/streaming_stream.h"
#include "grpc_server/unary_stream.h"

namespace grpc_server {

// Bytes of gRPC framing before each message.
inline constexpr std::size_t kFramePrefix = 5;
// The response capacity a recycled Stream, or a streaming call whose output
// has gone out, may keep.
inline constexpr std::size_t kMaxKeptResponse = 64 * 1024;
// What a request message waiting in a streaming call's queue costs besides its
// bytes.
inline constexpr std::size_t kQueuedMessageOverhead = sizeof(std::string);

// What the observer is told when a stream ends; kept only while `on`.
struct ObservedCall {
  bool on = false;
  bool known_method = false;
  std::chrono::steady_clock::time_point started{};
  std::string method;
  std::size_t request_bytes = 0;
  std::size_t response_bytes = 0;
};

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
  bool active = false;  // counted in active_requests_

  // The request headers.
  bool has_deadline = false;
  bool has_encoding = false;
  std::chrono::nanoseconds timeout{0};
  nghttp2_rcbuf* path = nullptr;  // referenced until the request headers end
  std::string encoding;
  Metadata metadata;
  // Entries of earlier requests' metadata, whose strings new headers reuse.
  Metadata spare_metadata;
  // The request's headers as nghttp2 decoded them (name, value; referenced),
  // until the call they belong to is known: they become `metadata` only for
  // a call that reads it.
  std::vector<std::pair<nghttp2_rcbuf*, nghttp2_rcbuf*>> header_fields;
  // Header-list size of the header block arriving, as HTTP/2 counts it.
  std::size_t header_list = 0;

  MessageReader reader;
  std::optional<asio::steady_timer> timer;
  // Unary: kFramePrefix bytes of gRPC framing, then the response message.
  // Streaming: the framed response messages not yet sent in full.
  std::string response;
  std::size_t sent = 0;
  // Unary: the handler's status. Streaming: the status that ends the call.
  Status status;
  bool handler_threw = false;

  UnaryState unary;
  StreamingState streaming;

  // Bytes charged to the budgets, and of them the response's.
  std::size_t held = 0;
  std::size_t response_held = 0;

  // The status the stream ends with, as the observer is told it.
  StatusCode end_code = StatusCode::kCancelled;
  ObservedCall observed;

  Stream* prev = nullptr;
  Stream* next = nullptr;
};

// The nghttp2 callbacks, forwarding to the session. The body callbacks live
// beside the calls they send: read_response in unary_stream.cc, read_stream
// in streaming_stream.cc.
struct Http2Session::Callbacks {
  static Http2Session* self(void* user_data) {
    return static_cast<Http2Session*>(user_data);
  }

  static Stream* stream(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(
        nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_begin_headers(nghttp2_session* session,
                              const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       nghttp2_rcbuf* name, nghttp2_rcbuf* value, uint8_t flags,
                       void* user_data);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                           void* user_data);
  static int on_data_chunk_recv(nghttp2_session* session, uint8_t flags,
                                int32_t stream_id, const uint8_t* data,
                                size_t len, void* user_data);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                           void* user_data);
  static int on_stream_close(nghttp2_session* session, int32_t stream_id,
                             uint32_t error_code, void* user_data);

  // The body of a unary response: the framed message, then the trailers.
  static ssize_t read_response(nghttp2_session* session, int32_t stream_id,
                               uint8_t* buf, size_t length,
                               uint32_t* data_flags,
                               nghttp2_data_source* source, void* user_data);
  // The body of a streaming call: what its steps wrote, then its trailers.
  static ssize_t read_stream(nghttp2_session* session, int32_t stream_id,
                             uint8_t* buf, size_t length, uint32_t* data_flags,
                             nghttp2_data_source* source, void* user_data);
};

// A header whose name and value live as long as the program.
inline nghttp2_nv static_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// A header that nghttp2 copies when the frame is submitted.
inline nghttp2_nv copied_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The decimal text of `code`, in `storage` when it is none of the known ones.
std::string_view status_code_text(StatusCode code, std::string& storage);

// Submits a response; if nghttp2 cannot take it, the stream is reset rather
// than left without an answer.
void submit_response(nghttp2_session* session, int32_t stream_id,
                     const nghttp2_nv* headers, std::size_t count,
                     const nghttp2_data_provider* body);

// Submits the headers of a gRPC answer (status 200, the gRPC content type,
// the date) and a body that `read` gives out of the stream `stream`.
void submit_grpc_response(nghttp2_session* session, int32_t stream_id,
                          void* stream, nghttp2_data_source_read_callback read);

}  // namespace grpc_server
