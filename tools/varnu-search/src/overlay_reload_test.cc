#include "overlay_reload.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_server/runtime.h"
#include "testing/temp_dir.h"

namespace varnu_search {
namespace {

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
  OverlayReloader reloader(
      path, slot, runtime.value()->blocking_executor(),
      [&](bool ok, std::size_t records) { reports.emplace_back(ok, records); });

  // A call in flight keeps the store it began with.
  const std::shared_ptr<const ChargerStore> in_flight = slot->get();
  varnu_testing::write_file(path, overlay(3));
  EXPECT_TRUE(reloader.reload());
  EXPECT_EQ(slot->get()->records().size(), 3u);
  EXPECT_EQ(in_flight->records().size(), 1u);

  // Files that do not load leave the store in force alone.
  const std::string full = overlay(5);
  for (const std::string& bad :
       {full.substr(0, full.size() - 1), std::string("{}"),
        std::string("[{\"id\": 1}]"), std::string("\xef\xbb\xbf[]")}) {
    SCOPED_TRACE(bad);
    varnu_testing::write_file(path, bad);
    EXPECT_FALSE(reloader.reload());
    EXPECT_EQ(slot->get()->records().size(), 3u);
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(reloader.reload());
  EXPECT_EQ(slot->get()->records().size(), 3u);

  // An empty overlay is a valid one.
  varnu_testing::write_file(path, "[]");
  EXPECT_TRUE(reloader.reload());
  EXPECT_EQ(slot->get()->records().size(), 0u);

  EXPECT_EQ(reports, (std::vector<std::pair<bool, std::size_t>>{{true, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {false, 3},
                                                                {true, 0}}));
}

}  // namespace
}  // namespace varnu_search
