// Feeds raw bytes to the server side of an HTTP/2 connection, in memory: the
// session's calls run on an io_context polled by this thread, and its output
// is collected and dropped. As a connection does, it takes the session's
// output once before any input: that must be the greeting every connection
// begins with. Some inputs end with a graceful shutdown or
// a GOAWAY. Once the session is gone, every call it reported as started has
// been reported as finished, and it holds nothing of the budget.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "grpc_server/http2_session.h"
#include "grpc_server/limits.h"
#include "grpc_server/observer.h"
#include "grpc_server/service.h"

namespace {

using grpc_server::Metadata;
using grpc_server::Status;
using grpc_server::StatusCode;

// "/f.S/Echo" answers its first message; "/f.S/Fail" answers a status with
// metadata; "/f.S/Chat" streams: it echoes each message, wakes itself on
// "w" and ends with a status on "x". A message starting with '!' does not
// decode.
class FuzzService final : public grpc_server::Service {
 public:
  std::string_view prefix() const override { return "/f.S/"; }

  std::unique_ptr<grpc_server::UnaryCall> start_call(
      std::string_view path) const override {
    if (path == "/f.S/Echo") return std::make_unique<Call>(false);
    if (path == "/f.S/Fail") return std::make_unique<Call>(true);
    return nullptr;
  }

  std::unique_ptr<grpc_server::StreamingCall> start_streaming_call(
      std::string_view path) const override {
    if (path == "/f.S/Chat") return std::make_unique<Chat>();
    return nullptr;
  }

 private:
  class Chat final : public grpc_server::StreamingCall {
   public:
    std::optional<Status> on_message(std::string_view message,
                                     grpc_server::StreamOutput& out) override {
      if (!message.empty() && message[0] == '!')
        return Status{StatusCode::kInternal, "bad", {}};
      if (message == "x") return Status{StatusCode::kAborted, "x", {}};
      if (message == "w") out.waker()->wake();
      out.write(message);
      return std::nullopt;
    }
    std::optional<Status> on_half_close(grpc_server::StreamOutput&) override {
      return Status::Ok();
    }
    std::optional<Status> on_wake(grpc_server::StreamOutput& out) override {
      out.write("woken");
      return std::nullopt;
    }
  };

  class Call final : public grpc_server::UnaryCall {
   public:
    explicit Call(bool fail) : fail_(fail) {}

    Status decode(std::string_view message) override {
      if (!message.empty() && message[0] == '!')
        return {StatusCode::kInternal, "bad", {}};
      if (!decoded_) request_.assign(message);
      decoded_ = true;
      return Status::Ok();
    }

    Status invoke(const Metadata& metadata, std::string& response) override {
      if (fail_)
        return {StatusCode::kNotFound,
                request_,
                {{"x-count", std::to_string(metadata.size())}}};
      response += request_;
      return Status::Ok();
    }

   private:
    const bool fail_;
    bool decoded_ = false;
    std::string request_;
  };
};

class CountingObserver final : public grpc_server::Observer {
 public:
  void call_started() override { ++started; }
  void call_finished(const grpc_server::CallRecord&) override { ++finished; }

  std::size_t started = 0;
  std::size_t finished = 0;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "grpc_connection_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto service = std::make_shared<const FuzzService>();
  asio::io_context context;
  auto budget = std::make_shared<grpc_server::Budget>();
  auto observer = std::make_shared<CountingObserver>();
  // Handlers run on the same context here: the fuzzer drives it alone.
  auto session = grpc_server::Http2Session::create(
      service, asio::make_strand(context), context.get_executor(), budget,
      observer, "127.0.0.1:1");
  std::string output;
  session->take_output(output, std::numeric_limits<std::size_t>::max());
  check(output == grpc_server::Http2Session::greeting(),
        "the first output is the greeting");
  output.clear();
  const auto take = [&] {
    context.poll();
    context.restart();
    session->take_output(output, std::numeric_limits<std::size_t>::max());
    output.clear();
  };
  // The first byte chooses how the rest is cut into reads.
  const std::size_t chunk = size > 0 ? std::size_t{data[0]} * 16 + 1 : 1;
  bool open = true;
  for (std::size_t at = size > 0 ? 1 : 0; at < size; at += chunk) {
    open = session->receive(data + at, std::min(chunk, size - at));
    if (!open) break;
    take();
  }
  take();
  // The input's length chooses how the connection ends.
  if (open && size % 3 == 1) {
    session->announce_shutdown();
    take();
    session->drain();
    take();
  } else if (open && size % 3 == 2) {
    session->go_away();
    take();
  }
  session->shutdown();
  context.poll();
  session.reset();
  context.poll();
  check(observer->started == observer->finished,
        "every call started is finished");
  check(budget->used() == 0, "nothing is held once the session is gone");
  return 0;
}
