// The health and reflection services of the real binary, through the official
// gRPC C++ client's stubs, beside the service's own calls on one channel.

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "service_process.h"
#include "varnu_search.grpc.pb.h"

namespace varnu_test {
namespace {

namespace health = grpc::health::v1;

// One service process is shared by every test of the suite: created in SetUpTestSuite, deleted in
// TearDownTestSuite. Each test opens its own channel to it. A test that stops or drains a service
// therefore needs its own, as the drain test below has.
class StdServicesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new RunningService(fixture().manifest, fixture().overlay);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // Checks before each test that earlier tests left the shared process running.
    ASSERT_TRUE(service_->process().running());
    // A fresh channel per test, so one test's channel state does not carry into the next.
    channel_ = grpc::CreateChannel(service_->target(),
                                   grpc::InsecureChannelCredentials());
  }

  // The service's own call still works on the channel.
  void expect_search_served() {
    // ASSERT in this void helper returns only from the helper, with the failure recorded on the
    // calling test. The query must give at least one hit from the fixture data.
    auto stub = varnu_search::VarnuSearchService::NewStub(channel_);
    grpc::ClientContext context;
    varnu_search::SearchLocationsRequest request;
    request.set_query("Berlin Hauptbahnhof");
    varnu_search::SearchLocationsResponse response;
    const grpc::Status status =
        stub->SearchLocations(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_GT(response.hits_size(), 0);
  }

  static RunningService* service_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The single definition of the static pointer. It stays null outside the suite's set-up and
// tear-down.
RunningService* StdServicesTest::service_ = nullptr;

// An empty name asks about the server as a whole. Both service names answer OK and SERVING. An
// unknown name fails with NOT_FOUND and the message "unknown service".
TEST_F(StdServicesTest, HealthCheckAnswersTheServerAndItsService) {
  auto stub = health::Health::NewStub(channel_);
  const struct {
    std::string service;
    grpc::StatusCode code;
  } cases[] = {
      {"", grpc::StatusCode::OK},
      {"varnu_search.VarnuSearchService", grpc::StatusCode::OK},
      {"varnu_search.VarnuGeoService", grpc::StatusCode::OK},
      {"varnu_search.OtherService", grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    grpc::ClientContext context;
    health::HealthCheckRequest request;
    request.set_service(c.service);
    health::HealthCheckResponse response;
    const grpc::Status status = stub->Check(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.service;
    if (status.ok()) {
      EXPECT_EQ(response.status(), health::HealthCheckResponse::SERVING);
    } else {
      EXPECT_EQ(status.error_message(), "unknown service");
    }
  }
  expect_search_served();
}

// Watch answers at once with the current status. An unknown name is a SERVICE_UNKNOWN message on
// an open stream, not an error status. The stream ends only when the client cancels: the next Read
// returns false and Finish reports CANCELLED.
TEST_F(StdServicesTest, HealthWatchStreamsUntilTheClientLeaves) {
  auto stub = health::Health::NewStub(channel_);
  for (const std::string name : {"", "nope"}) {
    grpc::ClientContext context;
    health::HealthCheckRequest request;
    request.set_service(name);
    auto reader = stub->Watch(&context, request);
    health::HealthCheckResponse response;
    ASSERT_TRUE(reader->Read(&response));
    EXPECT_EQ(response.status(),
              name.empty() ? health::HealthCheckResponse::SERVING
                           : health::HealthCheckResponse::SERVICE_UNKNOWN);
    // The watch stays open beside other calls.
    expect_search_served();
    // Cancelling the context is how the client leaves the watch.
    context.TryCancel();
    EXPECT_FALSE(reader->Read(&response));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  expect_search_served();
}

// A drain turns health NOT_SERVING first: an open watch hears it, then ends
// so that the drain need not wait for it, and the service exits 0.
TEST(StdServicesDrainTest, WatchHearsNotServingAndEndsWhenTheServiceDrains) {
  // Its own service, since SIGTERM ends it and the suite's shared one must stay up.
  RunningService service(fixture().manifest, fixture().overlay,
                         {{"VARNU_SEARCH_DRAIN_TIMEOUT", "30s"}});
  auto stub = health::Health::NewStub(grpc::CreateChannel(
      service.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  health::HealthCheckRequest request;
  request.set_service("varnu_search.VarnuSearchService");
  auto reader = stub->Watch(&context, request);
  health::HealthCheckResponse response;
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), health::HealthCheckResponse::SERVING);

  // SIGTERM starts the drain while the watch is open.
  service.process().signal(SIGTERM);
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), health::HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(reader->Read(&response));
  // After NOT_SERVING the server ends the stream itself, and the client sees UNAVAILABLE.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  const Exit exit = service.process().wait();
  EXPECT_EQ(exit.status, 0) << exit.err;
}

// Lists the services and describes SearchLocations over one stream of the
// reflection version whose generated classes are in `pb`.
template <typename Stub, typename Request, typename Response>
void describe_search_locations(std::shared_ptr<grpc::Channel> channel) {
  // Built straight from the channel, because the template receives the Stub type rather than its
  // service.
  auto stub = Stub(channel);
  grpc::ClientContext context;
  auto stream = stub.ServerReflectionInfo(&context);

  Request list;
  // An empty list_services request asks for the listing. Each Write on this stream is answered by
  // one Read, in order.
  list.set_list_services("");
  ASSERT_TRUE(stream->Write(list));
  Response listed;
  ASSERT_TRUE(stream->Read(&listed));
  std::vector<std::string> names;
  for (const auto& s : listed.list_services_response().service())
    names.push_back(s.name());
  // The vectors are compared as a whole, so the services must be listed in exactly this order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "varnu_search.VarnuSearchService",
                       "varnu_search.VarnuGeoService",
                       "grpc.health.v1.Health",
                       "grpc.reflection.v1.ServerReflection",
                       "grpc.reflection.v1alpha.ServerReflection",
                   }));

  // Every listed service resolves to files that build.
  google::protobuf::DescriptorPool pool;
  // A reply may repeat files that an earlier service already brought, so each file is built only
  // once. BuildFile fails when a dependency is not yet in the pool, so the replies must carry
  // dependencies before the files that import them.
  for (const std::string& name : names) {
    Request ask;
    ask.set_file_containing_symbol(name);
    ASSERT_TRUE(stream->Write(ask));
    Response files;
    ASSERT_TRUE(stream->Read(&files));
    ASSERT_TRUE(files.has_file_descriptor_response()) << name;
    for (const std::string& bytes :
         files.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto file;
      ASSERT_TRUE(file.ParseFromString(bytes));
      if (pool.FindFileByName(file.name()) == nullptr) {
        ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
      }
    }
    // The rebuilt descriptors must contain each listed service under its full name.
    EXPECT_NE(pool.FindServiceByName(name), nullptr) << name;
  }
  const auto* method =
      pool.FindMethodByName("varnu_search.VarnuSearchService.SearchLocations");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->input_type()->full_name(),
            "varnu_search.SearchLocationsRequest");
  EXPECT_NE(method->input_type()->FindFieldByName("query"), nullptr);
  EXPECT_EQ(method->output_type()->full_name(),
            "varnu_search.SearchLocationsResponse");

  // WritesDone half-closes the stream. The server then ends it: Read returns false and the status
  // is OK.
  ASSERT_TRUE(stream->WritesDone());
  Response none;
  EXPECT_FALSE(stream->Read(&none));
  const grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

// Both reflection versions are served on the same channel, one after the other.
TEST_F(StdServicesTest, ReflectionListsAndDescribesEveryService) {
  {
    SCOPED_TRACE("v1");
    namespace pb = grpc::reflection::v1;
    describe_search_locations<pb::ServerReflection::Stub,
                              pb::ServerReflectionRequest,
                              pb::ServerReflectionResponse>(channel_);
  }
  {
    SCOPED_TRACE("v1alpha");
    namespace pb = grpc::reflection::v1alpha;
    describe_search_locations<pb::ServerReflection::Stub,
                              pb::ServerReflectionRequest,
                              pb::ServerReflectionResponse>(channel_);
  }
  expect_search_served();
}

// Paths that match no method: a wrong-case method, a trailing slash, a method name the service
// lacks, and an unserved reflection version. Each must fail with UNIMPLEMENTED and an empty
// message.
TEST_F(StdServicesTest, OtherMethodsOfTheNewServicesAreUnknown) {
  grpc::GenericStub stub(channel_);
  for (const char* path :
       {"/grpc.health.v1.Health/check", "/grpc.health.v1.Health/Check/",
        "/grpc.reflection.v1.ServerReflection/Info",
        "/grpc.reflection.v1beta.ServerReflection/"
        "ServerReflectionInfo"}) {
    grpc::ClientContext context;
    // Built with an explicit length of 2, so the embedded zero byte is kept.
    grpc::Slice slice(std::string("\x0a\x00", 2));
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::CompletionQueue cq;
    // A generic unary call on a completion queue. Finish registers the single event that cq.Next
    // returns.
    auto call = stub.PrepareUnaryCall(&context, path, request, &cq);
    call->StartCall();
    grpc::Status status;
    call->Finish(&response, &status, nullptr);
    void* tag;
    bool ok;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(status.error_message(), "") << path;
    // The queue is shut down and drained until Next returns false before it is destroyed, as gRPC
    // requires.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
}

// Reflection streams, health watches and searches at once, on one shared
// connection and on connections of their own: every stream gets each of its
// answers, in order, and the searches are served throughout.
TEST_F(StdServicesTest, StreamsBesideUnaryCallsConcurrently) {
  namespace pb = grpc::reflection::v1;
  // Aligned by index with files: files[k] is the file expected for symbols[k]. The SearchHit
  // message comes from varnu_search.proto.
  const std::vector<std::string> symbols = {
      "varnu_search.VarnuSearchService", "grpc.health.v1.Health",
      "varnu_search.SearchHit", "grpc.reflection.v1.ServerReflection"};
  // Returns "?" unless the reply carries exactly one file that parses, so any other reply counts
  // as a failure.
  auto expected_file = [](const pb::ServerReflectionResponse& r) {
    google::protobuf::FileDescriptorProto file;
    if (r.file_descriptor_response().file_descriptor_proto_size() != 1 ||
        !file.ParseFromString(
            r.file_descriptor_response().file_descriptor_proto(0))) {
      return std::string("?");
    }
    return file.name();
  };
  const std::vector<std::string> files = {
      "varnu_search.proto", "grpc/health/v1/health.proto", "varnu_search.proto",
      "grpc/reflection/v1/reflection.proto"};

  // Threads only count failures; the single check after the joins reports them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Odd threads get a connection of their own, even ones share channel_. Threads 0 and 4 run
  // watches and searches, so both use the shared channel. The other six run reflection streams,
  // two shared and four on their own connections.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      grpc::ChannelArguments args;
      // A local subchannel pool stops this channel from reusing the connection that channel_
      // already has.
      if (t % 2 == 1) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = t % 2 == 1 ? grpc::CreateCustomChannel(
                                      service_->target(),
                                      grpc::InsecureChannelCredentials(), args)
                                : channel_;
      if (t % 4 == 0) {
        // Watches opened and left again, between searches.
        auto stub = health::Health::NewStub(channel);
        auto search = varnu_search::VarnuSearchService::NewStub(channel);
        for (int i = 0; i < 10; ++i) {
          grpc::ClientContext context;
          health::HealthCheckRequest request;
          // An empty request watches the server as a whole.
          auto reader = stub->Watch(&context, request);
          health::HealthCheckResponse response;
          if (!reader->Read(&response) ||
              response.status() != health::HealthCheckResponse::SERVING)
            ++failures;
          grpc::ClientContext search_context;
          varnu_search::SearchLocationsRequest query;
          query.set_query("ringstrasse");
          varnu_search::SearchLocationsResponse hits;
          if (!search->SearchLocations(&search_context, query, &hits).ok() ||
              hits.hits_size() == 0)
            ++failures;
          // Cancel, then Finish to end the stream. Its status is not checked, because cancelling
          // decides it.
          context.TryCancel();
          reader->Finish();
        }
        return;
      }
      auto stub = pb::ServerReflection::NewStub(channel);
      for (int round = 0; round < 5; ++round) {
        grpc::ClientContext context;
        auto stream = stub->ServerReflectionInfo(&context);
        // Some requests written ahead of the answers, some one by one.
        for (std::size_t i = 0; i < symbols.size(); ++i) {
          pb::ServerReflectionRequest request;
          request.set_file_containing_symbol(symbols[i]);
          if (!stream->Write(request)) ++failures;
        }
        // Four requests go out first. Each of the 20 reads then sends one more while i + 4 < 20,
        // so 20 requests meet 20 answers. Answer i belongs to request i, for symbols[i % 4]. For
        // example, at i = 0 the test reads the first answer and writes symbols[0] again as request
        // 4.
        for (int i = 0; i < 20; ++i) {
          const std::size_t k = static_cast<std::size_t>(i) % symbols.size();
          pb::ServerReflectionResponse response;
          if (!stream->Read(&response) || expected_file(response) != files[k])
            ++failures;
          pb::ServerReflectionRequest request;
          request.set_file_containing_symbol(symbols[k]);
          if (i + symbols.size() < 20 && !stream->Write(request)) ++failures;
        }
        // Half-closes after the last read, and the stream must then finish OK.
        stream->WritesDone();
        if (!stream->Finish().ok()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Counted after every thread has joined.
  EXPECT_EQ(failures, 0);
  // The shared channel must still serve a search after all the concurrent streams.
  expect_search_served();
}

}  // namespace
}  // namespace varnu_test
