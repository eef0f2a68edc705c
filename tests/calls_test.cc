// The calls of the services through the official gRPC C++ client, against
// the real binary serving an index built by the real index builder.

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "core_search_index/bucket_index.h"
#include "fixtures.h"
#include "index_builder.h"
#include "routing_store/charger_overlay.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"
#include "service_process.h"
#include "varnu_geo.grpc.pb.h"
#include "varnu_search.grpc.pb.h"

namespace varnu_test {
namespace {

namespace fs = std::filesystem;
namespace cs = routing_store::core_search;
namespace pb = varnu_search;

// Each call makes a new insecure channel to target and a stub on it, and the stub keeps that
// channel alive.
std::unique_ptr<pb::VarnuSearchService::Stub> connect(
    const std::string& target) {
  return pb::VarnuSearchService::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

// The status is kept beside the response so that a test can assert on an error code as well as on
// the hits.
struct SearchResult {
  grpc::Status status;
  pb::SearchLocationsResponse response;
};

// Sets only the query, limit and focus fields. Leaving near_lat, near_lon and radius at 0 sends
// the proto defaults, and the scoring checks below show that a radius of 0 adds no distance terms.
SearchResult search(pb::VarnuSearchService::Stub& stub,
                    const std::string& query, int32_t limit = 10,
                    double near_lat = 0, double near_lon = 0,
                    double radius = 0) {
  pb::SearchLocationsRequest request;
  request.set_query(query);
  request.set_limit(limit);
  request.set_near_latitude(near_lat);
  request.set_near_longitude(near_lon);
  request.set_near_radius_m(radius);
  // A grpc::ClientContext serves only one call, so every helper and every call builds its own.
  grpc::ClientContext context;
  SearchResult result;
  result.status = stub.SearchLocations(&context, request, &result.response);
  return result;
}

// Unlike search, this helper expects the call to succeed: it records a test failure otherwise and
// still returns the response, so callers compare only ids and fields.
pb::ChargingStationBoxResponse box(pb::VarnuSearchService::Stub& stub,
                                   double min_lon, double min_lat,
                                   double max_lon, double max_lat,
                                   int32_t max_results = 0) {
  pb::ChargingStationBoxRequest request;
  request.set_min_longitude(min_lon);
  request.set_min_latitude(min_lat);
  request.set_max_longitude(max_lon);
  request.set_max_latitude(max_lat);
  // A value of 0 or below is not an error. StationsInTheBox gets all three stations with 0 and
  // with -1, and the sample-data test shows that 0 caps the answer at 800.
  request.set_max_results(max_results);
  grpc::ClientContext context;
  pb::ChargingStationBoxResponse response;
  const grpc::Status status =
      stub.GetChargingStationsInBox(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

// One service process is shared by the whole suite: SetUpTestSuite starts it once from the
// fixture's manifest and overlay, and each test gets a fresh stub in SetUp.
class CallsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This is a static raw pointer because gtest's suite hooks are static; TearDownTestSuite
    // deletes it and sets it back to null.
    service_ = new RunningService(fixture().manifest, fixture().overlay);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // If the process died during an earlier test, every later test fails here at once instead of
    // failing with connection errors.
    ASSERT_TRUE(service_->process().running());
    stub_ = connect(service_->target());
  }

  static RunningService* service_;
  std::unique_ptr<pb::VarnuSearchService::Stub> stub_;
};

RunningService* CallsTest::service_ = nullptr;

TEST_F(CallsTest, SearchHitsCarryTheDocumentAndItsScore) {
  // Two documents hold both tokens, and the one whose text is exactly the query comes first.
  const SearchResult got = search(*stub_, "Berlin Hauptbahnhof");
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_EQ(got.response.hits_size(), 2);
  const pb::SearchHit& best = got.response.hits(0);
  EXPECT_EQ(best.text(), "Berlin Hauptbahnhof");
  // The score is compared exactly, not within a tolerance, so any change to the scoring arithmetic
  // shows up here.
  EXPECT_EQ(best.score(), 17 - 19.0 / 180);
  EXPECT_EQ(best.doc_key(), 1001u);
  EXPECT_EQ(best.code_a(), 1);
  EXPECT_EQ(best.code_b(), 2);
  // These are edge values. There is a ref_index of -1 here and 65534 below, and the Zürich hit has
  // the largest uint64 doc_key and a code_a of 255, so a narrower or signed mapping anywhere on
  // the path would change them.
  EXPECT_EQ(best.ref_index(), -1);
  EXPECT_EQ(best.latitude(),
            static_cast<double>(52.5251f));  // the stored float, widened
  EXPECT_EQ(best.longitude(), static_cast<double>(13.3694f));
  EXPECT_EQ(got.response.hits(1).text(), "Hauptbahnhof Berlin Europaplatz");
  EXPECT_EQ(got.response.hits(1).ref_index(), 65534);

  // A lower-case query with an umlaut finds the capitalised document.
  const SearchResult zurich = search(*stub_, "zürich hauptbahnhof");
  ASSERT_EQ(zurich.response.hits_size(), 1);
  EXPECT_EQ(zurich.response.hits(0).doc_key(), 18446744073709551615u);
  EXPECT_EQ(zurich.response.hits(0).code_a(), 255);
  EXPECT_EQ(zurich.response.hits(0).ref_index(), 0);

  // With a focus the score gains the distance terms; a radius of 0 has none.
  const std::vector<std::string> and_tokens =
      cs::query_tokens_for_and("café zürich");
  const std::vector<std::string> ordered =
      cs::query_tokens_ordered("café zürich");
  const SearchResult focused =
      search(*stub_, "café zürich", 10, 47.37, 8.54, 500);
  ASSERT_EQ(focused.response.hits_size(), 1);
  EXPECT_EQ(focused.response.hits(0).score(),
            cs::score_token_and_candidate("Café Zürich", "café zürich",
                                          and_tokens, ordered, 47.37f, 8.54f,
                                          cs::NearBias{47.37, 8.54, 500}));
  // With radius 0 the expected score is computed with no NearBias at all, so a radius of 0 must
  // behave exactly like a request with no focus.
  EXPECT_EQ(
      search(*stub_, "café zürich", 10, 47.37, 8.54, 0)
          .response.hits(0)
          .score(),
      cs::score_token_and_candidate("Café Zürich", "café zürich", and_tokens,
                                    ordered, 47.37f, 8.54f, std::nullopt));
}

TEST_F(CallsTest, QueryChecksLimitsAndEmptyAnswers) {
  struct Case {
    const char* query;
    int32_t limit;
    grpc::StatusCode code;
    int hits;
  };
  // " a " trims to one character and is rejected. "é" is two bytes but one character, so the
  // minimum counts characters, not bytes. "a b" passes the length check but has no token. For
  // ringstrasse, which matches at least 100 documents, limits 0 and -5 give one hit, 7 gives
  // seven, and 500 gives 100.
  const Case cases[] = {
      {" a ", 10, grpc::StatusCode::INVALID_ARGUMENT, 0},
      {"\xc3\xa9", 10, grpc::StatusCode::INVALID_ARGUMENT,
       0},  // é: one character in two bytes
      {"ab", 10, grpc::StatusCode::OK, 0},
      {"a b", 10, grpc::StatusCode::OK, 0},  // no token
      {"ringstrasse", 0, grpc::StatusCode::OK, 1},
      {"ringstrasse", -5, grpc::StatusCode::OK, 1},
      {"ringstrasse", 500, grpc::StatusCode::OK, 100},
      {"ringstrasse", 7, grpc::StatusCode::OK, 7},
      {"ringstrasse nirgendwo", 10, grpc::StatusCode::OK,
       0},  // one absent token
      {"lindenweg hauptbahnhof", 10, grpc::StatusCode::OK,
       0},  // empty intersection
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const SearchResult got = search(*stub_, c.query, c.limit);
    EXPECT_EQ(got.status.error_code(), c.code);
    // Both rejected queries share this one message.
    if (c.code == grpc::StatusCode::INVALID_ARGUMENT) {
      EXPECT_EQ(got.status.error_message(),
                "query must be at least 2 characters");
    }
    EXPECT_EQ(got.response.hits_size(), c.hits);
  }
}

TEST_F(CallsTest, EqualScoresComeInDocumentOrder) {
  // Every Ringstrasse document scores the same, so the order shows the tie-break: hit i has
  // doc_key 100 + i, from 100 up to 199.
  const SearchResult got = search(*stub_, "Ringstrasse", 100);
  ASSERT_EQ(got.response.hits_size(), 100);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got.response.hits(i).text(),
              "Ringstrasse " + std::to_string(100 + i));
    EXPECT_EQ(got.response.hits(i).doc_key(), static_cast<uint64_t>(100 + i));
  }
  // 20,000 candidates, all read and scored; the first ten in document order.
  const SearchResult many = search(*stub_, "lindenweg musterstadt", 10);
  ASSERT_EQ(many.response.hits_size(), 10);
  // Checking the tenth hit pins both the count and the place where the document-order run stops
  // among the equal candidates.
  EXPECT_EQ(many.response.hits(9).text(), "Lindenweg 10009 Musterstadt");
}

TEST_F(CallsTest, StationsInTheBox) {
  // Reduces a response to its station ids in order, so membership and order are checked in one
  // comparison.
  const auto ids = [](const pb::ChargingStationBoxResponse& r) {
    std::vector<int64_t> out;
    for (const auto& s : r.stations()) out.push_back(s.id());
    return out;
  };
  // Every field at its default: the point 0,0.
  EXPECT_EQ(ids(box(*stub_, 0, 0, 0, 0)), (std::vector<int64_t>{1, 6}));
  // This box spans longitude 8 to 9 and latitude 47 to 48. Station -42 lies at 47,8 and station 3
  // at 48,9 (see the client output below), so both the minimum and the maximum edges count as
  // inside.
  const pb::ChargingStationBoxResponse in_box = box(*stub_, 8, 47, 9, 48);
  ASSERT_EQ(ids(in_box), (std::vector<int64_t>{-42, 3, 4}));
  // A station with no operator or network is named by its source, a middle dot (U+00B7) and its
  // id; the sample-data test checks this rule for every station.
  EXPECT_EQ(in_box.stations(0).name(), "bnetza \u00b7 -42");
  // This is 7.4 stored as a float and widened to double, so power travels in single precision.
  EXPECT_EQ(in_box.stations(0).power_kw(), 7.400000095367432);
  EXPECT_EQ(in_box.stations(0).latitude(), 47.0);
  EXPECT_EQ(in_box.stations(1).name(), "EnBW");
  EXPECT_EQ(in_box.stations(1).power_kw(), 150.0);
  EXPECT_EQ(in_box.stations(2).name(), "Hubject");
  // A station with no power reads 0.0, matching the rule checked in the sample-data test.
  EXPECT_EQ(in_box.stations(2).power_kw(), 0.0);
  // A max_results of 1 keeps only the first station in order, while -1, like 0, keeps all three.
  EXPECT_EQ(ids(box(*stub_, 8, 47, 9, 48, 1)), (std::vector<int64_t>{-42}));
  EXPECT_EQ(ids(box(*stub_, 8, 47, 9, 48, -1)),
            (std::vector<int64_t>{-42, 3, 4}));
  // A minimum longitude of 170 with a maximum of -170 does not wrap across the antimeridian; a box
  // whose minimum exceeds its maximum matches nothing.
  EXPECT_EQ(ids(box(*stub_, 170, -90, -170, 90)), std::vector<int64_t>{});
  // A NaN bound matches nothing rather than failing the call, because box() also expects an OK
  // status.
  EXPECT_EQ(ids(box(*stub_, NAN, -90, 180, 90)), std::vector<int64_t>{});
  // Station 6 at 0,0 comes back with an empty name, not the source-and-id fallback that station
  // -42 gets.
  EXPECT_EQ(box(*stub_, 0, 0, 0, 0).stations(1).name(), "");
}

// The geography service beside the search on the same port.
TEST_F(CallsTest, GeographyCalls) {
  // A second stub, on a channel of its own to the same target, reaches the geography service,
  // which shows both services answer on one port.
  auto geo = pb::VarnuGeoService::NewStub(grpc::CreateChannel(
      service_->target(), grpc::InsecureChannelCredentials()));
  const auto ids = [](const pb::NearbyChargingStationsResponse& r) {
    std::vector<int64_t> out;
    for (const auto& s : r.stations()) out.push_back(s.id());
    return out;
  };
  {
    pb::NearestChargingStationsRequest request;
    request.mutable_point()->set_latitude(47.5);
    request.mutable_point()->set_longitude(8.5);
    // Within 200 km of 47.5,8.5 all four box stations come back nearest first, and station 4 is at
    // distance 0.
    request.set_max_distance_m(200000);
    pb::NearbyChargingStationsResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(
        geo->GetNearestChargingStations(&context, request, &response).ok());
    EXPECT_EQ(ids(response), (std::vector<int64_t>{4, 5, 3, -42}));
    EXPECT_EQ(response.stations(0).distance_m(), 0);
    // The request is reused, so the same point and distance still apply, but the call needs a
    // fresh context. A "CCS" filter matches an offer reported as "ccs", and the 150 kW floor
    // leaves only station 3.
    request.mutable_filter()->add_plugs("CCS");
    request.mutable_filter()->set_min_power_kw(150);
    grpc::ClientContext filtered;
    ASSERT_TRUE(
        geo->GetNearestChargingStations(&filtered, request, &response).ok());
    ASSERT_EQ(ids(response), (std::vector<int64_t>{3}));
    EXPECT_EQ(response.stations(0).operator_(), "EnBW");
    EXPECT_EQ(response.stations(0).connector_offers(0).plug(), "ccs");
    EXPECT_TRUE(response.stations(0).is_fast_dc());
  }
  {
    // From the box's south-west corner to its north-east one.
    pb::RouteChargingStationsRequest request;
    request.set_encoded_polyline("_uz}G_oyo@_ibE_ibE");  // 47,8 then 48,9
    // With a 5 km corridor, three stations come back in route order: -42 at the start, with an
    // offset under 1e-6 m, and station 3 more than 130 km along.
    request.set_corridor_m(5000);
    pb::NearbyChargingStationsResponse response;
    grpc::ClientContext context;
    const grpc::Status status =
        geo->GetChargingStationsAlongRoute(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(ids(response), (std::vector<int64_t>{-42, 4, 3}));
    EXPECT_LT(response.stations(0).route_offset_m(), 1e-6);
    EXPECT_GT(response.stations(2).route_offset_m(), 130000);
    // Changing only the precision to 7, outside the accepted 0, 5 and 6, turns the same request
    // into an INVALID_ARGUMENT.
    request.set_polyline_precision(7);
    grpc::ClientContext rejected;
    const grpc::Status bad =
        geo->GetChargingStationsAlongRoute(&rejected, request, &response);
    EXPECT_EQ(bad.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(bad.error_message(), "polyline_precision must be 0, 5 or 6");
  }
  {
    pb::WhatIsHereRequest request;
    // This is Berlin Hauptbahnhof's stored point, so that document comes first within 1 m,
    // followed by the Europaplatz document.
    request.mutable_point()->set_latitude(52.5251);
    request.mutable_point()->set_longitude(13.3694);
    pb::WhatIsHereResponse response;
    grpc::ClientContext context;
    const grpc::Status status = geo->WhatIsHere(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.places_size(), 2);
    EXPECT_EQ(response.places(0).text(), "Berlin Hauptbahnhof");
    EXPECT_EQ(response.places(0).doc_key(), 1001u);
    EXPECT_EQ(response.places(0).ref_index(), -1);
    EXPECT_LT(response.places(0).distance_m(), 1);
    EXPECT_EQ(response.places(1).text(), "Hauptbahnhof Berlin Europaplatz");
  }
  // The project's client.
  const auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--addr", service_->target()});
    SpawnOptions o;
    o.args = std::move(args);
    o.env = {{"TSAN_OPTIONS", "report_bugs=0"}};
    return run(client_binary(), o);
  };
  // Mirrors the filtered RPC above. The single output line is compared whole, so any change to
  // column widths, rounding or plug formatting shows up here.
  const Exit nearest =
      client({"nearest", "47.5,8.5", "--within", "200000", "--min-kw", "150",
              "--plug", "CCS", "--fast-dc"});
  EXPECT_EQ(nearest.status, 0) << nearest.err;
  EXPECT_EQ(nearest.out,
            "1 stations\n3  48.0000000,9.0000000   150.0 kW    66995.8 m  "
            "EnBW  ccs x2 150 kW  fast DC\n");
  // The operator filter narrows the route's stations to two, and only the first line, the count,
  // is compared.
  const Exit route = client(
      {"route", "47,8", "48,9", "--corridor", "5000", "--operator", "hubject"});
  EXPECT_EQ(route.status, 0) << route.err;
  EXPECT_EQ(route.out.substr(0, route.out.find('\n')), "2 stations");
  const Exit here = client({"here", "52.5251,13.3694", "--limit", "1"});
  EXPECT_EQ(here.status, 0) << here.err;
  // The output is cut before the indented detail line, so only the count and the place's text are
  // fixed.
  EXPECT_EQ(here.out.substr(0, here.out.find("     ")),
            "1 places\n  1. Berlin Hauptbahnhof\n");
  // A route with a single point is rejected. The client exits with 1 and prints the status by name
  // and number on stderr.
  const Exit bad = client({"route", "47,8"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "error: INVALID_ARGUMENT (3): a route needs at least 2 points\n");
}

// The project's client, as the demo uses it.
TEST_F(CallsTest, ProjectClient) {
  const auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--addr", service_->target()});
    SpawnOptions o;
    o.args = std::move(args);
    // A thread-sanitized client would report on the uninstrumented gRPC
    // libraries it runs on; the client is only the peer here.
    o.env = {{"TSAN_OPTIONS", "report_bugs=0"}};
    return run(client_binary(), o);
  };
  const Exit found = client({"search", "Berlin Hauptbahnhof", "--limit", "1"});
  EXPECT_EQ(found.status, 0) << found.err;
  // The comparison stops at "score=", so only the count line, the hit's text and the indent of its
  // detail line are fixed.
  EXPECT_EQ(found.out.substr(0, found.out.find("score=")),
            "1 hits\n  1. Berlin Hauptbahnhof\n     ");
  // A one-character query gets the same rejection as the raw RPC, which the client passes on with
  // exit status 1.
  const Exit rejected = client({"search", "a"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(
      rejected.err,
      "error: INVALID_ARGUMENT (3): query must be at least 2 characters\n");
  // --max 2 keeps the first two of the three box stations, in the order the RPC gives them.
  const Exit stations = client({"box", "8", "47", "9", "48", "--max", "2"});
  EXPECT_EQ(stations.status, 0) << stations.err;
  EXPECT_EQ(
      stations.out,
      "2 stations\n-42  47.0000000,8.0000000     7.4 kW  bnetza \u00b7 -42\n"
      "3  48.0000000,9.0000000   150.0 kW  EnBW\n");
}

// Like search, but with the three forgiving switches set, a limit of 3 and no focus.
SearchResult forgiving_search(pb::VarnuSearchService::Stub& stub,
                              const std::string& query, bool complete,
                              int32_t typos, bool fold) {
  pb::SearchLocationsRequest request;
  request.set_query(query);
  request.set_limit(3);
  request.set_complete_last_token(complete);
  request.set_max_typos(typos);
  request.set_fold_accents(fold);
  grpc::ClientContext context;
  SearchResult result;
  result.status = stub.SearchLocations(&context, request, &result.response);
  return result;
}

std::vector<std::string> hit_texts(const SearchResult& result) {
  std::vector<std::string> out;
  for (const pb::SearchHit& hit : result.response.hits())
    out.push_back(hit.text());
  return out;
}

TEST_F(CallsTest, ForgivingFieldsAndClient) {
  using V = std::vector<std::string>;
  // Completion turns "hauptb" into hauptbahnhof and folding matches "zurich" to Zürich. The same
  // query without completion finds nothing.
  EXPECT_EQ(hit_texts(forgiving_search(*stub_, "zurich hauptb", true, 0, true)),
            V{"Zürich Hauptbahnhof"});
  EXPECT_EQ(
      hit_texts(forgiving_search(*stub_, "zurich hauptb", false, 0, true)),
      V{});
  // "hauptbanhof" lacks one letter of hauptbahnhof, so one allowed typo finds both documents that
  // hold the two tokens.
  EXPECT_EQ(hit_texts(forgiving_search(*stub_, "berlin hauptbanhof", false, 1,
                                       false)),
            (V{"Berlin Hauptbahnhof", "Hauptbahnhof Berlin Europaplatz"}));
  // Two edits from 9 characters on; more than 2 counts as 2, less than 0 as 0.
  for (const auto& [typos, found] :
       {std::pair{1, 0}, std::pair{2, 2}, std::pair{9, 2}, std::pair{-3, 0}}) {
    // "hauptbanhf" lacks two letters of hauptbahnhof. A typo setting of 1, or -3 taken as 0, finds
    // nothing, while 2, or 9 taken as 2, finds both documents.
    EXPECT_EQ(forgiving_search(*stub_, "berlin hauptbanhf", false, typos, false)
                  .response.hits_size(),
              found)
        << typos;
  }
  // An exact match scores as the exact search does, whatever is switched on.
  const SearchResult exact = search(*stub_, "Berlin Hauptbahnhof", 3);
  // With all three switches on, the exact query still ranks the same document first with a
  // bit-for-bit equal score.
  const SearchResult all =
      forgiving_search(*stub_, "Berlin Hauptbahnhof", true, 2, true);
  ASSERT_EQ(all.response.hits_size(), 2);
  EXPECT_EQ(all.response.hits(0).score(), exact.response.hits(0).score());
  EXPECT_EQ(all.response.hits(0).doc_key(), exact.response.hits(0).doc_key());

  SpawnOptions o;
  // The client's --forgiving flag finds Zürich Hauptbahnhof from an upper-case, unaccented,
  // unfinished query, as completion and folding do in the raw calls above.
  o.args = {"--addr",      service_->target(), "search", "ZURICH HAUPT",
            "--forgiving", "--limit",          "1"};
  o.env = {{"TSAN_OPTIONS", "report_bugs=0"}};
  const Exit found = run(client_binary(), o);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out.substr(0, found.out.find("score=")),
            "1 hits\n  1. Zürich Hauptbahnhof\n     ");
}

// A bucket file cut inside a token, in a bucket that the query's tokens do
// not use: exact searches never read it; the first forgiving search, which
// reads every bucket, fails, and exact searches go on as before.
TEST(CallsDamagedIndexTest, ExactSearchesReadOnlyTheirBuckets) {
  // Each damaged-index test sets its index up under its own TempDir and starts its own service, so
  // the suite's shared service is untouched.
  TempDir dir;
  const fs::path manifest = copy_index(dir.path());
  const fs::path buckets =
      manifest.parent_path() / "core-search-lexical-buckets";
  // The asserts make sure that neither query token falls into the damaged bucket; otherwise the
  // exact search would read it and the test would prove nothing.
  const uint8_t damaged = core_search_index::bucket_for_token("café");
  ASSERT_NE(damaged, core_search_index::bucket_for_token("berlin"));
  ASSERT_NE(damaged, core_search_index::bucket_for_token("hauptbahnhof"));
  const fs::path bucket = core_search_index::bucket_file_path(buckets, damaged);
  // Cutting the file to 3 bytes leaves it ending inside a token.
  fs::resize_file(bucket, 3);
  RunningService service(manifest, fixture().overlay);
  auto stub = connect(service.target());

  const SearchResult before = search(*stub, "Berlin Hauptbahnhof");
  ASSERT_TRUE(before.status.ok()) << before.status.error_message();
  EXPECT_EQ(before.response.hits_size(), 2);
  EXPECT_EQ(before.response.hits(0).score(), 17 - 19.0 / 180);

  // A forgiving search with only folding on reaches the cut file and fails with INTERNAL, naming
  // the bucket's path.
  const SearchResult failed =
      forgiving_search(*stub, "Berlin Hauptbahnhof", false, 0, true);
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.status.error_message(),
            "search failed: read " + bucket.string());

  // Byte-equal serialised responses show that the failed read changed nothing that later exact
  // answers depend on.
  const SearchResult after = search(*stub, "Berlin Hauptbahnhof");
  ASSERT_TRUE(after.status.ok());
  EXPECT_EQ(after.response.SerializeAsString(),
            before.response.SerializeAsString());
  // The failed read left no index file for the damaged bucket.
  EXPECT_FALSE(
      fs::exists(core_search_index::bucket_index_path(buckets, damaged)));
}

// An index whose docs file is gone: starting is fine, a search that reaches
// the documents fails, one that finds no candidate does not.
TEST(CallsDamagedIndexTest, MissingDocsFileAndBucketIndexBuiltOnFirstUse) {
  TempDir dir;
  const fs::path manifest = copy_index(dir.path());
  const fs::path buckets =
      manifest.parent_path() / "core-search-lexical-buckets";
  // The assert makes sure the documents file existed before it was removed, so the service really
  // starts without it.
  ASSERT_TRUE(fs::remove(manifest.parent_path() / "core-search-docs.bin"));
  RunningService service(manifest, fixture().overlay);
  auto stub = connect(service.target());

  const SearchResult failed = search(*stub, "Berlin Hauptbahnhof");
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::INTERNAL);
  // The operating system's error text reaches the client inside the INTERNAL message.
  EXPECT_EQ(failed.status.error_message(),
            "search failed: No such file or directory (os error 2)");
  // No document holds both tokens, so this search finishes without needing the documents file.
  const SearchResult unmatched = search(*stub, "Berlin Nirgendwo");
  EXPECT_TRUE(unmatched.status.ok());
  EXPECT_EQ(unmatched.response.hits_size(), 0);

  // The index file of a bucket appears with the first search that needs it,
  // even one that fails later, and stays.
  const fs::path idx = core_search_index::bucket_index_path(
      buckets, core_search_index::bucket_for_token("zürich"));
  // The index file must be absent before the first search that uses its bucket, or its appearance
  // below would prove nothing.
  ASSERT_FALSE(fs::exists(idx));
  EXPECT_EQ(search(*stub, "zürich").status.error_code(),
            grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(fs::exists(idx));
}

// A build of a bucket index that a killed process left unfinished is removed
// at start-up; one that may still be running is not.
TEST(CallsDamagedIndexTest, UnfinishedIndexBuildsOfGoneProcessesAreRemoved) {
  TempDir dir;
  const fs::path manifest = copy_index(dir.path());
  const fs::path buckets =
      manifest.parent_path() / "core-search-lexical-buckets";
  // Forks a child that exits at once and reaps it, so its pid names a process that is gone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status;
  ::waitpid(gone, &status, 0);
  // Two unfinished-build names for the same bucket index and the same gone pid, differing only in
  // their last suffix.
  const fs::path left = buckets / ("core-search-lexical-b011.idx.tmp-" +
                                   std::to_string(gone) + "-5eed-0");
  const fs::path fresh = buckets / ("core-search-lexical-b011.idx.tmp-" +
                                    std::to_string(gone) + "-5eed-1");
  write_file(left, "partial");
  write_file(fresh, "partial");
  // Backdating one file by an hour makes it the only one removed. The fresh one is kept even
  // though its pid is dead, so the start-up check also weighs the file's age.
  fs::last_write_time(left,
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  RunningService service(manifest, fixture().overlay);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(fresh));
  // A search for a token of that bucket still succeeds after the clean-up.
  EXPECT_TRUE(search(*connect(service.target()), "zürich").status.ok());
}

// The bundled sample documents and a generated overlay, as the demo serves
// them.
TEST(CallsSampleDataTest, SearchAndBoxOnTheSampleData) {
  TempDir dir;
  const fs::path manifest =
      build_index(source_dir() / "data/sample/documents.jsonl", dir / "index");
  // The world box below returns 2000 stations when given a high limit, which matches the first
  // argument passed to the generator.
  const std::string command =
      "python3 " + (source_dir() / "scripts/gen-overlay.py").string() +
      " 2000 7 -o " + (dir / "overlay.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  RunningService service(manifest, dir / "overlay.json");
  auto stub = connect(service.target());

  // Every word of the first document finds documents that hold all its
  // tokens, best first.
  std::string first_line =
      read_file(source_dir() / "data/sample/documents.jsonl");
  // Takes the first JSONL line and parses it with the index builder's own parser, so the query is
  // that document's whole text.
  first_line = first_line.substr(0, first_line.find('\n'));
  const auto first = varnu_index_build::parse_document_line(first_line.data(),
                                                            first_line.size());
  ASSERT_TRUE(first.ok()) << first.error().report();
  const std::string text(first.value().text);
  const SearchResult got = search(*stub, text, 100);
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_GE(got.response.hits_size(), 1);
  const std::vector<std::string> query_tokens = cs::query_tokens_for_and(text);
  for (int i = 0; i < got.response.hits_size(); ++i) {
    const std::vector<std::string> hit_tokens =
        cs::query_tokens_for_and(got.response.hits(i).text());
    // std::includes needs both token lists sorted the same way, and this check relies on
    // query_tokens_for_and to give them that way.
    EXPECT_TRUE(std::includes(hit_tokens.begin(), hit_tokens.end(),
                              query_tokens.begin(), query_tokens.end()));
    if (i > 0) {
      // Scores may tie, but they must never rise down the list.
      EXPECT_GE(got.response.hits(i - 1).score(), got.response.hits(i).score());
    }
  }

  // The whole world holds every station: the first 800 in file order.
  routing_store::Result<std::vector<routing_store::ChargerOverlayRecord>>
      records =
          routing_store::load_charger_overlay_records(dir / "overlay.json");
  ASSERT_TRUE(records.ok());
  // With the default max_results the whole world returns 800 of the 2000 stations, in the
  // generated file's order.
  const pb::ChargingStationBoxResponse world = box(*stub, -180, -90, 180, 90);
  ASSERT_EQ(world.stations_size(), 800);
  for (int i = 0; i < 800; ++i) {
    const routing_store::ChargerOverlayRecord& r =
        records.value()[static_cast<std::size_t>(i)];
    EXPECT_EQ(world.stations(i).id(), r.id);
    EXPECT_EQ(world.stations(i).latitude(), r.lat);
    EXPECT_EQ(world.stations(i).power_kw(),
              r.power_kw ? static_cast<double>(*r.power_kw) : 0.0);
    // The naming rule: the operator, else the network, else the source, a middle dot and the id.
    EXPECT_EQ(world.stations(i).name(),
              r.operator_ ? *r.operator_
              : r.network ? *r.network
                          : r.source + " \u00b7 " + std::to_string(r.id));
  }
  // A max_results of INT32_MAX lifts the 800 cap and returns all 2000 stations.
  EXPECT_EQ(box(*stub, -180, -90, 180, 90, 2147483647).stations_size(), 2000);
}

}  // namespace
}  // namespace varnu_test
