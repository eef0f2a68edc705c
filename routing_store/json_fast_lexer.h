#pragma once

// The lexer for the common case: strict, fast, and giving up at anything
// irregular, which the exact reader (json_errors.h) then names.

#include "routing_store/json_record.h"
#include "routing_store/json_text.h"

namespace routing_store::json {

// Decodes `text` as exactly one JSON value, followed by nothing but
// whitespace, into `*object`, whose type `root` describes, with the lexer for
// the common case. Returns true only if the text is UTF-8 too. Returns false
// when that lexer gives up: at any syntax, encoding or field error, and at
// rare valid input it leaves to decode_exact (numbers with exponents beyond
// 280). The object may then be partly filled.
bool decode_fast(const Text& text, const FieldSpec& root, void* object);

}  // namespace routing_store::json
