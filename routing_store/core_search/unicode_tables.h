#pragma once

// Internal: the Unicode 17.0 character data of the token rule and the inline
// lookups the tokenizer's hot loop uses. The tables live in the generated
// unicode_tables.cc (scripts/gen-unicode-tables.mjs). Callers outside
// core_search use unicode.h.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "routing_store/utf8.h"

namespace routing_store::core_search::unicode_data {

// Character flags.
enum : std::uint8_t {
  kAlphanumeric = 1,   // Alphabetic, or general category Nd, Nl or No
  kCased = 2,          // Cased
  kCaseIgnorable = 4,  // Case_Ignorable
  kWhiteSpace = 8,     // White_Space
  kSpecialLower = 16,  // full lower-case mapping is in kSpecialLowers
};

// A class of code points with the same flags and the same simple lower-case
// mapping, given as the difference lower - cp (0 when cp has none).
struct CharClass {
  std::uint8_t flags;
  std::int32_t lower_delta;
};

// A full lower-case mapping that is not the simple one (U+0130 -> i U+0307).
struct SpecialLower {
  char32_t cp;
  std::uint8_t size;
  char32_t lower[3];
};

inline constexpr int kBlockShift = 7;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;
inline constexpr char32_t kCapitalSigma = 0x03A3;
inline constexpr char32_t kSmallSigma = 0x03C3;
inline constexpr char32_t kFinalSigma = 0x03C2;

extern const CharClass kClasses[];
extern const std::uint16_t kStage1[];
extern const std::uint8_t kStage2[];
extern const SpecialLower kSpecialLowers[];
extern const std::size_t kSpecialLowerCount;

// The class of cp. Values above U+10FFFF read as unassigned.
inline const CharClass& char_class(char32_t cp) {
  if (cp > kMaxCodePoint) cp = 0xFFFF;  // a noncharacter: no flags, no mapping
  const std::size_t block = kStage1[cp >> kBlockShift];
  return kClasses[kStage2[(block << kBlockShift) |
                          (cp & ((1u << kBlockShift) - 1))]];
}

inline const SpecialLower* find_special_lower(char32_t cp) {
  for (std::size_t k = 0; k < kSpecialLowerCount; ++k) {
    if (kSpecialLowers[k].cp == cp) return &kSpecialLowers[k];
  }
  return nullptr;
}

// Tracks the left half of the Final_Sigma condition while a text is walked
// forward: whether the last character that is not Case_Ignorable was Cased.
// As in ICU and most libraries, a character that is both Cased and
// Case_Ignorable is skipped as case-ignorable.
struct CasedBefore {
  bool value = false;
  void after(std::uint8_t flags) {
    if (!(flags & kCaseIgnorable)) value = (flags & kCased) != 0;
  }
};

// The right half of the Final_Sigma condition: true iff, skipping
// Case_Ignorable characters, the first character of text[i..] is Cased.
inline bool cased_follows(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const std::uint8_t flags = char_class(decode_utf8(text, i)).flags;
    if (!(flags & kCaseIgnorable)) return (flags & kCased) != 0;
  }
  return false;
}

// Calls emit(lower_cp) for each scalar value of the full lower-case mapping of
// cp, the character of `text` that ends at byte `next`. `before` is the
// Final_Sigma state for the characters in front of cp.
template <typename Emit>
inline void lower_case(char32_t cp, const CharClass& cls, CasedBefore before,
                       std::string_view text, std::size_t next, Emit&& emit) {
  if (cp == kCapitalSigma) {
    emit(before.value && !cased_follows(text, next) ? kFinalSigma
                                                    : kSmallSigma);
  } else if (cls.flags & kSpecialLower) {
    const SpecialLower* s = find_special_lower(cp);
    for (std::size_t k = 0; k < s->size; ++k) emit(s->lower[k]);
  } else {
    emit(
        static_cast<char32_t>(static_cast<std::int32_t>(cp) + cls.lower_delta));
  }
}

}  // namespace routing_store::core_search::unicode_data
