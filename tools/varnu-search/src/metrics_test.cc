/*
 * Tests the text exposition that Metrics renders. A Metrics object is fed calls, connection
 * events, byte counts, store sizes and a reload outcome. Then single samples are read back from
 * the rendered text, and the whole text is checked with promtool.
 */
#include "metrics.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/promtool.h"

namespace varnu_search {
namespace {

using grpc_server::CallRecord;
using grpc_server::StatusCode;
using namespace std::chrono_literals;

constexpr char kSearch[] = "/varnu_search.VarnuSearchService/SearchLocations";
constexpr char kBox[] =
    "/varnu_search.VarnuSearchService/GetChargingStationsInBox";

// Builds a CallRecord with just the fields these tests vary.
CallRecord call(std::string_view path, bool known, StatusCode code,
                std::chrono::nanoseconds duration) {
  CallRecord c;
  c.path = path;
  c.known_method = known;
  c.code = code;
  c.duration = duration;
  return c;
}

// The line of `text` that starts with `series` followed by a blank, without
// it; "<none>" when there is none.
std::string sample(const std::string& text, const std::string& series) {
  // The leading newline lets a series on the first line match too. The trailing blank stops a
  // series from matching a longer name or one with more labels.
  const std::string key = "\n" + series + " ";
  const std::size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return "<none>";
  // The -1 undoes the newline prepended for the search. Example: in "a 1\nab 2\n" the key "\na "
  // is found at 0, so from is 2 and the result is "1".
  const std::size_t from = at + key.size() - 1;
  return text.substr(from, text.find('\n', from) - from);
}

TEST(MetricsTest, CountsCallsByMethodAndCodeWithLatencyHistograms) {
  // Series are made up front for these two paths only; the string is the build version.
  Metrics m({kSearch, kBox}, "v1.2-3-gabc");
  m.call_started();
  m.call_finished(call(kSearch, true, StatusCode::kOk, 300us));
  m.call_started();
  m.call_finished(call(kSearch, true, StatusCode::kOk, 2ms));
  m.call_started();
  // 20 s lies beyond the 10 s bucket, so only +Inf counts it. The sum is 0.0003 + 0.002 + 20 =
  // 20.0023.
  m.call_finished(call(kSearch, true, StatusCode::kInvalidArgument, 20s));
  // An unknown path, and a known one that no series was made for: "unknown",
  // whatever the client sent.
  m.call_started();
  m.call_finished(
      call("/evil\"\n/path", false, StatusCode::kUnimplemented, 1ms));
  m.call_started();
  m.call_finished(call("/other.Svc/M", true, StatusCode::kOk, 1ms));
  // Four started calls finished out of five, so one call is in flight.
  m.call_started();  // still in flight
  m.connection_opened();
  m.connection_opened();
  // Two connections opened and one closed gives 1 open and 2 in total.
  m.connection_closed();
  m.bytes_read(100);
  m.bytes_written(40);
  m.bytes_written(2);
  m.set_charger_records(6);
  m.set_index_documents(20154);
  // A failed reload counts a failure.
  m.overlay_reloaded(false, 0);

  const std::string text = m.render();
  const std::string search =
      "grpc_service=\"varnu_search.VarnuSearchService\","
      "grpc_method=\"SearchLocations\"";
  const std::string box =
      "grpc_service=\"varnu_search.VarnuSearchService\","
      "grpc_method=\"GetChargingStationsInBox\"";
  const std::string unknown =
      "grpc_service=\"unknown\",grpc_method=\"unknown\"";
  // 300 µs falls within 0.0005 and 2 ms within 0.0025. Buckets are cumulative, so the 0.0025
  // bucket reports 2.
  const std::pair<std::string, std::string> expected[] = {
      {"varnu_search_grpc_calls_total{" + search + ",grpc_code=\"OK\"}", "2"},
      {"varnu_search_grpc_calls_total{" + search +
           ",grpc_code=\"INVALID_ARGUMENT\"}",
       "1"},
      // A method shows its OK series before its first call.
      {"varnu_search_grpc_calls_total{" + box + ",grpc_code=\"OK\"}", "0"},
      {"varnu_search_grpc_calls_total{" + unknown +
           ",grpc_code=\"UNIMPLEMENTED\"}",
       "1"},
      {"varnu_search_grpc_calls_total{" + unknown + ",grpc_code=\"OK\"}", "1"},
      {"varnu_search_grpc_call_duration_seconds_bucket{" + search +
           ",le=\"0.0005\"}",
       "1"},
      {"varnu_search_grpc_call_duration_seconds_bucket{" + search +
           ",le=\"0.0025\"}",
       "2"},
      {"varnu_search_grpc_call_duration_seconds_bucket{" + search +
           ",le=\"10\"}",
       "2"},
      {"varnu_search_grpc_call_duration_seconds_bucket{" + search +
           ",le=\"+Inf\"}",
       "3"},
      {"varnu_search_grpc_call_duration_seconds_count{" + search + "}", "3"},
      {"varnu_search_grpc_call_duration_seconds_sum{" + search + "}",
       "20.0023"},
      {"varnu_search_grpc_call_duration_seconds_count{" + box + "}", "0"},
      {"varnu_search_grpc_calls_in_flight", "1"},
      {"varnu_search_connections_open", "1"},
      {"varnu_search_connections_total", "2"},
      {"varnu_search_received_bytes_total", "100"},
      {"varnu_search_sent_bytes_total", "42"},
      {"varnu_search_charger_records", "6"},
      {"varnu_search_index_documents", "20154"},
      {"varnu_search_charger_overlay_reloads_total{result=\"success\"}", "0"},
      {"varnu_search_charger_overlay_reloads_total{result=\"failure\"}", "1"},
  };
  for (const auto& [series, value] : expected)
    EXPECT_EQ(sample(text, series), value) << series << "\n" << text;
  EXPECT_NE(text.find("\nvarnu_search_build_info{version=\"v1.2-3-gabc\","),
            std::string::npos);
  EXPECT_NE(text.find("\nprocess_start_time_seconds "), std::string::npos);
  // Nothing the client sent reaches the exposition.
  EXPECT_EQ(text.find("evil"), std::string::npos);
  // Empty promtool output is expected for valid text.
  EXPECT_EQ(varnu_testing::promtool_check(text), "");
}

TEST(MetricsTest, FreshExpositionPassesPromtool) {
  // Before any call, and without the loaded-data gauges.
  const std::string text = Metrics({kSearch}, "unknown").render();
  // The gauge is absent until set_charger_records is called.
  EXPECT_EQ(sample(text, "varnu_search_charger_records"), "<none>");
  EXPECT_EQ(varnu_testing::promtool_check(text), "");
}

}  // namespace
}  // namespace varnu_search
