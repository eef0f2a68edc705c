#pragma once

// The server side of one HTTP/2 connection carrying gRPC calls, without the
// socket: bytes from the peer go in through receive(), bytes for the peer come
// out of take_output(). The session routes each request stream by path,
// applies its "grpc-timeout" deadline and reads the gRPC message frames of its
// body.
//
// A unary call runs UnaryCall::invoke as a task of its own on the executor for
// blocking work once its request is complete; the result comes back on the
// session's strand and is answered there at once.
//
// A streaming call runs its steps (StreamingCall) one at a time as such tasks,
// as request messages arrive; the messages each step writes are sent as soon
// as it comes back, and the status it ends with goes out in the trailers after
// them. A streaming call holds at most kStreamBuffer bytes of request messages
// waiting for their step, then its stream's flow-control window is held back;
// and no step runs while more than kStreamBuffer bytes of its responses wait to
// be sent, so a client that does not read stalls only its own call. All of it
// counts against the budgets as unary requests and responses do; the deadline
// of a streaming call lasts until the call has ended.
//
// Thread-safety: every member function must be called on the strand given to
// create(); handlers run elsewhere and never touch the session's state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "grpc_server/limits.h"
#include "grpc_server/observer.h"
#include "grpc_server/service.h"
#include "grpc_server/session_memory.h"

struct nghttp2_session;

namespace grpc_server {

// The HTTP/2 settings in force on every connection.
inline constexpr uint32_t kInitialStreamWindow = 1048576;
inline constexpr int32_t kInitialConnectionWindow = 1048576;
inline constexpr uint32_t kMaxFrameSize = 16384;
inline constexpr uint32_t kMaxHeaderListSize = 16777216;

// Bytes of request messages, and of unsent response messages, one streaming
// call may hold before it is held back.
inline constexpr std::size_t kStreamBuffer = 1048576;

class Http2Session final : public std::enable_shared_from_this<Http2Session> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Executor = asio::io_context::executor_type;

  // Told, on the strand, that output became ready outside receive(): a call
  // finished or a deadline passed.
  class Listener {
   public:
    virtual void on_session_output() = 0;

   protected:
    ~Listener() = default;
  };

  // A session for a new connection; the server's SETTINGS are queued as its
  // first output. Handlers run on `blocking`, which must not be the context
  // behind `strand`: a handler would hold back the connections' I/O. What the
  // peer makes the session hold is counted against `budget` (a budget of its
  // own with the default limits when null). With an `observer`, every call
  // is reported to it with `peer` as the peer's address.
  static std::shared_ptr<Http2Session> create(
      std::shared_ptr<const Service> service, Strand strand, Executor blocking,
      std::shared_ptr<Budget> budget = nullptr,
      std::shared_ptr<Observer> observer = nullptr, std::string peer = {});

  // The output a new session begins with, the same for every connection:
  // the server's SETTINGS and the connection's window. A connection may send
  // these bytes before its session exists and skip them in its first output.
  static const std::string& greeting();

  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // `listener` must stay valid until shutdown() or set_listener(nullptr).
  void set_listener(Listener* listener) { listener_ = listener; }

  // Processes `size` bytes from the peer. Returns false iff the connection
  // must end at once: the peer did not speak HTTP/2, or broke the protocol in a
  // way nghttp2 cannot answer. (Answerable protocol errors queue a GOAWAY and
  // make wants_io() false once it is sent.)
  bool receive(const uint8_t* data, std::size_t size);

  // Appends the pending output to `out`, stopping once it holds at least
  // `limit` bytes.
  void take_output(std::string& out, std::size_t limit);

  // True while the session wants to read or write: false once the connection
  // has nothing more to do (after a GOAWAY exchange or a protocol error).
  bool wants_io() const;

  // Ends the session: pending deadlines are dropped, calls still in their
  // handler finish and their results are discarded. Further input is ignored
  // and no more output is produced.
  void shutdown();

  // The number of streams the session still holds (including calls whose
  // connection-side stream is gone but whose handler is still running).
  std::size_t live_streams() const { return live_streams_; }

  // The number of requests past their headers and not yet answered in full: a
  // connection without any is idle.
  std::size_t active_requests() const { return active_requests_; }
  // The number of requests that have passed their headers so far: a request
  // answered as soon as it arrived leaves no active one behind, yet the
  // connection was not idle.
  uint64_t requests_started() const { return requests_started_; }

  // True once the peer's preface and first SETTINGS have arrived.
  bool handshake_done() const { return handshake_done_; }

  // True while the connection should stop reading from the peer: its unsent
  // responses (and the calls that will produce more) exceed the connection's
  // budget, or the process is over its budget and this connection waits on
  // output of its own.
  bool output_backlogged() const;

  // True while flow-control credit is held back from the peer because a
  // budget is exhausted; retry_window() grants it once there is room again.
  bool window_held_back() const { return deferred_window_ > 0; }
  void retry_window();

  // Sends a GOAWAY (NO_ERROR) and stops taking new streams; the session ends
  // once the GOAWAY is out and the streams in progress are answered.
  void go_away();

  // Graceful shutdown, in two steps: announce() sends a GOAWAY that takes no
  // stream away yet, so that clients stop opening new ones; drain(), a round
  // trip or more later, sends the GOAWAY that names the last stream taken.
  // The streams up to it are answered; the session ends once they are.
  void announce_shutdown();
  void drain();

 private:
  struct Stream;
  struct Callbacks;
  class Waker;

  Http2Session(std::shared_ptr<const Service> service, Strand strand,
               Executor blocking, std::shared_ptr<Budget> budget,
               std::shared_ptr<Observer> observer, std::string peer);
  bool init();
  // Queues the server's SETTINGS and the connection window on `session`.
  static bool submit_greeting(nghttp2_session* session);

  // The stream table, routing, deadlines and plain answers
  // (http2_session.cc).
  Stream* new_stream(int32_t id);
  // The stream attached to nghttp2's stream `id`, or nullptr.
  Stream* find_stream(int32_t id);
  void unlink(Stream* stream);
  void free_stream(Stream* stream);
  void release_header_fields(Stream* stream);
  void on_request_headers_done(Stream* stream, bool end_stream);
  void arm_deadline(Stream* stream);
  void on_deadline(int32_t stream_id);
  void respond_unknown_path(Stream* stream);
  void respond_status(Stream* stream, const Status& status);
  void notify_output();
  void settle_sent_output();

  // Unary calls (unary_stream.cc).
  void start_unary_call(Stream* stream, bool end_stream);
  void on_body_chunk(Stream* stream, const uint8_t* data, std::size_t size);
  void on_request_body_done(Stream* stream);
  void dispatch(Stream* stream);
  static void invoke(Stream* stream);
  // UnaryCall::try_quick(); true iff the call was answered (or threw).
  static bool try_quick(Stream* stream);
  void finish_call(Stream* stream);
  void answer_call(Stream* stream);
  void respond_message(Stream* stream);

  // Streaming calls (streaming_stream.cc).
  void start_streaming_call(Stream* stream, bool end_stream);
  void on_stream_chunk(Stream* stream, const uint8_t* data, std::size_t size);
  void on_stream_body_done(Stream* stream);
  void on_wake(int32_t stream_id);
  void run_steps(Stream* stream);
  void finish_step(Stream* stream);
  void end_streaming_call(Stream* stream, Status status);
  void flush_stream(Stream* stream);

  // Budgets and flow control (session_budget.cc).
  void charge(Stream* stream, std::size_t bytes);
  void release(Stream* stream, std::size_t bytes);
  void release_all(Stream* stream);
  void release_sent(Stream* stream, std::size_t n, std::size_t unsent_before);
  bool connection_over() const;
  void refuse(Stream* stream, uint32_t error_code);
  void consume(int32_t stream_id, std::size_t bytes, bool buffering);
  void consume_connection(std::size_t bytes, bool buffering);

  // The observer (session_observer.cc).
  void observe_start(Stream* stream);
  void observe_end(Stream* stream);

  const std::shared_ptr<const Service> service_;
  const Strand strand_;
  const Executor blocking_;
  // What nghttp2 allocates for the session; outlives session_.
  SessionMemory memory_;
  nghttp2_session* session_ = nullptr;
  Listener* listener_ = nullptr;
  Stream* streams_ = nullptr;  // intrusive list of streams attached to session_
  Stream* free_streams_ = nullptr;  // recycled Stream objects
  // The stream find_stream() found last (nullptr once it is detached), so
  // that the callbacks of one frame, one for each header, look it up once.
  int32_t found_id_ = 0;
  Stream* found_ = nullptr;
  std::size_t free_count_ = 0;
  std::size_t live_streams_ = 0;
  std::size_t active_requests_ = 0;
  uint64_t requests_started_ = 0;
  const std::shared_ptr<Budget> budget_;
  const std::shared_ptr<Observer> observer_;  // may be null
  const std::string peer_;
  std::size_t held_ = 0;
  std::size_t response_bytes_ = 0;  // held in responses not yet sent in full
  std::size_t calls_in_handler_ = 0;
  std::size_t deferred_window_ = 0;  // connection credit not yet granted
  std::size_t refused_streams_ = 0;
  // Set while nghttp2 sends: streaming calls whose unsent responses fell back
  // to kStreamBuffer, whose next steps run once take_output() is done; and
  // whether response bytes were released, so that held-back window may be
  // granted then.
  std::vector<int32_t> drained_streams_;
  bool released_in_send_ = false;
  bool handshake_done_ = false;
  bool bad_client_ = false;
};

}  // namespace grpc_server
