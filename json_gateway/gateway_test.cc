/*
 * Exercises the gateway end to end on raw HTTP/1.1 text: each test writes a request head and body,
 * parses it the way the server would, passes it to handle() and compares the bytes of the answer.
 * The fixture serves an echo search service, whose answers repeat the request fields it received,
 * and the standard health service. These sit behind a transcoder with four http rules, one file at
 * "/" and one allowed CORS origin. Calls sent to the blocking pool are answered only once the pool
 * runs, so exchange() runs the pool after each handle().
 */
#include "json_gateway/gateway.h"

#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "grpc_server/service_set.h"
#include "proto/health.h"
#include "proto/reflection.h"
#include "proto/service_adapter.h"

namespace json_gateway {
namespace {

using grpc_server::Metadata;
using grpc_server::Status;
using grpc_server::StatusCode;
using grpc_server::StatusOr;

// Answers from the request it was given, so that the answer shows what the
// service received.
class EchoService final : public proto::VarnuSearchService {
 public:
  // Its methods never read their Metadata argument.
  bool reads_metadata() const override { return false; }

  StatusOr<proto::SearchLocationsResponse> search_locations(
      const proto::SearchLocationsRequest& request,
      const Metadata&) const override {
    // The queries "bad" and "broken" produce the failing statuses that the cases expect as HTTP
    // 400 and 500.
    if (request.query == "bad") {
      return Status{StatusCode::kInvalidArgument, "query is not \"good\"", {}};
    }
    if (request.query == "broken") {
      return Status{StatusCode::kInternal, "search failed: disk", {}};
    }
    proto::SearchLocationsResponse response;
    proto::SearchHit hit;
    hit.doc_key = 18446744073709551615ull;  // beyond a double's integers
    hit.ref_index = -1;
    hit.latitude = request.near_latitude;
    hit.text = request.query;
    // Packs two request fields into one number: max_typos 2 gives score 2, and
    // completeLastToken=true with no typos gives 0.5, as the cases expect.
    hit.score = request.max_typos + (request.complete_last_token ? 0.5 : 0);
    response.hits.push_back(hit);
    return response;
  }

  // Queries beginning "quick" are found at once to take only a moment.
  std::optional<StatusOr<proto::SearchLocationsResponse>>
  search_locations_quick(const proto::SearchLocationsRequest& request,
                         const Metadata&) const override {
    // Returning nullopt sends the call on to search_locations on the pool, so the "slow" query has
    // no answer until the pool runs.
    if (!request.query.starts_with("quick")) return std::nullopt;
    if (request.query == "quick bad") {
      return StatusOr<proto::SearchLocationsResponse>(
          Status{StatusCode::kInvalidArgument, "quick and bad", {}});
    }
    proto::SearchLocationsResponse response;
    proto::SearchHit hit;
    hit.text = "answered at once";
    response.hits.push_back(hit);
    return response;
  }

  StatusOr<proto::ChargingStationBoxResponse> get_charging_stations_in_box(
      const proto::ChargingStationBoxRequest& request,
      const Metadata&) const override {
    proto::ChargingStationBoxResponse response;
    proto::MapChargingStation station;
    // Equals -(2^60). It is expected back as the quoted string "-1152921504606846976" because
    // 64-bit integers are written quoted.
    station.id = -(int64_t{1} << 60);
    station.latitude = request.min_latitude;
    station.longitude = request.max_longitude;
    // The ü comes back as raw UTF-8 in the JSON, while the quotes are escaped.
    station.name = "Zürich \"HB\"";
    // Echoes max_results, so powerKw shows the request's value and is absent when that value is
    // zero, as in the empty POST.
    station.power_kw = request.max_results;
    response.stations.push_back(station);
    return response;
  }
};

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    // The empty service name is SERVING; the cases expect any other name, such as "nope", to
    // answer 404 with code 5.
    auto health = std::make_shared<proto::HealthStatus>();
    health->set("", proto::ServingStatus::kServing);
    auto services = std::make_shared<const grpc_server::ServiceSet>(
        std::vector<std::shared_ptr<const grpc_server::Service>>{
            std::make_shared<const proto::VarnuSearchServiceServer>(
                std::make_shared<const EchoService>()),
            std::make_shared<const proto::HealthService>(health)});
    // Three rules name served methods. The WhatIsHere rule names a method that is not in the set,
    // and the tests expect creation to succeed with that rule simply giving no route.
    auto transcoder = Transcoder::create(
        proto::compiled_descriptor_set(), services->methods(),
        {{"varnu_search.VarnuSearchService.SearchLocations", "get",
          "/v1/locations:search", ""},
         {"varnu_search.VarnuSearchService.GetChargingStationsInBox", "post",
          "/v1/chargers:inBox", "*"},
         {"grpc.health.v1.Health.Check", "get", "/v1/health", ""},
         {"varnu_search.VarnuGeoService.WhatIsHere", "get",
          "/v1/places:whatIsHere", ""}});
    EXPECT_TRUE(transcoder.ok());
    // One static file at "/" carrying a Content-Security-Policy field, one CORS origin, and the
    // pool's executor for blocking calls.
    gateway_ = std::make_shared<const Gateway>(
        services, transcoder.value(),
        std::vector<StaticFile>{{"/",
                                 "text/html",
                                 "<p>hi</p>",
                                 {{"Content-Security-Policy", "x"}}}},
        std::vector<std::string>{"https://app.example"}, pool_.get_executor());
  }

  // The whole answer to `raw`, a request head and body.
  std::string exchange(const std::string& raw) {
    const http1::Request request = request_of(raw);
    std::string out;
    // The callback runs either inside handle() or later from the pool; either way `out` ends up
    // holding the answer's bytes.
    gateway_->handle(request, [&](const http1::Answer& a) { out = a.bytes; });
    // An io_context whose run() returned because it ran out of work must be restarted before it
    // can run again; without this, later exchanges would never run their pooled calls.
    pool_.restart();
    pool_.run();  // the calls that went to the pool
    return out;
  }

  static http1::Request request_of(const std::string& raw) {
    http1::Request request;
    // The head ends at the first blank line, and everything after it is the body.
    const std::size_t end = raw.find("\r\n\r\n") + 4;
    request.head_text = raw.substr(0, end);
    request.body = raw.substr(end);
    http1::ParsedHead parsed = http1::parse_request_head(request.head_text);
    EXPECT_EQ(parsed.error, 0) << raw;
    request.head = parsed.head;
    // As the server decides it.
    const auto connection = request.head.field("Connection");
    // HTTP/1.1 keeps the connection unless Connection lists close; HTTP/1.0 keeps it only when
    // Connection lists keep-alive. The HTTP/1.0 HEAD test relies on this to see Connection:
    // keep-alive in the answer.
    request.keep_alive =
        request.head.minor_version == 1
            ? !(connection && http1::list_contains(*connection, "close"))
            : connection && http1::list_contains(*connection, "keep-alive");
    return request;
  }

  asio::io_context pool_;
  std::shared_ptr<const Gateway> gateway_;
};

// The gRPC paths of the two search methods, which the gateway also serves as JSON routes.
constexpr char kSearch[] = "/varnu_search.VarnuSearchService/SearchLocations";
constexpr char kBox[] =
    "/varnu_search.VarnuSearchService/GetChargingStationsInBox";

// Content-Length is the exact body size; `type` lets a case send a non-JSON Content-Type to get
// 415.
std::string post(const std::string& path, const std::string& body,
                 const std::string& type = "application/json") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Status line and body of an answer.
std::string status_and_body(const std::string& answer) {
  // Skips "HTTP/1.1 " (nine characters) to take the three-digit status, then appends the body
  // after the blank line: "HTTP/1.1 200 OK\r\n...\r\n\r\n{}" gives "200 {}".
  return answer.substr(9, 3) + " " + answer.substr(answer.find("\r\n\r\n") + 4);
}

struct Case {
  std::string request;
  // An answer ending in a space is matched as a prefix, and the rest of the body is left
  // unchecked.
  std::string answer;  // status and body
};

TEST_F(GatewayTest, CallsAnswerAsJson) {
  // GET cases pass fields as query parameters, either by JSON name or by field name
  // (min_latitude). Fields left at zero, as in the empty POST to kBox, are absent from the answer.
  // Status codes map as 3→400, 13→500 and 5→404, and DELETE gives 405 with code 12. Watch, the
  // streaming method of the health service, has no route.
  const Case cases[] = {
      {post(kSearch, R"({"query":"zurich","max_typos":2})"),
       R"(200 {"hits":[{"docKey":"18446744073709551615","refIndex":-1,"text":"zurich","score":2}]})"},
      {get(std::string(kSearch) +
           "?query=Z%C3%BCrich&nearLatitude=47.5&completeLastToken=true"),
       R"(200 {"hits":[{"docKey":"18446744073709551615","refIndex":-1,"latitude":47.5,"text":"Zürich","score":0.5}]})"},
      {get(std::string(kBox) +
           "?min_latitude=47&maxLongitude=8.5&maxResults=3"),
       R"(200 {"stations":[{"id":"-1152921504606846976","latitude":47,"longitude":8.5,"name":"Zürich \"HB\"","powerKw":3}]})"},
      {post(kBox, "{}"),
       R"(200 {"stations":[{"id":"-1152921504606846976","name":"Zürich \"HB\""}]})"},
      {post("/grpc.health.v1.Health/Check", "{}"),
       R"(200 {"status":"SERVING"})"},
      // The service's statuses, with the HTTP status of their code.
      {post(kSearch, R"({"query":"bad"})"),
       R"(400 {"code":3,"message":"query is not \"good\""})"},
      {get(std::string(kSearch) + "?query=broken"),
       R"(500 {"code":13,"message":"search failed: disk"})"},
      {post("/grpc.health.v1.Health/Check", R"({"service":"nope"})"),
       R"(404 {"code":5,"message":"unknown service"})"},
      // Requests that never reach the service.
      {post(kSearch, R"({"query":"x","colour":1})"),
       "400 {\"code\":3,\"message\":\"invalid JSON for "
       "varnu_search.SearchLocationsRequest: "},
      {post(kSearch, "{", "text/plain"),
       R"(415 {"code":3,"message":"the request body must be application/json"})"},
      {get(std::string(kSearch) + "?colour=red"),
       R"(400 {"code":3,"message":"unknown query parameter \"colour\" for varnu_search.SearchLocationsRequest"})"},
      {get("/nowhere"), R"(404 {"code":5,"message":"no route for /nowhere"})"},
      {"DELETE " + std::string(kSearch) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "405 {\"code\":12,\"message\":\"method DELETE not allowed on " +
           std::string(kSearch) + "\"}"},
      {get("/grpc.health.v1.Health/Watch"),
       R"(404 {"code":5,"message":"no route for /grpc.health.v1.Health/Watch"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = status_and_body(exchange(c.request));
    if (c.answer.back() == ' ') {
      // rfind at position 0 returns 0 only when the answer begins with the expected prefix.
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
}

// A call found at once to take only a moment is answered before handle()
// returns, without the pool; others wait for the pool.
TEST_F(GatewayTest, QuickCallsAnswerAtOnce) {
  // Each case checks `out` right after handle() and before the pool runs. The quick cases already
  // hold their answer, the slow one holds nothing (hence its empty expected answer), and after the
  // pool runs every case has an answer.
  const Case cases[] = {
      {get(std::string(kSearch) + "?query=quick"),
       R"(200 {"hits":[{"text":"answered at once"}]})"},
      {get(std::string(kSearch) + "?query=quick%20bad"),
       R"(400 {"code":3,"message":"quick and bad"})"},
      {get(std::string(kSearch) + "?query=slow"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const http1::Request request = request_of(c.request);
    std::string out;
    gateway_->handle(request, [&](const http1::Answer& a) { out = a.bytes; });
    EXPECT_EQ(out.empty() ? "" : status_and_body(out), c.answer);
    pool_.restart();
    pool_.run();
    EXPECT_EQ(out.empty(), false);
  }
}

// The routes of http rules call their method, by their own verb only.
TEST_F(GatewayTest, HttpRuleRoutesTakeTheirVerb) {
  // Rule routes accept only their own verb. A GET rule also answers HEAD and OPTIONS but gives 405
  // for POST, and the POST rule gives 405 for GET.
  const Case cases[] = {
      {get("/v1/locations:search?query=Z%C3%BCrich&maxTypos=2"),
       R"(200 {"hits":[{"docKey":"18446744073709551615","refIndex":-1,"text":"Zürich","score":2}]})"},
      {post("/v1/chargers:inBox", R"({"maxResults":4})"),
       R"(200 {"stations":[{"id":"-1152921504606846976","name":"Zürich \"HB\"","powerKw":4}]})"},
      {get("/v1/health"), R"(200 {"status":"SERVING"})"},
      {get("/v1/health?service=nope"),
       R"(404 {"code":5,"message":"unknown service"})"},
      {get("/v1/locations:search?colour=red"),
       R"(400 {"code":3,"message":"unknown query parameter \"colour\" for varnu_search.SearchLocationsRequest"})"},
      {post("/v1/chargers:inBox", "{}", "text/plain"),
       R"(415 {"code":3,"message":"the request body must be application/json"})"},
      {post("/v1/locations:search", "{}"),
       R"(405 {"code":12,"message":"method POST not allowed on /v1/locations:search"})"},
      {get("/v1/chargers:inBox"),
       R"(405 {"code":12,"message":"method GET not allowed on /v1/chargers:inBox"})"},
      // The rule of a method not served is no route.
      {get("/v1/places:whatIsHere"),
       R"(404 {"code":5,"message":"no route for /v1/places:whatIsHere"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(status_and_body(exchange(c.request)), c.answer);
  }
  // OPTIONS on a GET rule lists that rule's verbs in Allow.
  const std::string allowed_get =
      exchange("OPTIONS /v1/locations:search HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(allowed_get.find("\r\nAllow: GET, HEAD, OPTIONS\r\n"),
            std::string::npos)
      << allowed_get;
  // A refused verb on the POST rule also carries Allow, listing only POST and OPTIONS.
  const std::string allowed_post =
      exchange("DELETE /v1/chargers:inBox HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(allowed_post.find("\r\nAllow: POST, OPTIONS\r\n"),
            std::string::npos)
      << allowed_post;
  // HEAD of a GET route: the headers alone.
  const std::string head =
      exchange("HEAD /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer must start with the success status line and end with the blank line after the
  // headers, so no body follows.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST_F(GatewayTest, HeadersOfAnswers) {
  // Content-Length 68 counts bytes, with ü counted as two. In the HEAD case, the query on "/?a" is
  // ignored for the file, and Content-Length stays 9 (the length of "<p>hi</p>") even though no
  // body is sent.
  EXPECT_EQ(
      exchange(post(kBox, "{}")),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 68\r\nX-Content-Type-Options: nosniff\r\n\r\n"
      R"({"stations":[{"id":"-1152921504606846976","name":"Zürich \"HB\""}]})");
  // HEAD: GET's headers without the body; HTTP/1.0 asked to keep alive.
  EXPECT_EQ(
      exchange("HEAD /?a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: x\r\n"
      "Connection: keep-alive\r\n\r\n");
  // OPTIONS on the file answers 204 with an Allow list and echoes Connection: close.
  EXPECT_EQ(
      exchange("OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
      "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
      "X-Content-Type-Options: nosniff\r\nAllow: GET, HEAD, OPTIONS\r\n"
      "Connection: close\r\n\r\n");
  // refusal() builds a complete answer on its own for a status the server returns without a
  // request. Here 413 maps to code 8 and closes the connection.
  EXPECT_EQ(
      gateway_->refusal(413),
      "HTTP/1.1 413 Content Too Large\r\nContent-Type: application/json\r\n"
      "Content-Length: 52\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n"
      R"({"code":8,"message":"the request body is too large"})");
}

TEST_F(GatewayTest, CorsOnlyForListedOrigins) {
  // A preflight on a gRPC path, which takes GET, HEAD and POST. Allow and
  // Access-Control-Allow-Methods therefore both list those verbs, and the answer echoes the origin
  // with Vary: Origin.
  const std::string preflight =
      "OPTIONS " + std::string(kBox) +
      " HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n"
      "Access-Control-Request-Method: POST\r\n\r\n";
  EXPECT_EQ(exchange(preflight),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Allow: GET, HEAD, POST, OPTIONS\r\n"
            "Access-Control-Allow-Methods: GET, HEAD, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "Access-Control-Allow-Origin: https://app.example\r\n"
            "Vary: Origin\r\n\r\n");
  const std::string from_app =
      exchange("GET " + std::string(kBox) +
               " HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n\r\n");
  EXPECT_NE(
      from_app.find("Access-Control-Allow-Origin: https://app.example\r\n"),
      std::string::npos);
  // An unlisted origin still gets its answer, but without any Access-Control field.
  const std::string from_other =
      exchange("GET " + std::string(kBox) +
               " HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n\r\n");
  EXPECT_EQ(from_other.find("Access-Control"), std::string::npos);
}

// Cancelled maps to 499, which is not a standard HTTP status.
TEST(HttpStatusTest, FollowsTheUsualMapping) {
  EXPECT_EQ(http_status(StatusCode::kOk), 200);
  EXPECT_EQ(http_status(StatusCode::kInvalidArgument), 400);
  EXPECT_EQ(http_status(StatusCode::kDeadlineExceeded), 504);
  EXPECT_EQ(http_status(StatusCode::kNotFound), 404);
  EXPECT_EQ(http_status(StatusCode::kResourceExhausted), 429);
  EXPECT_EQ(http_status(StatusCode::kUnimplemented), 501);
  EXPECT_EQ(http_status(StatusCode::kInternal), 500);
  EXPECT_EQ(http_status(StatusCode::kUnavailable), 503);
  EXPECT_EQ(http_status(StatusCode::kUnauthenticated), 401);
  EXPECT_EQ(http_status(StatusCode::kCancelled), 499);
}

}  // namespace
}  // namespace json_gateway
