/*
 * Tests ChargerTable in three ways: records built into a table and passed through a compiled file
 * come back unchanged; the streamed JSON reader agrees with the record loader on both records and
 * errors; and damaged compiled files are refused, each with one exact message. The records come
 * from varied_records, whose modular patterns make texts, labels and offer lists repeat, so
 * deduplication and absent-versus-empty values are exercised. The damage test locates sections in
 * a freshly written file and edits single u32 or u64 values in place.
 */
#include "routing_store/charger_table.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/charger_table_file.h"
#include "routing_store/coding.h"
#include "routing_store/file.h"
#include "testing/temp_dir.h"

namespace routing_store {
namespace {

// Used as station 5's latitude, to check that an infinite value survives storage.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Records with every field present or absent, texts empty or none, shared
// and distinct, offers none, one or several (some lists repeated), extreme
// numbers and a duplicated id.
std::vector<ChargerOverlayRecord> varied_records() {
  // Each field follows its own modulus of i, so many combinations occur. Worked example, record 3:
  // source "osm" (3 % 3 == 0), network "Hubject", no operator (odd i), power 3 * 7.4 = 22.2 kW,
  // and three offers: CCS count 1 at 0 kW, "Type2 é" count 2 at 0 kW, and CCS count 3 at 1e30 kW,
  // the first two getting 22 * (3 % 3) = 0.
  std::vector<ChargerOverlayRecord> out;
  for (int i = 0; i < 300; ++i) {
    ChargerOverlayRecord r;
    // Records 7, 57, 107 and so on get the smallest int64 id.
    r.id = i % 50 == 7 ? std::numeric_limits<int64_t>::min() : i * 7919 - 500;
    r.source = i % 3 == 0 ? "osm" : i % 3 == 1 ? "bnetza" : "";
    r.lat = i == 5 ? kInf : 45 + i * 0.013;
    r.lon = i == 6 ? -0.0 : 5 + i * 0.029;
    if (i % 4 != 0) r.power_kw = static_cast<float>(i % 11) * 7.4f;
    for (int k = 0; k < i % 4; ++k) {
      r.connector_offers.push_back(
          {k % 2 == 0 ? "CCS" : "Type2 \u00e9", static_cast<uint32_t>(k + 1),
           k == 2 ? 1e30f : 22.0f * static_cast<float>(i % 3)});
    }
    if (i % 5 == 1) r.type2_max_kw = 22.0f;
    if (i % 7 == 1) r.type2_cable_max_kw = 11.0f;
    // Even records get an operator, empty for multiples of 6 (record 6 has ""), while odd ones
    // have none (record 3); the test checks that these two stay distinct.
    if (i % 2 == 0)
      r.operator_ = i % 6 == 0 ? "" : "Operator " + std::to_string(i % 9);
    if (i % 3 == 0) r.network = "Hubject";
    if (i % 8 == 3) r.plug_types = "Type2;CCS";
    r.is_fast_ac = i % 5 == 0;
    r.is_fast_dc = i % 6 == 0;
    if (i % 2 == 1) r.nearest_node_id = std::numeric_limits<int64_t>::max() - i;
    if (i % 3 == 1) r.nearest_edge_from_node = -i;
    if (i % 3 == 2) r.nearest_edge_to_node = 0;
    if (i % 4 == 1) r.edge_offset_m = 0.5f * static_cast<float>(i);
    out.push_back(std::move(r));
  }
  // A copy of record 10 is appended, duplicating its id; the round trip must keep both.
  out.push_back(out[10]);  // the same record again
  return out;
}

// Converts stations back to records so whole tables compare with ==.
std::vector<ChargerOverlayRecord> records_of(const ChargerTable& table) {
  std::vector<ChargerOverlayRecord> out;
  for (std::size_t i = 0; i < table.size(); ++i)
    out.push_back(table.station(i).to_record());
  return out;
}

// Records as their JSON form (objects), for the reader.
std::string json_of(const std::vector<ChargerOverlayRecord>& records) {
  // %.17g prints enough digits for a double to read back as the same value.
  const auto num = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf);
  };
  // Quotes without escaping; the texts in varied_records contain no quote or backslash.
  const auto str = [](const std::string& s) { return "\"" + s + "\""; };
  std::string out = "[";
  for (const ChargerOverlayRecord& r : records) {
    if (out.size() > 1) out += ",\n";
    out += "{\"id\": " + std::to_string(r.id) +
           ", \"source\": " + str(r.source) + ", \"lat\": " + num(r.lat) +
           ", \"lon\": " + num(r.lon) +
           ", \"is_fast_ac\": " + (r.is_fast_ac ? "true" : "false") +
           ", \"is_fast_dc\": " + (r.is_fast_dc ? "true" : "false");
    // power_kw and operator are written only when present, while network is always written, as
    // null when absent, so the reader meets both a missing key and a null.
    if (r.power_kw) out += ", \"power_kw\": " + num(*r.power_kw);
    if (r.operator_) out += ", \"operator\": " + str(*r.operator_);
    out += ", \"network\": " + (r.network ? str(*r.network) : "null");
    out += ", \"connector_offers\": [";
    for (std::size_t k = 0; k < r.connector_offers.size(); ++k) {
      const ConnectorOffer& o = r.connector_offers[k];
      out += (k > 0 ? ", " : "") + std::string("[") + str(o.plug) + ", " +
             std::to_string(o.count) + ", " + num(o.power_kw) + "]";
    }
    out += "]}";
  }
  return out + "]";
}

TEST(ChargerTableTest, StationsAreTheRecordsBuiltOrCompiled) {
  const std::vector<ChargerOverlayRecord> records = varied_records();
  Result<ChargerTable> built = make_charger_table(records);
  ASSERT_TRUE(built.ok());
  ASSERT_EQ(built.value().size(), records.size());
  EXPECT_EQ(records_of(built.value()), records);
  // Texts, labels and offer lists are stored once.
  const ChargerColumns& c = built.value().columns();
  // These bounds hold because sources, operators, networks, plug types and plug names come from a
  // few fixed strings, and each offer list depends only on i % 4 and i % 3.
  EXPECT_LT(c.labels.size() / kLabelTexts, 100u);
  EXPECT_LT(c.text_starts.size() - 1, 20u);
  EXPECT_LT(c.offer_list_starts.size() - 1, 20u);

  const ChargerStation s = built.value().station(3);
  EXPECT_EQ(s.id(), records[3].id);
  EXPECT_EQ(s.source(), "osm");
  EXPECT_EQ(s.operator_name(), std::nullopt);
  EXPECT_EQ(s.network(), "Hubject");
  ASSERT_EQ(s.offers().size(), 3u);
  EXPECT_EQ(s.offers()[1].plug, "Type2 \u00e9");
  EXPECT_EQ(s.offers()[2].power_kw, 1e30f);
  std::vector<uint32_t> counts;
  for (const ConnectorOfferView o : s.offers()) counts.push_back(o.count);
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(built.value().station(6).operator_name(), "");  // empty, not none

  varnu_testing::TempDir dir;
  // The same records must come back after writing the table and loading it again.
  ASSERT_TRUE(
      write_charger_table_file(built.value(), dir.path() / "t.bin").ok());
  Result<ChargerTable> mapped = load_charger_table_file(dir.path() / "t.bin");
  ASSERT_TRUE(mapped.ok()) << mapped.error().report();
  EXPECT_EQ(records_of(mapped.value()), records);

  // Empty tables, built and compiled.
  Result<ChargerTable> empty = make_charger_table({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().size(), 0u);
  // A default-constructed table is also empty; the built empty table must still write and load.
  EXPECT_EQ(ChargerTable().size(), 0u);
  ASSERT_TRUE(
      write_charger_table_file(empty.value(), dir.path() / "e.bin").ok());
  Result<ChargerTable> empty_mapped =
      load_charger_table_file(dir.path() / "e.bin");
  ASSERT_TRUE(empty_mapped.ok()) << empty_mapped.error().report();
  EXPECT_EQ(empty_mapped.value().size(), 0u);
}

// The JSON overlay read as a stream gives the records of
// load_charger_overlay_records, and its errors, word for word.
TEST(ChargerTableTest, StreamedJsonReadsAsTheRecordList) {
  varnu_testing::TempDir dir;
  const auto path = dir.path() / "ev.json";
  const std::string records_json = json_of(varied_records());
  const std::string minimal =
      R"({"id": 1, "source": "s", "lat": 1, "lon": 2, "is_fast_ac": true, "is_fast_dc": false})";
  // Valid inputs are objects, an empty list, an object next to a positional array record, and
  // extreme exponents. The error cases each break the input one way: missing fields, text after
  // the array, a top-level object, a cut-off list, a repeated key, a null offer list and a
  // too-short array record.
  const std::string texts[] = {
      records_json,
      "[]",
      "[" + minimal + "," +
          R"([2, "osm", 47, 8, null, [["CCS", 2, 150]], null, null, "Op", null, null, false, true, 5, 6, 7, 8.5])" +
          "]",
      // An exponent the fast reader leaves to the exact one.
      R"([{"id": 1, "source": "s", "lat": 1e-400, "lon": 2E+300, "is_fast_ac": true, "is_fast_dc": false}])",
      // Errors.
      "[" + minimal + ", {\"id\": 2}]",
      "[" + minimal + "] x",
      "{}",
      "[" + minimal + ", " + minimal.substr(0, 30),
      "\xef\xbb\xbf[]",
      "[\"\xff\"]",
      R"([{"id": 1, "id": 2}])",
      R"([{"id": 1, "source": "s", "lat": 1, "lon": 2, "is_fast_ac": true, "is_fast_dc": false, "connector_offers": null}])",
      R"([[1, "s", 1]])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    varnu_testing::write_file(path, text);
    Result<std::vector<ChargerOverlayRecord>> want =
        load_charger_overlay_records(path);
    Result<ChargerTable> got = load_charger_overlay_table(path);
    // Both readers must agree on success, and then either on the records or on the full error
    // chain including context, not just the last message.
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(records_of(got.value()), want.value());
    } else {
      EXPECT_EQ(got.error().chain(), want.error().chain());
    }
  }
  // A missing file fails with the same chain in both readers.
  Result<ChargerTable> missing = load_charger_overlay_table(dir.path() / "no");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(),
            load_charger_overlay_records(dir.path() / "no").error().chain());
}

// One-byte edits and cuts of a compiled file: each is refused with its
// reason, and nothing outside the file is read (the sanitizer builds check).
TEST(ChargerTableTest, DamagedCompiledFilesAreRefused) {
  Result<ChargerTable> table = make_charger_table(varied_records());
  ASSERT_TRUE(table.ok());
  varnu_testing::TempDir dir;
  const auto path = dir.path() / "t.bin";
  ASSERT_TRUE(write_charger_table_file(table.value(), path).ok());
  std::string good;
  {
    Result<File> f = File::open_read(path);
    ASSERT_TRUE(f.ok());
    // good holds the valid file's exact bytes; each case below copies and edits it.
    good.resize(f.value().size().value());
    ASSERT_TRUE(f.value().read_exact_at(good.data(), good.size(), 0).ok());
  }
  const ChargerColumns& c = table.value().columns();
  const std::size_t n = table.value().size();
  // Where the tables lie: found in the file by their bytes.
  const auto find = [&](const unsigned char* bytes, std::size_t size) {
    const std::size_t at =
        good.find(std::string(reinterpret_cast<const char*>(bytes), size),
                  kChargerTableHeaderSize);
    EXPECT_NE(at, std::string::npos);
    return at;
  };
  const std::size_t labels_at = find(c.labels.bytes(), c.labels.size_bytes());
  const std::size_t text_starts_at =
      find(c.text_starts.bytes(), c.text_starts.size_bytes());
  const std::size_t offers_at = find(c.offers.bytes(), c.offers.size_bytes());
  // text_bytes is the last section, with no padding after it, so it ends at the file's end.
  const std::size_t text_at = good.size() - c.text_bytes.size_bytes();
  // The label and offer list columns: the two u32 columns after the six
  // 8-byte and the four f32 ones, each section padded to a multiple of 8.
  const auto padded = [](std::size_t bytes) { return (bytes + 7) / 8 * 8; };
  // The six 8-byte columns of n entries need no padding, while each 4n-byte f32 column is padded.
  // With n = 301: 96 + 48 * 301 + 4 * 1208 = 19376 for the label column, and station_list_at =
  // 19376 + 1208 = 20584.
  const std::size_t station_label_at =
      kChargerTableHeaderSize + 6 * 8 * n + 4 * padded(4 * n);
  const std::size_t station_list_at = station_label_at + padded(4 * n);

  const auto with_u32 = [&](std::size_t at, uint32_t v) {
    std::string bad = good;
    store_u32(reinterpret_cast<unsigned char*>(bad.data()) + at, v);
    return bad;
  };
  // Writes a u64 without updating the checksum, so any header edit fails the checksum.
  const auto with_header = [&](std::size_t at, uint64_t v) {
    std::string bad = good;
    auto* p = reinterpret_cast<unsigned char*>(bad.data());
    store_u64(p + at, v);
    return bad;
  };
  std::string bad_magic = good;
  bad_magic[0] = 'W';
  std::string bad_version = good;
  // Sets the low byte of the little-endian version to make it 2; the version check runs before the
  // checksum, so the version is the expected reason.
  bad_version[8] = 2;
  // Each case expects the first check it fails. "header cut" keeps the magic, so it is truncated
  // rather than foreign, and "checksum" raises the station count. text_starts_at + 4 is text 0's
  // end, set far past the text bytes. labels_at is label 0's source and labels_at + 4 its next
  // entry, while offers_at is offer 0's plug. station_label_at + 8 is station 2's label, and
  // station_list_at is station 0's offer list, where 0xFFFFFFFF is refused.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "",
       "not a compiled charger overlay (no \"VARNUOVL\" at its start)"},
      {"a JSON overlay", "[]",
       "not a compiled charger overlay (no \"VARNUOVL\" at its start)"},
      {"magic", bad_magic,
       "not a compiled charger overlay (no \"VARNUOVL\" at its start)"},
      {"header cut", good.substr(0, 40),
       "truncated: 40 bytes, shorter than the header"},
      {"version", bad_version,
       "unsupported format version 2 (this build reads version 1)"},
      {"checksum", with_header(16, n + 1),
       "corrupt header (checksum mismatch)"},
      {"cut by 4", good.substr(0, good.size() - 4),
       "truncated: " + std::to_string(good.size() - 4) +
           " bytes, the header gives " + std::to_string(good.size())},
      {"trailing bytes", good + "x",
       "1 bytes after the end that the header gives"},
      {"text start beyond the texts", with_u32(text_starts_at + 4, 1u << 30),
       "corrupt text table"},
      {"text not UTF-8",
       [&] {
         std::string bad = good;
         // Overwrites the first text byte; the expected reason names text 0.
         bad[text_at] = '\xff';
         return bad;
       }(),
       "text 0 is not valid UTF-8"},
      {"label without source", with_u32(labels_at, kNoText),
       "label 0 has no source"},
      {"label text beyond the table", with_u32(labels_at + 4, 1000),
       "a label refers to a text beyond the text table"},
      {"offer plug beyond the texts", with_u32(offers_at, 17),
       "offer 0 refers to a text beyond the text table"},
      {"station label beyond the table",
       with_u32(station_label_at + 8, 1u << 31),
       "a station refers to a label beyond the label table"},
      {"station offer list beyond the table",
       with_u32(station_list_at, 0xFFFFFFFF),
       "a station refers to an offer list beyond the table"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Parsed from a copy of exactly its bytes, so that a read past the end
    // is one past the allocation.
    auto bytes = std::make_shared<std::vector<unsigned char>>(k.bytes.begin(),
                                                              k.bytes.end());
    // The vector is its own backing, so the table would keep it alive.
    Result<ChargerTable> got = parse_charger_table(*bytes, bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), k.error);
    // From a file: the same reason behind the file's context.
    varnu_testing::write_file(path, k.bytes);
    // The same bytes written to a file must give the same reason, wrapped in the read context.
    Result<ChargerTable> loaded = load_charger_table_file(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain(),
              (std::vector<std::string>{
                  "Failed to read compiled charger overlay: " + path.string(),
                  k.error}));
  }
  // For a missing file, the last link of the chain is the operating system's message.
  Result<ChargerTable> missing = load_charger_table_file(dir.path() / "no");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain().back(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace routing_store
