/*
 * Checks ChargerStore against plain expectations. Every box query runs through both find_in_box
 * and scan_box, which must agree, and is compared with hand-written answers or with a
 * straightforward loop over the records. Random records and boxes probe the cell pre-test at exact
 * edges, at infinities and in the tail after the 16-wide blocks. Naming is checked for records and
 * stations alike. Loading is checked for its single log line and for errors that are passed on
 * without logging.
 */
#include "charger_store.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "routing_store/charger_table.h"
#include "routing_store/charger_table_file.h"
#include "routing_store/log.h"

namespace varnu_search {
namespace {

using routing_store::ChargerOverlayRecord;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ChargerOverlayRecord record(int64_t id, double lat, double lon) {
  ChargerOverlayRecord r;
  r.id = id;
  r.source = "osm";
  r.lat = lat;
  r.lon = lon;
  return r;
}

// Arguments follow the StationBox field order, the latitude pair before the longitude pair. The
// default limit of 800 is above the first test's ten records.
StationBox box(double min_lat, double max_lat, double min_lon, double max_lon,
               std::size_t limit = 800) {
  return {min_lat, max_lat, min_lon, max_lon, limit};
}

// Returns record ids, not station indices, so expectations read as the ids given to record(). The
// scan_box comparison makes every case check both query paths.
std::vector<int64_t> ids(const ChargerStore& store, const StationBox& b) {
  std::vector<uint32_t> found;
  store.find_in_box(b, found);
  std::vector<int64_t> out;
  for (const uint32_t i : found) out.push_back(store.station(i).id());
  // The scan alone gives the same answer.
  std::vector<uint32_t> scanned;
  store.scan_box(b, scanned);
  EXPECT_EQ(scanned, found);
  return out;
}

// The query as stated: every record in file order, four comparisons in order.
std::vector<int64_t> reference_ids(
    const std::vector<ChargerOverlayRecord>& records, const StationBox& b) {
  std::vector<int64_t> out;
  for (const ChargerOverlayRecord& r : records) {
    if (b.min_lat <= r.lat && r.lat <= b.max_lat && b.min_lon <= r.lon &&
        r.lon <= b.max_lon) {
      out.push_back(r.id);
      // Stops once limit ids are kept. The limits that reach this loop are 1, 8, 15, 22, 29, 800
      // or 100000, never 0.
      if (out.size() == b.limit) break;
    }
  }
  return out;
}

TEST(ChargerStoreTest, BoxEdgesBoundsAndLimits) {
  // Record ids 1 to 10 sit at station indices 0 to 9, so an index is always the id minus one.
  const ChargerStore store({
      record(1, 0, 0), record(2, 47.5, 8.25),
      record(3, 47.0, 8.0),        // south-west corner of the box below
      record(4, 48.0, 9.0),        // north-east corner
      record(5, 47.0, 9.0),        // south-east corner
      record(6, 48.0000001, 8.5),  // just north of it
      record(7, 0, 0), record(8, -0.0, 179.5), record(9, 10, -179.5),
      record(10, 47.5, 8.25),  // same position as 2
  });
  struct Case {
    const char* name;
    StationBox box;
    std::vector<int64_t> want;
  };
  // Limit 1 takes the short path, with cap = min(10, 1 * 20 + 16) = 10; nth_element then keeps the
  // smallest index, 1, which is id 2. The huge limit takes the other path, with cap = min(10,
  // max(limit, ...)) = 10.
  const Case cases[] = {
      {"the point 0,0", box(0, 0, 0, 0), {1, 7}},
      {"edges and corners inclusive", box(47, 48, 8, 9), {2, 3, 4, 5, 10}},
      {"limit 1: first in file order", box(47, 48, 8, 9, 1), {2}},
      {"limit 0: nothing", box(47, 48, 8, 9, 0), {}},
      {"limit beyond the record count",
       box(-kInf, kInf, -kInf, kInf, 2147483647),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"no wrap-around at the antimeridian", box(-90, 90, 170, -170), {}},
      {"inverted latitude", box(48, 47, 8, 9), {}},
      {"NaN bound", box(47, 48, kNaN, 9), {}},
      {"NaN upper bound", box(47, kNaN, 8, 9), {}},
      {"degenerate box on a record", box(47.5, 47.5, 8.25, 8.25), {2, 10}},
      {"-0.0 equals 0.0", box(0.0, 0.0, 179.5, 179.5), {8}},
      {"whole world", box(-90, 90, -180, 180), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store, c.box), c.want);
  }
  EXPECT_TRUE(ids(ChargerStore(std::vector<ChargerOverlayRecord>{}),
                  box(-90, 90, -180, 180))
                  .empty());

  // What the caller's list held before is replaced, not added to.
  std::vector<uint32_t> found(3, 0);
  store.find_in_box(box(47.5, 47.5, 8.25, 8.25), found);
  // Indices 1 and 9 are ids 2 and 10, both at 47.5, 8.25. The three zeros the list held before are
  // gone.
  EXPECT_EQ(found, (std::vector<uint32_t>{1, 9}));
  store.find_in_box(box(48, 47, 8, 9), found);
  EXPECT_TRUE(found.empty());
}

// The cell pre-test must never lose a record that the exact comparisons keep:
// random records (some beyond the usual ranges or infinite) against random
// boxes, many of whose edges sit exactly on a record or one ulp beside it.
TEST(ChargerStoreTest, SameAnswersAsPlainScan) {
  // A fixed seed gives the same records and boxes on every run, so a failure repeats.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-91, 91), lon(-181, 181),
      unit(0, 1);
  std::vector<ChargerOverlayRecord> records;
  // 5003 is 312 blocks of 16 plus 11, so the SSE loop covers 4992 records and the scalar loop
  // covers the last 11.
  for (int i = 0; i < 5003;
       ++i) {  // not a multiple of 16: the tail loop runs too
    double a = lat(rng), o = lon(rng);
    // Infinite and huge positions lie outside the grid. to_cell clamps them to cell 0 or 65535,
    // and the exact comparisons must still decide them.
    if (i % 97 == 0) a = unit(rng) < 0.5 ? -kInf : 1e300;
    if (i % 89 == 0) o = unit(rng) < 0.5 ? kInf : -1e300;
    // records[i / 2] already exists because i / 2 < i, so these latitudes repeat exactly.
    if (i % 13 == 12) a = records[i / 2].lat;  // shared positions
    records.push_back(record(i, a, o));
  }
  const ChargerStore store(records);
  for (int q = 0; q < 3000; ++q) {
    const ChargerOverlayRecord& a = records[rng() % records.size()];
    const ChargerOverlayRecord& b = records[rng() % records.size()];
    // Limits of 1, 8, 15, 22 or 29 are all at or below 100, which is the short-answer path of
    // find_in_box.
    StationBox query =
        box(std::min(a.lat, b.lat), std::max(a.lat, b.lat),
            std::min(a.lon, b.lon), std::max(a.lon, b.lon), rng() % 5 * 7 + 1);
    switch (q % 4) {
      case 1:  // nudge the edges inward by one ulp
        // Nudging inverts a box whose two corner records share a latitude or longitude, and such a
        // box must then answer nothing.
        query.min_lat = std::nextafter(query.min_lat, kInf);
        query.max_lon = std::nextafter(query.max_lon, -kInf);
        break;
      case 2:  // a small box around a point
        // This box keeps the default limit of 800, which takes the long path: cap = min(5003,
        // max(800, sqrt(800 * 5003) ≈ 2000.6)) = 2000.
        query = box(a.lat - 0.01 * unit(rng), a.lat + 0.01 * unit(rng),
                    a.lon - 0.01 * unit(rng), a.lon + 0.01 * unit(rng));
        break;
      case 3:
        query.limit = 100000;
        break;
    }
    ASSERT_EQ(ids(store, query), reference_ids(records, query))
        << query.min_lat << " " << query.max_lat << " " << query.min_lon << " "
        << query.max_lon << " " << query.limit;
  }
}

TEST(ChargerStoreTest, StationNameIsOperatorElseNetworkElseSourceAndId) {
  ChargerOverlayRecord both = record(1, 47.5, 8.25);
  both.operator_ = "Ionity";
  both.network = "Net";
  ChargerOverlayRecord network_only = record(2, 1, 1);
  network_only.network = "Net";
  ChargerOverlayRecord neither = record(-42, 1, 1);
  neither.source = "bnetza";
  ChargerOverlayRecord empty_operator = record(4, 1, 1);
  // A present but empty operator wins over the network and gives an empty name, because presence
  // is tested, not length.
  empty_operator.operator_ = "";
  empty_operator.network = "Net";
  // The smallest int64 prints as 20 characters, the full size of the digit buffer.
  ChargerOverlayRecord big_id =
      record(std::numeric_limits<int64_t>::min(), 1, 1);

  EXPECT_EQ(station_name(both), "Ionity");
  EXPECT_EQ(station_name(network_only), "Net");
  EXPECT_EQ(station_name(neither), "bnetza \u00b7 -42");
  EXPECT_EQ(station_name(empty_operator), "");
  EXPECT_EQ(station_name(big_id), "osm \u00b7 -9223372036854775808");

  // The same names from the stations of a store.
  const std::vector<ChargerOverlayRecord> records = {
      both, network_only, neither, empty_operator, big_id};
  const ChargerStore store(records);
  // Starting with "kept" shows that each name is appended after what the string already holds.
  std::string names = "kept";
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(station_name(store.station(i)), station_name(records[i]));
    // The room is zero for a station with an operator or a network. Only indices 2 and 4, which
    // have neither, append text, as the final expectation shows.
    names.reserve(names.size() + station_name_room(store.station(i)));
    EXPECT_EQ(station_name(store.station(i), names), station_name(records[i]));
  }
  EXPECT_EQ(names, "keptbnetza \u00b7 -42osm \u00b7 -9223372036854775808");
}

// Keeps every event written while it is installed.
class CapturingSink final : public routing_store::LogSink {
 public:
  bool enabled(routing_store::LogLevel, std::string_view) const override {
    return true;
  }
  void write(routing_store::LogLevel level, std::string_view target,
             std::string_view message,
             std::initializer_list<routing_store::LogField>) const override {
    // write is const, hence the mutable members. The mutex guards the vector between concurrent
    // writes and reads through lines().
    std::lock_guard<std::mutex> lock(mu_);
    // Fields are dropped, and the level prints as its integer, which the expectations below show
    // as 3 for INFO.
    lines_.push_back(std::to_string(static_cast<int>(level)) + " " +
                     std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

TEST(ChargerStoreTest, LoadLogsTheRecordCountOrPassesTheErrorOn) {
  auto sink = std::make_shared<CapturingSink>();
  routing_store::set_log_sink(sink);
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) /
      ("charger_store_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // Both records have id 5. The second lies at 1, 2, outside the box queried below, so that
    // query finds id 5 only once.
    std::ofstream(dir / "ev.json")
        << R"([{"id": 5, "source": "osm", "lat": 47, "lon": 8.5, "is_fast_ac": false, "is_fast_dc": true},
               {"id": 5, "source": "osm", "lat": 1, "lon": 2, "is_fast_ac": true, "is_fast_dc": false,
                "operator": "EnBW", "power_kw": 7.4}])";
    std::ofstream(dir / "empty.json") << "[]";
  }

  routing_store::Result<ChargerStore> store =
      ChargerStore::load(dir / "ev.json");
  ASSERT_TRUE(store.ok()) << store.error().report();
  ASSERT_EQ(store.value().size(), 2u);  // duplicate ids are both kept
  EXPECT_EQ(store.value().station(1).operator_name(), "EnBW");
  EXPECT_EQ(ids(store.value(), box(46, 48, 8, 9)), std::vector<int64_t>{5});
  EXPECT_EQ(sink->lines(), std::vector<std::string>{
                               "3 varnu_search: Loaded 2 charger records"});

  // The compiled overlay of the same file: the same stations and log line.
  {
    // The compiled file is made by loading the JSON as a table and writing it out, so both loads
    // describe the same stations.
    auto table = routing_store::load_charger_overlay_table(dir / "ev.json");
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE(
        routing_store::write_charger_table_file(table.value(), dir / "ev.bin")
            .ok());
  }
  routing_store::Result<ChargerStore> compiled =
      ChargerStore::load(dir / "ev.bin", OverlayFormat::kCompiled);
  ASSERT_TRUE(compiled.ok()) << compiled.error().report();
  ASSERT_EQ(compiled.value().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(compiled.value().station(i).to_record(),
              store.value().station(i).to_record());
  }
  EXPECT_EQ(sink->lines().back(), "3 varnu_search: Loaded 2 charger records");

  ASSERT_TRUE(ChargerStore::load(dir / "empty.json").ok());
  EXPECT_EQ(sink->lines().back(), "3 varnu_search: Loaded 0 charger records");

  // Failed loads must log nothing. The count taken here is checked again after both of them.
  const std::size_t logged = sink->lines().size();
  routing_store::Result<ChargerStore> missing =
      ChargerStore::load(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  // The error chain holds the read context with the path, then the operating system's message.
  EXPECT_EQ(
      missing.error().chain(),
      (std::vector<std::string>{"Failed to read charger overlay records: " +
                                    (dir / "missing.json").string(),
                                "No such file or directory (os error 2)"}));
  routing_store::Result<ChargerStore> not_compiled =
      ChargerStore::load(dir / "ev.json", OverlayFormat::kCompiled);
  ASSERT_FALSE(not_compiled.ok());
  EXPECT_EQ(
      not_compiled.error().message(),
      "Failed to read compiled charger overlay: " + (dir / "ev.json").string());
  EXPECT_EQ(sink->lines().size(), logged);
  routing_store::set_log_sink(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnu_search
