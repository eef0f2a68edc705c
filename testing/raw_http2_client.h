#pragma once

// A small blocking HTTP/2 client for tests: sends what a gRPC client would not
// (odd paths, broken frames, bodies held back, resets) and records each
// response as it comes. Single-threaded.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace grpc_server::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One gRPC message frame: flag, 4-byte big-endian length, message.
std::string grpc_frame(std::string_view message, uint8_t flag = 0);
// Only the 5-byte header of a frame announcing `length` bytes.
std::string grpc_frame_header(uint32_t length, uint8_t flag = 0);

struct RawResponse {
  Headers headers;
  Headers trailers;
  std::string body;
  bool headers_ended_stream = false;  // a trailers-only response
  bool closed = false;
  bool reset_by_server = false;
  uint32_t reset_code = 0;

  // The value of the first header called `name`, or "" (and `has` false).
  std::string header(std::string_view name, bool* has = nullptr) const;
  std::string trailer(std::string_view name, bool* has = nullptr) const;
};

class RawHttp2Client {
 public:
  // Connects to 127.0.0.1:`port` and sends the connection preface.
  explicit RawHttp2Client(uint16_t port);
  ~RawHttp2Client();
  RawHttp2Client(const RawHttp2Client&) = delete;
  RawHttp2Client& operator=(const RawHttp2Client&) = delete;

  // Starts a POST to `path` with gRPC's usual headers plus `extra`. The body
  // follows through send(); with `end_stream` the request has no body.
  int32_t start(std::string_view path, const Headers& extra = {},
                bool end_stream = false) {
    return submit(path, extra, end_stream, true);
  }

  // Queues body bytes; `end` ends the request, after `trailers` if given.
  void send(int32_t stream, std::string_view bytes, bool end,
            Headers trailers = {});

  // A whole unary request, its headers and body sent in one write.
  int32_t request(std::string_view path, std::string_view body,
                  const Headers& extra = {});

  // Resets a stream with CANCEL.
  void reset(int32_t stream);

  // Exchanges bytes until `done` holds; fails the test after 60 s without
  // progress.
  void pump_until(const std::function<bool()>& done);

  // Exchanges bytes until the server closes the connection; fails the test
  // after 60 s without progress.
  void pump_until_closed();

  // The last-stream ids of the GOAWAY frames received, in order.
  const std::vector<int32_t>& goaways() const { return goaways_; }

  // Pumps until `stream` is closed and returns its response.
  const RawResponse& wait(int32_t stream);

  RawResponse& response(int32_t stream) { return responses_[stream]; }

  // Closes the socket at once.
  void close();

 private:
  struct Outgoing {
    std::string pending;
    bool end = false;
    Headers trailers;
  };
  struct Callbacks;

  int32_t submit(std::string_view path, const Headers& extra, bool end_stream,
                 bool flush_now);
  void flush();
  // Waits up to a minute for the server and hands what it sent to the
  // session (at end of input, sets eof_). False, with a test failure saying
  // `when_silent`, when nothing came.
  bool read_some(const char* when_silent);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, RawResponse> responses_;
  std::map<int32_t, Outgoing> outgoing_;
  bool eof_ = false;
  std::vector<int32_t> goaways_;
};

}  // namespace grpc_server::testing
