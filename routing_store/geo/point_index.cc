#include "routing_store/geo/point_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace routing_store::geo {

namespace {

// Fine enough that the items of a leaf lie close together even where
// documents crowd a city (a cell is about 1 m by 2 m).
constexpr uint32_t kGridSide = 1u << 24;

// Degrees to a grid coordinate, clamped to the grid.
uint32_t to_grid(double degrees, double origin, double span) {
  const double t = (degrees + origin) / span * (kGridSide - 1);
  if (!(t > 0)) return 0;
  if (t >= kGridSide - 1) return kGridSide - 1;
  return static_cast<uint32_t>(t);
}

// The Hilbert curve is walked from its top level down, four levels at a
// time. The orientation of the sub-square reached is one of four: the
// quadrants' x and y bits swapped (state bit 0) and complemented (state bit
// 1), or not. A step maps the state and the next four bits of x and of y to
// the curve's next eight bits and the state after them.
struct HilbertStep {
  uint8_t digits;
  uint8_t state;
};

constexpr std::array<HilbertStep, 1024> make_hilbert_steps() {
  std::array<HilbertStep, 1024> steps{};
  for (unsigned start = 0; start < 4; ++start) {
    for (unsigned x = 0; x < 16; ++x) {
      for (unsigned y = 0; y < 16; ++y) {
        unsigned state = start, digits = 0;
        for (int bit = 3; bit >= 0; --bit) {
          unsigned rx = x >> bit & 1, ry = y >> bit & 1;
          if (state & 2) {
            rx ^= 1;
            ry ^= 1;
          }
          if (state & 1) std::swap(rx, ry);
          digits = digits << 2 | ((3 * rx) ^ ry);
          // The quadrants below are turned: swapped, and complemented too
          // in the lower right one.
          if (ry == 0) state ^= rx == 1 ? 3 : 1;
        }
        steps[start << 8 | x << 4 | y] = {static_cast<uint8_t>(digits),
                                          static_cast<uint8_t>(state)};
      }
    }
  }
  return steps;
}

constexpr std::array<HilbertStep, 1024> kHilbertSteps = make_hilbert_steps();

// The distance of (x, y) along the Hilbert curve that fills the grid.
uint64_t hilbert_value(uint32_t x, uint32_t y) {
  static_assert(kGridSide == 1u << 24, "six steps of four levels");
  uint64_t d = 0;
  unsigned state = 0;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const HilbertStep step =
        kHilbertSteps[state << 8 | ((x >> shift) & 15) << 4 |
                      ((y >> shift) & 15)];
    d = d << 8 | step.digits;
    state = step.state;
  }
  return d;
}

bool disjoint(const LatLonBox& a, const LatLonBox& b) {
  return a.max_lat < b.min_lat || a.min_lat > b.max_lat ||
         a.max_lon < b.min_lon || a.min_lon > b.max_lon;
}

bool contains(const LatLonBox& outer, const LatLonBox& inner) {
  return outer.min_lat <= inner.min_lat && inner.max_lat <= outer.max_lat &&
         outer.min_lon <= inner.min_lon && inner.max_lon <= outer.max_lon;
}

// The part of `box` on the globe; false when it has none.
bool on_globe_part(const LatLonBox& box, LatLonBox* part) {
  *part = {std::max(box.min_lat, -90.0), std::max(box.min_lon, -180.0),
           std::min(box.max_lat, 90.0), std::min(box.max_lon, 180.0)};
  return part->min_lat <= part->max_lat && part->min_lon <= part->max_lon;
}

}  // namespace

PointIndex::PointIndex(std::vector<Item> items) {
  std::erase_if(items, [](const Item& item) {
    return std::isnan(item.lat) || std::isnan(item.lon);
  });
  // Hilbert value, then the item's place in `items`, so that the order is
  // the same whatever the sort does with equal values.
  struct Key {
    uint64_t hilbert;
    std::size_t place;
  };
  std::vector<Key> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keys[i] = {hilbert_value(to_grid(items[i].lon, 180, 360),
                             to_grid(items[i].lat, 90, 180)),
               i};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.hilbert < b.hilbert ||
           (a.hilbert == b.hilbert && a.place < b.place);
  });
  ids_.resize(items.size());
  positions_.resize(items.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Item& item = items[keys[i].place];
    ids_[i] = item.id;
    positions_[i].lat = item.lat;
    positions_[i].lon = item.lon;
  }
  build_nodes();
}

PointIndex PointIndex::from_sorted(const std::vector<Item>& items) {
  PointIndex index;
  index.ids_.reserve(items.size());
  index.positions_.reserve(items.size());
  for (const Item& item : items) {
    index.ids_.push_back(item.id);
    index.positions_.push_back({item.lat, item.lon});
  }
  index.build_nodes();
  return index;
}

std::vector<PointIndex::Item> PointIndex::sorted_items() const {
  std::vector<Item> items(ids_.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    items[i] = {ids_[i], positions_[i].lat, positions_[i].lon};
  return items;
}

void PointIndex::build_nodes() {
  boxes_.clear();
  min_ids_.clear();
  level_starts_.clear();
  const std::size_t n = ids_.size();
  if (n == 0) return;
  // Every level above the leaves has a sixteenth of the nodes below (and
  // one more where they do not divide evenly).
  const std::size_t leaves = (n + kNodeSize - 1) / kNodeSize;
  boxes_.reserve(leaves + leaves / (kNodeSize - 1) + 16);
  level_starts_.push_back(0);
  for (std::size_t first = 0; first < n; first += kNodeSize) {
    const std::size_t end = std::min(first + kNodeSize, n);
    LatLonBox box{positions_[first].lat, positions_[first].lon,
                  positions_[first].lat, positions_[first].lon};
    for (std::size_t i = first + 1; i < end; ++i) {
      box.min_lat = std::min(box.min_lat, positions_[i].lat);
      box.max_lat = std::max(box.max_lat, positions_[i].lat);
      box.min_lon = std::min(box.min_lon, positions_[i].lon);
      box.max_lon = std::max(box.max_lon, positions_[i].lon);
    }
    boxes_.push_back(box);
  }
  // Each level groups the nodes of the one below until one node is left.
  while (boxes_.size() - level_starts_.back() > 1) {
    const std::size_t below = level_starts_.back();
    const std::size_t below_end = boxes_.size();
    level_starts_.push_back(below_end);
    for (std::size_t first = below; first < below_end; first += kNodeSize) {
      const std::size_t end = std::min(first + kNodeSize, below_end);
      LatLonBox box = boxes_[first];
      for (std::size_t i = first + 1; i < end; ++i) {
        box.min_lat = std::min(box.min_lat, boxes_[i].min_lat);
        box.max_lat = std::max(box.max_lat, boxes_[i].max_lat);
        box.min_lon = std::min(box.min_lon, boxes_[i].min_lon);
        box.max_lon = std::max(box.max_lon, boxes_[i].max_lon);
      }
      boxes_.push_back(box);
    }
  }
  level_starts_.push_back(boxes_.size());
  // The smallest id under each node: the leaves' from their items, every
  // other node's from its children.
  min_ids_.resize(boxes_.size());
  for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
    const std::size_t end = std::min((leaf + 1) * kNodeSize, n);
    uint32_t least = ids_[leaf * kNodeSize];
    for (std::size_t i = leaf * kNodeSize + 1; i < end; ++i)
      least = std::min(least, ids_[i]);
    min_ids_[leaf] = least;
  }
  for (std::size_t level = 1; level + 1 < level_starts_.size(); ++level) {
    const std::size_t below = level_starts_[level - 1];
    const std::size_t below_count = level_starts_[level] - below;
    for (std::size_t node = level_starts_[level];
         node < level_starts_[level + 1]; ++node) {
      const std::size_t first = (node - level_starts_[level]) * kNodeSize;
      const std::size_t end = std::min(first + kNodeSize, below_count);
      uint32_t least = min_ids_[below + first];
      for (std::size_t child = first + 1; child < end; ++child)
        least = std::min(least, min_ids_[below + child]);
      min_ids_[node] = least;
    }
  }
}

std::size_t PointIndex::memory_bytes() const {
  return ids_.capacity() * sizeof(uint32_t) +
         min_ids_.capacity() * sizeof(uint32_t) +
         positions_.capacity() * sizeof(Position) +
         boxes_.capacity() * sizeof(LatLonBox) +
         level_starts_.capacity() * sizeof(std::size_t);
}

std::size_t PointIndex::level_of(std::size_t node) const {
  std::size_t level = 0;
  while (node >= level_starts_[level + 1]) ++level;
  return level;
}

std::size_t PointIndex::first_item(std::size_t level, std::size_t index) const {
  std::size_t span = kNodeSize;
  for (std::size_t k = 0; k < level; ++k) span *= kNodeSize;
  return std::min(index * span, ids_.size());
}

std::size_t PointIndex::end_item(std::size_t level, std::size_t index) const {
  return first_item(level, index + 1);
}

std::pair<std::size_t, std::size_t> PointIndex::node_items(
    std::size_t node) const {
  const std::size_t level = level_of(node);
  const std::size_t local = node - level_starts_[level];
  return {first_item(level, local), end_item(level, local)};
}

template <typename EmitRun, typename TestItem>
bool PointIndex::walk_box(const LatLonBox& box, EmitRun emit,
                          TestItem test) const {
  if (!(box.min_lat <= box.max_lat) || !(box.min_lon <= box.max_lon) ||
      boxes_.empty()) {
    return true;
  }
  // Nodes to visit: (level, index within the level).
  std::pair<std::size_t, std::size_t> stack[kNodeSize * 16];
  std::size_t depth = 0;
  const std::size_t top = level_starts_.size() - 2;
  stack[depth++] = {top, 0};
  while (depth > 0) {
    const auto [level, index] = stack[--depth];
    const LatLonBox& node = boxes_[level_starts_[level] + index];
    if (disjoint(node, box)) continue;
    if (contains(box, node)) {
      if (!emit(first_item(level, index), end_item(level, index))) return false;
      continue;
    }
    if (level == 0) {
      const std::size_t end = end_item(0, index);
      for (std::size_t i = first_item(0, index); i < end; ++i) {
        if (box.min_lat <= positions_[i].lat &&
            positions_[i].lat <= box.max_lat &&
            box.min_lon <= positions_[i].lon &&
            positions_[i].lon <= box.max_lon && !test(i)) {
          return false;
        }
      }
      continue;
    }
    const std::size_t below = level_starts_[level - 1];
    const std::size_t below_count = level_starts_[level] - below;
    const std::size_t first = index * kNodeSize;
    const std::size_t end = std::min(first + kNodeSize, below_count);
    // Pushed last first, so that nodes are visited in the index's order.
    for (std::size_t child = end; child > first; --child)
      stack[depth++] = {level - 1, child - 1};
  }
  return true;
}

bool PointIndex::collect_in_box(const LatLonBox& box, std::size_t cap,
                                std::vector<uint32_t>& out) const {
  const std::size_t limit = out.size() + std::min(cap, ids_.size());
  const bool capped = cap < ids_.size();
  return walk_box(
      box,
      [&](std::size_t first, std::size_t end) {
        if (capped && out.size() + (end - first) > limit) return false;
        out.insert(out.end(), ids_.begin() + static_cast<std::ptrdiff_t>(first),
                   ids_.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
      },
      [&](std::size_t i) {
        if (capped && out.size() == limit) return false;
        out.push_back(ids_[i]);
        return true;
      });
}

void PointIndex::smallest_ids_in_box(const LatLonBox& box, std::size_t count,
                                     std::vector<uint32_t>& out) const {
  if (!(box.min_lat <= box.max_lat) || !(box.min_lon <= box.max_lon) ||
      boxes_.empty() || count == 0) {
    return;
  }
  // A heap of nodes by the smallest id under them and items by their id:
  // id << 1 for a node, id << 1 | 1 for an item (so that a node goes first
  // of the two), beside the node's number or the item's place.
  using Entry = std::pair<uint64_t, uint32_t>;
  thread_local std::vector<Entry> heap;
  heap.clear();
  const auto later = [](const Entry& a, const Entry& b) {
    return a.first > b.first;
  };
  const auto push = [&](uint64_t key, std::size_t ref) {
    heap.emplace_back(key, static_cast<uint32_t>(ref));
    std::push_heap(heap.begin(), heap.end(), later);
  };
  const std::size_t root = boxes_.size() - 1;
  if (disjoint(boxes_[root], box)) return;
  push(uint64_t{min_ids_[root]} << 1, root);
  std::size_t found = 0;
  while (!heap.empty() && found < count) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Entry e = heap.back();
    heap.pop_back();
    if (e.first & 1) {
      out.push_back(static_cast<uint32_t>(e.first >> 1));
      ++found;
      continue;
    }
    const std::size_t level = level_of(e.second);
    const std::size_t local = e.second - level_starts_[level];
    if (level == 0) {
      const std::size_t end = end_item(0, local);
      for (std::size_t i = first_item(0, local); i < end; ++i) {
        if (box.min_lat <= positions_[i].lat &&
            positions_[i].lat <= box.max_lat &&
            box.min_lon <= positions_[i].lon &&
            positions_[i].lon <= box.max_lon) {
          push(uint64_t{ids_[i]} << 1 | 1, i);
        }
      }
      continue;
    }
    const std::size_t below = level_starts_[level - 1];
    const std::size_t below_count = level_starts_[level] - below;
    const std::size_t first = local * kNodeSize;
    const std::size_t end = std::min(first + kNodeSize, below_count);
    for (std::size_t child = first; child < end; ++child) {
      if (!disjoint(boxes_[below + child], box))
        push(uint64_t{min_ids_[below + child]} << 1, below + child);
    }
  }
}

void PointIndex::collect_places_in_box(const LatLonBox& box,
                                       std::vector<uint32_t>& out) const {
  walk_box(
      box,
      [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i)
          out.push_back(static_cast<uint32_t>(i));
        return true;
      },
      [&](std::size_t i) {
        out.push_back(static_cast<uint32_t>(i));
        return true;
      });
}

namespace {

bool farther(double da, uint64_t ka, double db, uint64_t kb) {
  return da > db || (da == db && ka > kb);
}

// sin(x / 2) from below, for 0 <= x <= pi.
inline double half_sine_floor(double x) {
  const double t = x * 0.5;
  return t - t * t * t * (1.0 / 6);
}

// Metres from an angle on the sphere, lowered by a hair so that rounding
// never lifts a lower bound above the haversine distance of a point it
// bounds.
inline double floor_metres(double angle) {
  const double d = angle * kEarthRadiusM * (1 - 1e-9) - 1e-6;
  return d > 0 ? d : 0;
}

}  // namespace

void PointIndex::NearestWalk::push(const Entry& e) {
  heap_.push_back(e);
  std::push_heap(heap_.begin(), heap_.end(),
                 [](const Entry& a, const Entry& b) {
                   return farther(a.distance, a.key, b.distance, b.key);
                 });
}

PointIndex::NearestWalk::Entry PointIndex::NearestWalk::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), [](const Entry& a, const Entry& b) {
    return farther(a.distance, a.key, b.distance, b.key);
  });
  const Entry e = heap_.back();
  heap_.pop_back();
  return e;
}

inline __attribute__((always_inline)) double PointIndex::NearestWalk::floor_m(
    const LatLonBox& box) const {
  // The haversine of the distance to a point p of the box is hav(dlat) +
  // cos(lat) cos(lat_p) hav(dlon), each term no smaller than with the gaps
  // to the box's edges, and cos(lat_p) no smaller than at the latitude
  // farthest from lat: cos(lat +- e) >= cos(lat) (1 - e^2 / 2) - |sin(lat)|
  // e. The distance is 2 asin(sqrt(hav)) >= 2 sqrt(hav).
  double lat_gap = 0;
  if (lat_ < box.min_lat) {
    lat_gap = (box.min_lat - lat_) * kDegreesToRadians;
  } else if (lat_ > box.max_lat) {
    lat_gap = (lat_ - box.max_lat) * kDegreesToRadians;
  }
  const double s_lat = half_sine_floor(lat_gap);
  double h = s_lat * s_lat;
  double angle = lat_gap;
  if (!(box.min_lon <= lon_ && lon_ <= box.max_lon)) {
    const auto gap_to = [this](double edge) {
      const double d = lon_ < edge ? edge - lon_ : lon_ - edge;
      return d > 180 ? 360 - d : d;
    };
    const double g1 = gap_to(box.min_lon), g2 = gap_to(box.max_lon);
    const double lon_gap = (g1 < g2 ? g1 : g2) * kDegreesToRadians;
    const double e1 = std::fabs(box.min_lat - lat_);
    const double e2 = std::fabs(box.max_lat - lat_);
    const double e = (e1 > e2 ? e1 : e2) * kDegreesToRadians;
    const double cos_floor = cos_lat_ * (1 - e * e * 0.5) - abs_sin_lat_ * e;
    if (cos_floor > 0) {
      const double s_lon = half_sine_floor(lon_gap);
      h += cos_lat_ * cos_floor * (s_lon * s_lon);
    }
    // Far from the box's latitudes the distance to the nearer meridian's
    // great circle bounds it better: asin(cos(lat) sin(g)) >= cos(lat) (g -
    // g^3 / 6), with g at most 90 degrees.
    const double g =
        lon_gap < kDegreesToRadians * 90 ? lon_gap : kDegreesToRadians * 90;
    const double across = cos_lat_ * (g - g * g * g * (1.0 / 6));
    if (across > angle) angle = across;
  }
  const double chord = 2 * std::sqrt(h);
  return floor_metres(chord > angle ? chord : angle);
}

inline __attribute__((always_inline)) double
PointIndex::NearestWalk::point_floor_m(double lat, double lon) const {
  // As floor_m() for a box that is one point.
  const double lat_gap = std::fabs(lat - lat_) * kDegreesToRadians;
  double lon_gap = std::fabs(lon - lon_);
  if (lon_gap > 180) lon_gap = 360 - lon_gap;
  lon_gap *= kDegreesToRadians;
  const double s_lat = half_sine_floor(lat_gap);
  const double s_lon = half_sine_floor(lon_gap);
  double cos_floor =
      cos_lat_ * (1 - lat_gap * lat_gap * 0.5) - abs_sin_lat_ * lat_gap;
  if (!(cos_floor > 0)) cos_floor = 0;
  const double h = s_lat * s_lat + cos_lat_ * cos_floor * (s_lon * s_lon);
  return floor_metres(2 * std::sqrt(h));
}

void PointIndex::NearestWalk::start(const PointIndex& index, double lat,
                                    double lon, std::size_t limit) {
  index_ = &index;
  limit_ = std::max<std::size_t>(limit, 1);
  nearest_.clear();
  lat_ = lat;
  lon_ = lon;
  cos_lat_ = std::cos(lat * kDegreesToRadians);
  abs_sin_lat_ = std::fabs(std::sin(lat * kDegreesToRadians));
  heap_.clear();
  if (index.boxes_.empty()) return;
  const uint32_t root = static_cast<uint32_t>(index.boxes_.size() - 1);
  LatLonBox part;
  if (!on_globe_part(index.boxes_[root], &part)) return;
  push({floor_m(part), kNode << 32 | root});
}

bool PointIndex::NearestWalk::next(double max_distance_m, uint32_t* id,
                                   double* distance_m, const Filter* filter) {
  const PointIndex& index = *index_;
  while (!heap_.empty()) {
    if (heap_.front().distance > max_distance_m) return false;
    const Entry e = pop();
    const uint64_t kind = e.key >> 32;
    const uint32_t ref = static_cast<uint32_t>(e.key);
    if (kind == kExact) {
      *id = ref;
      *distance_m = e.distance;
      return true;
    }
    const double beyond = cut(max_distance_m);
    if (e.distance > beyond) continue;
    if (kind == kBound) {
      // An item by its bound: now by its distance, which is never smaller.
      const uint32_t item_id = index.ids_[ref];
      if (filter != nullptr && !filter->accepts(item_id)) continue;
      const double d = geo::distance_m(index.positions_[ref].lat,
                                       index.positions_[ref].lon, lat_, lon_);
      push({d, kExact << 32 | item_id});
      // The first limit_ items given are no farther than the limit_-th
      // nearest measured: whatever lies beyond it is not asked for.
      if (nearest_.size() < limit_) {
        nearest_.push_back(d);
        std::push_heap(nearest_.begin(), nearest_.end());
      } else if (d < nearest_.front()) {
        std::pop_heap(nearest_.begin(), nearest_.end());
        nearest_.back() = d;
        std::push_heap(nearest_.begin(), nearest_.end());
      }
      continue;
    }
    const std::size_t level = index.level_of(ref);
    const std::size_t local = ref - index.level_starts_[level];
    if (level == 0) {
      const std::size_t first = index.first_item(0, local);
      const std::size_t end = index.end_item(0, local);
      uint32_t accepted = filter != nullptr
                              ? filter->items_accepted(first, end - first)
                              : ~uint32_t{0};
      for (; accepted != 0; accepted &= accepted - 1) {
        const std::size_t i =
            first + static_cast<std::size_t>(__builtin_ctz(accepted));
        if (i >= end) break;
        const double lat = index.positions_[i].lat,
                     lon = index.positions_[i].lon;
        if (!on_globe(lat, lon)) continue;
        const double bound = point_floor_m(lat, lon);
        if (bound > beyond) continue;
        push({bound, kBound << 32 | i});
      }
      continue;
    }
    const std::size_t below = index.level_starts_[level - 1];
    const std::size_t below_count = index.level_starts_[level] - below;
    const std::size_t first = local * kNodeSize;
    const std::size_t end = std::min(first + kNodeSize, below_count);
    uint32_t accepted = filter != nullptr
                            ? filter->nodes_accepted(below + first, end - first)
                            : ~uint32_t{0};
    for (; accepted != 0; accepted &= accepted - 1) {
      const std::size_t child =
          first + static_cast<std::size_t>(__builtin_ctz(accepted));
      if (child >= end) break;
      LatLonBox part;
      if (!on_globe_part(index.boxes_[below + child], &part)) continue;
      const double bound = floor_m(part);
      if (bound > beyond) continue;
      push({bound, kNode << 32 | (below + child)});
      // A node is opened soon after it is queued, if at all: what opening
      // it reads (a leaf's positions, the boxes of another node's
      // children) is fetched meanwhile.
      const char* at;
      std::size_t bytes;
      if (level == 1) {
        at = reinterpret_cast<const char*>(index.positions_.data() +
                                           child * kNodeSize);
        bytes = kNodeSize * sizeof(Position);
      } else {
        const std::size_t grandchildren = index.level_starts_[level - 2];
        at = reinterpret_cast<const char*>(index.boxes_.data() + grandchildren +
                                           child * kNodeSize);
        bytes = kNodeSize * sizeof(LatLonBox);
      }
      for (std::size_t line = 0; line < bytes; line += 64)
        __builtin_prefetch(at + line);
    }
  }
  return false;
}

}  // namespace routing_store::geo
