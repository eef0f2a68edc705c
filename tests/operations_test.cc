// The operator's side of the real binary: metrics scraped over HTTP and
// checked with promtool, the access log, and reloading the charger overlay
// on SIGHUP; calls through the official gRPC client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "service_process.h"
#include "testing/loopback.h"
#include "testing/promtool.h"
#include "varnu_search.grpc.pb.h"

namespace varnu_test {
namespace {

namespace fs = std::filesystem;
namespace pb = varnu_search;

// Each call opens its own plaintext channel, so each stub holds a separate connection to the
// service.
std::unique_ptr<pb::VarnuSearchService::Stub> connect(
    const std::string& target) {
  return pb::VarnuSearchService::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

// Returns only the status. When `response` is null, the answer goes into a local that is thrown
// away. A new ClientContext is made per call because gRPC does not allow one context to be reused
// across calls.
grpc::Status search(pb::VarnuSearchService::Stub& stub,
                    const std::string& query,
                    pb::SearchLocationsResponse* response = nullptr) {
  pb::SearchLocationsRequest request;
  request.set_query(query);
  pb::SearchLocationsResponse ignored;
  grpc::ClientContext context;
  return stub.SearchLocations(&context, request,
                              response != nullptr ? response : &ignored);
}

// The texts of the hits for `query`.
std::vector<std::string> hit_texts(pb::VarnuSearchService::Stub& stub,
                                   const std::string& query) {
  pb::SearchLocationsResponse response;
  // A failed call adds a non-fatal failure and yields an empty list, so the test goes on.
  EXPECT_TRUE(search(stub, query, &response).ok());
  std::vector<std::string> texts;
  for (const auto& hit : response.hits()) texts.push_back(hit.text());
  return texts;
}

// The ids of every station in the world, in file order.
std::vector<int64_t> all_stations(pb::VarnuSearchService::Stub& stub) {
  // The box spans every longitude and latitude, so every overlay station falls inside. max_results
  // is left unset.
  pb::ChargingStationBoxRequest request;
  request.set_min_longitude(-180);
  request.set_min_latitude(-90);
  request.set_max_longitude(180);
  request.set_max_latitude(90);
  pb::ChargingStationBoxResponse response;
  grpc::ClientContext context;
  EXPECT_TRUE(stub.GetChargingStationsInBox(&context, request, &response).ok());
  std::vector<int64_t> ids;
  for (const auto& s : response.stations()) ids.push_back(s.id());
  return ids;
}

// The whole answer to `request` on 127.0.0.1:`port`.
std::string http_exchange(uint16_t port, const std::string& request) {
  const int fd = varnu_testing::connect_loopback(port);
  EXPECT_GE(fd, 0);
  // Reads until the server closes, so the string holds the status line, the headers and the body.
  return varnu_testing::exchange_until_closed(fd, request);
}

std::string sample(const std::string& text, const std::string& series) {
  const std::size_t at = ("\n" + text).find("\n" + series + " ");
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + series.size() + 1;
  return text.substr(from, text.find('\n', from) - from);
}

TEST(OperationsTest, MetricsAndAccessLog) {
  const Fixture& f = fixture();
  TempDir dir;
  const uint16_t metrics_port = free_port();
  RunningService service(f.manifest, f.overlay,
                         {{"VARNU_SEARCH_METRICS_LISTEN",
                           "127.0.0.1:" + std::to_string(metrics_port)},
                          {"VARNU_SEARCH_ACCESS_LOG", "true"}});
  // RunningService waits only for the gRPC port, so the metrics listener is awaited separately.
  ASSERT_TRUE(service.process().wait_for_port(metrics_port));
  auto stub = connect(service.target());
  // Four calls whose outcomes the expected samples below count: two good searches, one search the
  // service rejects, and one box call.
  EXPECT_TRUE(search(*stub, "berlin hauptbahnhof").ok());
  EXPECT_TRUE(search(*stub, "lindenweg").ok());
  EXPECT_EQ(search(*stub, "x").error_code(), grpc::INVALID_ARGUMENT);
  EXPECT_EQ(all_stations(*stub).size(), 6u);

  const std::string answer =
      http_exchange(metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  // rfind(prefix, 0) == 0 is a starts-with test.
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The metrics text is everything after the blank line that ends the headers.
  const std::string text = answer.substr(answer.find("\r\n\r\n") + 4);
  const std::string search_labels =
      "grpc_service=\"varnu_search.VarnuSearchService\","
      "grpc_method=\"SearchLocations\"";
  const std::string box_labels =
      "grpc_service=\"varnu_search.VarnuSearchService\","
      "grpc_method=\"GetChargingStationsInBox\"";
  // Derived from the calls above. OK searches give 2, the rejected "x" gives 1 and the box call
  // gives 1. The duration count is 3 because it counts every search, whatever its code. The one
  // open connection is the stub's channel. The six charger records come from the overlay. The
  // document count is 4 + 150 + 20000 = 20154.
  const std::pair<std::string, std::string> expected[] = {
      {"varnu_search_grpc_calls_total{" + search_labels + ",grpc_code=\"OK\"}",
       "2"},
      {"varnu_search_grpc_calls_total{" + search_labels +
           ",grpc_code=\"INVALID_ARGUMENT\"}",
       "1"},
      {"varnu_search_grpc_calls_total{" + box_labels + ",grpc_code=\"OK\"}",
       "1"},
      {"varnu_search_grpc_call_duration_seconds_count{" + search_labels + "}",
       "3"},
      {"varnu_search_grpc_calls_in_flight", "0"},
      {"varnu_search_connections_open", "1"},
      {"varnu_search_charger_records", "6"},
      {"varnu_search_index_documents",
       std::to_string(4 + kRingCount + kLindenCount)},
  };
  for (const auto& [series, value] : expected)
    EXPECT_EQ(sample(text, series), value) << series << "\n" << text;
  // The harness's own probe of the port counts too.
  EXPECT_GE(std::stol(sample(text, "varnu_search_connections_total")), 1);
  EXPECT_GT(std::stol(sample(text, "varnu_search_received_bytes_total")), 0);
  EXPECT_GT(std::stol(sample(text, "varnu_search_sent_bytes_total")), 0);
  // promtool_check yields an empty string when the exposition passes the check.
  EXPECT_EQ(varnu_testing::promtool_check(text), "");

  // Anything but GET or HEAD /metrics is answered with an error.
  EXPECT_EQ(http_exchange(metrics_port, "GET /other HTTP/1.1\r\n\r\n")
                .rfind("HTTP/1.1 404 ", 0),
            0u);

  // One access line per call, in the order they ended.
  ASSERT_TRUE(service.process().wait_for_output("GetChargingStationsInBox"));
  // Captures are: 1 the method, 2 the numeric status, 3 the request bytes and 4 the response
  // bytes. Only groups 1, 2 and 4 are used below.
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO access: call )"
      R"(method=/varnu_search\.VarnuSearchService/(\w+) status=(\d+) )"
      R"(duration_ms=\d+\.\d{3} peer=127\.0\.0\.1:\d+ )"
      R"(request_bytes=(\d+) response_bytes=(\d+)$)");
  std::vector<std::string> calls;
  std::istringstream out(service.process().out());
  for (std::string l; std::getline(out, l);) {
    // Other log lines are skipped, but any access line must match the format exactly.
    if (l.find(" access: ") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    calls.push_back(m[1].str() + " " + m[2].str() +
                    (m[4].str() == "0" ? " empty" : " body"));
  }
  // Status 3 is INVALID_ARGUMENT. The rejected search sends back no response bytes, hence "empty".
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "SearchLocations 0 body", "SearchLocations 0 body",
                "SearchLocations 3 empty", "GetChargingStationsInBox 0 body"}));
}

TEST(OperationsTest, SighupReloadsTheOverlayOnlyWhenTheNewFileIsValid) {
  const Fixture& f = fixture();
  TempDir dir;
  // A private copy, so replacing it leaves the shared fixture overlay untouched.
  const fs::path overlay = dir.path() / "chargers.json";
  write_file(overlay, read_file(f.overlay));
  RunningService service(f.manifest, overlay,
                         {{"VARNU_SEARCH_RELOAD_ON_SIGHUP", "true"}});
  auto stub = connect(service.target());
  // The ids come back in the overlay's file order.
  EXPECT_EQ(all_stations(*stub), (std::vector<int64_t>{1, -42, 3, 4, 5, 6}));

  // A new file, renamed into place.
  write_file(dir.path() / "next.json",
             R"([{"id": 77, "source": "osm", "lat": 1, "lon": 2,
                  "is_fast_ac": false, "is_fast_dc": false}])");
  // rename replaces the file in one step, so a reload never sees a half-written file.
  fs::rename(dir.path() / "next.json", overlay);
  service.process().signal(SIGHUP);
  // The signal is handled asynchronously, so the log line is awaited before querying.
  ASSERT_TRUE(service.process().wait_for_output("Charger overlay reloaded"));
  EXPECT_EQ(all_stations(*stub), (std::vector<int64_t>{77}));

  // A broken one is reported and changes nothing.
  write_file(overlay, R"([{"id": 78, "source": "osm"}])");
  service.process().signal(SIGHUP);
  ASSERT_TRUE(
      service.process().wait_for_output("Charger overlay reload failed"));
  EXPECT_EQ(all_stations(*stub), (std::vector<int64_t>{77}));
  // A failed reload must neither stop the process nor swap the store.
  EXPECT_TRUE(service.process().running());

  const std::string out = service.process().out();
  const std::string path = overlay.string();
  // Each message must appear verbatim, including the path and the parser's error position.
  for (const std::string& message : std::vector<std::string>{
           " INFO varnu_search: Reloading charger overlay path=" + path + "\n",
           " INFO varnu_search: Loaded 1 charger records\n",
           " INFO varnu_search: Charger overlay reloaded records=1\n",
           " ERROR varnu_search: Charger overlay reload failed; keeping the "
           "store in force error=Failed to parse charger overlay records: " +
               path + ": missing field `lat` at line 1 column 28\n",
       }) {
    EXPECT_NE(out.find(message), std::string::npos) << message << "\n" << out;
  }
}

// The overlay compiled by varnu-overlay-build answers as its JSON source,
// byte for byte, and a new compiled file renamed into place is served after
// SIGHUP.
TEST(OperationsTest, CompiledOverlayAnswersAsItsSourceAndReloads) {
  const Fixture& f = fixture();
  TempDir dir;
  const fs::path bin = dir.path() / "chargers.bin";
  // Runs the overlay builder on `in`. A nonzero exit is a non-fatal failure that carries the
  // builder's stderr.
  const auto compile = [](const fs::path& in, const fs::path& out) {
    SpawnOptions o;
    o.args = {in.string(), out.string()};
    const Exit exit = run(overlay_build_binary(), o);
    EXPECT_EQ(exit.status, 0) << exit.err;
  };
  compile(f.overlay, bin);
  RunningService json(f.manifest, f.overlay);
  // Both services get the same JSON overlay argument. The second also gets the compiled file
  // through the environment, and the reloads below expect that file to be what it serves.
  RunningService compiled(f.manifest, f.overlay,
                          {{"VARNU_SEARCH_CHARGER_OVERLAY_BIN", bin.string()},
                           {"VARNU_SEARCH_RELOAD_ON_SIGHUP", "true"}});
  auto from_json = connect(json.target());
  auto from_bin = connect(compiled.target());
  // Returns the serialized response, so the comparison is byte for byte.
  const auto answer = [](pb::VarnuSearchService::Stub& stub, double west,
                         double south, double east, double north, int limit) {
    pb::ChargingStationBoxRequest request;
    request.set_min_longitude(west);
    request.set_min_latitude(south);
    request.set_max_longitude(east);
    request.set_max_latitude(north);
    request.set_max_results(limit);
    pb::ChargingStationBoxResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(
        stub.GetChargingStationsInBox(&context, request, &response).ok());
    return response.SerializeAsString();
  };
  // Each array is west, south, east, north, max_results. The boxes are the whole world, the world
  // limited to 2, the 8..9 x 47..48 box whose corners hold -42 and 3, a zero-size box at 0,0 where
  // ids 1 and 6 lie, and one whose west is greater than its east.
  for (const auto& box :
       std::vector<std::array<double, 5>>{{-180, -90, 180, 90, 0},
                                          {-180, -90, 180, 90, 2},
                                          {8, 47, 9, 48, 0},
                                          {0, 0, 0, 0, 0},
                                          {170, -90, -170, 90, 0}}) {
    EXPECT_EQ(answer(*from_bin, box[0], box[1], box[2], box[3],
                     static_cast<int>(box[4])),
              answer(*from_json, box[0], box[1], box[2], box[3],
                     static_cast<int>(box[4])));
  }
  EXPECT_EQ(all_stations(*from_bin),
            (std::vector<int64_t>{1, -42, 3, 4, 5, 6}));

  write_file(dir.path() / "next.json",
             R"([{"id": 77, "source": "osm", "lat": 1, "lon": 2,
                  "is_fast_ac": false, "is_fast_dc": false}])");
  // The replacement is compiled beside the live file and then renamed over it, so the service
  // never reads a partly written file.
  compile(dir.path() / "next.json", dir.path() / "next.bin");
  fs::rename(dir.path() / "next.bin", bin);
  compiled.process().signal(SIGHUP);
  ASSERT_TRUE(compiled.process().wait_for_output("Charger overlay reloaded"));
  EXPECT_EQ(all_stations(*from_bin), (std::vector<int64_t>{77}));

  // The first 100 bytes only, which the reader must reject while keeping the store it already has.
  write_file(dir.path() / "cut.bin", read_file(bin).substr(0, 100));
  fs::rename(dir.path() / "cut.bin", bin);
  compiled.process().signal(SIGHUP);
  ASSERT_TRUE(
      compiled.process().wait_for_output("Charger overlay reload failed"));
  EXPECT_EQ(all_stations(*from_bin), (std::vector<int64_t>{77}));
  EXPECT_NE(compiled.process().out().find(
                "error=Failed to read compiled charger overlay: " +
                bin.string() + ": truncated: 100 bytes, the header gives "),
            std::string::npos)
      << compiled.process().out();
}

TEST(OperationsTest, AnIndexSwitchedByRenameIsSearchedWithoutARestart) {
  TempDir dir;
  // The directory that holds the copied manifest.
  const fs::path first = copy_index(dir.path()).parent_path();
  write_file(dir.path() / "next.jsonl",
             R"({"text": "Zzyzx Road 1", "lat": 35.14, "lon": -116.1})"
             "\n");
  const fs::path second =
      build_index(dir.path() / "next.jsonl", dir.path() / "next").parent_path();
  const fs::path current = dir.path() / "current";
  // The service is given the manifest through the link, never through the real directory.
  fs::create_directory_symlink(first, current);
  RunningService service(current / "core-search-manifest.json",
                         fixture().overlay);
  auto stub = connect(service.target());
  // The first index has no Zzyzx Road, and Berlin Hauptbahnhof is among the fixture documents.
  EXPECT_EQ(hit_texts(*stub, "zzyzx road"), std::vector<std::string>{});
  EXPECT_FALSE(hit_texts(*stub, "berlin hauptbahnhof").empty());

  // The link switched in one rename, as an operator would.
  fs::create_directory_symlink(second, dir.path() / "current.tmp");
  fs::rename(dir.path() / "current.tmp", current);
  // No restart and no signal: the next search already answers from the second index and no longer
  // knows the first.
  EXPECT_EQ(hit_texts(*stub, "zzyzx road"),
            std::vector<std::string>{"Zzyzx Road 1"});
  EXPECT_EQ(hit_texts(*stub, "berlin hauptbahnhof"),
            std::vector<std::string>{});
}

// Street addresses of two towns, so that the two indexes share most tokens
// and hold them at different places of their bucket files.
void write_addresses(const fs::path& path, const std::string& town, int count,
                     int seed) {
  const char* const streets[] = {
      "Bahnhofstrasse", "Hauptstrasse",  "Mühlegasse",
      "Zürcherstrasse", "Neuchâtel-Weg", "Seestrasse",
      "Kirchgasse",     "Rue du Marché", "Dorfstrasse"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    // The street is (7i + seed) mod 9. Because 7 and 9 are coprime, nine consecutive documents use
    // all nine streets. For seed 1: i=0 gives street 1, house 1 + 1 = 2, lat 47.100, lon 8.100, so
    // the document is "Hauptstrasse 2, Biel".
    const int k = (i * 7 + seed) % static_cast<int>(std::size(streets));
    out += R"({"text": ")" + std::string(streets[k]) + " " +
           std::to_string(1 + (i * 13 + seed) % 97) + ", " + town +
           R"(", "lat": 47.)" + std::to_string(100 + i % 800) +
           R"(, "lon": 8.)" + std::to_string(100 + (i * 3) % 800) + "}\n";
  }
  write_file(path, out);
}

// Every request below, exact and forgiving, as a fresh service answers it.
struct Request {
  std::string query;
  // These map to complete_last_token, max_typos and fold_accents. Unset fields give an exact
  // search.
  bool complete = false;
  int typos = 0;
  bool fold = false;
};

// Each entry joins the query, the numeric status, the error message and the serialized response.
// Equal strings therefore mean identical answers, errors included. The limit is fixed at 20.
std::vector<std::string> answers(pb::VarnuSearchService::Stub& stub,
                                 const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const Request& r : requests) {
    pb::SearchLocationsRequest request;
    request.set_query(r.query);
    request.set_limit(20);
    request.set_complete_last_token(r.complete);
    request.set_max_typos(r.typos);
    request.set_fold_accents(r.fold);
    pb::SearchLocationsResponse response;
    grpc::ClientContext context;
    const grpc::Status status =
        stub.SearchLocations(&context, request, &response);
    out.push_back(r.query + " -> " + std::to_string(status.error_code()) + " " +
                  status.error_message() + " " + response.SerializeAsString());
  }
  return out;
}

// After the link to the index is switched, every call answers exactly as a
// service started on the new index does, exact and forgiving alike: nothing
// of the old index (its term dictionary, its figures, its files) is used.
TEST(OperationsTest, AnIndexSwitchedByRenameIsSearchedWhole) {
  TempDir dir;
  write_addresses(dir.path() / "a.jsonl", "Biel", 3000, 1);
  write_addresses(dir.path() / "b.jsonl", "Sankt Gallen", 2000, 5);
  const fs::path first =
      build_index(dir.path() / "a.jsonl", dir.path() / "a").parent_path();
  const fs::path second =
      build_index(dir.path() / "b.jsonl", dir.path() / "b").parent_path();
  const fs::path current = dir.path() / "current";
  fs::create_directory_symlink(first, current);
  RunningService service(current / "core-search-manifest.json",
                         fixture().overlay);
  auto stub = connect(service.target());
  // The set mixes exact, prefix-completing, typo-tolerant and accent-folding searches, plus one
  // token found in neither index.
  const std::vector<Request> requests = {
      {"bahnhofstrasse"},
      {"muhlegasse biel", false, 0, true},
      {"neuchatel", false, 0, true},
      {"zurcherstrasse", false, 0, true},
      {"bahnhofstrasse sankt gal", true},
      {"hauptstrasse sankt gallen", true, 2, true},
      {"seestrase", false, 1},
      {"kirchgase gallen", true, 2, true},
      {"rue du mar", true},
      {"dorfstrasse 12", false, 1, true},
      {"zzyzx"},
  };
  // Both kinds of search have run on the first index: its term dictionary
  // and figures exist.
  const std::vector<std::string> before = answers(*stub, requests);
  // The accent-folded "muhlegasse biel" finds Biel addresses, so the first index was really
  // searched.
  EXPECT_NE(before[1].find("Biel"), std::string::npos);

  fs::create_directory_symlink(second, dir.path() / "current.tmp");
  fs::rename(dir.path() / "current.tmp", current);
  const std::vector<std::string> after = answers(*stub, requests);

  // A service started directly on the second index gives the reference answers.
  RunningService fresh(second / "core-search-manifest.json", fixture().overlay);
  auto fresh_stub = connect(fresh.target());
  const std::vector<std::string> want = answers(*fresh_stub, requests);
  // "Sankt Gallen" in want[5] shows the reference is not an empty answer, so the comparisons below
  // test something.
  EXPECT_NE(want[5].find("Sankt Gallen"), std::string::npos);
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(after[i], want[i]) << requests[i].query;
  // And back.
  fs::create_directory_symlink(first, dir.path() / "current.tmp");
  fs::rename(dir.path() / "current.tmp", current);
  EXPECT_EQ(answers(*stub, requests), before);
}

}  // namespace
}  // namespace varnu_test
