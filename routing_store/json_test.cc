/*
 * Checks decoding of a JSON array of charger overlay records, mostly through decode_both, which
 * runs the fast and the exact decoder on the same padded text and requires them to agree. The
 * expected messages pin down both the wording and the position, which is a 1-based line and a
 * count of the bytes read on that line. Further tests cover nesting depth, skipped unknown keys,
 * string escapes, integer and float ranges, UTF-8 checks, file errors and position_after.
 */
#include "routing_store/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/json_schemas.h"
#include "routing_store/utf8.h"

namespace routing_store {
namespace {

using Records = std::vector<ChargerOverlayRecord>;

// Decodes `text` with both lexers. When the common-case lexer succeeds, the
// exact one must too, with the same records; when it gives up, the result is
// the exact one's.
Result<Records> decode_both(std::string_view text,
                            bool fast_may_give_up = false) {
  // copy_of adds the zero padding that both lexers read past the end.
  const json::Text t = json::Text::copy_of(text);
  Records fast, exact;
  // decode_fast yields only success or failure, never a message, so every message checked below
  // comes from decode_exact.
  const bool fast_ok = json::decode_fast(t, json::kRootSpec<Records>, &fast);
  Result<void> r = json::decode_exact(t, json::kRootSpec<Records>, &exact);
  if (fast_ok) {
    EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(fast, exact) << text;
  } else if (!fast_may_give_up) {
    EXPECT_FALSE(r.ok()) << "fast lexer gave up on valid text: " << text;
  }
  if (!r.ok()) return std::move(r).error();
  return exact;
}

// Success is mapped to "(ok)" so that an unexpected success shows up as a message mismatch instead
// of an exception.
std::string error_of(std::string_view text) {
  Result<Records> r = decode_both(text);
  return r.ok() ? "(ok)" : r.error().message();
}

// The record is 75 bytes long, so in "[" + kMinimal the byte after it is column 77, and the next
// record or comma lands at column 78.
const std::string kMinimal =
    R"({"id":1,"source":"s","lat":47,"lon":8,"is_fast_ac":false,"is_fast_dc":true})";

// A record with `extra` spliced in before its closing brace.
std::string record_with(const std::string& extra) {
  // Dropping the closing brace leaves 74 bytes; after the comma, `extra` starts at byte 76 of the
  // record, which is column 77 once the opening "[" comes before it.
  return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}";
}

TEST(JsonTest, SyntaxErrorsNameWhereReadingStopped) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r\n ", "EOF while parsing a value at line 3 column 1"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n\n[]", "trailing characters at line 3 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[{", "EOF while parsing an object at line 1 column 2"},
      {"[{\"id\"", "EOF while parsing an object at line 1 column 6"},
      {"[{\"id\":", "EOF while parsing a value at line 1 column 7"},
      {"[{\"id\" 1}]", "expected `:` at line 1 column 8"},
      {"[{\"id\":1 \"x\":2}]", "expected `,` or `}` at line 1 column 10"},
      {"[{\"id\":1,}]", "trailing comma at line 1 column 10"},
      {"[{1:2}]", "key must be a string at line 1 column 3"},
      {"[" + kMinimal + " " + kMinimal + "]",
       "expected `,` or `]` at line 1 column 78"},
      {"[" + kMinimal + ",]", "trailing comma at line 1 column 78"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[\"ab", "EOF while parsing a string at line 1 column 4"},
      {"[\"a\\x\"]", "invalid escape at line 1 column 5"},
      {"[\"a\tb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 4"},
      {std::string("[\"a\0b\"]", 7),
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 4"},
      {"[" + kMinimal + "]" + std::string(1, '\0'),
       "trailing characters at line 1 column 78"},
      {"[\"\\ud800\"]",
       "lone leading surrogate in hex escape at line 1 column 8"},
      {"[1e400]", "number out of range at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonTest, SkippedValuesAreFullyChecked) {
  // Here `nul` occupies columns 94-96 and the error falls on the `}` at 97, the byte after the bad
  // word, just as `[nul]` fails at column 5.
  EXPECT_EQ(error_of("[" + record_with(R"("x":{"a":[1,{"b":nul}]})") + "]"),
            "expected ident at line 1 column 97");
  EXPECT_EQ(error_of("[" + record_with(R"("x":[1 2])") + "]"),
            "expected `,` or `]` at line 1 column 84");
  EXPECT_EQ(error_of("[" + record_with(R"("x":"\q")") + "]"),
            "invalid escape at line 1 column 83");
  // Unknown keys with any value, repeated, are skipped.
  Result<Records> r = decode_both(
      "[" +
      record_with(
          R"("x":{"a":[1,-2.5e3,{"b":null}],"c":"\u00e9\""},"x":[],"x":true)") +
      "]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().at(0).id, 1);
}

TEST(JsonTest, NestingIsLimited) {
  // The overlay array and the record are two levels; `x` adds the rest.
  auto nested = [](int levels) {
    // The record's own brackets count two levels, so `levels` brackets in `x` give a total depth
    // of levels + 2.
    return "[" +
           record_with("\"x\":" + std::string(levels, '[') +
                       std::string(levels, ']')) +
           "]";
  };
  EXPECT_TRUE(decode_both(nested(json::kMaxNestingDepth - 2)).ok());
  const std::string too_deep = nested(json::kMaxNestingDepth - 1);
  // find('[', 1) is the 0-based offset of the first bracket of `x`; adding kMaxNestingDepth - 1
  // gives the column of the bracket that opens the first level beyond the limit.
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column " +
                                    std::to_string(too_deep.find('[', 1) +
                                                   json::kMaxNestingDepth - 1));
  // Far deeper than any stack could recurse.
  EXPECT_EQ(error_of("[{\"x\":" + std::string(1000000, '[')),
            "recursion limit exceeded at line 1 column 133");
  // Balanced closing brackets change nothing: reading stops at the same over-deep bracket.
  EXPECT_EQ(error_of("[{\"x\":" + std::string(500000, '[') +
                     std::string(500000, ']') + "}]"),
            "recursion limit exceeded at line 1 column 133");
}

TEST(JsonTest, BothLexersAgreeOnStringsAndWhitespace) {
  // The text mixes all four whitespace characters around tokens, every simple escape, a surrogate
  // pair, an escaped NUL, and an operator value longer than 16 bytes with a two-byte character in
  // it.
  const std::string text =
      "\r\n[\t{ \"source\" : "
      "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00\\u0000\" ,"
      " \"id\":-0, \"lat\" :47.5,\"lon\":-8, \"operator\":\"M\xC3\xBCnchen, 16 "
      "chars +\","
      "\"network\":\"\",\"is_fast_ac\":true,\"is_fast_dc\":false }\n]\n\n";
  Result<Records> r = decode_both(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ChargerOverlayRecord& rec = r.value().at(0);
  EXPECT_EQ(rec.source,
            "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" +
                std::string(1, '\0'));
  EXPECT_EQ(rec.id, 0);
  EXPECT_EQ(rec.operator_, "M\xC3\xBCnchen, 16 chars +");
  EXPECT_EQ(rec.network, "");
}

TEST(JsonTest, LoneSurrogatesAreRefusedWhereValuesAreKept) {
  // The lone trailing surrogate is refused at the closing quote, column 95, after the whole string
  // has been read; the key case fails the same way at its own closing quote, column 84.
  EXPECT_EQ(error_of("[" + record_with(R"("operator":"\udc00")") + "]"),
            "invalid unicode code point at line 1 column 95");
  EXPECT_EQ(error_of("[" + record_with(R"("\udc00":1)") + "]"),
            "invalid unicode code point at line 1 column 84");
  // A skipped value is not decoded.
  EXPECT_TRUE(
      decode_both("[" + record_with(R"("x":"\udc00")") + "]", true).ok());
}

TEST(JsonTest, IntegersKeepTheirRange) {
  struct Case {
    std::string id;
    std::string error;  // empty: loads as `value`
    int64_t value = 0;
  };
  const Case cases[] = {
      {"0", "", 0},
      {"-0", "", 0},
      {"9223372036854775807", "", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", "", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"123456789012345678901234567890",
       "invalid value: integer `123456789012345678901234567890`, expected i64"},
      {"12.0", "invalid type: floating point `12.0`, expected i64"},
      {"1e2", "invalid type: floating point `100.0`, expected i64"},
      {"-1.5E-1", "invalid type: floating point `-0.15`, expected i64"},
      {"1e22",
       "invalid type: floating point `10000000000000000000000.0`, expected "
       "i64"},
      {"\"12\"", "invalid type: string \"12\", expected i64"},
      {"\"q\\\"\\n\\u0001\"",
       "invalid type: string \"q\\\"\\n\\u{1}\", expected i64"},
      {"true", "invalid type: boolean `true`, expected i64"},
      {"null", "invalid type: null, expected i64"},
      {"[]", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected i64"},
  };
  for (const Case& c : cases) {
    const std::string text =
        R"([{"id":)" + c.id +
        R"(,"source":"s","lat":1,"lon":2,"is_fast_ac":true,"is_fast_dc":true}])";
    Result<Records> r = decode_both(text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().message();
      EXPECT_EQ(r.value().at(0).id, c.value) << c.id;
    } else {
      ASSERT_FALSE(r.ok()) << c.id;
      // The error lies after the value, or before a container.
      const std::size_t column =
          c.id[0] == '[' || c.id[0] == '{' ? 7 : 7 + c.id.size();
      EXPECT_EQ(r.error().message(),
                c.error + " at line 1 column " + std::to_string(column));
    }
  }
}

TEST(JsonTest, NumbersRoundToNearest) {
  struct Case {
    std::string literal;
    double lat;
  };
  // 1e-400 underflows quietly to zero, while the overflowing 1.8e308 below is an error; literals
  // with many digits may make the fast lexer give up, which decode_both is told to allow.
  const Case cases[] = {
      {"47.123456789", 47.123456789},
      {"47", 47.0},
      {"-0.0", -0.0},
      {"0.1", 0.1},
      {"1e-7", 1e-7},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"0.30000000000000004", 0.30000000000000004},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.0000000000000000000000000000001234", 1.234e-31},
      {"179769313486231570000000000000000000000.5e270", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    const std::string text =
        R"([{"id":1,"source":"s","lat":)" + c.literal +
        R"(,"lon":2,"is_fast_ac":true,"is_fast_dc":true}])";
    Result<Records> r = decode_both(text, /*fast_may_give_up=*/true);
    ASSERT_TRUE(r.ok()) << c.literal << ": " << r.error().message();
    const double lat = r.value().at(0).lat;
    EXPECT_EQ(lat, c.lat) << c.literal;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of zero is checked separately.
    EXPECT_EQ(std::signbit(lat), std::signbit(c.lat)) << c.literal;
  }
  // The prefix is 28 bytes long, so the 7-byte literal fills columns 29-35, and the error is given
  // at its last byte.
  EXPECT_EQ(error_of(R"([{"id":1,"source":"s","lat":1.8e308}])"),
            "number out of range at line 1 column 35");
  EXPECT_EQ(error_of(R"([{"id":1,"source":"s","lat":"47"}])"),
            "invalid type: string \"47\", expected f64 at line 1 column 32");
}

TEST(JsonTest, FloatFieldsRoundToSinglePrecision) {
  // Read as a double, then rounded once more.
  EXPECT_EQ(json::round_to_float(7.4), 7.4f);
  EXPECT_EQ(json::round_to_float(0.1), 0.1f);
  const double max = std::numeric_limits<float>::max();
  // At the top of the float range one step is 2^104, so adding 2^102 is a quarter step and rounds
  // down to max; adding 2^103 is exactly half a step, and because max has an odd significand the
  // tie goes up, overflowing to infinity.
  EXPECT_EQ(json::round_to_float(max + 0x1p102),
            std::numeric_limits<float>::max());
  EXPECT_EQ(json::round_to_float(-(max + 0x1p103)),
            -std::numeric_limits<float>::infinity());
  EXPECT_EQ(json::round_to_float(1e300),
            std::numeric_limits<float>::infinity());
  // 1e-50 lies below the smallest float subnormal, so it rounds to zero.
  EXPECT_EQ(json::round_to_float(1e-50), 0.0f);

  // 1e39 exceeds the float range and is stored as infinity; the integer literal 22 is accepted for
  // a float field.
  Result<Records> r = decode_both(
      "[" +
      record_with(R"("power_kw":7.4,"edge_offset_m":1e39,"type2_max_kw":22)") +
      "]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().at(0).power_kw, 7.4f);
  EXPECT_EQ(r.value().at(0).edge_offset_m,
            std::numeric_limits<float>::infinity());
  EXPECT_EQ(r.value().at(0).type2_max_kw, 22.0f);
  // `true` fills columns 88-91, so the type error is given at its last byte.
  EXPECT_EQ(error_of("[" + record_with(R"("power_kw":true)") + "]"),
            "invalid type: boolean `true`, expected f32 at line 1 column 91");
}

TEST(JsonTest, Utf8CheckMatchesTheDecoder) {
  // Every invalid byte, at every place around the 16-byte blocks.
  const std::string bad[] = {"\xFF",         "\xC0\xAF",
                             "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             "\xE2\x82",     "\x80"};
  for (const std::string& b : bad) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string s(40, 'a');
      s.insert(at, b);
      EXPECT_FALSE(is_valid_utf8(s)) << at;
      // Cutting the text right after the bad bytes puts the fault at the very end of the input.
      EXPECT_FALSE(is_valid_utf8(s.substr(0, at + b.size())));
    }
  }
  // Valid one-, two-, three- and four-byte sequences, shifted by 0 to 19 bytes so that they
  // straddle block boundaries.
  const std::string good = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD" +
                           std::string(33, 'z');
  for (std::size_t at = 0; at < 20; ++at)
    EXPECT_TRUE(is_valid_utf8(std::string(at, 'x') + good));
}

TEST(JsonTest, FastLexerChecksTheEncoding) {
  // It alone checks a text that decodes: bytes above 0x7F may only stand in
  // strings, and there they must form UTF-8.
  for (const std::string& operator_name :
       {std::string("M\xC3\xBCnchen"),
        std::string("\xEF\xBF\xBD \xF0\x9F\x94\x8C\\n")}) {
    const json::Text ok = json::Text::copy_of(
        "[" + record_with("\"operator\":\"" + operator_name + "\"") + "]");
    Records records;
    EXPECT_TRUE(json::decode_fast(ok, json::kRootSpec<Records>, &records))
        << operator_name;
  }
  // The last case is valid UTF-8, but it stands outside a string after a number, which the fast
  // lexer refuses, while the full decode reports a JSON type error at the `1` in column 88.
  for (const std::string& bad :
       {std::string("\"M\xFCnchen\""), std::string("\"\xED\xA0\x80\\n\""),
        std::string("\"\xC3\""), std::string("1\xC3\xA9")}) {
    const std::string text = "[" + record_with("\"operator\":" + bad) + "]";
    Records records;
    EXPECT_FALSE(json::decode_fast(json::Text::copy_of(text),
                                   json::kRootSpec<Records>, &records))
        << bad;
    // An encoding failure is reported by decode without a position.
    Result<Records> r = json::decode<Records>(json::Text::copy_of(text));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().message(),
        bad[0] == '1'  // valid UTF-8 outside a string: a JSON error
            ? "invalid type: integer `1`, expected a string at line 1 column 88"
            : "stream did not contain valid UTF-8");
  }
}

// OS errors come back as the system's message followed by "(os error N)".
TEST(JsonTest, ReadTextFileReportsTheOsError) {
  const std::string dir = testing::TempDir();
  Result<json::Text> missing = json::read_text_file(dir + "/no-such-file.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "No such file or directory (os error 2)");
  Result<json::Text> directory = json::read_text_file(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");

  const std::string path = dir + "/json_test_latin1.json";
  // The byte 0xDF followed by an ASCII letter is not valid UTF-8, so read_text_file fails even
  // though read_file would succeed.
  std::ofstream(path) << "[\"Stra\xDF"
                         "e\"]";
  Result<json::Text> latin1 = json::read_text_file(path);
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().message(), "stream did not contain valid UTF-8");
  std::remove(path.c_str());
}

// position_after counts lines from 1 and columns in bytes from the last newline, so offset 7,
// after "cd" and a two-byte character, is column 4 and not 3.
TEST(JsonTest, PositionCountsBytesOfTheLine) {
  const std::string text = "ab\ncd\xC3\xA9\n";
  EXPECT_EQ(json::position_after(text, 0).line, 1u);
  EXPECT_EQ(json::position_after(text, 0).column, 0u);
  EXPECT_EQ(json::position_after(text, 2).column, 2u);
  EXPECT_EQ(json::position_after(text, 3).line, 2u);
  EXPECT_EQ(json::position_after(text, 3).column, 0u);
  EXPECT_EQ(json::position_after(text, 7).column, 4u);
}

}  // namespace
}  // namespace routing_store
