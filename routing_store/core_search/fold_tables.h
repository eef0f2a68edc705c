#pragma once

// Internal: the accent folding table, generated into fold_tables.cc by
// scripts/gen-fold-tables.mjs from Unicode 17.0 data. Callers use fold.h.

#include <cstddef>
#include <cstdint>

namespace routing_store::core_search::fold_data {

// The folded form of one character that does not fold to itself: `size`
// bytes of UTF-8 at `text` (possibly none).
struct FoldEntry {
  char32_t cp;
  std::uint8_t size;
  const char* text;
};

// Sorted by code point.
extern const FoldEntry kFolds[];
extern const std::size_t kFoldCount;

}  // namespace routing_store::core_search::fold_data
