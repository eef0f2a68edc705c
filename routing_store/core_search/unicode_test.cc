#include "routing_store/core_search/unicode.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace routing_store::core_search {
namespace {

TEST(UnicodeTest, CharacterProperties) {
  struct Case {
    char32_t c;
    bool alphanumeric;
    bool white_space;
  };
  const Case cases[] = {
      {U'a', true, false},
      {U'Z', true, false},
      {U'0', true, false},
      {U'_', false, false},
      {U'-', false, false},
      {U'\'', false, false},
      {U' ', false, true},
      {U'\t', false, true},
      {U'\u0085', false, true},
      {U'\u00A0', false, true},
      {U'\u3000', false, true},
      {U'\u200B', false, false},
      {U'\u180E', false, false},     // not White_Space since Unicode 6.3
      {U'\u00DF', true, false},      // sharp s
      {U'\u0301', false, false},     // combining acute: a separator
      {U'\u0307', false, false},     // combining dot above
      {U'\u0345', true, false},      // combining ypogegrammeni is Alphabetic
      {U'\u0663', true, false},      // Arabic-Indic digit three (Nd)
      {U'\u2160', true, false},      // Roman numeral one (Nl)
      {U'\u00B2', true, false},      // superscript two (No)
      {U'\u00BD', true, false},      // vulgar fraction one half (No)
      {U'\u4E2D', true, false},      // CJK
      {U'\U00010940', true, false},  // Sidetic, new in Unicode 17.0
      {U'\U000323B0', true, false},  // CJK extension J, new in Unicode 17.0
      {U'\uFFFD', false, false},
      {U'\U0001F600', false, false},
      {char32_t{0xD800}, false, false},  // a surrogate is no scalar value
      {char32_t{0x110000}, false, false},
      {char32_t{0xFFFFFFFF}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric);
    EXPECT_EQ(is_white_space(c.c), c.white_space);
  }
  for (char32_t c = 0; c < 0x80; ++c) {
    const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                             (c >= 'A' && c <= 'Z');
    EXPECT_EQ(is_alphanumeric(c), ascii_alnum) << static_cast<int>(c);
  }
}

TEST(UnicodeTest, LowerCaseFullMapping) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Berlin-MITTE 12", "berlin-mitte 12"},
      {"Z\u00DCRICH", "z\u00FCrich"},
      {"\u0130stanbul",
       "i\u0307stanbul"},  // capital I with dot above: two characters
      {"STRA\u1E9EE", "stra\u00DFe"},    // capital sharp s
      {"\u212A", "k"},                   // Kelvin sign
      {"\u023A", "\u2C65"},              // the lower case is longer in UTF-8
      {"\uA7DC", "\u019B"},              // added in Unicode 16.0
      {"\U00010D50", "\U00010D70"},      // Garay, added in Unicode 16.0
      {"\u00DF\uFB01", "\u00DF\uFB01"},  // no lower-case form: kept
      // Final sigma: after a cased letter, with no cased letter after it.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u03A3\u039F", "\u03C3\u03BF"},  // at the start: not final
      {"\u03A3", "\u03C3"},              // alone: not final
      {"\u0391\u03A3 \u0392",
       "\u03B1\u03C2 \u03B2"},  // a space is not case-ignorable
      {"\u0391\u03A3.\u0392", "\u03B1\u03C3.\u03B2"},  // '.' is case-ignorable
      {"\u0391'\u03A3",
       "\u03B1'\u03C2"},  // skips case-ignorable characters before it
      {"\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},  // and after it
      {"1\u03A3", "1\u03C3"},                        // a digit is not cased
      {"A\u03A3", "a\u03C2"},                        // any cased letter counts
      {"\u0391\u03A3\u03A3", "\u03B1\u03C3\u03C2"},
      {"\u0391\u03A3\xFF",
       "\u03B1\u03C2\uFFFD"},      // invalid UTF-8 reads as U+FFFD
      {"a\xE2\x82z", "a\uFFFDz"},  // one U+FFFD per invalid subsequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_lower_full(c.text), c.lower);
  }
}

TEST(UnicodeTest, TrimWhiteSpaceAndCount) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::size_t count;
  };
  const Case cases[] = {
      {"", "", 0},
      {" \t\n", "", 0},
      {"  a  ", "a", 1},
      {"\u3000\u00E9\u00A0", "\u00E9", 1},
      {" ab c\u2028", "ab c", 4},
      {"\u200Bab\u200B", "\u200Bab\u200B",
       4},  // zero width space is not White_Space
      {std::string(" \xC3 ", 3), "\xC3", 1},  // an invalid byte is not trimmed
      {"Berlin Hauptbahnhof", "Berlin Hauptbahnhof", 19},
      {"\xF0\x9F\x98\x80x\xF0\x9F", "\xF0\x9F\x98\x80x\xF0\x9F", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    EXPECT_EQ(count_scalar_values(c.trimmed), c.count);
  }
}

}  // namespace
}  // namespace routing_store::core_search
