#pragma once

// One line of the builder's input: a flat JSON object of known keys (the
// format is described in index_builder.h). Stateless; safe to call from
// several threads at once on different buffers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "routing_store/error.h"

namespace varnu_index_build {

// One parsed input line. `text` points into the parsed buffer.
struct InputDocument {
  std::string_view text;
  float lat = 0;
  float lon = 0;
  uint64_t key = 0;
  bool has_key = false;
  uint8_t code_a = 0;
  uint8_t code_b = 0;
  uint16_t ref = 0xFFFF;
  float importance = 0;
  bool has_importance = false;
};

// Parses one line in place (the buffer is modified; `doc.text` points into
// it). REQUIRES: line[size] is '\0'. Errors carry no line number.
routing_store::Result<InputDocument> parse_document_line(char* line,
                                                         std::size_t size);

// Returns true iff `line` holds nothing but spaces, tabs and carriage returns.
bool is_blank_line(std::string_view line);

}  // namespace varnu_index_build
