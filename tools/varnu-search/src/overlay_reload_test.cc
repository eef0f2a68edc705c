/*
 * Tests that a reload replaces the slot's store only when the file loads, for both JSON and
 * compiled overlays. A store taken from the slot before a reload keeps its contents afterwards,
 * and the Report callback sees each outcome in order.
 */
#include "overlay_reload.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_server/runtime.h"
#include "routing_store/charger_table.h"
#include "routing_store/charger_table_file.h"
#include "testing/temp_dir.h"

namespace varnu_search {
namespace {

// Builds a JSON array of `records` entries with ids 0 to records-1, all at the same place.
std::string overlay(int records) {
  std::string json = "[";
  for (int i = 0; i < records; ++i) {
    if (i > 0) json += ",";
    json += R"({"id": )" + std::to_string(i) +
            R"(, "source": "osm", "lat": 47, "lon": 8, "is_fast_ac": false,
                "is_fast_dc": true})";
  }
  return json + "]";
}

TEST(OverlayReloadTest, OnlyAFileThatLoadsReplacesTheStore) {
  varnu_testing::TempDir dir;
  const auto path = dir.path() / "chargers.json";
  varnu_testing::write_file(path, overlay(1));
  auto first = ChargerStore::load(path);
  ASSERT_TRUE(first.ok());
  auto slot = std::make_shared<ChargerStoreSlot>(
      std::make_shared<const ChargerStore>(std::move(first).value()));
  auto runtime = grpc_server::Runtime::create(1, 1);
  ASSERT_TRUE(runtime.ok());
  std::vector<std::pair<bool, std::size_t>> reports;
  // The reloader lives on the stack, which is enough because only reload(), not request(), is
  // called.
  OverlayReloader reloader(
      path, slot, runtime.value()->blocking_executor(),
      [&](bool ok, std::size_t records) { reports.emplace_back(ok, records); });

  // A call in flight keeps the store it began with.
  const std::shared_ptr<const ChargerStore> in_flight = slot->get();
  varnu_testing::write_file(path, overlay(3));
  EXPECT_TRUE(reloader.reload());
  EXPECT_EQ(slot->get()->size(), 3u);
  EXPECT_EQ(in_flight->size(), 1u);

  // Files that do not load leave the store in force alone.
  const std::string full = overlay(5);
  // The bad files are a truncated array, an object in place of an array, a record without its
  // fields, and extra bytes before an otherwise valid empty array.
  for (const std::string& bad :
       {full.substr(0, full.size() - 1), std::string("{}"),
        std::string("[{\"id\": 1}]"), std::string("\xef\xbb\xbf[]")}) {
    SCOPED_TRACE(bad);
    varnu_testing::write_file(path, bad);
    EXPECT_FALSE(reloader.reload());
    EXPECT_EQ(slot->get()->size(), 3u);
  }
  // A missing file fails the same way.
  std::filesystem::remove(path);
  EXPECT_FALSE(reloader.reload());
  EXPECT_EQ(slot->get()->size(), 3u);

  // An empty overlay is a valid one.
  varnu_testing::write_file(path, "[]");
  EXPECT_TRUE(reloader.reload());
  EXPECT_EQ(slot->get()->size(), 0u);

  // Seven reloads, seven reports. Each failure reports 3, the size still in force; the empty
  // overlay then reports 0.
  EXPECT_EQ(reports, (std::vector<std::pair<bool, std::size_t>>{{true, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {true, 0}}));
}

// A compiled overlay reloads the same way: a new file renamed into place
// replaces the store; a damaged one leaves it.
TEST(OverlayReloadTest, CompiledOverlayReloadsToo) {
  varnu_testing::TempDir dir;
  const auto json = dir.path() / "chargers.json";
  const auto bin = dir.path() / "chargers.bin";
  // Writes a JSON overlay of `records` entries and converts it into the compiled table at `bin`.
  const auto compile = [&](int records) {
    varnu_testing::write_file(json, overlay(records));
    auto table = routing_store::load_charger_overlay_table(json);
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE(
        routing_store::write_charger_table_file(table.value(), bin).ok());
  };
  compile(2);
  auto first = ChargerStore::load(bin, OverlayFormat::kCompiled);
  ASSERT_TRUE(first.ok()) << first.error().report();
  auto slot = std::make_shared<ChargerStoreSlot>(
      std::make_shared<const ChargerStore>(std::move(first).value()));
  auto runtime = grpc_server::Runtime::create(1, 1);
  ASSERT_TRUE(runtime.ok());
  OverlayReloader reloader(bin, slot, runtime.value()->blocking_executor(),
                           nullptr, OverlayFormat::kCompiled);

  const std::shared_ptr<const ChargerStore> in_flight = slot->get();
  compile(4);
  EXPECT_TRUE(reloader.reload());
  EXPECT_EQ(slot->get()->size(), 4u);
  EXPECT_EQ(in_flight->size(), 2u);
  // The old store still reads its own records after its file has been overwritten.
  EXPECT_EQ(in_flight->station(1).id(), 1);  // its old mapping still reads

  // A file that starts like a compiled overlay but is too short to be one.
  varnu_testing::write_file(bin, "VARNUOVL but far too short");
  EXPECT_FALSE(reloader.reload());
  // A JSON overlay is not a compiled one.
  varnu_testing::write_file(bin, overlay(3));
  EXPECT_FALSE(reloader.reload());
  EXPECT_EQ(slot->get()->size(), 4u);
}

}  // namespace
}  // namespace varnu_search
