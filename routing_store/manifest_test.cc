/*
 * Tests loading the core-search manifest and the RFC 3339 conversion used by its created_at.
 * manifest_text builds a manifest from kComplete with keys replaced, dropped or added. The fixture
 * writes that text to a per-process temporary file and loads it. parse_error checks the two-part
 * error chain and returns its cause. after computes the expected line and column, so the error
 * cases compare whole messages, positions included.
 */
#include "routing_store/manifest.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace routing_store {
namespace {

// The manifest's keys in format order, with values of a complete manifest.
const std::vector<std::pair<std::string, std::string>> kComplete = {
    {"schema_version", "3"},
    {"created_at", "\"2026-12-13T22:15:31.25+02:00\""},
    {"source_label", "\"dach-2026-12\""},
    {"target_db", "\"routing.db\""},
    {"routing_manifest", "\"routing-manifest.json\""},
    {"docs_file", "\"docs.bin\""},
    {"text_file", "\"text.bin\""},
    {"lexical_file", "\"lexical.bin\""},
    {"lexical_bucket_dir", "\"buckets\""},
    {"lexical_bucket_file_pattern", "\"bucket-{:05}.bin\""},
    {"lexical_bucket_index_file_pattern", "\"bucket-{:05}.idx\""},
    {"lexical_bucket_format", "\"v1\""},
    {"lexical_bucket_index_format", "\"v1\""},
    {"docs_format", "\"fixed28\""},
    {"lexical_bucket_count", "4096"},
    {"doc_count", "18446744073709551615"},
    {"token_count", "123456"},
};

// The keys of the non-optional fields; the other nine of the 17 in kComplete may be dropped or
// null.
const std::vector<std::string> kRequired = {
    "schema_version", "created_at",   "source_label", "target_db",
    "docs_file",      "lexical_file", "doc_count",    "token_count"};

// The value kComplete decodes to: 22:15:31.25 at +02:00 is 20:15:31 UTC with 250000000 ns, and
// doc_count is the largest uint64_t, so the full range must load.
CoreSearchManifest complete_manifest() {
  CoreSearchManifest m;
  m.schema_version = 3;
  m.created_at = {2026, 12, 13, 20, 15, 31, 250000000};
  m.source_label = "dach-2026-12";
  m.target_db = "routing.db";
  m.routing_manifest = "routing-manifest.json";
  m.docs_file = "docs.bin";
  m.text_file = "text.bin";
  m.lexical_file = "lexical.bin";
  m.lexical_bucket_dir = "buckets";
  m.lexical_bucket_file_pattern = "bucket-{:05}.bin";
  m.lexical_bucket_index_file_pattern = "bucket-{:05}.idx";
  m.lexical_bucket_format = "v1";
  m.lexical_bucket_index_format = "v1";
  m.docs_format = "fixed28";
  m.lexical_bucket_count = 4096;
  m.doc_count = 18446744073709551615u;
  m.token_count = 123456;
  return m;
}

// The complete manifest, one key per line, with values replaced, keys
// dropped (value "-") or added (keys not in kComplete, at the end).
std::string manifest_text(std::map<std::string, std::string> changes = {}) {
  std::string out = "{\n";
  std::vector<std::pair<std::string, std::string>> entries;
  // `changes` is a copy, and each key of kComplete found in it is erased, so afterwards only added
  // keys remain; the map's order places them at the end.
  for (const auto& [key, value] : kComplete) {
    auto it = changes.find(key);
    if (it == changes.end()) {
      entries.emplace_back(key, value);
      continue;
    }
    if (it->second != "-") entries.emplace_back(key, it->second);
    changes.erase(it);
  }
  for (const auto& [key, value] : changes) entries.emplace_back(key, value);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "  \"" + entries[i].first + "\": " + entries[i].second;
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  return out + "}\n";
}

// " at line L column C" for the place right after the first `needle`.
std::string after(const std::string& text, const std::string& needle) {
  const std::size_t end = text.find(needle) + needle.size();
  const std::size_t line_start = text.rfind('\n', end - 1) + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += text[i] == '\n';
  return " at line " + std::to_string(line) + " column " +
         std::to_string(end - line_start);
}

class ManifestTest : public testing::Test {
 protected:
  // The temporary stream closes at the end of this statement, before the loader opens the file;
  // binary mode writes the bytes unchanged.
  std::string write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The JSON error of loading `text`, after checking the context line.
  std::string parse_error(const std::string& text) {
    // A read failure has another context line and fails these checks; success returns "(ok)" so
    // the caller's comparison fails readably.
    Result<CoreSearchManifest> r = load_core_search_manifest(write(text));
    if (r.ok()) return "(ok)";
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().message(),
              "Failed to parse core search manifest: " + path_);
    return r.error().chain().back();
  }

  const std::string path_ = testing::TempDir() + "/core-search-manifest-" +
                            std::to_string(getpid()) + ".json";
};

TEST_F(ManifestTest, LoadsKeyedAndPositionalForms) {
  Result<CoreSearchManifest> keyed =
      load_core_search_manifest(write(manifest_text()));
  ASSERT_TRUE(keyed.ok()) << keyed.error().report();
  EXPECT_EQ(keyed.value(), complete_manifest());

  // The values in format order, with the bracket after token_count, the last key; the trailing
  // blank lines are accepted as whitespace.
  std::string array = "[";
  for (const auto& [key, value] : kComplete)
    array += value + (key == "token_count" ? "]" : ", ");
  Result<CoreSearchManifest> positional =
      load_core_search_manifest(write(array + "\n\n"));
  ASSERT_TRUE(positional.ok()) << positional.error().report();
  EXPECT_EQ(positional.value(), complete_manifest());
}

TEST_F(ManifestTest, OptionalFieldsMayBeAbsentOrNull) {
  std::map<std::string, std::string> absent, null;
  // Each optional key is dropped in `absent` and set to null in `null`; both must leave all nine
  // optional fields empty.
  for (const auto& [key, value] : kComplete) {
    if (std::find(kRequired.begin(), kRequired.end(), key) != kRequired.end())
      continue;
    absent[key] = "-";
    null[key] = "null";
  }
  CoreSearchManifest expected = complete_manifest();
  expected.routing_manifest.reset();
  expected.text_file.reset();
  expected.lexical_bucket_dir.reset();
  expected.lexical_bucket_file_pattern.reset();
  expected.lexical_bucket_index_file_pattern.reset();
  expected.lexical_bucket_format.reset();
  expected.lexical_bucket_index_format.reset();
  expected.docs_format.reset();
  expected.lexical_bucket_count.reset();
  for (const auto& changes : {absent, null}) {
    Result<CoreSearchManifest> r =
        load_core_search_manifest(write(manifest_text(changes)));
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(r.value(), expected);
  }
  // Unknown keys of any kind and depth, repeated, are skipped; a text may be
  // empty.
  Result<CoreSearchManifest> r = load_core_search_manifest(
      write(manifest_text({{"lexical_bucket_count", "65535"},
                           {"source_label", "\"\""},
                           {"extra", "{\"a\": [1, {}]}"},
                           {"Docs_File", "[null, true, \"x\"]"},
                           {"zz", "1"}})));
  ASSERT_TRUE(r.ok()) << r.error().report();
  // 65535 is the largest uint16_t. Docs_File differs from docs_file only in case, yet it is
  // skipped as unknown, so keys match case-sensitively.
  EXPECT_EQ(r.value().lexical_bucket_count, 65535);
  EXPECT_EQ(r.value().source_label, "");
}

TEST_F(ManifestTest, FieldErrors) {
  struct Case {
    std::map<std::string, std::string> changes;
    std::string message;
    std::string place;  // the error lies right after its first occurrence
  };
  // A bad number is reported at its end, the sequence at the space before its bracket, and
  // created_at after the whole string. A missing field is reported at the closing brace, and with
  // two missing, the first in format order is named. 2026 has no 29 February.
  const Case cases[] = {
      {{{"lexical_bucket_count", "65536"}},
       "invalid value: integer `65536`, expected u16",
       ": 65536"},
      {{{"lexical_bucket_count", "-1"}},
       "invalid value: integer `-1`, expected u16",
       ": -1"},
      {{{"schema_version", "1.0"}},
       "invalid type: floating point `1.0`, expected u32",
       ": 1.0"},
      {{{"schema_version", "4294967296"}},
       "invalid value: integer `4294967296`, expected u32",
       ": 4294967296"},
      {{{"doc_count", "\"12\""}},
       "invalid type: string \"12\", expected u64",
       ": \"12\""},
      {{{"doc_count", "18446744073709551616"}},
       "invalid value: integer `18446744073709551616`, expected u64",
       ": 18446744073709551616"},
      {{{"token_count", "-5"}},
       "invalid value: integer `-5`, expected u64",
       ": -5"},
      {{{"docs_file", "null"}},
       "invalid type: null, expected a string",
       "\"docs_file\": null"},
      {{{"text_file", "7"}},
       "invalid type: integer `7`, expected a string",
       "\"text_file\": 7"},
      {{{"target_db", "[\"a\"]"}},
       "invalid type: sequence, expected a string",
       "\"target_db\": "},
      {{{"created_at", "1765664131"}},
       "invalid type: integer `1765664131`, expected a string",
       "1765664131"},
      {{{"created_at", "\"2026-12-13 22:15\""}},
       "premature end of input",
       "\"2026-12-13 22:15\""},
      {{{"created_at", "\"2026-02-29T00:00:00Z\""}},
       "input is out of range",
       "\"2026-02-29T00:00:00Z\""},
      {{{"Docs_File", "\"docs.bin\""}, {"docs_file", "-"}},
       "missing field `docs_file`",
       "\n}"},
      {{{"schema_version", "-"}, {"doc_count", "-"}},
       "missing field `schema_version`",
       "\n}"},
  };
  for (const Case& c : cases) {
    const std::string text = manifest_text(c.changes);
    EXPECT_EQ(parse_error(text), c.message + after(text, c.place)) << text;
  }
}

TEST_F(ManifestTest, DuplicateKeyIsReportedAtTheSecondKey) {
  // Column 31 is the space after the second key in this text and that key's closing quote in the
  // next: the error comes once the key and the blanks after it are read, before the colon.
  const std::string twice = "{\"docs_file\": \"a\", \"docs_file\" : \"a\"}";
  EXPECT_EQ(parse_error(twice),
            "duplicate field `docs_file` at line 1 column 31");
  // Before the second value is read: an invalid one does not matter.
  EXPECT_EQ(parse_error("{\"text_file\": null, \"text_file\":}"),
            "duplicate field `text_file` at line 1 column 31");
}

TEST_F(ManifestTest, DocumentErrors) {
  std::string array16 = "[";
  // The first 16 values run through doc_count, so token_count is missing and the error is placed
  // at the closing bracket.
  for (std::size_t i = 0; i < 16; ++i)
    array16 += kComplete[i].second + (i < 15 ? "," : "]");
  // The 1 completes the 17 fields as token_count, so `true` is trailing and is reported at its
  // first character.
  std::string array18 = array16.substr(0, array16.size() - 1) + ",1,true]";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n \n", "EOF while parsing a value at line 3 column 0"},
      {"\xEF\xBB\xBF" + manifest_text(), "expected value at line 1 column 1"},
      {manifest_text() + "{}", "trailing characters at line 20 column 1"},
      {manifest_text() + "x", "trailing characters at line 20 column 1"},
      {array16,
       "invalid length 16, expected struct CoreSearchManifest with 17 "
       "elements" +
           after(array16, "]")},
      {array18,
       "trailing characters" + after(array18, "18446744073709551615,1,t")},
      {"\"docs.bin\"",
       "invalid type: string \"docs.bin\", expected struct CoreSearchManifest "
       "at "
       "line 1 column 10"},
      {"null",
       "invalid type: null, expected struct CoreSearchManifest at line 1 "
       "column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST_F(ManifestTest, ReadErrors) {
  Result<CoreSearchManifest> missing =
      load_core_search_manifest(testing::TempDir() + "/no-such-\xFF.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{
                "Failed to read core search manifest: " + testing::TempDir() +
                    "/no-such-\xEF\xBF\xBD.json",
                "No such file or directory (os error 2)"}));

  Result<CoreSearchManifest> latin1 = load_core_search_manifest(
      write(manifest_text({{"source_label", "\"M\xFCnchen\""}})));
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(
      latin1.error().chain(),
      (std::vector<std::string>{"Failed to read core search manifest: " + path_,
                                "stream did not contain valid UTF-8"}));
}

TEST(Rfc3339Test, ConvertsToUtc) {
  struct Case {
    std::string text;
    UtcDateTime utc;
  };
  // Offsets are subtracted, carrying across days and years: 01:30 at +05:45 is 19:45 on the
  // previous day, in 2025, and 23:00 at -01:00 on 28 February 2024 is the leap day. Digits past
  // the ninth in a fraction are dropped. A 60th second is kept.
  const Case cases[] = {
      {"2026-12-13T22:15:31Z", {2026, 12, 13, 22, 15, 31, 0}},
      {"2026-12-13T22:15:31+02:00", {2026, 12, 13, 20, 15, 31, 0}},
      {"2026-12-13t22:15:31.5z", {2026, 12, 13, 22, 15, 31, 500000000}},
      {"2026-12-13 22:15:31.123456789123-00:00",
       {2026, 12, 13, 22, 15, 31, 123456789}},
      {"2026-01-01T01:30:00+05:45", {2025, 12, 31, 19, 45, 0, 0}},
      {"2024-02-28T23:00:00-01:00", {2024, 2, 29, 0, 0, 0, 0}},
      {"2016-12-31T23:59:60Z", {2016, 12, 31, 23, 59, 60, 0}},
      {"2017-01-01T00:59:60+01:00", {2016, 12, 31, 23, 59, 60, 0}},
      {"0000-01-01T00:00:00+00:01", {-1, 12, 31, 23, 59, 0, 0}},
  };
  for (const Case& c : cases) {
    Result<UtcDateTime> r = parse_rfc3339_utc(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.utc) << c.text;
  }
  struct Bad {
    std::string text, error;
  };
  // The failures are early end, a wrong character (an empty fraction, a bad separator, an offset
  // without a colon), trailing text, and out-of-range fields.
  const Bad bad[] = {
      {"", "premature end of input"},
      {"2026-12-13", "premature end of input"},
      {"2026-12-13T22:15:31", "premature end of input"},
      {"2026-12-13T22:15:31.Z", "input contains invalid characters"},
      {"2026-12-13X22:15:31Z", "input contains invalid characters"},
      {"2026-12-13T22:15:31+0200", "input contains invalid characters"},
      {"2026-12-13T22:15:31Z ", "trailing input"},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2026-12-13T24:00:00Z", "input is out of range"},
      {"2026-12-13T23:59:61Z", "input is out of range"},
      {"2026-12-13T22:15:31+24:00", "input is out of range"},
  };
  for (const Bad& b : bad) {
    Result<UtcDateTime> r = parse_rfc3339_utc(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().message(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace routing_store
