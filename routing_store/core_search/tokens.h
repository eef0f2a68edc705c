#pragma once

// The token rule shared by queries, candidate texts and the index: lower-case
// the text (Unicode 17.0 full lower-case mapping, Final_Sigma included), cut it
// at every character that is not alphanumeric, keep the pieces of at least two
// scalar values. Pure functions; invalid UTF-8 reads as U+FFFD.

#include <string>
#include <string_view>
#include <vector>

namespace routing_store::core_search {

// The tokens of `text` in order of appearance, repeats kept.
std::vector<std::string> query_tokens_ordered(std::string_view text);

// The distinct tokens of `text` in ascending byte order.
std::vector<std::string> query_tokens_for_and(std::string_view text);

// True iff `phrase_tokens` is not empty and its tokens occur among the tokens
// of `text` in the given order (not necessarily adjacent).
bool phrase_tokens_in_order(std::string_view text,
                            const std::vector<std::string>& phrase_tokens);

// `text` with every run of separators replaced by one space and leading and
// trailing separators removed. Case is kept.
std::string normalize_token_gaps(std::string_view text);

}  // namespace routing_store::core_search
