/*
 * Checks PointIndex against brute-force scans over random items from make_items. Box queries are
 * compared with a linear filter: the full collection, the smallest ids, and stopping at a cap.
 * Nearest walks are compared with a distance-sorted list, with and without a limit. A last test
 * checks that from_sorted(sorted_items()) answers a box query identically, in order too.
 */
#include "routing_store/geo/point_index.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

namespace routing_store::geo {
namespace {

using Item = PointIndex::Item;

// Items clustered around places that stress the geometry, with NaN and
// off-globe positions and repeated ids and positions among them.
std::vector<Item> make_items(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(-1, 1);
  const std::pair<double, double> centres[] = {
      {0, 180}, {0, -180}, {89.9, 0}, {-89.9, 45},
      {0, 0},   {48, 11},  {-33, 151}};
  std::vector<Item> items;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [clat, clon] = centres[rng() % std::size(centres)];
    // About one item in four spreads up to 20 degrees from its centre, the rest up to half a
    // degree.
    const double spread = (rng() % 4 == 0) ? 20 : 0.5;
    double lat = std::clamp(clat + u(rng) * spread, -90.0, 90.0);
    double lon = clon + u(rng) * spread;
    // A spread of at most 20 degrees leaves longitude within one turn of the range, so a single
    // wrap is enough: 180 + 0.3 becomes -179.7.
    if (lon > 180) lon -= 360;
    if (lon < -180) lon += 360;
    if (rng() % 50 == 0) lat = NAN;
    if (rng() % 80 == 0) lon = 200;           // off the globe
    if (rng() % 40 == 0 && !items.empty()) {  // the same place again
      lat = items.back().lat;
      lon = items.back().lon;
    }
    // Id 7 recurs in about one item in thirty, so answers can hold the same id more than once.
    const uint32_t id = rng() % 30 == 0 ? 7 : static_cast<uint32_t>(i);
    items.push_back({id, lat, lon});
  }
  return items;
}

TEST(PointIndexTest, BoxMatchesBruteForce) {
  std::mt19937_64 rng(1);
  // Sizes include an empty index, a single item, and 15, 16 and 17 items.
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 300u, 5000u}) {
    const std::vector<Item> items = make_items(rng, n);
    const PointIndex index{std::vector<Item>(items)};
    std::uniform_real_distribution<double> lat_u(-95, 95), lon_u(-185, 185);
    for (int round = 0; round < 200; ++round) {
      double a = lat_u(rng), b = lat_u(rng), c = lon_u(rng), d = lon_u(rng);
      if (round % 3 == 0) {  // a small box
        // The box then spans at most 95/50 = 1.9 degrees of latitude and 3.7 of longitude.
        b = a + std::fabs(b) / 50;
        d = c + std::fabs(d) / 50;
      }
      if (round % 17 == 0) std::swap(a, b);     // perhaps inverted
      if (round % 23 == 0 && !items.empty()) {  // edges on a point
        // The box shrinks to one latitude and one longitude taken from items, so the inclusive
        // comparisons below must count points lying exactly on its edges.
        a = b = items[rng() % items.size()].lat;
        c = d = items[rng() % items.size()].lon;
      }
      const LatLonBox box{a, c, b, d};
      std::vector<uint32_t> want;
      for (const Item& it : items) {
        // A NaN latitude fails every comparison, and longitude 200 exceeds any max_lon drawn here,
        // so neither kind of item ever matches.
        if (box.min_lat <= it.lat && it.lat <= box.max_lat &&
            box.min_lon <= it.lon && it.lon <= box.max_lon)
          want.push_back(it.id);
      }
      std::vector<uint32_t> got;
      // SIZE_MAX sets no cap, so the call must report a complete walk.
      ASSERT_TRUE(index.collect_in_box(box, SIZE_MAX, got));
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "n " << n << " round " << round;
      // The smallest ids in the box, in order, however many are asked.
      for (const std::size_t count :
           {std::size_t{1}, std::size_t{7}, want.size(), want.size() + 3}) {
        std::vector<uint32_t> smallest;
        index.smallest_ids_in_box(box, count, smallest);
        // With want sorted, duplicates included, the expected answer is its first min(count, size)
        // ids; a count past the size yields them all.
        const std::vector<uint32_t> first(
            want.begin(), want.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(count, want.size())));
        ASSERT_EQ(smallest, first) << "n " << n << " round " << round;
      }
      // A cap below the answer stops the walk; one at it does not.
      std::vector<uint32_t> capped;
      if (!want.empty()) {
        // A cap one short of the answer must report an incomplete walk; the vector is cleared
        // before the retry.
        EXPECT_FALSE(index.collect_in_box(box, want.size() - 1, capped));
        capped.clear();
        EXPECT_TRUE(index.collect_in_box(box, want.size(), capped));
      }
    }
  }
}

TEST(PointIndexTest, NearestWalkMatchesBruteForce) {
  std::mt19937_64 rng(2);
  PointIndex::NearestWalk walk;
  for (const std::size_t n : {0u, 1u, 40u, 3000u}) {
    const std::vector<Item> items = make_items(rng, n);
    const PointIndex index{std::vector<Item>(items)};
    std::uniform_real_distribution<double> u(-1, 1);
    for (int round = 0; round < 150; ++round) {
      // Queries near the same trouble spots, and on items themselves.
      double lat, lon;
      if (!items.empty() && round % 5 == 0) {
        lat = items[rng() % items.size()].lat;
        lon = items[rng() % items.size()].lon;
      } else {
        const double centres[][2] = {
            {0, 179.9}, {89.99, 100}, {-90, 0}, {48, 11}};
        lat = std::clamp(centres[round % 4][0] + u(rng), -90.0, 90.0);
        lon = centres[round % 4][1] + u(rng) * 2;
      }
      // Queries off the globe are skipped; items off it never enter the expected list.
      if (!on_globe(lat, lon)) continue;
      const double max_m = round % 2 ? 200000 : kHalfCircumferenceM;
      std::vector<std::pair<double, uint32_t>> want;
      for (const Item& it : items) {
        if (!on_globe(it.lat, it.lon)) continue;
        const double d = distance_m(it.lat, it.lon, lat, lon);
        if (d <= max_m) want.emplace_back(d, it.id);
      }
      // Pairs sort by distance, then id, so the walk must return equal distances in ascending id
      // order.
      std::sort(want.begin(), want.end());
      std::vector<std::pair<double, uint32_t>> got;
      // One NearestWalk serves every index and query, so start must reset it fully.
      walk.start(index, lat, lon);
      uint32_t id;
      double d;
      while (walk.next(max_m, &id, &d)) got.emplace_back(d, id);
      ASSERT_EQ(got, want) << "n " << n << " at " << lat << "," << lon;
      // A walk told how many items will be asked gives the same first ones.
      const std::size_t limit = 1 + round % 12;
      got.clear();
      walk.start(index, lat, lon, limit);
      // The loop stops at limit, so a walk started with that limit is never asked for more.
      while (got.size() < limit && walk.next(max_m, &id, &d))
        got.emplace_back(d, id);
      want.resize(std::min(want.size(), limit));
      ASSERT_EQ(got, want) << "limit " << limit << " at " << lat << "," << lon;
    }
  }
}

TEST(PointIndexTest, SortedItemsRebuildTheSameIndex) {
  std::mt19937_64 rng(3);
  // Result a is not sorted before the comparison, so the copy must return the same ids in the same
  // order.
  const PointIndex index(make_items(rng, 1000));
  const PointIndex copy = PointIndex::from_sorted(index.sorted_items());
  const LatLonBox box{-10, -10, 60, 20};
  std::vector<uint32_t> a, b;
  index.collect_in_box(box, SIZE_MAX, a);
  copy.collect_in_box(box, SIZE_MAX, b);
  EXPECT_EQ(a, b);
  // This check keeps the comparison from passing on two empty results.
  EXPECT_FALSE(a.empty());
}

}  // namespace
}  // namespace routing_store::geo
