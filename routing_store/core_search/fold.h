#pragma once

// Accent folding for forgiving searches: each character of a lower-cased text
// is replaced by its canonical decomposition without the nonspacing marks,
// and letters that carry an accent or a ligature without a decomposition by
// their plain letters (ß -> ss, æ -> ae, ø -> o, ł -> l, đ -> d, œ -> oe,
// ı -> i, þ -> th, ...). Unicode 17.0 data, generated into fold_tables.cc by
// scripts/gen-fold-tables.mjs. ASCII folds to itself. Folding works character
// by character, so a folded text's substrings are the folds of its
// substrings. Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

namespace routing_store::core_search {

// The folded form of `text` appended to `out`. Invalid UTF-8 reads as U+FFFD,
// which folds to itself.
void append_folded(std::string_view text, std::string& out);

// The folded form of `text`.
std::string fold_text(std::string_view text);

// The folded form of a token, or the token itself when folding would leave
// nothing of it (a token made only of nonspacing marks).
std::string fold_token(std::string_view token);

// True iff `text` folds to itself.
bool folds_to_itself(std::string_view text);

}  // namespace routing_store::core_search
