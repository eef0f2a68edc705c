#pragma once

// A spatial index over points: a packed Hilbert R-tree in flat arrays. The
// points are sorted by the Hilbert value of their position on a 2^24 x
// 2^24 grid over the globe and cut into leaves of kNodeSize; each level
// above groups kNodeSize nodes of the one below. A node's items are one
// contiguous run of the sorted points, so a node that lies wholly inside a
// box gives its items without testing them.
//
// Items are numbered by the caller (a station's place in its file, a
// document's number) and carry their exact position; a position with a NaN
// coordinate is never indexed, so it is inside nothing. Positions off the
// globe (beyond +-90 or +-180, infinities) are indexed for boxes, which
// compare coordinates as they are, and never found by distance.
//
// Immutable after construction; const methods are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routing_store/error.h"
#include "routing_store/geo/geodesy.h"
#include "routing_store/huge_pages.h"

namespace routing_store::geo {

class PointIndex final {
 public:
  static constexpr std::size_t kNodeSize = 16;

  struct Item {
    uint32_t id = 0;
    double lat = 0;
    double lon = 0;
  };

  // An index of nothing.
  PointIndex() = default;
  // Indexes `items` (in any order; ids need not be distinct).
  explicit PointIndex(std::vector<Item> items);

  PointIndex(PointIndex&&) = default;
  PointIndex& operator=(PointIndex&&) = default;
  PointIndex(const PointIndex&) = delete;
  PointIndex& operator=(const PointIndex&) = delete;

  // The items indexed (those without NaN).
  std::size_t size() const { return ids_.size(); }
  std::size_t memory_bytes() const;

  // Appends to `out` the ids of the items with min_lat <= lat <= max_lat and
  // min_lon <= lon <= max_lon, in the index's order; the box is taken as
  // given (an inverted or NaN axis holds nothing). Returns false, with `out`
  // holding an unspecified part of them, as soon as more than `cap` would
  // be appended. Costs about the boxes on the box's edge plus the items
  // appended.
  bool collect_in_box(const LatLonBox& box, std::size_t cap,
                      std::vector<uint32_t>& out) const;

  // Appends to `out` the `count` smallest ids (fewer when fewer items lie
  // there) of the items in `box` (taken as collect_in_box() takes it), in
  // ascending order. The walk goes by the smallest id under each node, so
  // it opens the nodes that may hold one of them rather than every node in
  // the box.
  void smallest_ids_in_box(const LatLonBox& box, std::size_t count,
                           std::vector<uint32_t>& out) const;

  // The same, appending the items' places in the index's order (see
  // id_at(), item_at(); no cap), for summaries kept beside the index.
  void collect_places_in_box(const LatLonBox& box,
                             std::vector<uint32_t>& out) const;

  // The items in order of distance from a point (ties: smaller id first),
  // one at a time, walking the tree best first. Holds its queue's memory for
  // reuse; not thread-safe itself, and borrows the index.
  class NearestWalk final {
   public:
    NearestWalk() = default;
    // Starts a walk from (lat, lon) of which at most `limit` items will be
    // asked: what lies beyond the limit-th nearest item measured so far is
    // then passed over. REQUIRES: on_globe(lat, lon).
    void start(const PointIndex& index, double lat, double lon,
               std::size_t limit = std::numeric_limits<std::size_t>::max());
    // Which items a walk gives; the others are passed over before they are
    // measured.
    // The same filter serves every call of one walk.
    class Filter {
     public:
      virtual ~Filter() = default;
      // Of the `count` nodes from node `first` on (see node_items();
      // children of one node), those that may hold an accepted item: bit k
      // for node first + k. The walk passes the others over unopened.
      virtual uint32_t nodes_accepted(std::size_t /*first*/,
                                      std::size_t count) const {
        return all_of(count);
      }
      // Of the `count` items from `first` on in the index's order (one
      // leaf's), those that may be accepted: bit k for the item at position
      // first + k. Asked before the items are queued.
      virtual uint32_t items_accepted(std::size_t /*first*/,
                                      std::size_t count) const {
        return all_of(count);
      }
      // Whether the item `id` is given; asked of the items that
      // items_accepted() let through, before they are measured.
      virtual bool accepts(uint32_t id) const = 0;

     protected:
      static uint32_t all_of(std::size_t count) {
        return count >= 32 ? ~uint32_t{0} : (uint32_t{1} << count) - 1;
      }
    };

    // The next item (that `filter` accepts, when it is not null), or false
    // when every item on the globe was given or the next one lies farther
    // than `max_distance_m`. Every call of one walk passes the same
    // max_distance_m: what lies beyond it is left out as soon as it is met.
    bool next(double max_distance_m, uint32_t* id, double* distance_m,
              const Filter* filter = nullptr);

   private:
    // A node or an item, by a lower bound of its distance; an item whose
    // exact distance is known comes after the other entries of the same
    // value, and among such items the smaller id first.
    struct Entry {
      double distance;
      // kNode << 32 | node number, kBound << 32 | item position, or
      // kExact << 32 | item id.
      uint64_t key;
    };
    static constexpr uint64_t kNode = 0, kBound = 1, kExact = 2;
    void push(const Entry& e);
    Entry pop();
    // A lower bound of the distance from the walk's point to every point of
    // `box` (on the globe), in metres.
    double floor_m(const LatLonBox& box) const;
    // The same for a point.
    double point_floor_m(double lat, double lon) const;

    // What lies beyond this is passed over: max_distance_m, or less once
    // `limit_` items are measured.
    double cut(double max_distance_m) const {
      return nearest_.size() >= limit_ && nearest_.front() < max_distance_m
                 ? nearest_.front()
                 : max_distance_m;
    }

    const PointIndex* index_ = nullptr;
    double lat_ = 0, lon_ = 0, cos_lat_ = 1, abs_sin_lat_ = 0;
    std::vector<Entry> heap_;
    std::size_t limit_ = 0;
    // The distances of the (at most limit_) nearest items measured so far,
    // the farthest first (a heap).
    std::vector<double> nearest_;
  };

  // The nodes, for summaries kept beside the index: node n (leaves first,
  // the root last) holds the items at positions [first, end) of the index's
  // order, node_items(n) = {first, end}; id_at() gives their ids.
  std::size_t node_count() const { return boxes_.size(); }
  std::pair<std::size_t, std::size_t> node_items(std::size_t node) const;
  uint32_t id_at(std::size_t position) const { return ids_[position]; }
  Item item_at(std::size_t position) const {
    return {ids_[position], positions_[position].lat, positions_[position].lon};
  }

  // The items in the index's order, for writing the index out: reading them
  // back with from_sorted() gives the same index without sorting again.
  std::vector<Item> sorted_items() const;
  // REQUIRES: `items` as sorted_items() gave them.
  static PointIndex from_sorted(const std::vector<Item>& items);

 private:
  void build_nodes();
  // Walks the nodes that meet `box`: emit(first, end) for each run of items
  // inside it, test(i) for each item of a leaf on its edge. Stops when
  // either returns false; returns false then.
  template <typename EmitRun, typename TestItem>
  bool walk_box(const LatLonBox& box, EmitRun emit, TestItem test) const;
  // The level of node `node` (0: leaves).
  std::size_t level_of(std::size_t node) const;
  // The first item of node `index` of `level` and the one past its last.
  std::size_t first_item(std::size_t level, std::size_t index) const;
  std::size_t end_item(std::size_t level, std::size_t index) const;

  HugePageVector<uint32_t> ids_;
  // Each item's position beside its latitude, so that a leaf's positions
  // lie in a few adjacent cache lines.
  struct Position {
    double lat;
    double lon;
  };
  HugePageVector<Position> positions_;
  HugePageVector<LatLonBox> boxes_;   // the nodes, leaves first, root last
  HugePageVector<uint32_t> min_ids_;  // the smallest id under each node
  // level_starts_[k]: the first node of level k; then boxes_.size().
  std::vector<std::size_t> level_starts_;
};

}  // namespace routing_store::geo
