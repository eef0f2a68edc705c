/*
 * Tests reading the JSON charger overlay into ChargerOverlayRecord values. A fixture writes each
 * input to a temporary file for this process and loads it with load_charger_overlay_records. A
 * record may be a JSON object or a positional array of the 17 fields in declaration order, and
 * both forms must decode to equal records. Error tests check the two-message error chain: first a
 * context line that names the file and says whether reading or parsing failed, then the decoder's
 * message with its line and column. The last test compares the loader with json::decode_exact over
 * a generated file.
 */
#include "routing_store/charger_overlay.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/json.h"
#include "routing_store/json_schemas.h"

namespace routing_store {
namespace {

using Records = std::vector<ChargerOverlayRecord>;

// Six fields, enough for a valid record; the integer 47 for lat is accepted and read as 47.0 (see
// `minimal` below).
const std::string kMinimal =
    R"({"id":1,"source":"osm","lat":47,"lon":8.5,"is_fast_ac":false,"is_fast_dc":true})";

// A record with `extra` spliced in before its closing brace.
std::string record_with(const std::string& extra) {
  // Drops the closing brace and appends `,extra}`, so record_with(R"("operator":null)") ends in
  // ..."is_fast_dc":true,"operator":null}.
  return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}";
}

class ChargerOverlayTest : public testing::Test {
 protected:
  std::string write(const std::string& text) {
    // Binary mode writes the bytes exactly as given, so invalid UTF-8 and the expected columns
    // reach the reader unchanged; the temporary stream is flushed and closed at the end of the
    // statement, before the path is returned.
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  // Runs after every test, so no test sees an earlier test's file; when nothing was written, the
  // remove just fails quietly.
  void TearDown() override { std::remove(path_.c_str()); }

  Result<Records> load(const std::string& text) {
    return load_charger_overlay_records(write(text));
  }

  // The JSON error of loading `text`, after checking the context line.
  std::string parse_error(const std::string& text) {
    Result<Records> r = load(text);
    // A load that succeeds by mistake yields "(ok)", which then fails the caller's comparison with
    // a readable value instead of ending the loop.
    if (r.ok()) return "(ok)";
    // Parse failures carry exactly two messages: the context naming the file, then the decoder's
    // own message, which is what gets returned.
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().message(),
              "Failed to parse charger overlay records: " + path_);
    return r.error().chain().back();
  }

  // The process id keeps concurrent runs of this binary from sharing one file in the shared
  // temporary directory.
  const std::string path_ =
      testing::TempDir() + "/chargers-" + std::to_string(getpid()) + ".json";
};

// The same station, written once as a keyed object and once as a positional array, must give equal
// records. The values sit at type limits (u32 max count, i64 max node id, a negative id) to check
// that both forms keep them exactly.
TEST_F(ChargerOverlayTest, KeyedAndPositionalRecordsLoadAlike) {
  const std::string keyed =
      R"({"id": -42, "source": "ocm", "lat": 48.1371, "lon": 11.5754, "power_kw": 7.4,)"
      R"( "connector_offers": [{"plug": "Type2", "count": 2, "power_kw": 22},)"
      R"( ["CCS", 4294967295, 150.5]], "type2_max_kw": 22.0, "type2_cable_max_kw": 11,)"
      R"( "operator": "Stadtwerke M\u00fcnchen", "network": "Hubject", "plug_types": "Type2;CCS",)"
      R"( "is_fast_ac": true, "is_fast_dc": true, "nearest_node_id": 9223372036854775807,)"
      R"( "nearest_edge_from_node": -1, "nearest_edge_to_node": 0, "edge_offset_m": 12.25})";
  // Positional form: the 17 fields in declaration order. Offers can be arrays or keyed objects in
  // either form, here the opposite of the keyed record's choice, with keys out of order.
  const std::string positional =
      R"([-42, "ocm", 48.1371, 11.5754, 7.4, [["Type2", 2, 22], {"power_kw": 150.5,)"
      R"( "count": 4294967295, "plug": "CCS"}], 22.0, 11, "Stadtwerke München", "Hubject",)"
      R"( "Type2;CCS", true, true, 9223372036854775807, -1, 0, 12.25])";
  ChargerOverlayRecord expected;
  expected.id = -42;
  expected.source = "ocm";
  expected.lat = 48.1371;
  expected.lon = 11.5754;
  expected.power_kw = 7.4f;
  expected.connector_offers = {{"Type2", 2, 22.0f},
                               {"CCS", 4294967295u, 150.5f}};
  expected.type2_max_kw = 22.0f;
  expected.type2_cable_max_kw = 11.0f;
  expected.operator_ = "Stadtwerke M\xC3\xBCnchen";
  expected.network = "Hubject";
  expected.plug_types = "Type2;CCS";
  expected.is_fast_ac = true;
  expected.is_fast_dc = true;
  expected.nearest_node_id = 9223372036854775807;
  expected.nearest_edge_from_node = -1;
  expected.nearest_edge_to_node = 0;
  expected.edge_offset_m = 12.25f;

  // Newlines and indentation between elements also check that whitespace inside the top-level
  // array is skipped.
  Result<Records> r = load("[\n  " + keyed + ",\n  " + positional + ",\n  " +
                           kMinimal + "\n]\n");
  ASSERT_TRUE(r.ok()) << r.error().report();
  ASSERT_EQ(r.value().size(), 3u);
  EXPECT_EQ(r.value()[0], expected);
  EXPECT_EQ(r.value()[1], expected);

  ChargerOverlayRecord
      minimal;  // only the required fields: the rest none or empty
  minimal.id = 1;
  minimal.source = "osm";
  minimal.lat = 47.0;
  minimal.lon = 8.5;
  minimal.is_fast_dc = true;
  EXPECT_EQ(r.value()[2], minimal);
}

// Tells null, absent and empty apart: a null operator reads like an absent one, while an empty
// string and an empty offer list stay as given.
TEST_F(ChargerOverlayTest, OptionalValues) {
  // The last record has an unknown key `x` twice, once with nested content, and still loads:
  // unknown keys are skipped without the duplicate check that known keys get (see ParseErrors).
  const std::string text =
      "[" + kMinimal + "," + record_with(R"("operator":null)") + "," +
      record_with(R"("operator":"","connector_offers":[])") + "," +
      record_with(R"("x":{"y":[1,{"z":null}]},"operator":"EnBW","x":[])") + "]";
  Result<Records> r = load(text);
  ASSERT_TRUE(r.ok()) << r.error().report();
  ASSERT_EQ(r.value().size(), 4u);
  EXPECT_EQ(r.value()[0].operator_, std::nullopt);
  EXPECT_EQ(r.value()[1].operator_, std::nullopt);
  EXPECT_EQ(r.value()[2].operator_, "");
  EXPECT_TRUE(r.value()[2].connector_offers.empty());
  EXPECT_EQ(r.value()[3].operator_, "EnBW");

  // An empty top-level array with whitespace around it is a valid overlay of no records.
  Result<Records> empty = load(" [ ] \n");
  ASSERT_TRUE(empty.ok()) << empty.error().report();
  EXPECT_TRUE(empty.value().empty());
}

// Each case pairs a malformed input with the exact decoder message; because messages end with a
// line and column, each one also fixes where the reader stopped.
TEST_F(ChargerOverlayTest, ParseErrors) {
  struct Case {
    std::string text, error;
  };
  // A positional record of 3 values where 17 are needed: the length is reported, not the first
  // missing field.
  const std::string two_values_short = "[[1, \"osm\", 47]]";
  // Counts are checked against u32: 4294967296 is one past its maximum and -1 is below zero, and
  // both are rejected as invalid values, not invalid types. Arrays that are too long fail as
  // trailing characters at the first extra value.
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + kMinimal + "] x", "trailing characters at line 1 column 83"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[" + kMinimal + ",", "EOF while parsing a list at line 1 column 81"},
      {"[" + record_with(R"("connector_offers":null)") + "]",
       "invalid type: null, expected a sequence at line 1 column 103"},
      {"[" + record_with(R"("connector_offers":{})") + "]",
       "invalid type: map, expected a sequence at line 1 column 99"},
      {R"([{"source":"osm","lon":1,"is_fast_ac":true,"is_fast_dc":true}])",
       "missing field `id` at line 1 column 61"},
      {R"([{"id":1,"source":"osm","lat":1,"lon":2,"is_fast_dc":true}])",
       "missing field `is_fast_ac` at line 1 column 58"},
      {R"([{"id":12.0}])",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 11"},
      {R"([{"id":"12"}])",
       "invalid type: string \"12\", expected i64 at line 1 column 11"},
      {R"([{"id":1,"source":"a","source":"a"}])",
       "duplicate field `source` at line 1 column 30"},
      {R"([{"id":1,"source":"osm","lat":true}])",
       "invalid type: boolean `true`, expected f64 at line 1 column 34"},
      {R"([{"id":1,"source":"osm","lat":1,"lon":2,"is_fast_ac":1}])",
       "invalid type: integer `1`, expected a boolean at line 1 column 54"},
      {R"([{"id":1,"source":null}])",
       "invalid type: null, expected a string at line 1 column 22"},
      {"[5]",
       "invalid type: integer `5`, expected struct ChargerOverlayRecord at "
       "line 1 column 2"},
      {"[null]",
       "invalid type: null, expected struct ChargerOverlayRecord at line 1 "
       "column 5"},
      {two_values_short,
       "invalid length 3, expected struct ChargerOverlayRecord with 17 "
       "elements at line 1 column 15"},
      {"[[1,\"osm\",47,8,null,[],null,null,null,null,null,true,false,null,null,"
       "null,null,\"x\"]]",
       "trailing characters at line 1 column 80"},
      {R"([{"connector_offers":[{"plug":"CCS","count":4294967296}]}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"([{"connector_offers":[{"plug":"CCS","count":-1}]}])",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"([{"connector_offers":[{"plug":"CCS","count":1}]}])",
       "missing field `power_kw` at line 1 column 46"},
      {R"([{"connector_offers":[["CCS",1]]}])",
       "invalid length 2, expected struct ConnectorOffer with 3 elements at "
       "line 1 column 31"},
      {R"([{"connector_offers":[["CCS",1,2,3]]}])",
       "trailing characters at line 1 column 34"},
      {R"([{"connector_offers":["CCS"]}])",
       "invalid type: string \"CCS\", expected struct ConnectorOffer at line 1 "
       "column 27"},
  };
  // EXPECT rather than ASSERT, with the input printed on failure, so every failing case is
  // reported in one run.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Failures to read get the read context, not the parse context; a missing file reports the
// operating system's message.
TEST_F(ChargerOverlayTest, ReadErrors) {
  const std::string missing = testing::TempDir() + "/no-such-chargers.json";
  Result<Records> r = load_charger_overlay_records(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{
                "Failed to read charger overlay records: " + missing,
                "No such file or directory (os error 2)"}));

  // Invalid UTF-8 is a read error, even after a JSON error.
  r = load("[{\"id\":true}, \"\xC3\"]");
  // Only the UTF-8 message appears, though the boolean id alone would give a type error.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{
                "Failed to read charger overlay records: " + path_,
                "stream did not contain valid UTF-8"}));
}

// The in-memory parser adds no file context, so message() is the decoder's message itself.
TEST_F(ChargerOverlayTest, ParsesFromMemory) {
  Result<Records> r = parse_charger_overlay_records("[" + kMinimal + "]");
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_EQ(r.value().at(0).lon, 8.5);
  Result<Records> bad = parse_charger_overlay_records("[\"\xFF\"]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
}

// A realistic generated overlay: both lexers read every record alike.
TEST_F(ChargerOverlayTest, GeneratedOverlay) {
  const std::filesystem::path script =
      std::filesystem::path(VARNU_SOURCE_DIR) / "scripts" / "gen-overlay.py";
  const std::string command = "python3 '" + script.string() +
                              "' 3000 7 --array-fraction 0.2 -o '" + path_ +
                              "'";
  // Runs the generator script through the shell, writing into path_ so TearDown removes it; a
  // nonzero exit status fails the test and prints the command.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  Result<Records> loaded = load_charger_overlay_records(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().report();
  EXPECT_EQ(loaded.value().size(), 3000u);

  Result<json::Text> text = json::read_text_file(path_);
  ASSERT_TRUE(text.ok());
  Records exact;
  // Decodes the same text with the exact decoder alone; equal results show that the loader reads
  // every record of a large, varied file as the exact decoder does.
  Result<void> r =
      json::decode_exact(text.value(), json::kRootSpec<Records>, &exact);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(exact, loaded.value());

  // Counts of records with each optional field; the bounds below make sure the file mixes present
  // and absent values, so the comparison above covered both.
  std::size_t with_operator = 0, with_offers = 0, with_power = 0;
  for (const ChargerOverlayRecord& c : exact) {
    with_operator += c.operator_.has_value();
    with_offers += !c.connector_offers.empty();
    with_power += c.power_kw.has_value();
    EXPECT_GT(c.lat, 44.0);  // central Europe
    EXPECT_LT(c.lat, 57.0);
  }
  EXPECT_GT(with_operator, 2000u);
  EXPECT_LT(with_operator, 3000u);
  EXPECT_GT(with_offers, 2000u);
  EXPECT_GT(with_power, 2000u);
}

}  // namespace
}  // namespace routing_store
