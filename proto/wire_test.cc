/*
 * Tests the wire primitives. Varints are encoded and decoded at each byte-length boundary. Failed
 * reads of varints, lengths, fixed64 values and a truncated group must leave their view unmoved.
 * Fixed64 and double values use little-endian byte order.
 */
#include "proto/wire.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace proto::wire {
namespace {

TEST(WireTest, VarintRoundTripAtEveryLengthBoundary) {
  struct Case {
    uint64_t value;
    std::size_t length;
  };
  // Each pair sits just below or at a length step. For example, 1<<35 needs 36 bits, so
  // varint_length gives (36+6)/7 = 6, while one less needs 35 bits and gives 5; 1<<63 needs 64
  // bits, giving 70/7 = 10.
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {127, 1},
      {128, 2},
      {16383, 2},
      {16384, 3},
      {(uint64_t{1} << 35) - 1, 5},
      {uint64_t{1} << 35, 6},
      {(uint64_t{1} << 63) - 1, 9},
      {uint64_t{1} << 63, 10},
      {std::numeric_limits<uint64_t>::max(), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint_length(c.value), c.length);
    char buf[10];
    ASSERT_EQ(put_varint(buf, c.value) - buf,
              static_cast<std::ptrdiff_t>(c.length));
    std::string bytes(buf, c.length);
    // The trailing text checks that get_varint stops exactly at the end of the varint and leaves
    // what follows in the view.
    bytes += "rest";
    std::string_view in = bytes;
    uint64_t got = 0;
    ASSERT_EQ(get_varint(&in, &got), DecodeStatus::kOk);
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(in, "rest");
  }
}

// Each failing read leaves the view where it was.
TEST(WireTest, FailedReadsDoNotAdvance) {
  struct Case {
    std::string bytes;
    DecodeStatus status;
  };
  const std::string ten_continued(10, '\x80');
  // Covers an empty view, a lone continuation byte and one cut short, an eleventh byte
  // (parse_varint_slow clamps to ten, and all ten still continue), and a tenth byte carrying more
  // than bit 63.
  const Case varints[] = {
      {"", DecodeStatus::kInvalidVarint},
      {"\x80", DecodeStatus::kInvalidVarint},
      {"\xFF\xFF", DecodeStatus::kInvalidVarint},
      {ten_continued + '\x01', DecodeStatus::kInvalidVarint},  // 11 bytes
      {std::string(9, '\xFF') + '\x02',
       DecodeStatus::kInvalidVarint},  // 10th byte above 1
  };
  for (const Case& c : varints) {
    std::string_view in = c.bytes;
    uint64_t v;
    EXPECT_EQ(get_varint(&in, &v), c.status);
    EXPECT_EQ(in.size(), c.bytes.size());
  }

  // The lengths fail in three ways: a length that claims one byte more than follows, a length
  // varint that is itself cut short, and a ten-byte length far larger than the empty remainder.
  const Case lengths[] = {
      {"\x03"
       "ab",
       DecodeStatus::kBufferUnderflow},
      {"\x80", DecodeStatus::kInvalidVarint},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01",
       DecodeStatus::kBufferUnderflow},
  };
  for (const Case& c : lengths) {
    std::string_view in = c.bytes;
    std::string_view bytes;
    EXPECT_EQ(get_length_delimited(&in, &bytes), c.status);
    EXPECT_EQ(in.size(), c.bytes.size());
  }

  std::string_view seven = "1234567";
  uint64_t v;
  EXPECT_EQ(get_fixed64(&seven, &v), DecodeStatus::kBufferUnderflow);
  EXPECT_EQ(seven.size(), 7u);

  // A group cut short: the key inside it is missing.
  std::string_view group = "\x08\x01";
  const Key start{0x4B, 9, WireType::kStartGroup};
  Key rejected;
  // After the inner field is skipped, no end-group key remains. get_key on the empty rest
  // therefore fails as an invalid varint, and the outer view keeps both bytes.
  EXPECT_EQ(skip_field(&group, start, &rejected), DecodeStatus::kInvalidVarint);
  EXPECT_EQ(group.size(), 2u);
}

TEST(WireTest, Fixed64IsLittleEndian) {
  char buf[8];
  // The least significant byte is written first, so the bytes come out in the reverse of the
  // constant's digit order.
  put_fixed64(buf, 0x0102030405060708);
  EXPECT_EQ(std::string(buf, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  std::string_view in(buf, 8);
  double d;
  ASSERT_EQ(get_double(&in, &d), DecodeStatus::kOk);
  // get_double only reinterprets the bits, so the same 64-bit pattern comes back unchanged.
  EXPECT_EQ(std::bit_cast<uint64_t>(d), 0x0102030405060708u);
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace proto::wire
