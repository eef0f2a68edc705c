#pragma once

// Unicode 17.0 character properties and the full lower-case mapping used by the
// token rule, for callers that need the same definitions (trimming a query,
// counting its characters). Pure functions; invalid UTF-8 reads as U+FFFD,
// one per maximal invalid subsequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace routing_store::core_search {

// Alphabetic, or a number (general category Nd, Nl or No). In ASCII exactly
// 0-9, A-Z and a-z. Every other character separates tokens.
bool is_alphanumeric(char32_t c);

// The White_Space property.
bool is_white_space(char32_t c);

// The Cased and Case_Ignorable properties (the context of Final_Sigma).
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

// The default full lower-case mapping of `text`, character by character, with
// the Final_Sigma condition for capital sigma and no locale rules. Invalid
// UTF-8 becomes U+FFFD.
std::string to_lower_full(std::string_view text);

// `text` without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The number of Unicode scalar values in `text`; each maximal invalid
// subsequence counts as one.
std::size_t count_scalar_values(std::string_view text);

}  // namespace routing_store::core_search
