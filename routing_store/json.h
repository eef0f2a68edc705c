#pragma once

// The typed JSON reading layer under the manifest and charger overlay readers.
//
// A JSON text is decoded straight into typed records while it is read; there
// is no document tree. A record type declares its fields once, in format
// order, with a json::Schema<T> specialisation, and that one declaration
// serves both forms of a record: the keyed form (an object; unknown keys are
// skipped, a repeated key is an error, the first missing required key is
// reported) and the positional form (an array of all the values in field
// order). Errors are messages ending in " at line L column C".
//
// Two lexers feed the decoder the same events: a strict one written for the
// common case, which gives up at anything irregular, and RapidJSON's SAX
// reader, the reader of record, which then decodes again from the start and
// names the error.
//
// The layer's parts: json_text.h (the text and reading it from a file),
// json_scalar.h (scalar values and their types), json_record.h (record
// declarations), json_fast_lexer.h and json_errors.h (the two readers).
//
// Example:
//   template <> struct json::Schema<ConnectorOffer> {
//     static constexpr std::string_view kName = "ConnectorOffer";
//     static constexpr json::FieldSpec kFields[] = {
//         json::field<&ConnectorOffer::plug>("plug"), ...};
//   };
//   Result<std::vector<ConnectorOffer>> offers =
//       json::decode<std::vector<ConnectorOffer>>(text);

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "routing_store/error.h"
#include "routing_store/json_errors.h"
#include "routing_store/json_fast_lexer.h"
#include "routing_store/json_record.h"
#include "routing_store/json_scalar.h"
#include "routing_store/json_text.h"
#include "routing_store/utf8.h"

namespace routing_store::json {

// Decodes `text`, any bytes, as one value of type T: a record, or a
// std::vector of records. Nothing is returned on error: kNotUtf8 (then
// `*not_utf8` is set, if given) or the JSON reader's message.
template <typename T>
Result<T> decode(const Text& text, bool* not_utf8 = nullptr) {
  T value{};
  if (decode_fast(text, kRootSpec<T>, &value)) return value;
  // Name the error: the encoding first, as if checked while reading.
  if (!is_valid_utf8(text.view())) {
    if (not_utf8 != nullptr) *not_utf8 = true;
    return Error(std::string(kNotUtf8));
  }
  value = T{};
  Result<void> r = decode_exact(text, kRootSpec<T>, &value);
  if (!r.ok()) return std::move(r).error();
  return value;
}

// Reads the file at `path` and decodes it as one value of type T. A read
// error (I/O, UTF-8) gets the context `read_context` + path, a JSON error
// `parse_context` + path, with the path shown by display_path.
template <typename T>
Result<T> load_file(const std::filesystem::path& path,
                    std::string_view read_context,
                    std::string_view parse_context) {
  Result<Text> text = read_file(path);
  if (!text.ok()) {
    return std::move(text).error().context(std::string(read_context) +
                                           display_path(path));
  }
  bool not_utf8 = false;
  Result<T> value = decode<T>(text.value(), &not_utf8);
  if (!value.ok()) {
    return std::move(value).error().context(
        std::string(not_utf8 ? read_context : parse_context) +
        display_path(path));
  }
  return value;
}

}  // namespace routing_store::json
