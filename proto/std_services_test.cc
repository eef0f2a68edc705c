// The health and reflection services, driven call by call; the answers are
// read back with protobuf's own classes, and the served descriptors are built
// into a protobuf DescriptorPool as a reflection client would.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "proto/health.h"
#include "proto/reflection.h"

namespace proto {
namespace {

using grpc_server::Status;
using grpc_server::StatusCode;
namespace health_pb = grpc::health::v1;
namespace reflection_pb = grpc::reflection::v1;

// The counter is atomic so that tests can read it even if wake runs on another thread. Tests
// compare it against HealthStatus changes to see which open Watch calls were notified.
class CountingWaker final : public grpc_server::CallWaker {
 public:
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

// The framed messages of a StreamOutput, unframed.
std::vector<std::string> messages(grpc_server::StreamOutput& out) {
  std::vector<std::string> result;
  std::string_view bytes = out.bytes();
  // Stops once fewer than 5 bytes remain. The EXPECT after the loop turns any leftover partial
  // frame into a test failure.
  while (bytes.size() >= 5) {
    const uint32_t length = uint32_t{static_cast<uint8_t>(bytes[1])} << 24 |
                            uint32_t{static_cast<uint8_t>(bytes[2])} << 16 |
                            uint32_t{static_cast<uint8_t>(bytes[3])} << 8 |
                            uint32_t{static_cast<uint8_t>(bytes[4])};
    result.emplace_back(bytes.substr(5, length));
    bytes.remove_prefix(5 + length);
  }
  EXPECT_TRUE(bytes.empty());
  // Clearing the output means each call returns only the messages written since the previous one.
  // The Watch test's read() relies on this to check one change at a time.
  out.bytes().clear();
  return result;
}

// The same serialized request serves as the unary Check body and as the one message of a Watch
// stream.
std::string check_request(const std::string& service) {
  health_pb::HealthCheckRequest request;
  request.set_service(service);
  return request.SerializeAsString();
}

TEST(HealthServiceTest, CheckAnswersRegisteredNamesAndNotFoundOtherwise) {
  auto status = std::make_shared<HealthStatus>();
  status->set("", ServingStatus::kServing);
  status->set("varnu_search.VarnuSearchService", ServingStatus::kNotServing);
  HealthService service(status);
  EXPECT_EQ(service.prefix(), "/grpc.health.v1.Health/");
  // Method lookup is case-sensitive, and Check is only registered as a unary call, so both the
  // lowercase name and the streaming lookup return nullptr.
  EXPECT_EQ(service.start_call("/grpc.health.v1.Health/check"), nullptr);
  EXPECT_EQ(service.start_streaming_call("/grpc.health.v1.Health/Check"),
            nullptr);

  // `serving` is left empty for failing codes, because the loop skips parsing the response for
  // them.
  struct Case {
    std::string service;
    StatusCode code;
    health_pb::HealthCheckResponse::ServingStatus serving;
  } cases[] = {
      {"", StatusCode::kOk, health_pb::HealthCheckResponse::SERVING},
      {"varnu_search.VarnuSearchService", StatusCode::kOk,
       health_pb::HealthCheckResponse::NOT_SERVING},
      {"nope", StatusCode::kNotFound, {}},
  };
  for (const Case& c : cases) {
    auto call = service.start_call("/grpc.health.v1.Health/Check");
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(call->decode(check_request(c.service)).ok());
    std::string response;
    const Status result = call->invoke({}, response);
    EXPECT_EQ(result.code, c.code) << c.service;
    if (c.code != StatusCode::kOk) {
      EXPECT_EQ(result.message, "unknown service");
      continue;
    }
    health_pb::HealthCheckResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(response));
    EXPECT_EQ(parsed.status(), c.serving) << c.service;
  }

  // The service name is a string: bad UTF-8 does not decode.
  auto call = service.start_call("/grpc.health.v1.Health/Check");
  const Status bad = call->decode(std::string("\x0a\x01\xff", 3));
  // The decode failure maps to kInternal. Its text is a fixed prefix, the message and field name,
  // and then the wire DecodeError description.
  EXPECT_EQ(bad.code, StatusCode::kInternal);
  EXPECT_EQ(bad.message,
            "failed to decode Protobuf message: HealthCheckRequest.service: "
            "invalid string value: data is not UTF-8 encoded");
}

TEST(HealthServiceTest, WatchSendsTheStatusThenEachChange) {
  auto status = std::make_shared<HealthStatus>();
  status->set("", ServingStatus::kServing);
  HealthService service(status);
  // One output and one waker are shared by every Watch in this test, so the wake count totals the
  // notifications of all open watches.
  auto waker = std::make_shared<CountingWaker>();
  grpc_server::StreamOutput out(waker);

  // Draining through messages() empties `out`, so each read() lists only the statuses sent since
  // the last read.
  auto read = [&] {
    std::vector<health_pb::HealthCheckResponse::ServingStatus> got;
    for (const std::string& m : messages(out)) {
      health_pb::HealthCheckResponse r;
      EXPECT_TRUE(r.ParseFromString(m));
      got.push_back(r.status());
    }
    return got;
  };
  using R = health_pb::HealthCheckResponse;
  using List = std::vector<R::ServingStatus>;

  auto watch = service.start_streaming_call("/grpc.health.v1.Health/Watch");
  ASSERT_NE(watch, nullptr);
  // The first message sends the current status at once. Returning nullopt means the stream stays
  // open.
  EXPECT_EQ(watch->on_message(check_request(""), out), std::nullopt);
  EXPECT_EQ(read(), (List{R::SERVING}));
  EXPECT_EQ(watch->on_half_close(out), std::nullopt);  // goes on

  status->set_all(ServingStatus::kNotServing);
  // Exactly one wake for the one open watch shows that a change notifies through the waker, while
  // the status itself is only written on on_wake.
  EXPECT_EQ(waker->wakes, 1);
  EXPECT_EQ(watch->on_wake(out), std::nullopt);
  EXPECT_EQ(read(), (List{R::NOT_SERVING}));
  // A wake without a change sends nothing.
  status->set("other", ServingStatus::kServing);
  EXPECT_EQ(watch->on_wake(out), std::nullopt);
  EXPECT_EQ(read(), List{});

  // An unknown name is watched as SERVICE_UNKNOWN until it is registered.
  auto unknown = service.start_streaming_call("/grpc.health.v1.Health/Watch");
  EXPECT_EQ(unknown->on_message(check_request("later"), out), std::nullopt);
  EXPECT_EQ(read(), (List{R::SERVICE_UNKNOWN}));
  status->set("later", ServingStatus::kServing);
  EXPECT_EQ(unknown->on_wake(out), std::nullopt);
  EXPECT_EQ(read(), (List{R::SERVING}));

  // Ended calls are no longer woken.
  watch.reset();
  unknown.reset();
  const int before = waker->wakes;
  status->set_all(ServingStatus::kServing);
  // The unchanged count shows that destroying a call stops HealthStatus from waking it.
  EXPECT_EQ(waker->wakes, before);

  // Ending the watches (a draining server) ends each after its last status.
  auto last = service.start_streaming_call("/grpc.health.v1.Health/Watch");
  EXPECT_EQ(last->on_message(check_request(""), out), std::nullopt);
  EXPECT_EQ(read(), (List{R::SERVING}));
  status->set_all(ServingStatus::kNotServing);
  status->end_watches();
  // A wake after end_watches does two things in this order: it writes the pending NOT_SERVING
  // status, then ends the call with kUnavailable.
  const std::optional<Status> ended = last->on_wake(out);
  EXPECT_EQ(read(), (List{R::NOT_SERVING}));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, StatusCode::kUnavailable);
  // A Watch opened after end_watches still gets its current status, but ends on its very first
  // message.
  auto late = service.start_streaming_call("/grpc.health.v1.Health/Watch");
  const std::optional<Status> at_once =
      late->on_message(check_request(""), out);
  EXPECT_EQ(read(), (List{R::NOT_SERVING}));
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(at_once->code, StatusCode::kUnavailable);

  // A Watch without a request fails as a unary call would.
  auto empty = service.start_streaming_call("/grpc.health.v1.Health/Watch");
  const std::optional<Status> end = empty->on_half_close(out);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, StatusCode::kInternal);
  EXPECT_EQ(end->message, "Missing request message.");
}

class ReflectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed parse stops the test before any ask. Every ask then shares this one immutable
    // index.
    auto parsed = DescriptorIndex::parse(compiled_descriptor_set());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    index_ = std::make_shared<const DescriptorIndex>(std::move(parsed).value());
  }

  // Asks one v1 request on a fresh stream and parses the one answer.
  reflection_pb::ServerReflectionResponse ask(
      const reflection_pb::ServerReflectionRequest& request) {
    // A fresh v1 service and stream per request means no state carries from one ask to the next.
    ReflectionService service(kReflectionV1Prefix, index_);
    auto call = service.start_streaming_call(
        "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo");
    EXPECT_NE(call, nullptr);
    grpc_server::StreamOutput out(std::make_shared<CountingWaker>());
    EXPECT_EQ(call->on_message(request.SerializeAsString(), out), std::nullopt);
    const std::vector<std::string> got = messages(out);
    reflection_pb::ServerReflectionResponse response;
    // Each request must get exactly one answer. The check below also requires that the answer
    // echoes the request's bytes unchanged.
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_TRUE(response.ParseFromString(got[0]));
    }
    EXPECT_EQ(response.original_request().SerializeAsString(),
              request.SerializeAsString());
    return response;
  }

  std::shared_ptr<const DescriptorIndex> index_;
};

TEST_F(ReflectionServiceTest, ListsEveryServiceOnThePort) {
  reflection_pb::ServerReflectionRequest request;
  request.set_host("localhost:50053");
  request.set_list_services("");
  const auto response = ask(request);
  // valid_host echoes the host the request named.
  EXPECT_EQ(response.valid_host(), "localhost:50053");
  std::vector<std::string> names;
  for (const auto& s : response.list_services_response().service())
    names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "varnu_search.VarnuSearchService",
                       "varnu_search.VarnuGeoService",
                       "grpc.health.v1.Health",
                       "grpc.reflection.v1.ServerReflection",
                       "grpc.reflection.v1alpha.ServerReflection",
                   }));
}

TEST_F(ReflectionServiceTest, FilesOfSymbolsBuildIntoADescriptorPool) {
  // The symbols cover a service, a method, a message, a field, a nested enum, an enum value, a
  // method of the v1alpha service and a bare package name.
  const std::string symbols[] = {
      "varnu_search.VarnuSearchService",
      "varnu_search.VarnuSearchService.SearchLocations",
      "varnu_search.SearchLocationsRequest",
      "varnu_search.SearchLocationsRequest.query",
      "grpc.health.v1.Health",
      "grpc.health.v1.HealthCheckResponse.ServingStatus",
      "grpc.health.v1.HealthCheckResponse.SERVING",
      "grpc.reflection.v1alpha.ServerReflection.ServerReflectionInfo",
      "varnu_search",
  };
  for (const std::string& symbol : symbols) {
    reflection_pb::ServerReflectionRequest request;
    request.set_file_containing_symbol(symbol);
    const auto response = ask(request);
    ASSERT_TRUE(response.has_file_descriptor_response()) << symbol;
    // A DescriptorPool builds a file only after all of its imports, so a fresh pool per symbol
    // checks that each answer lists every dependency ahead of the files that use it.
    google::protobuf::DescriptorPool pool;
    for (const std::string& bytes :
         response.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto file;
      ASSERT_TRUE(file.ParseFromString(bytes));
      ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
    }
    EXPECT_NE(pool.FindFileContainingSymbol(symbol), nullptr) << symbol;
  }

  // Describing SearchLocations, as grpcurl does.
  reflection_pb::ServerReflectionRequest request;
  request.set_file_by_filename("varnu_search.proto");
  const auto response = ask(request);
  ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(),
            1);
  google::protobuf::DescriptorPool pool;
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(
      response.file_descriptor_response().file_descriptor_proto(0)));
  ASSERT_NE(pool.BuildFile(file), nullptr);
  const auto* method =
      pool.FindMethodByName("varnu_search.VarnuSearchService.SearchLocations");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->input_type()->full_name(),
            "varnu_search.SearchLocationsRequest");
  EXPECT_EQ(method->output_type()->full_name(),
            "varnu_search.SearchLocationsResponse");
  EXPECT_NE(method->input_type()->FindFieldByName("query"), nullptr);
}

// These errors arrive in-band as error_response messages while the stream stays open. Codes 5 and
// 12 are the gRPC NOT_FOUND and UNIMPLEMENTED codes.
TEST_F(ReflectionServiceTest, UnknownNamesAreAnsweredInBand) {
  struct Case {
    reflection_pb::ServerReflectionRequest request;
    int code;
    std::string message;
  };
  std::vector<Case> cases(6);
  cases[0].request.set_file_containing_symbol("varnu_search.Nope");
  // Each request is filled in place first, then the whole Case is replaced by one that copies that
  // request and adds its code and text.
  cases[0] = {cases[0].request, 5, "Symbol not found: varnu_search.Nope"};
  cases[1].request.set_file_by_filename("nope.proto");
  cases[1] = {cases[1].request, 5, "File not found: nope.proto"};
  cases[2].request.mutable_file_containing_extension()->set_containing_type(
      "varnu_search.SearchHit");
  cases[2].request.mutable_file_containing_extension()->set_extension_number(
      100);
  // A missing extension is named as containing_type(extension_number).
  cases[2] = {cases[2].request, 5,
              "Extension not found: varnu_search.SearchHit(100)"};
  cases[3].request.set_all_extension_numbers_of_type("varnu_search.Nope");
  cases[3] = {cases[3].request, 5, "Type not found: varnu_search.Nope"};
  // A request carrying only a host, with no question set, is answered as unsupported instead of
  // not found.
  cases[4].request.set_host("only a host");
  cases[4] = {cases[4].request, 12, "unsupported reflection request"};
  cases[5].request.set_file_containing_symbol("");
  // An empty symbol is still looked up and reported as not found, leaving nothing after the colon.
  cases[5] = {cases[5].request, 5, "Symbol not found: "};
  for (const Case& c : cases) {
    const auto response = ask(c.request);
    ASSERT_TRUE(response.has_error_response()) << c.message;
    EXPECT_EQ(response.error_response().error_code(), c.code);
    EXPECT_EQ(response.error_response().error_message(), c.message);
  }

  // A known message type has no extensions.
  reflection_pb::ServerReflectionRequest request;
  // A known type with no extensions gets an empty list, not an error.
  request.set_all_extension_numbers_of_type("varnu_search.SearchHit");
  const auto response = ask(request);
  EXPECT_EQ(response.all_extension_numbers_response().base_type_name(),
            "varnu_search.SearchHit");
  EXPECT_EQ(response.all_extension_numbers_response().extension_number_size(),
            0);
}

TEST_F(ReflectionServiceTest,
       StreamAnswersEachRequestInTurnAndEndsOnHalfClose) {
  // The v1alpha messages are the v1 ones under another package.
  ReflectionService service(kReflectionV1AlphaPrefix, index_);
  // Each service answers only under its own prefix, so the v1 path is unknown to the v1alpha
  // instance.
  EXPECT_EQ(service.start_streaming_call(
                "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"),
            nullptr);
  auto call = service.start_streaming_call(
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
  ASSERT_NE(call, nullptr);
  grpc_server::StreamOutput out(std::make_shared<CountingWaker>());
  grpc::reflection::v1alpha::ServerReflectionRequest list, file;
  // Both "*" here and "" in the list test return every service, as the count of 5 below confirms.
  list.set_list_services("*");
  file.set_file_containing_symbol("grpc.health.v1.Health");
  // Both requests are sent before anything is read. The answers must appear in `out` in request
  // order.
  EXPECT_EQ(call->on_message(list.SerializeAsString(), out), std::nullopt);
  EXPECT_EQ(call->on_message(file.SerializeAsString(), out), std::nullopt);
  const std::vector<std::string> got = messages(out);
  ASSERT_EQ(got.size(), 2u);
  grpc::reflection::v1alpha::ServerReflectionResponse first, second;
  ASSERT_TRUE(first.ParseFromString(got[0]));
  ASSERT_TRUE(second.ParseFromString(got[1]));
  EXPECT_EQ(first.list_services_response().service_size(), 5);
  google::protobuf::FileDescriptorProto health;
  ASSERT_TRUE(health.ParseFromString(
      second.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(health.name(), "grpc/health/v1/health.proto");

  // Half-close ends a reflection stream with OK, whereas the same call does not end a Watch.
  const std::optional<Status> end = call->on_half_close(out);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->ok());

  // A request that does not decode ends the stream.
  auto bad = service.start_streaming_call(
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
  const std::optional<Status> failed = bad->on_message(
      "\x3a\x05"
      "ab",
      out);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, StatusCode::kInternal);
  // The decode error names the oneof field whose length ran past the message, followed by the wire
  // "buffer underflow" text.
  EXPECT_EQ(failed->message,
            "failed to decode Protobuf message: "
            "ServerReflectionRequest.list_services: "
            "buffer underflow");
}

// Malformed or truncated sets fail to parse. An empty input is accepted, just as an empty protobuf
// message is valid.
TEST(DescriptorIndexTest, BadSetsFailToParse) {
  EXPECT_FALSE(DescriptorIndex::parse("\x0a\x05\x0a\x03"
                                      "ab")
                   .ok());
  EXPECT_FALSE(DescriptorIndex::parse("\x0a").ok());
  EXPECT_TRUE(DescriptorIndex::parse("").ok());
}

}  // namespace
}  // namespace proto
