#pragma once

// The charger overlay held compactly: one column per field, in file order,
// with every text (source, operator, network, plug types, offer plugs) stored
// once, the four texts of a station as one shared label, and each distinct
// list of connector offers stored once in one shared array. A table is built
// from records (ChargerTableBuilder) or viewed in a compiled overlay file
// (charger_table_file.h); both give the same stations.
//
// A ChargerTable is immutable once built; safe to share across threads
// without locking. Texts viewed in it stay valid as long as it or a table
// moved from it; a ChargerStation refers to the table object itself and so
// must not outlive it or be kept across a move of it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/charger_overlay.h"
#include "routing_store/error.h"
#include "routing_store/prefetch.h"

namespace routing_store {

static_assert(std::endian::native == std::endian::little,
              "columns are little-endian in memory and in files");

// Values of type T, stored one after another in little-endian order from
// `data` on, at any alignment.
template <typename T>
class Column {
 public:
  Column() = default;
  Column(const unsigned char* data, std::size_t size)
      : data_(data), size_(size) {}
  explicit Column(const std::vector<T>& v)
      : data_(reinterpret_cast<const unsigned char*>(v.data())),
        size_(v.size()) {}

  T operator[](std::size_t i) const {
    T v;
    std::memcpy(&v, data_ + i * sizeof(T), sizeof(T));
    return v;
  }
  std::size_t size() const { return size_; }
  const unsigned char* bytes() const { return data_; }
  std::size_t size_bytes() const { return size_ * sizeof(T); }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// One connector offer of a station, its plug viewed in the table.
struct ConnectorOfferView {
  std::string_view plug;
  uint32_t count = 0;
  float power_kw = 0;
};

// An offer as stored: the plug's text number, the count, the power's bits.
struct StoredOffer {
  uint32_t plug;
  uint32_t count;
  float power_kw;
};
static_assert(sizeof(StoredOffer) == 12);

// The presence of a station's optional fields and its two flags: bits of the
// `flags` column.
namespace station_flag {
inline constexpr uint16_t kPowerKw = 1 << 0;
inline constexpr uint16_t kType2MaxKw = 1 << 1;
inline constexpr uint16_t kType2CableMaxKw = 1 << 2;
inline constexpr uint16_t kFastAc = 1 << 3;
inline constexpr uint16_t kFastDc = 1 << 4;
inline constexpr uint16_t kNearestNode = 1 << 5;
inline constexpr uint16_t kEdgeFrom = 1 << 6;
inline constexpr uint16_t kEdgeTo = 1 << 7;
inline constexpr uint16_t kEdgeOffset = 1 << 8;
inline constexpr uint16_t kAll = (1 << 9) - 1;
}  // namespace station_flag

// A label's text numbers: source, operator, network, plug types.
inline constexpr std::size_t kLabelTexts = 4;
// The text number of an absent operator, network or plug types.
inline constexpr uint32_t kNoText = 0xFFFFFFFF;

// Every column of a table. Per station: id ... flags. Shared: labels
// (kLabelTexts text numbers each), offer lists (list i is
// offers[offer_list_starts[i], offer_list_starts[i + 1])), texts (text i is
// text_bytes[text_starts[i], text_starts[i + 1])).
struct ChargerColumns {
  Column<int64_t> id;
  Column<double> lat;
  Column<double> lon;
  Column<float> power_kw;
  Column<float> type2_max_kw;
  Column<float> type2_cable_max_kw;
  Column<float> edge_offset_m;
  Column<uint32_t> label;
  Column<uint32_t> offer_list;
  Column<uint16_t> flags;
  Column<int64_t> nearest_node_id;
  Column<int64_t> nearest_edge_from_node;
  Column<int64_t> nearest_edge_to_node;
  Column<uint32_t> labels;
  Column<uint32_t> offer_list_starts;
  Column<StoredOffer> offers;
  Column<uint32_t> text_starts;
  Column<char> text_bytes;
};

class ChargerTable;

// The offers of one station, in file order.
class OfferRange {
 public:
  class Iterator {
   public:
    using value_type = ConnectorOfferView;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const ChargerTable* table, uint32_t i) : table_(table), i_(i) {}
    ConnectorOfferView operator*() const;
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const ChargerTable* table_ = nullptr;
    uint32_t i_ = 0;
  };

  OfferRange(const ChargerTable* table, uint32_t begin, uint32_t end)
      : table_(table), begin_(begin), end_(end) {}
  Iterator begin() const { return {table_, begin_}; }
  Iterator end() const { return {table_, end_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  ConnectorOfferView operator[](std::size_t i) const {
    return *Iterator(table_, begin_ + static_cast<uint32_t>(i));
  }

 private:
  const ChargerTable* table_;
  uint32_t begin_;
  uint32_t end_;
};

// A light view of one station of a table: its fields, read from the columns
// when asked for.
class ChargerStation {
 public:
  ChargerStation(const ChargerTable* table, std::size_t i)
      : table_(table), i_(i) {}

  std::size_t index() const { return i_; }
  int64_t id() const;
  std::string_view source() const;
  double lat() const;
  double lon() const;
  std::optional<float> power_kw() const;
  OfferRange offers() const;
  std::optional<float> type2_max_kw() const;
  std::optional<float> type2_cable_max_kw() const;
  std::optional<std::string_view> operator_name() const;
  std::optional<std::string_view> network() const;
  std::optional<std::string_view> plug_types() const;
  bool is_fast_ac() const;
  bool is_fast_dc() const;
  std::optional<int64_t> nearest_node_id() const;
  std::optional<int64_t> nearest_edge_from_node() const;
  std::optional<int64_t> nearest_edge_to_node() const;
  std::optional<float> edge_offset_m() const;

  // The station as the overlay reader gives it.
  ChargerOverlayRecord to_record() const;

 private:
  uint16_t flags() const;
  std::optional<std::string_view> label_text(std::size_t which) const;

  const ChargerTable* table_;
  std::size_t i_;
};

class ChargerTable final {
 public:
  // An empty table.
  ChargerTable();
  // A table over `columns`, whose bytes `backing` keeps alive. The columns
  // must be consistent (ChargerTableBuilder's, or checked by
  // parse_charger_table).
  ChargerTable(ChargerColumns columns, std::shared_ptr<const void> backing)
      : columns_(columns), backing_(std::move(backing)) {}

  ChargerTable(ChargerTable&&) = default;
  ChargerTable& operator=(ChargerTable&&) = default;
  ChargerTable(const ChargerTable&) = delete;
  ChargerTable& operator=(const ChargerTable&) = delete;

  std::size_t size() const { return columns_.id.size(); }
  // REQUIRES: i < size()
  ChargerStation station(std::size_t i) const { return {this, i}; }
  const ChargerColumns& columns() const { return columns_; }

  // Asks for station i's entries of the columns that an answer reads first
  // (its number, position, power, flags, label and offer list), so that the
  // stations of an answer are fetched together rather than one after
  // another. REQUIRES: i < size()
  void prefetch_station(std::size_t i) const {
    prefetch(columns_.id.bytes() + i * sizeof(int64_t));
    prefetch(columns_.lat.bytes() + i * sizeof(double));
    prefetch(columns_.lon.bytes() + i * sizeof(double));
    prefetch(columns_.power_kw.bytes() + i * sizeof(float));
    prefetch(columns_.flags.bytes() + i * sizeof(uint16_t));
    prefetch(columns_.label.bytes() + i * sizeof(uint32_t));
    prefetch(columns_.offer_list.bytes() + i * sizeof(uint32_t));
  }

  // Text number `i`.  REQUIRES: i < columns().text_starts.size() - 1
  std::string_view text(uint32_t i) const {
    const uint32_t begin = columns_.text_starts[i];
    const uint32_t end = columns_.text_starts[i + 1];
    return {reinterpret_cast<const char*>(columns_.text_bytes.bytes()) + begin,
            end - begin};
  }

 private:
  ChargerColumns columns_;
  std::shared_ptr<const void> backing_;
};

inline ConnectorOfferView OfferRange::Iterator::operator*() const {
  const StoredOffer o = table_->columns().offers[i_];
  return {table_->text(o.plug), o.count, o.power_kw};
}

inline uint16_t ChargerStation::flags() const {
  return table_->columns().flags[i_];
}
inline int64_t ChargerStation::id() const { return table_->columns().id[i_]; }
inline double ChargerStation::lat() const { return table_->columns().lat[i_]; }
inline double ChargerStation::lon() const { return table_->columns().lon[i_]; }
inline std::optional<std::string_view> ChargerStation::label_text(
    std::size_t which) const {
  const ChargerColumns& c = table_->columns();
  const uint32_t t = c.labels[c.label[i_] * kLabelTexts + which];
  if (t == kNoText) return std::nullopt;
  return table_->text(t);
}
inline std::string_view ChargerStation::source() const {
  return *label_text(0);
}
inline std::optional<std::string_view> ChargerStation::operator_name() const {
  return label_text(1);
}
inline std::optional<std::string_view> ChargerStation::network() const {
  return label_text(2);
}
inline std::optional<std::string_view> ChargerStation::plug_types() const {
  return label_text(3);
}
inline std::optional<float> ChargerStation::power_kw() const {
  if (!(flags() & station_flag::kPowerKw)) return std::nullopt;
  return table_->columns().power_kw[i_];
}
inline std::optional<float> ChargerStation::type2_max_kw() const {
  if (!(flags() & station_flag::kType2MaxKw)) return std::nullopt;
  return table_->columns().type2_max_kw[i_];
}
inline std::optional<float> ChargerStation::type2_cable_max_kw() const {
  if (!(flags() & station_flag::kType2CableMaxKw)) return std::nullopt;
  return table_->columns().type2_cable_max_kw[i_];
}
inline bool ChargerStation::is_fast_ac() const {
  return (flags() & station_flag::kFastAc) != 0;
}
inline bool ChargerStation::is_fast_dc() const {
  return (flags() & station_flag::kFastDc) != 0;
}
inline OfferRange ChargerStation::offers() const {
  const ChargerColumns& c = table_->columns();
  const uint32_t list = c.offer_list[i_];
  return {table_, c.offer_list_starts[list], c.offer_list_starts[list + 1]};
}

// Builds a table from records given one at a time, in file order.
// Not thread-safe.
class ChargerTableBuilder final {
 public:
  ChargerTableBuilder();

  // Makes room for about `n` stations in all.
  void reserve(std::size_t n);
  // Appends a station. Errors (a table holds fewer than 2^32 stations,
  // offers and texts, and 4 GiB of text): "the overlay is too large for a
  // charger table".
  Result<void> add(const ChargerOverlayRecord& record);
  // The table of the stations added; the builder is left empty.
  ChargerTable finish();

 private:
  // Numbers given out for distinct keys: open addressing over (hash, number)
  // slots. The keys themselves are not kept; `same(number)` compares the key
  // being looked up with the one stored under `number`.
  class Numbering {
   public:
    // The number of the key with hash `hash` for which `same` holds, or
    // `next` (which is then recorded) when there is none.
    template <typename Same>
    uint32_t find_or_add(uint64_t hash, uint32_t next, Same same);

   private:
    std::vector<uint64_t> slots_;  // hash's top 32 bits << 32 | number + 1
    std::size_t used_ = 0;
  };

  uint32_t intern_text(std::string_view text);

  struct Columns;
  std::unique_ptr<Columns> c_;
  Numbering texts_;
  Numbering labels_;
  Numbering offer_lists_;
  std::vector<StoredOffer> offers_;  // scratch: the record's offers
  bool too_large_ = false;
};

// A table of `records`.  Errors: as ChargerTableBuilder::add.
Result<ChargerTable> make_charger_table(
    const std::vector<ChargerOverlayRecord>& records);

// Reads the JSON overlay at `path` straight into a table, one record at a
// time, so that the list of records is never held whole. The same records,
// and the same errors, as load_charger_overlay_records.
Result<ChargerTable> load_charger_overlay_table(
    const std::filesystem::path& path);

}  // namespace routing_store
