/*
 * Folds UTF-8 text one character at a time. ASCII bytes are copied through, and every other
 * sequence is decoded and then replaced by its fold table entry or re-encoded unchanged. fold_text
 * and fold_token build on append_folded, and folds_to_itself applies the same rules without
 * producing output.
 */
#include "routing_store/core_search/fold.h"

#include <algorithm>

#include "routing_store/core_search/fold_tables.h"
#include "routing_store/utf8.h"

namespace routing_store::core_search {

namespace {

using fold_data::FoldEntry;

// The entry of `c`, or nullptr when it folds to itself.
const FoldEntry* find_fold(char32_t c) {
  const FoldEntry* begin = fold_data::kFolds;
  const FoldEntry* end = begin + fold_data::kFoldCount;
  // Binary search that depends on kFolds being sorted by code point; it yields the first entry
  // whose cp is not below c.
  const FoldEntry* it = std::lower_bound(
      begin, end, c, [](const FoldEntry& e, char32_t v) { return e.cp < v; });
  return it != end && it->cp == c ? it : nullptr;
}

}  // namespace

void append_folded(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // decode_utf8 advances i past the whole sequence, which keeps the loop moving on multi-byte
    // and invalid input.
    const char32_t c = decode_utf8(text, i);
    if (const FoldEntry* e = find_fold(c)) {
      out.append(e->text, e->size);
    } else {
      append_utf8(out, c);
    }
  }
}

std::string fold_text(std::string_view text) {
  std::string out;
  // The folded form may be longer (ß to ss) or shorter (dropped marks), so the input size is only
  // a starting estimate.
  out.reserve(text.size());
  append_folded(text, out);
  return out;
}

std::string fold_token(std::string_view token) {
  std::string out = fold_text(token);
  // A non-empty token folds to nothing only when it is made entirely of characters with empty
  // entries.
  if (out.empty()) out.assign(token);
  return out;
}

bool folds_to_itself(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = decode_utf8(text, i);
    if (find_fold(c) != nullptr) return false;
    // Invalid UTF-8 is rewritten as U+FFFD by folding.
    if (c == kReplacementCharacter && text.substr(at, i - at) != "\xEF\xBF\xBD")
      return false;
  }
  return true;
}

}  // namespace routing_store::core_search
