/*
 * Parses one input line into an InputDocument by running a rapidjson SAX reader over the buffer in
 * place. LineHandler receives the reader's events. It maps each key to a Field, records which keys
 * were seen and which got a value, and converts every number itself from its literal text.
 * parse_document_line sets the reader's flags, reports the handler's own message ahead of
 * rapidjson's, and then requires text, lat and lon. Each field error combines the field's name and
 * its rule, both taken from tables indexed by Field.
 */
#include "input_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace varnu_index_build {

using routing_store::Error;
using routing_store::Result;

namespace {

// Each Field is a bit position in seen_ and present_ and an index into kFieldNames and
// kFieldRules. kFieldCount (8) sizes both tables and marks a key that matched no name.
enum Field : unsigned {
  kText,
  kLat,
  kLon,
  kKey,
  kCodeA,
  kCodeB,
  kRef,
  kImportance,
  kFieldCount
};

// Must stay in Field order: Key() turns a matching position into the Field.
constexpr const char* kFieldNames[kFieldCount] = {
    "text", "lat", "lon", "key", "code_a", "code_b", "ref", "importance"};

// The second half of every bad_value() message, in Field order.
constexpr const char* kFieldRules[kFieldCount] = {
    "must be a string",
    "must be a number from -90 to 90",
    "must be a number from -180 to 180",
    "must be an integer from 0 to 18446744073709551615, or null",
    "must be an integer from 0 to 255, or null",
    "must be an integer from 0 to 255, or null",
    "must be an integer from 0 to 65534, or null for none",
    "must be a number of at least 0 (at most about 3.4e38), or null",
};

// SAX handler for one line: a flat object of known keys.
class LineHandler {
 public:
  using Ch = char;
  explicit LineHandler(InputDocument& doc) : doc_(doc) {}

  const std::string& error() const { return error_; }
  unsigned present() const { return present_; }

  // Only one top-level object is accepted. An object nested under a key fails as a bad value of
  // that key.
  bool StartObject() {
    if (depth_ == 0 && !started_) {
      started_ = true;
      ++depth_;
      return true;
    }
    return depth_ == 0 ? not_an_object() : bad_value();
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() { return depth_ == 0 ? not_an_object() : bad_value(); }
  bool EndArray(rapidjson::SizeType) { return true; }

  // Scans all eight names. An unknown key leaves field_ at kFieldCount and stops the parse. seen_
  // catches a key given twice, even if its first value was null.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view key(s, n);
    field_ = kFieldCount;
    for (unsigned i = 0; i < kFieldCount; ++i) {
      if (key == kFieldNames[i]) field_ = Field(i);
    }
    if (field_ == kFieldCount)
      return fail("unknown key \"" + std::string(key) + "\"");
    if (seen_ & (1u << field_))
      return fail("duplicate key \"" + std::string(key) + "\"");
    seen_ |= 1u << field_;
    return true;
  }

  // Null is refused for text, lat and lon. For the optional fields it leaves the default in place
  // and does not set the field's present_ bit.
  bool Null() {
    if (depth_ == 0) return not_an_object();
    if (field_ == kText || field_ == kLat || field_ == kLon) return bad_value();
    return true;  // an optional value given as null is absent
  }
  bool Bool(bool) { return depth_ == 0 ? not_an_object() : bad_value(); }
  // With in-place parsing the unescaped string stays in the caller's buffer, so doc_.text is valid
  // only while that buffer lives.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 0) return not_an_object();
    if (field_ != kText) return bad_value();
    doc_.text = std::string_view(s, n);
    present_ |= 1u << kText;
    return true;
  }
  // With numbers read as their literal text (below), these are not called.
  bool Int(int) { return bad_value(); }
  bool Uint(unsigned) { return bad_value(); }
  bool Int64(int64_t) { return bad_value(); }
  bool Uint64(uint64_t) { return bad_value(); }
  bool Double(double) { return bad_value(); }

  // Numbers arrive as their literal text and are converted here exactly:
  // integers as such, coordinates correctly rounded to single precision.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 0) return not_an_object();
    const char* const end = s + n;
    const bool negative = n > 0 && s[0] == '-';
    // The unsigned from_chars takes no sign, so the magnitude is parsed and the sign is kept
    // apart.
    const char* const magnitude = negative ? s + 1 : s;
    Number num;
    if (std::find_if(s, end, [](char c) {
          return c == '.' || c == 'e' || c == 'E';
        }) == end) {
      const auto [ptr, ec] = std::from_chars(magnitude, end, num.u);
      num.integer = ec == std::errc() && ptr == end;
      num.negative = negative && num.u != 0;
    }
    // The double has to consume the whole literal, or the value is refused.
    const auto [dptr, dec] = std::from_chars(s, end, num.d);
    const auto [fptr, fec] = std::from_chars(s, end, num.f);
    if (dec != std::errc() || dptr != end) return bad_value();
    // If the float parse fails, f is taken from the double instead.
    if (fec != std::errc() || fptr != end) num.f = static_cast<float>(num.d);
    return number(num);
  }

 private:
  struct Number {
    bool integer = false;   // written without fraction or exponent, fits u64
    bool negative = false;  // below zero
    uint64_t u = 0;         // the magnitude, when integer
    double d = 0;
    float f = 0;
  };

  // Range checks use the double, but lat, lon and importance store the float. Each check is
  // written as !(in range), so NaN fails too.
  bool number(const Number& n) {
    switch (field_) {
      case kLat:
      case kLon: {
        const double limit = field_ == kLat ? 90 : 180;
        if (!(n.d >= -limit && n.d <= limit)) return bad_value();
        (field_ == kLat ? doc_.lat : doc_.lon) = n.f;
        break;
      }
      case kKey:
        if (!n.integer || n.negative) return bad_value();
        doc_.key = n.u;
        doc_.has_key = true;
        break;
      case kCodeA:
      case kCodeB:
        if (!n.integer || n.negative || n.u > 255) return bad_value();
        (field_ == kCodeA ? doc_.code_a : doc_.code_b) =
            static_cast<uint8_t>(n.u);
        break;
      case kRef:
        // 65535 is refused because the document's default ref of 0xFFFF stands for none.
        if (!n.integer || n.negative || n.u >= 0xFFFF) return bad_value();
        doc_.ref = static_cast<uint16_t>(n.u);
        break;
      case kImportance:
        // n.d >= 0 refuses negatives and NaN but accepts "-0". The finiteness test on f refuses
        // values beyond float range.
        if (!(n.d >= 0) || !std::isfinite(n.f)) return bad_value();
        doc_.importance = n.f;
        doc_.has_importance = true;
        break;
      default:
        return bad_value();
    }
    // Reached only on success. parse_document_line reads these bits to check the required keys.
    present_ |= 1u << field_;
    return true;
  }

  bool not_an_object() { return fail("each line must be one JSON object"); }
  bool bad_value() {
    return fail(std::string("\"") + kFieldNames[field_] + "\" " +
                kFieldRules[field_]);
  }
  // Keeps the first message. Handler failures after it do not overwrite it.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  InputDocument& doc_;
  int depth_ = 0;
  bool started_ = false;
  Field field_ = kText;
  unsigned seen_ = 0;
  unsigned present_ = 0;
  std::string error_;
};

}  // namespace

// When a handler returns false, rapidjson also reports an error. The handler's own message is more
// specific, so it is checked first.
Result<InputDocument> parse_document_line(char* line, std::size_t size) {
  InputDocument doc;
  LineHandler handler(doc);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(line);
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(in, handler);
  if (!handler.error().empty()) return Error(handler.error());
  if (parsed.IsError()) {
    // The offset is clamped to the line length and made 1-based. An error at offset 0 is reported
    // as column 1.
    const std::size_t column = std::min(parsed.Offset(), size) + 1;
    return Error(std::string("invalid JSON at column ") +
                 std::to_string(column) + ": " +
                 rapidjson::GetParseError_En(parsed.Code()));
  }
  for (Field f : {kText, kLat, kLon}) {
    if (!(handler.present() & (1u << f)))
      return Error(std::string("missing key \"") + kFieldNames[f] + "\"");
  }
  return doc;
}

// An empty line also counts as blank.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace varnu_index_build
