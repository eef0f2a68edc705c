/*
 * Serializes a ChargerTable into one flat file and reads it back with checks. Writing derives six
 * counts from the table's columns, lays out eighteen sections from those counts at 8-byte-aligned
 * offsets after a fixed header, and streams header, padding and column bytes in that order.
 * Reading runs the same offset computation on the counts stored in the header, so writer and
 * reader agree on every position only through section_sizes and section_offsets. After the header
 * and exact-size checks, parsing verifies every stored index that points into another table before
 * handing the columns to ChargerTable. Loading maps the file or, failing that, reads it into a
 * buffer that then backs the table.
 */
#include "routing_store/charger_table_file.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "routing_store/coding.h"
#include "routing_store/file.h"
#include "routing_store/utf8.h"

namespace routing_store {

namespace {

constexpr std::string_view kMagic = "VARNUOVL";
constexpr std::size_t kChecksumOffset = 88;
// Caps every header count; parse refuses larger ones before calling section_offsets, whose
// products and sums could otherwise wrap around uint64_t for arbitrary 64-bit counts.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max() - 1;

// FNV-1a 64: each byte is XORed into the running hash, which is then multiplied by the FNV prime;
// the header stores this hash of its own first kChecksumOffset bytes.
uint64_t fnv1a64(const unsigned char* p, std::size_t n) {
  uint64_t h = 0xcbf29ce484222325;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3;
  }
  return h;
}

// The counts of the header.
struct Counts {
  uint64_t stations = 0;
  uint64_t labels = 0;
  uint64_t offer_lists = 0;
  uint64_t offers = 0;
  uint64_t texts = 0;
  uint64_t text_bytes = 0;
};

// The sections in file order: their sizes in bytes from the counts.
constexpr std::size_t kSections = 18;

// Sizes follow each column's element width: six 8-byte station columns, six 4-byte ones, the
// 2-byte flags, kLabelTexts u32 entries per label, and two starts tables one entry longer than
// their counts because they also hold the end of the last run. Example: 3 stations give 24 bytes
// for each of the first six sections and 12 for each of the next six.
std::array<uint64_t, kSections> section_sizes(const Counts& c) {
  const uint64_t n = c.stations;
  return {n * 8,
          n * 8,
          n * 8,
          n * 8,
          n * 8,
          n * 8,
          n * 4,
          n * 4,
          n * 4,
          n * 4,
          n * 4,
          n * 4,
          n * 2,
          c.labels * kLabelTexts * 4,
          (c.offer_lists + 1) * 4,
          c.offers * sizeof(StoredOffer),
          (c.texts + 1) * 4,
          c.text_bytes};
}

// Rounds up to the next multiple of 8, e.g. 252 becomes 256 and 256 stays 256.
uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Where each section starts, and the file's size after the last.
// REQUIRES: every count at most kMaxCount (no sum overflows).
std::array<uint64_t, kSections + 1> section_offsets(const Counts& c) {
  const std::array<uint64_t, kSections> sizes = section_sizes(c);
  std::array<uint64_t, kSections + 1> at{};
  // Every section but the last is followed by padding up to a multiple of 8, and the file ends
  // right after the last one. Example with 3 stations: the six 24-byte sections start at 96, 120,
  // ..., 216 and end at 240; the first f32 section ends at 252, so the next starts at 256.
  uint64_t pos = kChargerTableHeaderSize;
  for (std::size_t i = 0; i < kSections; ++i) {
    at[i] = pos;
    pos = i + 1 < kSections ? align8(pos + sizes[i]) : pos + sizes[i];
  }
  at[kSections] = pos;
  return at;
}

// The starts columns hold one more entry than their counts, hence the subtraction of 1; the label
// count is the number of entries divided by kLabelTexts.
Counts counts_of(const ChargerTable& table) {
  const ChargerColumns& c = table.columns();
  Counts n;
  n.stations = table.size();
  n.labels = c.labels.size() / kLabelTexts;
  n.offer_lists = c.offer_list_starts.size() - 1;
  n.offers = c.offers.size();
  n.texts = c.text_starts.size() - 1;
  n.text_bytes = c.text_bytes.size();
  return n;
}

std::array<unsigned char, kChargerTableHeaderSize> header_of(
    const Counts& n, uint64_t file_size) {
  // Value-initialized, so bytes 72 to 87 stay zero; the checksum is computed last, over everything
  // before it, so it also covers the counts and the file size.
  std::array<unsigned char, kChargerTableHeaderSize> h{};
  std::memcpy(h.data(), kMagic.data(), kMagic.size());
  store_u32(h.data() + 8, kChargerTableVersion);
  store_u32(h.data() + 12, kChargerTableHeaderSize);
  store_u64(h.data() + 16, n.stations);
  store_u64(h.data() + 24, n.labels);
  store_u64(h.data() + 32, n.offer_lists);
  store_u64(h.data() + 40, n.offers);
  store_u64(h.data() + 48, n.texts);
  store_u64(h.data() + 56, n.text_bytes);
  store_u64(h.data() + 64, file_size);
  store_u64(h.data() + kChecksumOffset, fnv1a64(h.data(), kChecksumOffset));
  return h;
}

// The columns in file order, as bytes.
std::array<std::pair<const unsigned char*, std::size_t>, kSections>
column_bytes(const ChargerColumns& c) {
  // Pairs each column's raw bytes with their length; the order must match section_sizes exactly,
  // since the writer puts columns[i] at the offset computed for section i.
  const auto b = [](const auto& column) {
    return std::pair<const unsigned char*, std::size_t>(column.bytes(),
                                                        column.size_bytes());
  };
  return {b(c.id),
          b(c.lat),
          b(c.lon),
          b(c.nearest_node_id),
          b(c.nearest_edge_from_node),
          b(c.nearest_edge_to_node),
          b(c.power_kw),
          b(c.type2_max_kw),
          b(c.type2_cable_max_kw),
          b(c.edge_offset_m),
          b(c.label),
          b(c.offer_list),
          b(c.flags),
          b(c.labels),
          b(c.offer_list_starts),
          b(c.offers),
          b(c.text_starts),
          b(c.text_bytes)};
}

Result<void> write_sections(const ChargerTable& table, const File& file) {
  const Counts n = counts_of(table);
  const std::array<uint64_t, kSections + 1> at = section_offsets(n);
  // The header goes first and carries at[kSections] as the file size; pos then tracks the end of
  // what has been written.
  BufferedWriter out(file, 1 << 20);
  const auto header = header_of(n, at[kSections]);
  Result<void> r = out.append(header.data(), header.size());
  uint64_t pos = header.size();
  const auto columns = column_bytes(table.columns());
  static constexpr char kZeros[8] = {};
  for (std::size_t i = 0; i < kSections && r.ok(); ++i) {
    // Padding before section i is at[i] - pos, which align8 keeps between 0 and 7, within kZeros;
    // it is 0 for section 0 because at[0] is the header size. After a failed append the loop stops
    // and r carries that error.
    r = out.append(kZeros, at[i] - pos);
    if (r.ok()) r = out.append(columns[i].first, columns[i].second);
    pos = at[i] + columns[i].second;
  }
  if (r.ok()) r = out.flush();
  return r;
}

// Every number of `column` is below `limit`, or equals `allowed` when that
// is given.
bool all_below(Column<uint32_t> column, uint64_t limit,
               std::optional<uint32_t> allowed = std::nullopt) {
  // With allowed as nullopt, v != allowed is true for every v, so any value at or above limit
  // fails.
  for (std::size_t i = 0; i < column.size(); ++i) {
    const uint32_t v = column[i];
    if (v >= limit && v != allowed) return false;
  }
  return true;
}

// Starts of consecutive runs: the first 0, none smaller than the one before,
// the last `end`.
bool valid_starts(Column<uint32_t> starts, uint64_t end) {
  // Together these make every run lie within [0, end], so slicing by starts[i]..starts[i+1] stays
  // inside the target table. Both callers pass count + 1 entries, so starts[0] exists.
  if (starts[0] != 0 || starts[starts.size() - 1] != end) return false;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] < starts[i - 1]) return false;
  }
  return true;
}

}  // namespace

Result<void> write_charger_table_file(const ChargerTable& table,
                                      const std::filesystem::path& path) {
  const auto fail = [&](Error e) {
    return std::move(e).context("Failed to write compiled charger overlay: " +
                                display_path(path));
  };
  Result<TempFile> temp = TempFile::create(path);
  if (!temp.ok()) return fail(std::move(temp).error());
  // commit runs only after write_sections has written and flushed every section.
  Result<void> written = write_sections(table, temp.value().file());
  if (written.ok()) written = temp.value().commit();
  if (!written.ok()) return fail(std::move(written).error());
  return {};
}

Result<ChargerTable> parse_charger_table(std::span<const unsigned char> bytes,
                                         std::shared_ptr<const void> backing) {
  const unsigned char* p = bytes.data();
  // A short input that still starts with the magic is reported as truncated; anything else,
  // including one shorter than the magic such as "[]", gets the not-an-overlay message.
  if (bytes.size() < kChargerTableHeaderSize ||
      std::memcmp(p, kMagic.data(), kMagic.size()) != 0) {
    if (bytes.size() >= kMagic.size() &&
        std::memcmp(p, kMagic.data(), kMagic.size()) == 0) {
      return Error("truncated: " + std::to_string(bytes.size()) +
                   " bytes, shorter than the header");
    }
    return Error(
        "not a compiled charger overlay (no \"VARNUOVL\" at its start)");
  }
  // The version is compared before the checksum, so a file with a different version number is
  // reported by its version.
  if (const uint32_t version = load_u32(p + 8);
      version != kChargerTableVersion) {
    return Error("unsupported format version " + std::to_string(version) +
                 " (this build reads version " +
                 std::to_string(kChargerTableVersion) + ")");
  }
  if (load_u32(p + 12) != kChargerTableHeaderSize ||
      load_u64(p + kChecksumOffset) != fnv1a64(p, kChecksumOffset)) {
    return Error("corrupt header (checksum mismatch)");
  }
  Counts n;
  n.stations = load_u64(p + 16);
  n.labels = load_u64(p + 24);
  n.offer_lists = load_u64(p + 32);
  n.offers = load_u64(p + 40);
  n.texts = load_u64(p + 48);
  n.text_bytes = load_u64(p + 56);
  // Must hold before section_offsets is called, as it requires these bounds.
  for (const uint64_t count :
       {n.stations, n.labels, n.offer_lists, n.offers, n.texts, n.text_bytes}) {
    if (count > kMaxCount) return Error("corrupt header (a count too large)");
  }
  const std::array<uint64_t, kSections + 1> at = section_offsets(n);
  const uint64_t size = at[kSections];
  // The stored size must equal the size derived from the counts, and the input must then match it
  // exactly: shorter is truncated, longer has trailing bytes.
  if (load_u64(p + 64) != size) {
    return Error(
        "corrupt header (the file size does not follow from the "
        "counts)");
  }
  if (bytes.size() < size) {
    return Error("truncated: " + std::to_string(bytes.size()) +
                 " bytes, the header gives " + std::to_string(size));
  }
  if (bytes.size() > size) {
    return Error(std::to_string(bytes.size() - size) +
                 " bytes after the end that the header gives");
  }

  // Each column starts at its section's offset with its element count; the exact size check above
  // puts every section inside bytes.
  const auto column = [&]<typename T>(std::size_t section, uint64_t count) {
    return Column<T>(p + at[section], static_cast<std::size_t>(count));
  };
  ChargerColumns c;
  const uint64_t s = n.stations;
  c.id = column.operator()<int64_t>(0, s);
  c.lat = column.operator()<double>(1, s);
  c.lon = column.operator()<double>(2, s);
  c.nearest_node_id = column.operator()<int64_t>(3, s);
  c.nearest_edge_from_node = column.operator()<int64_t>(4, s);
  c.nearest_edge_to_node = column.operator()<int64_t>(5, s);
  c.power_kw = column.operator()<float>(6, s);
  c.type2_max_kw = column.operator()<float>(7, s);
  c.type2_cable_max_kw = column.operator()<float>(8, s);
  c.edge_offset_m = column.operator()<float>(9, s);
  c.label = column.operator()<uint32_t>(10, s);
  c.offer_list = column.operator()<uint32_t>(11, s);
  c.flags = column.operator()<uint16_t>(12, s);
  c.labels = column.operator()<uint32_t>(13, n.labels * kLabelTexts);
  c.offer_list_starts = column.operator()<uint32_t>(14, n.offer_lists + 1);
  c.offers = column.operator()<StoredOffer>(15, n.offers);
  c.text_starts = column.operator()<uint32_t>(16, n.texts + 1);
  c.text_bytes = column.operator()<char>(17, n.text_bytes);

  // Starts are checked first so that every begin and end used in the UTF-8 loop lies inside
  // text_bytes with begin <= end.
  if (!valid_starts(c.text_starts, n.text_bytes))
    return Error("corrupt text table");
  const char* text_bytes = reinterpret_cast<const char*>(c.text_bytes.bytes());
  for (std::size_t i = 0; i < n.texts; ++i) {
    const uint32_t begin = c.text_starts[i];
    if (!is_valid_utf8({text_bytes + begin, c.text_starts[i + 1] - begin}))
      return Error("text " + std::to_string(i) + " is not valid UTF-8");
  }
  // The first of each label's kLabelTexts entries is its source, which must be a real text; the
  // other entries may be kNoText.
  for (std::size_t i = 0; i < n.labels; ++i) {
    if (c.labels[i * kLabelTexts] >= n.texts)
      return Error("label " + std::to_string(i) + " has no source");
  }
  if (!all_below(c.labels, n.texts, kNoText))
    return Error("a label refers to a text beyond the text table");
  // Offer list starts must run from 0 to the offer count; then each offer's plug must name a text.
  if (!valid_starts(c.offer_list_starts, n.offers))
    return Error("corrupt offer list table");
  for (std::size_t i = 0; i < n.offers; ++i) {
    if (c.offers[i].plug >= n.texts)
      return Error("offer " + std::to_string(i) +
                   " refers to a text beyond the text table");
  }
  // No sentinel is allowed here, so every station must refer to an existing label and an existing
  // offer list.
  if (!all_below(c.label, n.labels))
    return Error("a station refers to a label beyond the label table");
  if (!all_below(c.offer_list, n.offer_lists))
    return Error("a station refers to an offer list beyond the table");
  return ChargerTable(c, std::move(backing));
}

Result<ChargerTable> load_charger_table_file(
    const std::filesystem::path& path) {
  const auto fail = [&](Error e) {
    return std::move(e).context("Failed to read compiled charger overlay: " +
                                display_path(path));
  };
  Result<File> file = File::open_read(path);
  if (!file.ok()) return fail(std::move(file).error());
  std::shared_ptr<const void> backing;
  std::span<const unsigned char> bytes;
  // map returns null when the file cannot be mapped; the mapping becomes backing, so it lives as
  // long as the table.
  if (std::shared_ptr<const FileMapping> mapping = file.value().map()) {
    bytes = {mapping->data(), mapping->size()};
    backing = std::move(mapping);
  } else {
    // Not mappable (empty, or not a regular file): read what is there.
    Result<uint64_t> size = file.value().size();
    if (!size.ok()) return fail(std::move(size).error());
    // The first buffer is the reported size capped at 1 MiB; the loop reads until read_at returns
    // 0, so a file longer than reported is still read whole. A full buffer grows to twice its size
    // plus 4096: for a reported size of 0 the first pass grows it to 4096 before reading, and the
    // final resize trims it to got.
    auto read = std::make_shared<std::vector<unsigned char>>(
        static_cast<std::size_t>(std::min<uint64_t>(size.value(), 1 << 20)));
    std::size_t got = 0;
    for (;;) {
      if (got == read->size()) read->resize(read->size() * 2 + 4096);
      Result<std::size_t> n =
          file.value().read_at(read->data() + got, read->size() - got, got);
      if (!n.ok()) return fail(std::move(n).error());
      if (n.value() == 0) break;
      got += n.value();
    }
    read->resize(got);
    bytes = {read->data(), read->size()};
    // The vector becomes backing, keeping bytes valid for the table's lifetime.
    backing = std::move(read);
  }
  Result<ChargerTable> table = parse_charger_table(bytes, std::move(backing));
  if (!table.ok()) return fail(std::move(table).error());
  return table;
}

}  // namespace routing_store
