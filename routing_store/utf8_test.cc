#include "routing_store/utf8.h"

#include <gtest/gtest.h>

namespace routing_store {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"Stra\xC3\x9F"
       "e",
       "Stra\xC3\x9F"
       "e"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xC3", kFffd},      // truncated two-byte sequence
      {"\xE2\x82", kFffd},  // truncated three-byte sequence: one U+FFFD
      {"\xE2\x82"
       "a",
       kFffd + "a"},
      {"\xF0\x9F\x98", kFffd},      // truncated four-byte sequence
      {"\xC0\xAF", kFffd + kFffd},  // overlong: each byte on its own
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80\x80", kFffd + kFffd},
      {kFffd, kFffd},  // a literal U+FFFD is valid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out)
        << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, DecodeAndAppendRoundTrip) {
  for (char32_t cp : {U'a', U'\u00DF', U'\u20AC', U'\U0001F600', U'\u03A3'}) {
    std::string s;
    append_utf8(s, cp);
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8(s, i), cp);
    EXPECT_EQ(i, s.size());
  }
}

}  // namespace
}  // namespace routing_store
