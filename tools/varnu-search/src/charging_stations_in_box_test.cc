/*
 * Checks charging_stations_in_box and encode_charging_stations_in_box against small, hand-built
 * ChargerStore contents: which records fall in a request's box, in what order, how many come back
 * under max_results, and how each record's fields become a station. The last test builds a
 * reference answer by scanning the record list directly. It requires the bytes encoded from the
 * store, from a store mapped from a compiled table file, and from the direct encoder all to equal
 * the reference, appended after an existing prefix.
 */
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proto/codec.h"
#include "routing_store/charger_table.h"
#include "routing_store/charger_table_file.h"
#include "search_service.h"
#include "testing/temp_dir.h"

namespace varnu_search {
namespace {

using routing_store::ChargerOverlayRecord;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every record made here has source "osm" and no operator, network or power until a test sets
// them.
ChargerOverlayRecord record(int64_t id, double lat, double lon) {
  ChargerOverlayRecord r;
  r.id = id;
  r.source = "osm";
  r.lat = lat;
  r.lon = lon;
  return r;
}

// The arguments follow the aggregate's field order, so each corner gives longitude before
// latitude; a max_results of 0 is the default.
proto::ChargingStationBoxRequest request(double min_lon, double min_lat,
                                         double max_lon, double max_lat,
                                         int32_t max_results = 0) {
  return {min_lon, min_lat, max_lon, max_lat, max_results};
}

std::vector<int64_t> ids(const ChargerStore& store,
                         const proto::ChargingStationBoxRequest& r) {
  std::vector<int64_t> out;
  for (const auto& s : charging_stations_in_box(store, r).stations)
    out.push_back(s.id);
  return out;
}

// The request's box is west, south, east, north; its limit 800 unless
// max_results is above 0.
TEST(ChargingStationsInBoxTest, RequestBecomesBox) {
  // Record 4 sits exactly on the box corner at latitude 47, longitude 9, so it is found only if
  // both edges are inclusive; record 3 shows that latitude and longitude are not read crosswise.
  std::vector<ChargerOverlayRecord> records = {
      record(1, 0, 0), record(2, 47.5, 8.25),
      record(3, 8.25, 47.5),  // the same with latitude and longitude swapped
      record(4, 47.0, 9.0),   // south-east corner
  };
  // Ids 100 to 1099 along longitude 10 at latitudes 50 to 50.0999, all inside the box 9,49 to
  // 11,51, so the result limit decides how many come back.
  for (int i = 0; i < 1000; ++i)
    records.push_back(record(100 + i, 50 + i * 1e-4, 10));
  const ChargerStore store(records);

  struct Case {
    const char* name;
    proto::ChargingStationBoxRequest request;
    std::vector<int64_t> want;
  };
  // The default request is the zero box, whose only point is 0,0, so only record 1 matches; a NaN
  // edge makes every comparison false and leaves nothing.
  const Case cases[] = {
      {"every field at its default: the point 0,0", {}, {1}},
      {"west, south, east, north", request(8, 47, 9, 48), {2, 4}},
      {"max_results 1", request(8, 47, 9, 48, 1), {2}},
      {"inverted longitude", request(9, 47, 8, 48), {}},
      {"NaN edge", request(8, 47, 9, kNaN), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store, c.request), c.want);
  }

  const auto first_ids = [](std::size_t n) {
    std::vector<int64_t> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(100 + static_cast<int64_t>(i));
    return out;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // With 0, -1 or the lowest int32 the limit is 800; 801 gives 801; the largest int32 exceeds the
  // 1000 matches, so all come back in store order.
  EXPECT_EQ(ids(store, request(9, 49, 11, 51)), first_ids(800));
  EXPECT_EQ(ids(store, request(9, 49, 11, 51, -1)), first_ids(800));
  EXPECT_EQ(ids(store, request(9, 49, 11, 51, -kMax - 1)), first_ids(800));
  EXPECT_EQ(ids(store, request(9, 49, 11, 51, 801)), first_ids(801));
  EXPECT_EQ(ids(store, request(9, 49, 11, 51, kMax)), first_ids(1000));
  // A large answer, then a small one from another store.
  EXPECT_EQ(ids(ChargerStore({record(7, 0, 0)}), {}), std::vector<int64_t>{7});
}

TEST(ChargingStationsInBoxTest, StationFields) {
  ChargerOverlayRecord named = record(1, 47.5, 8.25);
  named.operator_ = "Ionity";
  named.network = "Net";
  // A float: the station reads it widened to double, hence 7.400000095367432 below.
  named.power_kw = 7.4f;
  ChargerOverlayRecord plain = record(-42, -33.5, -70.25);
  plain.source = "bnetza";
  // An operator set to the empty string gives an empty name, not the source and id that a missing
  // operator gives.
  ChargerOverlayRecord empty_operator = record(3, 1, 1);
  empty_operator.operator_ = "";
  const ChargerStore store({named, plain, empty_operator});

  const proto::ChargingStationBoxResponse got =
      charging_stations_in_box(store, request(-180, -90, 180, 90));
  ASSERT_EQ(got.stations.size(), 3u);
  EXPECT_EQ(got.stations[0].id, 1);
  EXPECT_EQ(got.stations[0].latitude, 47.5);
  EXPECT_EQ(got.stations[0].longitude, 8.25);
  EXPECT_EQ(got.stations[0].name, "Ionity");
  EXPECT_EQ(got.stations[0].power_kw, 7.400000095367432);
  EXPECT_EQ(got.stations[1].id, -42);
  EXPECT_EQ(got.stations[1].latitude, -33.5);
  EXPECT_EQ(got.stations[1].longitude, -70.25);
  // Without an operator the name is the source, a middle dot and the id, and a missing power reads
  // 0; the named record's network did not enter its name either.
  EXPECT_EQ(got.stations[1].name, "bnetza \u00b7 -42");
  EXPECT_EQ(got.stations[1].power_kw, 0.0);
  EXPECT_EQ(got.stations[2].name, "");
}

// The answer as it was made from the list of records: a plain scan in file
// order, each record turned into a station.
proto::ChargingStationBoxResponse answer_from_records(
    const std::vector<ChargerOverlayRecord>& records,
    const proto::ChargingStationBoxRequest& q) {
  // Zero or a negative max_results falls back to 800, as the store does.
  const std::size_t limit =
      q.max_results > 0 ? static_cast<std::size_t>(q.max_results) : 800;
  proto::ChargingStationBoxResponse response;
  for (const ChargerOverlayRecord& r : records) {
    // Checked before each record, so the scan stops at the limit without looking at later records.
    if (response.stations.size() == limit) break;
    // Inclusive on all four edges; any NaN bound or an inverted range makes this false for every
    // record.
    if (q.min_latitude <= r.lat && r.lat <= q.max_latitude &&
        q.min_longitude <= r.lon && r.lon <= q.max_longitude) {
      proto::MapChargingStation& s = response.stations.emplace_back();
      s.id = r.id;
      s.latitude = r.lat;
      s.longitude = r.lon;
      s.name = station_name(r);
      s.power_kw = r.power_kw ? *r.power_kw : 0.0;
    }
  }
  return response;
}

// The answer encoded straight from the store has the bytes of the answer
// made from the records and then encoded, for every kind of name and field,
// small answers and large ones (whose names made of source and id fill the
// buffer they are viewed in), whether the store was built from the records
// or mapped from their compiled file, and is appended to what the output
// held.
TEST(ChargingStationsInBoxTest, EncodedAnswerIsTheEncodedStations) {
  std::vector<ChargerOverlayRecord> records;
  // Ids are negative for every seventh record and otherwise spread by 1000003; every fifth record
  // sits at longitude 0; operators cycle through unset, empty and named; sources gain up to 8
  // leading 's', so names made of source and id vary in length.
  for (int i = 0; i < 1200; ++i) {
    ChargerOverlayRecord r =
        record(i % 7 == 0 ? -i : i * 1000003, 47 + i * 1e-3,
               i % 5 == 0 ? 0.0 : 8 + i * 1e-3);
    if (i % 3 == 0)
      r.operator_ = i % 6 == 0 ? "" : "Operator " + std::to_string(i);
    if (i % 4 == 0)
      r.network = "Network with a longer name " + std::to_string(i);
    if (i % 2 == 0) r.power_kw = static_cast<float>(i % 11) * 3.7f;
    r.source = std::string(i % 9, 's') + "ocm";
    records.push_back(std::move(r));
  }
  const ChargerStore store(records);
  varnu_testing::TempDir dir;
  // The same records compiled into a table file and mapped back, so both kinds of store are
  // compared with one reference.
  ASSERT_TRUE(routing_store::write_charger_table_file(
                  routing_store::make_charger_table(records).value(),
                  dir.path() / "chargers.bin")
                  .ok());
  auto mapped =
      ChargerStore::load(dir.path() / "chargers.bin", OverlayFormat::kCompiled);
  ASSERT_TRUE(mapped.ok()) << mapped.error().report();
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // A capped small box, the whole world with no cap (all 1200) and with the default 800, a zero
  // box that matches nothing, a single result, and an inverted box that gives none.
  for (const proto::ChargingStationBoxRequest& r :
       {request(8, 47, 9, 48, 10), request(-180, -90, 180, 90, kMax),
        request(-180, -90, 180, 90), request(0, 0, 0, 0),
        request(8, 47, 9, 48, 1), request(9, 47, 8, 48)}) {
    SCOPED_TRACE(testing::Message()
                 << r.max_results << " at most from " << r.min_longitude << ","
                 << r.min_latitude);
    // Starting from "prefix" shows that each encoder appends rather than replacing the output.
    std::string want = "prefix";
    proto::encode(answer_from_records(records, r), want);
    for (const ChargerStore* s : {&store, &std::as_const(mapped.value())}) {
      std::string built = "prefix";
      proto::encode(charging_stations_in_box(*s, r), built);
      EXPECT_EQ(built, want);
      std::string got = "prefix";
      encode_charging_stations_in_box(*s, r, got);
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace varnu_search
