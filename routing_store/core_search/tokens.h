#pragma once

// The token rule shared by queries, candidate texts and the index: lower-case
// the text (Unicode 17.0 full lower-case mapping, Final_Sigma included), cut it
// at every character that is not alphanumeric (see unicode.h), keep the pieces
// of at least two scalar values. Separation is decided after lower-casing, so
// U+0130 (i + combining dot above) ends a piece after its i. Tokens are valid
// UTF-8 even when the text is not: invalid UTF-8 reads as U+FFFD, a separator.
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace routing_store::core_search {

// The tokens of `text` in order of appearance, repeats kept.
std::vector<std::string> query_tokens_ordered(std::string_view text);

// The distinct tokens of `text` in ascending byte order (code-point order).
std::vector<std::string> query_tokens_for_and(std::string_view text);

// True iff `phrase_tokens` is not empty and its tokens occur among the tokens
// of `text` in the given order (not necessarily adjacent; a token listed twice
// must occur twice). The phrase tokens are compared byte for byte as given.
bool phrase_tokens_in_order(std::string_view text,
                            const std::vector<std::string>& phrase_tokens);

// `text` with every run of separators replaced by one space and leading and
// trailing separators removed. Case is kept; one-character pieces are kept.
std::string normalize_token_gaps(std::string_view text);

}  // namespace routing_store::core_search
