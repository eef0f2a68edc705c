#pragma once

// The charging stations of the overlay file, held in memory for the life of
// the process, with the spatial index over their positions that the box
// query and the calls by distance walk. A station is named by its index in
// file order.
//
// Immutable after construction; safe to share across calls without locking.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/charger_overlay.h"
#include "routing_store/charger_table.h"
#include "routing_store/error.h"
#include "routing_store/geo/point_index.h"
#include "station_summary.h"

namespace varnu_search {

// A box on the map in degrees, and the most records wanted from it.
struct StationBox {
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  std::size_t limit = 0;
};

// How an overlay file is written: the JSON records, or compiled by
// varnu-overlay-build.
enum class OverlayFormat { kJson, kCompiled };

class ChargerStore final {
 public:
  // Reads the overlay at `path` and logs INFO "Loaded N charger records".
  // Errors: those of load_charger_overlay_records (JSON) or
  // load_charger_table_file (compiled), unchanged.
  static routing_store::Result<ChargerStore> load(
      const std::filesystem::path& path,
      OverlayFormat format = OverlayFormat::kJson);

  // REQUIRES: fewer than 2^32 - 1 records.
  explicit ChargerStore(
      const std::vector<routing_store::ChargerOverlayRecord>& records);
  explicit ChargerStore(routing_store::ChargerTable table);

  ChargerStore(ChargerStore&&) = default;
  ChargerStore& operator=(ChargerStore&&) = default;
  ChargerStore(const ChargerStore&) = delete;
  ChargerStore& operator=(const ChargerStore&) = delete;

  // The stations of the file, in file order; duplicates kept.
  std::size_t size() const { return table_.size(); }
  // REQUIRES: i < size()
  routing_store::ChargerStation station(std::size_t i) const {
    return table_.station(i);
  }
  const routing_store::ChargerTable& table() const { return table_; }

  // The spatial index of the stations' positions; its ids are station
  // indices.
  const routing_store::geo::PointIndex& index() const { return index_; }
  // The summaries of the stations' filtered fields over that index.
  const StationSummaries& summaries() const { return summaries_; }

  // Replaces the contents of `out` with the indices of the stations whose
  // position lies in `box` (all edges inclusive, NaN never inside, no
  // wrap-around), in file order, at most box.limit of them: the first ones
  // in file order. The index finds them, at a cost that grows with how many
  // lie in the box, or for a short answer from a box of many more stations,
  // with the answer; when a long answer's box holds so many that a scan in
  // file order meets the first box.limit of them sooner, the records are
  // scanned, stopping at the last one kept. `out` is the caller's so that
  // its memory can serve call after call.
  void find_in_box(const StationBox& box, std::vector<uint32_t>& out) const;

  // The same answer from the scan alone.
  void scan_box(const StationBox& box, std::vector<uint32_t>& out) const;

 private:
  // A station's position on a 65536 x 65536 grid. The mapping from degrees
  // to cells is monotone, so a position inside a box lies in a cell inside
  // the box's cells; the scan tests cells first and exact doubles only for
  // them.
  struct Cell {
    uint16_t lat;
    uint16_t lon;
  };

  routing_store::ChargerTable table_;
  std::vector<Cell> cells_;  // one per station, same order
  routing_store::geo::PointIndex index_;
  StationSummaries summaries_;
};

// The charger store in force when it can be reloaded: a reload builds a whole
// new store and puts it here in one step. Thread-safe; a caller keeps the
// store it got, old or new, for as long as it holds the reference, so a call
// in flight finishes on the store it began with.
class ChargerStoreSlot final {
 public:
  // REQUIRES: store != nullptr
  explicit ChargerStoreSlot(std::shared_ptr<const ChargerStore> store)
      : store_(std::move(store)) {}

  std::shared_ptr<const ChargerStore> get() const { return store_.load(); }
  // REQUIRES: store != nullptr
  void replace(std::shared_ptr<const ChargerStore> store) {
    store_.store(std::move(store));
  }

 private:
  std::atomic<std::shared_ptr<const ChargerStore>> store_;
};

// The display name of a station: its operator, else its network, else
// "<source> · <id>".
std::string station_name(const routing_store::ChargerOverlayRecord& record);
std::string station_name(const routing_store::ChargerStation& station);

// The same name without a copy: a view of the station's operator or network
// when it has one; else "<source> · <id>" is appended to `names` and viewed
// there, valid while `names` keeps its buffer (appending no more than its
// capacity allows keeps it).
std::string_view station_name(const routing_store::ChargerStation& station,
                              std::string& names);

// The most bytes station_name(station, names) appends to `names`.
std::size_t station_name_room(const routing_store::ChargerStation& station);

}  // namespace varnu_search
