/*
 * Drives an HTTP/2 gRPC client by hand through an in-memory nghttp2 session, for tests that need
 * exact control of frames and timing. flush() drains the session's output into the socket in one
 * send, and read_some() feeds received bytes back in. The static callbacks then record headers,
 * trailers, body data, resets, stream closes and GOAWAYs in responses_, keyed by stream id.
 * Request bodies come from outgoing_ through read_body, which defers until send() adds data and
 * resumes the stream. pump_until and wait alternate flushing and reading until a condition holds,
 * and fail the test after 60 seconds of silence.
 */
#include "testing/raw_http2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "testing/loopback.h"

namespace grpc_server::testing {

namespace {

// The name/value pair only points into the strings, which must outlive any use of the returned
// value.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> nv_array(const Headers& headers) {
  std::vector<nghttp2_nv> out;
  for (const auto& [name, value] : headers) out.push_back(nv(name, value));
  return out;
}

// The first header with the name wins. A missing header gives "" with *has false, which tells it
// apart from an empty value.
std::string find(const Headers& headers, std::string_view name, bool* has) {
  for (const auto& [n, v] : headers) {
    if (n == name) {
      if (has != nullptr) *has = true;
      return v;
    }
  }
  if (has != nullptr) *has = false;
  return "";
}

}  // namespace

// The gRPC message prefix is one flag byte and then a big-endian 32-bit length: length 300 with
// flag 0 gives bytes 00 00 00 01 2C.
std::string grpc_frame_header(uint32_t length, uint8_t flag) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
  return out;
}

std::string grpc_frame(std::string_view message, uint8_t flag) {
  return grpc_frame_header(static_cast<uint32_t>(message.size()), flag)
      .append(message);
}

std::string RawResponse::header(std::string_view name, bool* has) const {
  return find(headers, name, has);
}

std::string RawResponse::trailer(std::string_view name, bool* has) const {
  return find(trailers, name, has);
}

struct RawHttp2Client::Callbacks {
  static RawHttp2Client* self(void* user_data) {
    return static_cast<RawHttp2Client*>(user_data);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame,
                       const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    // operator[] creates the response entry for a stream not seen before.
    RawResponse& r = self(user_data)->responses_[frame->hd.stream_id];
    // HCAT_HEADERS is a later header block on the stream, meaning trailers. The first response
    // block and any other category go to headers.
    Headers& into =
        frame->headers.cat == NGHTTP2_HCAT_HEADERS ? r.trailers : r.headers;
    into.emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                           void* user_data) {
    // GOAWAY belongs to the connection, so only its last stream id is kept.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(user_data)->goaways_.push_back(frame->goaway.last_stream_id);
      return 0;
    }
    // Other frames on stream 0 (SETTINGS, PING, WINDOW_UPDATE) carry nothing recorded here.
    if (frame->hd.stream_id == 0) return 0;
    RawResponse& r = self(user_data)->responses_[frame->hd.stream_id];
    // Marks a response whose first HEADERS frame also ended the stream, with no body and no
    // separate trailers.
    if (frame->hd.type == NGHTTP2_HEADERS &&
        frame->headers.cat == NGHTTP2_HCAT_RESPONSE &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      r.headers_ended_stream = true;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      r.reset_by_server = true;
      r.reset_code = frame->rst_stream.error_code;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id,
                     const uint8_t* data, size_t len, void* user_data) {
    self(user_data)->responses_[stream_id].body.append(
        reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Set however the stream closed, including resets, and wait() watches it.
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t,
                             void* user_data) {
    self(user_data)->responses_[stream_id].closed = true;
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, int32_t stream_id,
                           uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user_data) {
    Outgoing& out = self(user_data)->outgoing_[stream_id];
    const std::size_t n = std::min(length, out.pending.size());
    std::memcpy(buf, out.pending.data(), n);
    out.pending.erase(0, n);
    if (out.pending.empty()) {
      // With nothing pending and no end yet, DEFERRED makes nghttp2 stop asking until send()
      // resumes the stream. Data without the end is sent without EOF, and read_body is called
      // again later.
      if (!out.end)
        return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!out.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> trailers = nv_array(out.trailers);
        nghttp2_submit_trailer(session, stream_id, trailers.data(),
                               trailers.size());
      }
    }
    return static_cast<ssize_t>(n);
  }
};

RawHttp2Client::RawHttp2Client(uint16_t port) {
  fd_ = varnu_testing::connect_loopback(port);
  // A failed connect only records a test failure; fd_ stays -1, flush sends nothing and the pump
  // functions fail the test.
  EXPECT_GE(fd_, 0) << std::strerror(errno);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* callbacks;
  // The session keeps its own copy of the callback table, so the table is freed right after the
  // session is created.
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks,
                                                   Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, Callbacks::on_stream_close);
  // `this` is the user data every callback receives, so the client must stay at its address while
  // the session lives.
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // The client's SETTINGS frame is queued here and leaves with the connection preface on the first
  // flush.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

RawHttp2Client::~RawHttp2Client() {
  nghttp2_session_del(session_);
  close();
}

void RawHttp2Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int32_t RawHttp2Client::submit(std::string_view path, const Headers& extra,
                               bool end_stream, bool flush_now) {
  // The pseudo-headers come first and `extra` is appended after them, because HTTP/2 requires
  // pseudo-headers before regular ones.
  Headers headers = {{":method", "POST"},
                     {":scheme", "http"},
                     {":authority", "127.0.0.1"},
                     {":path", std::string(path)},
                     {"content-type", "application/grpc"},
                     {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> nva = nv_array(headers);
  nghttp2_data_provider body;
  // The source is unused, because read_body finds the stream's data through the stream id.
  body.source.ptr = nullptr;
  body.read_callback = Callbacks::read_body;
  // With end_stream there is no data provider, so the HEADERS frame itself ends the stream.
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                             end_stream ? nullptr : &body, nullptr);
  EXPECT_GT(id, 0);
  // An empty Outgoing exists before the first read_body call, which then defers.
  if (!end_stream) outgoing_[id];
  responses_[id];
  if (flush_now) flush();
  return id;
}

// Each call replaces the end flag and the trailers. Resuming lets nghttp2 call read_body again
// after a deferral.
void RawHttp2Client::send(int32_t stream, std::string_view bytes, bool end,
                          Headers trailers) {
  Outgoing& out = outgoing_[stream];
  out.pending.append(bytes);
  out.end = end;
  out.trailers = std::move(trailers);
  nghttp2_session_resume_data(session_, stream);
  flush();
}

int32_t RawHttp2Client::request(std::string_view path, std::string_view body,
                                const Headers& extra) {
  // Submitting without a flush lets the HEADERS and the body leave together in send()'s single
  // flush.
  const int32_t id = submit(path, extra, false, false);
  send(id, body, true);
  return id;
}

void RawHttp2Client::reset(int32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream,
                            NGHTTP2_CANCEL);
  flush();
}

// mem_send returns 0 when nothing is left and a negative value on error, and both end the loop.
void RawHttp2Client::flush() {
  // Everything pending leaves in one send, as a real client's write would.
  std::string out;
  for (;;) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data),
               static_cast<std::size_t>(n));
  }
  std::size_t done = 0;
  while (done < out.size() && fd_ >= 0) {
    const ssize_t w =
        ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Any other send error marks the connection dead, and the unsent rest is dropped.
      eof_ = true;
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

bool RawHttp2Client::read_some(const char* when_silent) {
  pollfd p{fd_, POLLIN, 0};
  // The wait is 60 seconds. A timeout fails the test and returns false, which stops the pump.
  const int ready = ::poll(&p, 1, 60000);
  if (ready == 0) {
    ADD_FAILURE() << when_silent;
    return false;
  }
  // A poll error returns true, so the caller loops and polls again.
  if (ready < 0) return true;  // interrupted: look again
  uint8_t buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // EINTR from recv is retried. End of file or any other error marks the connection closed.
    if (n == 0 || errno != EINTR) eof_ = true;
    return true;
  }
  // mem_recv runs the callbacks synchronously, so responses_ is up to date when it returns.
  if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) <
      0) {
    ADD_FAILURE() << "the server broke the protocol";
    eof_ = true;
  }
  return true;
}

void RawHttp2Client::pump_until(const std::function<bool()>& done) {
  for (;;) {
    // Flushing first sends what mem_recv queued (acks, window updates, trailers) before the next
    // wait. done() is checked before the EOF test, so events recorded before a close still count.
    flush();
    if (done()) return;
    if (eof_ || fd_ < 0) {
      ADD_FAILURE() << "connection closed before the awaited event";
      return;
    }
    if (!read_some("no progress from the server")) return;
  }
}

void RawHttp2Client::pump_until_closed() {
  // Flushes and reads until the peer closes the connection, and fails the test if the server stays
  // silent for 60 seconds while keeping it open.
  while (!eof_ && fd_ >= 0) {
    flush();
    if (!read_some("the server kept the connection open")) return;
  }
}

const RawResponse& RawHttp2Client::wait(int32_t stream) {
  // The stream's entry exists once the predicate first runs, because operator[] creates it.
  pump_until([&] { return responses_[stream].closed; });
  return responses_[stream];
}

}  // namespace grpc_server::testing
