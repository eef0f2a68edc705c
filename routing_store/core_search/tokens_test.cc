#include "routing_store/core_search/tokens.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/core_search/reference_for_test.h"

namespace routing_store::core_search {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokensTest, OrderedAndForAnd) {
  struct Case {
    std::string text;
    Tokens ordered;
    Tokens for_and;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"..!", {}, {}},
      {"a b 1 \u00E9", {}, {}},  // one-character words only
      {"St.-Peter-Stra\u00DFe 12",
       {"st", "peter", "stra\u00DFe", "12"},
       {"12", "peter", "st", "stra\u00DFe"}},
      {"A 1 B2 c3d", {"b2", "c3d"}, {"b2", "c3d"}},
      {"O'Brien_Road", {"brien", "road"}, {"brien", "road"}},
      {"Berlin Bahnhof BERLIN",
       {"berlin", "bahnhof", "berlin"},
       {"bahnhof", "berlin"}},
      {"zoo apple ab", {"zoo", "apple", "ab"}, {"ab", "apple", "zoo"}},
      {"Berlin 10115", {"berlin", "10115"}, {"10115", "berlin"}},
      {"Caf\u00E9 Z\u00FCrich",
       {"caf\u00E9", "z\u00FCrich"},
       {"caf\u00E9", "z\u00FCrich"}},
      // Decomposed: u + combining diaeresis splits the word.
      {"Zu\u0308rich", {"zu", "rich"}, {"rich", "zu"}},
      // Greek capitals ending in sigma: the token ends in final sigma.
      {"\u039F\u0394\u039F\u03A3 1",
       {"\u03BF\u03B4\u03BF\u03C2"},
       {"\u03BF\u03B4\u03BF\u03C2"}},
      {"\u03A3\u039F\u03A6\u0399\u0391",
       {"\u03C3\u03BF\u03C6\u03B9\u03B1"},
       {"\u03C3\u03BF\u03C6\u03B9\u03B1"}},
      // Capital I with dot above lower-cases to i + U+0307, a separator.
      {"\u0130stanbul", {"stanbul"}, {"stanbul"}},
      {"AB\u0130CD", {"abi", "cd"}, {"abi", "cd"}},
      // Separation is decided after lower-casing; lengths count scalar values.
      {"\u00C9\u00C9 \u4E2D\u6587 \U0001F600x",
       {"\u00E9\u00E9", "\u4E2D\u6587"},
       {"\u00E9\u00E9", "\u4E2D\u6587"}},
      {"\u0663\u0664 \u2160\u2161 \u00BD",
       {"\u0663\u0664", "\u2170\u2171"},
       {"\u0663\u0664", "\u2170\u2171"}},
      // Code-point order, not UTF-16 order: U+FB01 sorts before U+1F130.
      {"\U00010D50\U00010D51 \uFB01\uFB01",
       {"\U00010D70\U00010D71", "\uFB01\uFB01"},
       {"\uFB01\uFB01", "\U00010D70\U00010D71"}},
      // Invalid UTF-8 reads as U+FFFD, a separator.
      {"ab\xFF"
       "cd\xE2\x82"
       "ef\xC3",
       {"ab", "cd", "ef"},
       {"ab", "cd", "ef"}},
      {std::string("ab\0cd", 5), {"ab", "cd"}, {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(query_tokens_ordered(c.text), c.ordered);
    EXPECT_EQ(query_tokens_for_and(c.text), c.for_and);
  }
}

TEST(TokensTest, PhraseTokensInOrder) {
  struct Case {
    std::string text;
    Tokens phrase;
    bool expected;
  };
  const Case cases[] = {
      {"Hauptstra\u00DFe 5, Berlin Mitte", {"hauptstra\u00DFe", "mitte"}, true},
      {"Hauptstra\u00DFe 5, Berlin Mitte",
       {"mitte", "hauptstra\u00DFe"},
       false},
      {"Hauptstra\u00DFe 5, Berlin Mitte", {}, false},
      {"Main Main Street", {"main", "main"}, true},
      {"Main Street", {"main", "main"}, false},
      {"Main Street", {"main", "street"}, true},
      {"Main Street Main", {"street", "main"}, true},
      {"", {"main"}, false},
      {"..!", {"main"}, false},
      {"a b c", {"a"}, false},           // one-character words are no tokens
      {"Main Street", {"Main"}, false},  // phrase tokens are compared as given
      {"Main Street", {"mai"}, false},   // whole tokens only
      {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(phrase_tokens_in_order(c.text, c.phrase), c.expected);
  }
}

TEST(TokensTest, NormalizeTokenGaps) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"..!", ""},
      {"--Rue  de la Paix, 7--", "Rue de la Paix 7"},
      {"St.-Peter-Stra\u00DFe 12", "St Peter Stra\u00DFe 12"},
      {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3"},  // case kept
      {"Zu\u0308rich", "Zu rich"},
      {"\u0130stanbul", "\u0130stanbul"},  // no lower-casing, so no split
      {" a\xFF\xFE"
       "b ",
       "a b"},
      {"\t\u3000x\u00A0y\n", "x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_token_gaps(c.text), c.expected);
  }
}

// The single-pass functions agree with the plain step-by-step rule on `text`,
// and on phrases taken from `other` and from `text` itself.
void expect_agrees_with_reference(const std::string& text,
                                  const std::string& other_text) {
  SCOPED_TRACE(testing::PrintToString(text));
  const Tokens ordered = query_tokens_ordered(text);
  ASSERT_EQ(ordered, reference::tokens_ordered(text));
  ASSERT_EQ(query_tokens_for_and(text), reference::tokens_for_and(text));
  ASSERT_EQ(normalize_token_gaps(text),
            reference::normalize(reference::decode(text)));
  const Tokens other = query_tokens_ordered(other_text);
  ASSERT_EQ(phrase_tokens_in_order(text, other),
            reference::phrase_in_order(text, other));
  ASSERT_EQ(phrase_tokens_in_order(text, ordered), !ordered.empty());
}

// On random texts full of the awkward cases.
TEST(TokensTest, AgreesWithReferenceOnRandomTexts) {
  reference::TextGenerator gen(20240601);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = gen.text(i % 100 == 0 ? 400 : 24);
    ASSERT_NO_FATAL_FAILURE(expect_agrees_with_reference(text, gen.text(8)));
  }
}

// On texts of long ASCII runs, whose runs and separators fall on and around
// 8- and 16-byte boundaries, mixed with the awkward pieces.
TEST(TokensTest, AgreesWithReferenceOnLongAsciiRuns) {
  reference::TextGenerator gen(8016);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = gen.ascii_heavy_text(i % 50 == 0 ? 60 : 8);
    ASSERT_NO_FATAL_FAILURE(
        expect_agrees_with_reference(text, gen.ascii_heavy_text(2)));
  }
}

}  // namespace
}  // namespace routing_store::core_search
