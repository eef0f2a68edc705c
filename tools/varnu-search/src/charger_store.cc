#include "charger_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "logging.h"
#include "routing_store/charger_table_file.h"
#include "routing_store/log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnu_search {

using routing_store::ChargerOverlayRecord;
using routing_store::ChargerStation;
using routing_store::ChargerTable;

namespace {

// Degrees to grid cells: non-decreasing in `degrees`, so that
// a <= x <= b implies cell(a) <= cell(x) <= cell(b). NaN maps to 0; it never
// passes the exact test that follows the cell test.
uint16_t to_cell(double degrees, double origin, double cells_per_degree) {
  const double t = (degrees + origin) * cells_per_degree;
  if (!(t > 0)) return 0;
  if (t >= 65535) return 65535;
  return static_cast<uint16_t>(t);
}

constexpr double kLatOrigin = 90, kLatScale = 65535.0 / 180;
constexpr double kLonOrigin = 180, kLonScale = 65535.0 / 360;

constexpr std::string_view kNameSeparator = " \u00b7 ";
constexpr std::size_t kMaxIdDigits = 20;  // "-9223372036854775808"

// Appends "<source> · <id>" to `names`.
void append_source_and_id(std::string_view source, int64_t id,
                          std::string& names) {
  names.append(source);
  names.append(kNameSeparator);
  char digits[kMaxIdDigits];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  names.append(digits, end);
}

}  // namespace

std::string station_name(const ChargerOverlayRecord& record) {
  if (record.operator_) return *record.operator_;
  if (record.network) return *record.network;
  std::string names;
  append_source_and_id(record.source, record.id, names);
  return names;
}

std::string station_name(const ChargerStation& station) {
  std::string names;
  return std::string(station_name(station, names));
}

std::string_view station_name(const ChargerStation& station,
                              std::string& names) {
  if (const auto name = station.operator_name()) return *name;
  if (const auto name = station.network()) return *name;
  const std::size_t start = names.size();
  append_source_and_id(station.source(), station.id(), names);
  return std::string_view(names).substr(start);
}

std::size_t station_name_room(const ChargerStation& station) {
  if (station.operator_name() || station.network()) return 0;
  return station.source().size() + kNameSeparator.size() + kMaxIdDigits;
}

ChargerStore::ChargerStore(const std::vector<ChargerOverlayRecord>& records)
    : ChargerStore(routing_store::make_charger_table(records).value()) {}

ChargerStore::ChargerStore(ChargerTable table) : table_(std::move(table)) {
  const routing_store::ChargerColumns& c = table_.columns();
  cells_.resize(table_.size());
  std::vector<routing_store::geo::PointIndex::Item> items;
  items.reserve(table_.size());
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    cells_[i] = {to_cell(c.lat[i], kLatOrigin, kLatScale),
                 to_cell(c.lon[i], kLonOrigin, kLonScale)};
    items.push_back({static_cast<uint32_t>(i), c.lat[i], c.lon[i]});
  }
  index_ = routing_store::geo::PointIndex(std::move(items));
  summaries_ = StationSummaries(table_, index_);
}

routing_store::Result<ChargerStore> ChargerStore::load(
    const std::filesystem::path& path, OverlayFormat format) {
  routing_store::Result<ChargerTable> table =
      format == OverlayFormat::kJson
          ? routing_store::load_charger_overlay_table(path)
          : routing_store::load_charger_table_file(path);
  if (!table.ok()) return std::move(table).error();
  ChargerStore store(std::move(table).value());
  routing_store::log(
      routing_store::LogLevel::kInfo, kLogTarget,
      "Loaded " + std::to_string(store.size()) + " charger records");
  return store;
}

void ChargerStore::find_in_box(const StationBox& box,
                               std::vector<uint32_t>& out) const {
  out.clear();
  if (box.limit == 0) return;
  const routing_store::geo::LatLonBox query{box.min_lat, box.min_lon,
                                            box.max_lat, box.max_lon};
  const double n = static_cast<double>(table_.size());
  const double limit = static_cast<double>(box.limit);
  // A short answer from a box of many more stations: the index walks by
  // the smallest station number under each of its nodes (station numbers
  // are its ids), opening only the nodes that may hold one of the first
  // box.limit, about a leaf of 16 stations for each station answered; so
  // it is asked once the box holds some 20 times the limit. A box of fewer
  // gives all of its stations, sorted into file order below.
  constexpr std::size_t kShortAnswer = 100;
  std::size_t cap;
  if (box.limit <= kShortAnswer) {
    cap = std::min(table_.size(), box.limit * 20 + 16);
    if (!index_.collect_in_box(query, cap, out)) {
      out.clear();
      index_.smallest_ids_in_box(query, box.limit, out);
      return;
    }
  } else {
    // The index gives the stations in the box in its own order, all of
    // which must be sorted to find the first box.limit in file order. With
    // m of n stations in the box spread over the file, a scan meets the
    // first limit of them after about limit * n / m records: sooner once m
    // * m exceeds limit * n. The walk stops at that many.
    cap = static_cast<std::size_t>(
        std::min(n, std::max(limit, std::sqrt(limit * n))));
    if (!index_.collect_in_box(query, cap, out)) {
      scan_box(box, out);
      return;
    }
  }
  if (out.size() > box.limit) {
    std::nth_element(out.begin(),
                     out.begin() + static_cast<std::ptrdiff_t>(box.limit),
                     out.end());
    out.resize(box.limit);
  }
  std::sort(out.begin(), out.end());
}

void ChargerStore::scan_box(const StationBox& box,
                            std::vector<uint32_t>& out) const {
  out.clear();
  const double min_lat = box.min_lat, max_lat = box.max_lat;
  const double min_lon = box.min_lon, max_lon = box.max_lon;
  // A box with an inverted or NaN axis contains nothing; the cell test below
  // relies on min <= max.
  if (!(min_lat <= max_lat) || !(min_lon <= max_lon) || box.limit == 0) return;
  const std::size_t limit = box.limit;

  const uint16_t lat_lo = to_cell(min_lat, kLatOrigin, kLatScale);
  const uint16_t lon_lo = to_cell(min_lon, kLonOrigin, kLonScale);
  const uint16_t lat_span =
      static_cast<uint16_t>(to_cell(max_lat, kLatOrigin, kLatScale) - lat_lo);
  const uint16_t lon_span =
      static_cast<uint16_t>(to_cell(max_lon, kLonOrigin, kLonScale) - lon_lo);

  const std::size_t n = cells_.size();
  const routing_store::Column<double> lats = table_.columns().lat;
  const routing_store::Column<double> lons = table_.columns().lon;
  // Returns true when the limit is reached.
  const auto consider = [&](std::size_t i) {
    const double lat = lats[i], lon = lons[i];
    if (min_lat <= lat && lat <= max_lat && min_lon <= lon && lon <= max_lon) {
      out.push_back(static_cast<uint32_t>(i));
      return out.size() == limit;
    }
    return false;
  };
  const auto cell_inside = [&](Cell c) {
    return static_cast<uint16_t>(c.lat - lat_lo) <= lat_span &&
           static_cast<uint16_t>(c.lon - lon_lo) <= lon_span;
  };

  std::size_t i = 0;
  bool full = false;
#if defined(__SSE2__)
  // Sixteen cells at a time: a cell is inside iff (cell - lo) saturating-minus
  // span is zero in both of its 16-bit halves.
  const __m128i lo =
      _mm_set1_epi32(static_cast<int>(lat_lo | (uint32_t{lon_lo} << 16)));
  const __m128i span =
      _mm_set1_epi32(static_cast<int>(lat_span | (uint32_t{lon_span} << 16)));
  const __m128i zero = _mm_setzero_si128();
  const auto inside4 = [&](const Cell* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i beyond = _mm_subs_epu16(_mm_sub_epi16(v, lo), span);
    return static_cast<unsigned>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(beyond, zero))));
  };
  static_assert(sizeof(Cell) == 4);
  for (; !full && i + 16 <= n; i += 16) {
    const Cell* p = cells_.data() + i;
    unsigned mask = inside4(p) | inside4(p + 4) << 4 | inside4(p + 8) << 8 |
                    inside4(p + 12) << 12;
    while (mask != 0) {
      const int bit = __builtin_ctz(mask);
      mask &= mask - 1;
      if (consider(i + static_cast<std::size_t>(bit))) {
        full = true;
        break;
      }
    }
  }
#endif
  for (; !full && i < n; ++i) {
    if (cell_inside(cells_[i]) && consider(i)) full = true;
  }
}

}  // namespace varnu_search
