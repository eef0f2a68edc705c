#pragma once

// Naming JSON errors: the exact reader, RapidJSON's lexer feeding the
// decoder, which names the first error of a text with the reader's message
// and its line and column.

#include <cstddef>
#include <string_view>

#include "routing_store/error.h"
#include "routing_store/json_record.h"
#include "routing_store/json_text.h"

namespace routing_store::json {

// 1-based line and column of a place in a text. The column counts the bytes
// of the line up to and including the character where reading stopped (0
// when it stopped before the line's first character).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// The position after text[0, index).  REQUIRES: index <= text.size()
TextPosition position_after(std::string_view text, std::size_t index);

// As decode_fast, with RapidJSON as the lexer. Errors are the reader's
// messages followed by " at line L column C"; the object may then be partly
// filled. Works on a copy of the text.  REQUIRES: `text` is UTF-8.
Result<void> decode_exact(const Text& text, const FieldSpec& root,
                          void* object);

}  // namespace routing_store::json
