/*
 * Drives the fake test server through the official gRPC C++ client, sending raw byte messages
 * through a generic stub, so that framing, statuses, trailers, metadata and many concurrent calls
 * are checked against a real client. GrpcClient queues unary calls on one completion queue with
 * start(). wait_all() then takes one completion per pending call before it reads each call's
 * status, body and trailing metadata in start order. The fixture builds the server first, because
 * the client needs the server's port.
 */
#include <chrono>
#include <map>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/test_server_handle.h"

namespace {

// A failed Dump fails the test instead of throwing, and the slices that were dumped are still
// joined.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The buffer holds one slice with a copy of the bytes; an empty string gives a single empty slice.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// `response` stays empty unless `status` is OK, and `trailing` keeps repeated keys.
struct CallResult {
  grpc::Status status;
  std::string response;
  std::multimap<std::string, std::string> trailing;
};

// Calls through the official gRPC client with raw byte messages; all
// completions are taken on the calling thread.
class GrpcClient {
 public:
  // channel_ is declared before stub_, so the channel already exists when the stub is built from
  // it.
  explicit GrpcClient(uint16_t port)
      : channel_(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials())),
        stub_(channel_) {}

  // gRPC requires a completion queue to be shut down and drained until Next returns false before
  // it is destroyed; calls still pending are flushed here.
  ~GrpcClient() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Starts calls; wait_all() returns their results in order.
  void start(const std::string& method, const std::string& request,
             const std::map<std::string, std::string>& metadata = {},
             std::chrono::milliseconds deadline = std::chrono::minutes(1)) {
    // Each call lives on the heap, so its address (the tag, and where Finish writes) stays fixed
    // while pending_ grows.
    auto call = std::make_unique<Pending>();
    for (const auto& [name, value] : metadata)
      call->context.AddMetadata(name, value);
    // The deadline reaches the server as a grpc-timeout header, which HandlerSeesTheCallMetadata
    // looks for.
    call->context.set_deadline(std::chrono::system_clock::now() + deadline);
    call->request = to_buffer(request);
    call->reader =
        stub_.PrepareUnaryCall(&call->context, method, call->request, &cq_);
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call.get());
    pending_.push_back(std::move(call));
  }

  std::vector<CallResult> wait_all() {
    // Completions come back in any order. Counting one per pending call is enough, because every
    // result is then read from its own Pending in start order.
    for (std::size_t done = 0; done < pending_.size(); ++done) {
      void* tag;
      bool ok;
      EXPECT_TRUE(cq_.Next(&tag, &ok));
      EXPECT_TRUE(ok);
    }
    std::vector<CallResult> results;
    for (const auto& call : pending_) {
      // The body is converted only for an OK status, so a failed call has an empty response.
      CallResult r{
          call->status, call->status.ok() ? to_string(call->response) : "", {}};
      // Keys and values are string_refs into the context and are copied out before pending_ is
      // cleared.
      for (const auto& [name, value] :
           call->context.GetServerTrailingMetadata()) {
        r.trailing.emplace(std::string(name.data(), name.size()),
                           std::string(value.data(), value.size()));
      }
      results.push_back(std::move(r));
    }
    pending_.clear();
    return results;
  }

  CallResult call(const std::string& method, const std::string& request,
                  const std::map<std::string, std::string>& metadata = {}) {
    start(method, request, metadata);
    // at(0) is this call's result only when nothing else was started before it.
    return wait_all().at(0);
  }

 private:
  struct Pending {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  };

  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Pending>> pending_;
};

// server_ is declared before client_, so it is constructed first and its port is ready for the
// client.
class GrpcClientConcurrencyTest : public ::testing::Test {
 protected:
  server_testing::FakeServerHandle server_;
  GrpcClient client_{server_.port()};
};

TEST_F(GrpcClientConcurrencyTest, EchoesThroughTheGrpcClient) {
  // An empty message, a short one, three binary bytes including a NUL (length given so the literal
  // is not cut at it), and a 70000-byte body.
  for (const std::string& message :
       {std::string(), std::string("hello"), std::string("\0\x01\xff", 3),
        std::string(70000, 'z')}) {
    const CallResult r = client_.call("/test.Fake/Echo", message);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.response, message);
  }
}

TEST_F(GrpcClientConcurrencyTest, StatusesReachTheClientIntact) {
  // A Fail request is "<numeric code> <message>". The messages hold UTF-8, a newline, literal
  // percent signs and nothing at all, to check that percent-encoding survives the round trip. Each
  // answer must carry one x-fail-detail trailer.
  const struct {
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, "no such place"},
      {grpc::StatusCode::INVALID_ARGUMENT,
       "caf\xc3\xa9 is 100% \xe2\x9c\x93\nnext line"},
      {grpc::StatusCode::INTERNAL, "%25 stays %25"},
      {grpc::StatusCode::UNAVAILABLE, ""},
  };
  for (const auto& c : cases) {
    const CallResult r = client_.call(
        "/test.Fake/Fail",
        std::to_string(static_cast<int>(c.code)) + " " + c.message);
    EXPECT_EQ(r.status.error_code(), c.code) << c.message;
    EXPECT_EQ(r.status.error_message(), c.message);
    EXPECT_EQ(r.trailing.count("x-fail-detail"), 1u) << c.message;
  }
  // An unknown method gets UNIMPLEMENTED with no grpc-message at all, so the client sees an empty
  // message.
  const CallResult unknown = client_.call("/test.Fake/Missing", "x");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.status.error_message(), "");
}

TEST_F(GrpcClientConcurrencyTest, HandlerSeesTheCallMetadata) {
  const CallResult r =
      client_.call("/test.Fake/Metadata", "", {{"x-route", "north"}});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // The handler returns its metadata as "name: value\n" lines. grpc-timeout is there because every
  // call carries a deadline; pseudo-headers such as :path are never passed on.
  EXPECT_NE(r.response.find("x-route: north\n"), std::string::npos)
      << r.response;
  EXPECT_NE(r.response.find("grpc-timeout: "), std::string::npos) << r.response;
  EXPECT_EQ(r.response.find(":path"), std::string::npos) << r.response;
}

TEST_F(GrpcClientConcurrencyTest, ServesManyConcurrentCallsOnOneChannel) {
  // Every tenth call goes to Slow. All 400 are started before the gate opens, and each result is
  // then matched to its call by start index.
  constexpr int kCalls = 400;
  for (int i = 0; i < kCalls; ++i) {
    client_.start(i % 10 == 0 ? "/test.Fake/Slow" : "/test.Fake/Echo",
                  "call " + std::to_string(i));
  }
  server_.open_gate();
  const std::vector<CallResult> results = client_.wait_all();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(results[i].status.ok())
        << i << ": " << results[i].status.error_message();
    EXPECT_EQ(results[i].response, "call " + std::to_string(i));
  }
}

}  // namespace
