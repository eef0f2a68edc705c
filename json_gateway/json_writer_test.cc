/*
 * Checks JsonWriter against libprotobuf's own JSON printer. SetUp() builds one pool from a
 * compiled descriptor set and a small schema written as text, and puts a type resolver over that
 * pool so libprotobuf prints the same bytes the writer gets. Values draws seeded random scalars,
 * strings and bytes weighted to edge cases, and fill() sets them into dynamic messages through
 * reflection. expect_random_as_printed() serializes each message and passes the bytes to
 * expect_as_printed(), which requires output equal to libprotobuf's, byte for byte, or, where
 * allowed, a refusal that leaves the output untouched. The tests cover the types of two services,
 * every scalar kind, and hand-written wire bytes.
 */
#include "json_gateway/json_writer.h"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <gtest/gtest.h>

#include "proto/reflection.h"
#include "routing_store/utf8.h"

namespace json_gateway {
namespace {

namespace pb = google::protobuf;

// Every scalar kind, packed and not, bytes and a message that holds itself.
constexpr std::string_view kKindsSchema = R"pb(
  name: "kinds.proto"
  package: "kinds"
  syntax: "proto3"
  message_type {
    name: "Kinds"
    field { name: "a_double" number: 1 type: TYPE_DOUBLE label: LABEL_OPTIONAL }
    field { name: "a_float" number: 2 type: TYPE_FLOAT label: LABEL_OPTIONAL }
    field { name: "an_int32" number: 3 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field { name: "a_sint32" number: 4 type: TYPE_SINT32 label: LABEL_OPTIONAL }
    field {
      name: "a_sfixed32"
      number: 5
      type: TYPE_SFIXED32
      label: LABEL_OPTIONAL
    }
    field { name: "a_uint32" number: 6 type: TYPE_UINT32 label: LABEL_OPTIONAL }
    field {
      name: "a_fixed32"
      number: 7
      type: TYPE_FIXED32
      label: LABEL_OPTIONAL
    }
    field { name: "an_int64" number: 8 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "a_sint64" number: 9 type: TYPE_SINT64 label: LABEL_OPTIONAL }
    field {
      name: "a_sfixed64"
      number: 10
      type: TYPE_SFIXED64
      label: LABEL_OPTIONAL
    }
    field {
      name: "a_uint64"
      number: 11
      type: TYPE_UINT64
      label: LABEL_OPTIONAL
    }
    field {
      name: "a_fixed64"
      number: 12
      type: TYPE_FIXED64
      label: LABEL_OPTIONAL
    }
    field { name: "a_bool" number: 13 type: TYPE_BOOL label: LABEL_OPTIONAL }
    field {
      name: "a_string"
      number: 14
      type: TYPE_STRING
      label: LABEL_OPTIONAL
    }
    field {
      name: "some_bytes"
      number: 15
      type: TYPE_BYTES
      label: LABEL_OPTIONAL
    }
    field {
      name: "self"
      number: 16
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds"
      label: LABEL_OPTIONAL
    }
    field { name: "doubles" number: 17 type: TYPE_DOUBLE label: LABEL_REPEATED }
    field { name: "floats" number: 18 type: TYPE_FLOAT label: LABEL_REPEATED }
    field { name: "sint64s" number: 19 type: TYPE_SINT64 label: LABEL_REPEATED }
    field { name: "uint32s" number: 20 type: TYPE_UINT32 label: LABEL_REPEATED }
    field { name: "bools" number: 21 type: TYPE_BOOL label: LABEL_REPEATED }
    field { name: "strings" number: 22 type: TYPE_STRING label: LABEL_REPEATED }
    field {
      name: "selves"
      number: 23
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds"
      label: LABEL_REPEATED
    }
    field {
      name: "int32s"
      number: 24
      type: TYPE_INT32
      label: LABEL_REPEATED
      options { packed: false }
    }
    field {
      name: "far_away"
      number: 100000
      type: TYPE_FIXED64
      label: LABEL_OPTIONAL
    }
    field {
      name: "a_color"
      number: 25
      type: TYPE_ENUM
      type_name: ".kinds.Color"
      label: LABEL_OPTIONAL
    }
  }
  message_type {
    name: "Plain"
    field { name: "name" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
    field {
      name: "kinds"
      number: 2
      type: TYPE_MESSAGE
      type_name: ".kinds.NoEnum"
      label: LABEL_OPTIONAL
    }
  }
  message_type {
    name: "NoEnum"
    field { name: "value" number: 1 type: TYPE_SINT32 label: LABEL_OPTIONAL }
    field {
      name: "tail"
      number: 2
      type: TYPE_MESSAGE
      type_name: ".kinds.Plain"
      label: LABEL_REPEATED
    }
  }
  enum_type {
    name: "Color"
    value { name: "RED" number: 0 }
  }
)pb";

// The schema's and the test's types in one pool, with libprotobuf's printer
// over it.
class JsonWriterTest : public ::testing::Test {
 protected:
  // Any failed ASSERT here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    pb::FileDescriptorSet files;
    const std::string_view set = proto::compiled_descriptor_set();
    // ParseFromArray takes its size as an int, hence the cast.
    ASSERT_TRUE(files.ParseFromArray(set.data(), static_cast<int>(set.size())));
    // Files are built in the set's order; BuildFile returns null for a file it cannot build, for
    // instance one whose imports are not yet in the pool.
    for (const pb::FileDescriptorProto& file : files.file())
      ASSERT_NE(pool_.BuildFile(file), nullptr);
    pb::FileDescriptorProto kinds;
    ASSERT_TRUE(
        pb::TextFormat::ParseFromString(std::string(kKindsSchema), &kinds));
    ASSERT_NE(pool_.BuildFile(kinds), nullptr);
    // Kinds again, without its enum field, as "kinds2".
    kinds.set_name("kinds_without_enum.proto");
    kinds.set_package("kinds2");
    // Drops the last field of Kinds, which in the schema is a_color, the only enum field; far_away
    // stays.
    kinds.mutable_message_type(0)->mutable_field()->RemoveLast();
    for (auto& m : *kinds.mutable_message_type())
      for (auto& f : *m.mutable_field())
        if (f.has_type_name())
          f.set_type_name(".kinds2" + f.type_name().substr(6));
    ASSERT_NE(pool_.BuildFile(kinds), nullptr);
    // The prefix given here must match the one printed() puts in front of each full name, or the
    // resolver finds no type.
    resolver_.reset(pb::util::NewTypeResolverForDescriptorPool(
        "type.googleapis.com", &pool_));
  }

  // EXPECT rather than ASSERT, since ASSERT cannot return a value; a missing name is reported and
  // null is returned.
  const pb::Descriptor* type(const std::string& name) {
    const pb::Descriptor* found = pool_.FindMessageTypeByName(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // What libprotobuf prints for `binary`, or "error: ...".
  std::string printed(const pb::Descriptor* message,
                      const std::string& binary) {
    std::string json;
    // Default print options, the ones the writer's output is checked against.
    const auto status = pb::util::BinaryToJsonString(
        resolver_.get(), "type.googleapis.com/" + message->full_name(), binary,
        &json, pb::util::JsonPrintOptions());
    // A failed print becomes a string that no JSON output can equal, so the comparison in
    // expect_as_printed() fails and shows the message.
    return status.ok() ? json : "error: " + std::string(status.message());
  }

  // Checks that the writer writes `binary` exactly as libprotobuf does, or,
  // unless `must_write`, refuses it.
  void expect_as_printed(const JsonWriter& writer,
                         const pb::Descriptor* message,
                         const std::string& binary, bool must_write) {
    // A non-empty start shows that write() appends rather than replaces, and that a refusal leaves
    // out as it was; hence substr(1) below.
    std::string out = "x";
    if (!writer.write(message, binary, out)) {
      EXPECT_FALSE(must_write) << message->full_name() << " refused";
      EXPECT_EQ(out, "x");
      return;
    }
    const std::string expected = printed(message, binary);
    if (out.substr(1) != expected) {
      // Where they part, not both whole.
      std::size_t at = 0;
      while (at < expected.size() && out[at + 1] == expected[at]) ++at;
      // Shows 80 characters starting 40 before the first difference: with at = 100, from = 60;
      // near the start it begins at 0.
      const std::size_t from = at < 40 ? 0 : at - 40;
      ADD_FAILURE() << "written:  ..." << out.substr(from + 1, 80)
                    << "\nprinted:  ..." << expected.substr(from, 80);
    }
  }

  // expect_as_printed() on `count` random messages of `message`, which the
  // writer must write.
  void expect_random_as_printed(const JsonWriter& writer,
                                const pb::Descriptor* message,
                                class Values& values, int count);

  // Declared before resolver_, so resolver_, which refers to the pool, is destroyed first.
  pb::DescriptorPool pool_;
  std::unique_ptr<pb::util::TypeResolver> resolver_;
};

// Random values, weighted to the ones that printers get wrong.
class Values {
 public:
  // A fixed seed makes every run draw the same values, so a failure repeats.
  explicit Values(uint32_t seed) : random_(seed) {}

  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  // Uniform over 0 to n - 1; n must be at least 1.
  int below(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random_);
  }
  // mt19937_64 yields full 64-bit values, so every bit pattern can come out.
  uint64_t bits() { return random_(); }

  double a_double() {
    static const double kEdges[] = {0.1,
                                    0.3,
                                    1e21,
                                    1e20,
                                    1e15,
                                    1e16,
                                    1e17,
                                    5e-324,
                                    -0.0,
                                    1.0 / 3,
                                    2.5e-7,
                                    100,
                                    47.123456789012344,
                                    8.5424,
                                    -122.41941550000001,
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::min(),
                                    std::numeric_limits<double>::lowest(),
                                    9007199254740993.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity()};
    // Four equally likely sources: listed edge values, any bit pattern (subnormals and NaNs
    // included), decimal coordinates, and plain uniform values.
    switch (below(4)) {
      case 0:
        return kEdges[below(std::size(kEdges))];
      case 1:
        return std::bit_cast<double>(bits());
      case 2:  // coordinates with a few decimals, as the service answers
        // An integer in [-180000000, 179999999] divided by a power of ten from 1 to 1e8: 302419415
        // - 180000000 = 122419415, and with below(9) = 6 that gives 122.419415.
        return static_cast<double>(static_cast<int64_t>(bits() % 360000000) -
                                   180000000) /
               std::pow(10.0, below(9));
      default:
        return std::uniform_real_distribution<double>(-1e4, 1e4)(random_);
    }
  }

  float a_float() {
    static const float kEdges[] = {0.1f,
                                   1e-45f,
                                   3.4e38f,
                                   -0.0f,
                                   16777217.0f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity()};
    // Thirty percent edges; of the rest, half any bit pattern and half a narrowed double, which
    // can overflow to infinity or round to zero.
    if (chance(0.3)) return kEdges[below(std::size(kEdges))];
    if (chance(0.5)) return std::bit_cast<float>(static_cast<uint32_t>(bits()));
    return static_cast<float>(a_double());
  }

  uint64_t an_integer() {
    static const uint64_t kEdges[] = {0,          1,
                                      127,        128,
                                      0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFF, 0x100000000,
                                      1ull << 53, ~0ull >> 1,
                                      1ull << 63, ~0ull,
                                      ~0ull - 1,  9007199254740993ull};
    // Forty percent edges; otherwise random bits shifted right by 0 to 63, spreading values over
    // all magnitudes: a shift of 60 leaves 0 to 15.
    if (chance(0.4)) return kEdges[below(std::size(kEdges))];
    return bits() >> below(64);
  }

  // Valid UTF-8, with the code points around each escaped range.
  std::string a_string() {
    static const char32_t kEdges[] = {
        0,       0x8,     0x9,     0xA,     0xB,     0xC,     0xD,     0x1F,
        0x20,    '"',     '\\',    '/',     '<',     '>',     '&',     '\'',
        0x7E,    0x7F,    0x80,    0x9F,    0xA0,    0xAC,    0xAD,    0xAE,
        0xE9,    0x5FF,   0x600,   0x603,   0x604,   0x6DD,   0x70F,   0x17B3,
        0x17B4,  0x17B5,  0x17B6,  0x200A,  0x200B,  0x200F,  0x2010,  0x2027,
        0x2028,  0x202E,  0x202F,  0x205F,  0x2060,  0x2064,  0x2065,  0x2069,
        0x206A,  0x206F,  0x2070,  0xD7FF,  0xE000,  0xFEFE,  0xFEFF,  0xFF00,
        0xFFF8,  0xFFF9,  0xFFFB,  0xFFFC,  0xFFFD,  0xFFFF,  0x10000, 0x1D172,
        0x1D173, 0x1D17A, 0x1D17B, 0x1F600, 0xE0000, 0xE0001, 0xE0002, 0xE001F,
        0xE0020, 0xE007F, 0xE0080, 0x10FFFF};
    std::string out;
    // Zero to eleven code points, so empty strings come up too.
    const int length = below(12);
    for (int i = 0; i < length; ++i) {
      char32_t c;
      // Half edges, a quarter printable ASCII, a quarter any code point.
      if (chance(0.5)) {
        c = kEdges[below(std::size(kEdges))];
      } else if (chance(0.5)) {
        // below(0x5F) gives 0 to 0x5E, hence 0x20 to 0x7E, space to tilde.
        c = static_cast<char32_t>(0x20 + below(0x5F));
      } else {
        do {
          // Drawn again while in the surrogate range, which UTF-8 cannot encode, so the string
          // stays valid.
          c = static_cast<char32_t>(bits() % 0x110000);
        } while (c >= 0xD800 && c <= 0xDFFF);
      }
      routing_store::append_utf8(out, c);
    }
    return out;
  }

  std::string some_bytes() {
    // Zero to seven bytes, each the low eight bits of a random draw.
    std::string out(below(8), '\0');
    for (char& c : out) c = static_cast<char>(bits());
    return out;
  }

 private:
  std::mt19937_64 random_;
};

// Sets about half of the fields of `message` to random values.
void fill(pb::Message& message, Values& values, int depth) {
  const pb::Reflection& r = *message.GetReflection();
  const pb::Descriptor& d = *message.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    // Each field is set with probability 0.6; the others stay unset and are not serialized.
    if (!values.chance(0.6)) continue;
    // Stops at depth 3, so self-referring types such as Kinds, and Plain and NoEnum, which hold
    // each other, end.
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && depth >= 3) continue;
    // Repeated fields get zero to three elements; singular fields are set once.
    const int count = f->is_repeated() ? values.below(4) : 1;
    for (int n = 0; n < count; ++n) {
      // Repeated fields are appended to with Add; singular fields are overwritten with Set.
      const bool add = f->is_repeated();
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          add ? r.AddDouble(&message, f, values.a_double())
              : r.SetDouble(&message, f, values.a_double());
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          add ? r.AddFloat(&message, f, values.a_float())
              : r.SetFloat(&message, f, values.a_float());
          break;
        case pb::FieldDescriptor::CPPTYPE_INT32: {
          // The conversion keeps the low 32 bits: 0x100000000 becomes 0 and 0xFFFFFFFF becomes -1.
          const auto v = static_cast<int32_t>(values.an_integer());
          add ? r.AddInt32(&message, f, v) : r.SetInt32(&message, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT32: {
          const auto v = static_cast<uint32_t>(values.an_integer());
          add ? r.AddUInt32(&message, f, v) : r.SetUInt32(&message, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT64: {
          const auto v = static_cast<int64_t>(values.an_integer());
          add ? r.AddInt64(&message, f, v) : r.SetInt64(&message, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          add ? r.AddUInt64(&message, f, values.an_integer())
              : r.SetUInt64(&message, f, values.an_integer());
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          add ? r.AddBool(&message, f, values.chance(0.5))
              : r.SetBool(&message, f, values.chance(0.5));
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          const std::string v = f->type() == pb::FieldDescriptor::TYPE_BYTES
                                    ? values.some_bytes()
                                    : values.a_string();
          add ? r.AddString(&message, f, v) : r.SetString(&message, f, v);
          break;
        }
        // Enum fields are left at their default; no value is set.
        case pb::FieldDescriptor::CPPTYPE_ENUM:
          break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          // MutableMessage makes the submessage present even when nothing is set in it, so it is
          // serialized as an empty field.
          fill(
              add ? *r.AddMessage(&message, f) : *r.MutableMessage(&message, f),
              values, depth + 1);
          break;
      }
    }
  }
}

// The answers of every served method, and the test's types, with random
// values: the writer writes each as libprotobuf does.
void JsonWriterTest::expect_random_as_printed(const JsonWriter& writer,
                                              const pb::Descriptor* message,
                                              Values& values, int count) {
  pb::DynamicMessageFactory factory(&pool_);
  for (int i = 0; i < count; ++i) {
    // The factory outlives each message, since it is declared before the loop and each message is
    // freed at the end of its iteration.
    std::unique_ptr<pb::Message> m(factory.GetPrototype(message)->New());
    fill(*m, values, 0);
    // Shows the message on failure, since the random values cannot be seen otherwise.
    SCOPED_TRACE(m->ShortDebugString());
    // Random messages come from a serializer, so the writer may not refuse them.
    expect_as_printed(writer, message, m->SerializeAsString(), true);
  }
}

TEST_F(JsonWriterTest, WritesRandomMessagesAsLibprotobufDoes) {
  std::vector<const pb::Descriptor*> covered;
  // Both the request and the answer type of each method are roots.
  for (const char* service :
       {"varnu_search.VarnuSearchService", "varnu_search.VarnuGeoService"}) {
    const pb::ServiceDescriptor* s = pool_.FindServiceByName(service);
    ASSERT_NE(s, nullptr) << service;
    for (int m = 0; m < s->method_count(); ++m) {
      covered.push_back(s->method(m)->output_type());
      covered.push_back(s->method(m)->input_type());
    }
  }
  covered.push_back(type("kinds.Plain"));
  const JsonWriter writer(covered);
  for (const pb::Descriptor* message : covered)
    EXPECT_TRUE(writer.covers(message)) << message->full_name();

  // One Values stream over all types, so each type's messages depend on those drawn before it.
  Values values(21);
  for (const pb::Descriptor* message : covered)
    expect_random_as_printed(writer, message, values, 300);
}

TEST_F(JsonWriterTest, WritesEveryScalarKindAsLibprotobufDoes) {
  // Without the enum field, Kinds is covered; with it, left to libprotobuf.
  const pb::Descriptor* kinds = type("kinds2.Kinds");
  // The constructor accepts a root it does not cover; covers() then reports it false.
  const JsonWriter writer({kinds, type("kinds.Kinds")});
  EXPECT_TRUE(writer.covers(kinds));
  EXPECT_FALSE(writer.covers(type("kinds.Kinds")));
  EXPECT_FALSE(writer.covers(type("kinds.Plain")));  // not asked for

  Values values(7);
  // Many more messages than above, since this one type holds every scalar kind.
  expect_random_as_printed(writer, kinds, values, 3000);
}

// Wire bytes no libprotobuf serializer writes: each is written as
// libprotobuf prints it, or refused.
TEST_F(JsonWriterTest, UnusualWireBytesAreWrittenAsPrintedOrRefused) {
  // station is not passed as a root; the station cases that must be written need it to be reached
  // from box or route.
  const pb::Descriptor* box = type("varnu_search.ChargingStationBoxResponse");
  const pb::Descriptor* station = type("varnu_search.MapChargingStation");
  const pb::Descriptor* route =
      type("varnu_search.RouteChargingStationsRequest");
  const pb::Descriptor* kinds = type("kinds2.Kinds");
  const JsonWriter writer({box, route, kinds});
  // The literal holds NUL bytes, so its length is given; otherwise the string would end at the
  // first one.
  const std::string zero_double("\x11\0\0\0\0\0\0\0\0", 9);
  struct Case {
    const pb::Descriptor* message;
    std::string binary;
    bool written;  // false: refused
  };
  // Cases marked written must also match libprotobuf's output, checked through expect_as_printed()
  // below.
  const Case cases[] = {
      // Defaults given on the wire are written.
      {station, zero_double + std::string("\x08\x00\x22\x00", 4), true},
      {box, std::string("\x0a\x00", 2), true},
      // A singular field twice; a list broken by another field and by an
      // unknown one; unknown fields of each wire type.
      {station, std::string("\x08\x01\x08\x02", 4), true},
      {box, std::string("\x0a\x00\x78\x05\x0a\x00", 6), true},
      {box, std::string("\x0a\x00\x10\x01\x0a\x00", 6), true},
      {box, std::string("\x0a\x02\x08\x01\x0a\x00", 6), true},
      {station,
       std::string("\xa0\x06\x01\xa9\x06\0\0\0\0\0\0\0\0\xaa\x06\x01x\xad\x06"
                   "\0\0\0\0",
                   23),
       true},
      {route, std::string("\x0a\x00\x12\x01x\x0a\x00", 7), true},
      // A string that is no UTF-8, an overlong or a surrogate.
      {station,
       "\x22\x03"
       "a\xff"
       "b",
       false},
      {station, "\x22\x02\xc0\x80", false},
      {station, "\x22\x03\xed\xa0\x80", false},
      // Wrong wire types, truncated values, a group, field number 0.
      {station, "\x0a\x01\x01", false},
      {station, "\x09\x01", false},
      {station, "\x08", false},
      {station,
       "\x22\x05"
       "ab",
       false},
      {box, "\x0a\x02\x08", false},
      {station, "\x0b\x0c", false},
      {station, std::string("\x00\x01", 2), false},
      // A varint of eleven bytes; a bool or an int32 not as written.
      {station, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false},
      {kinds, "\x68\x02", false},
      {kinds, "\x18\x80\x80\x80\x80\x10", false},
      // Packed runs one after the other, packed after unpacked and the
      // other way round, a field written packed that is not, an empty run.
      {kinds, "\xa2\x01\x02\x01\x02\xa2\x01\x01\x03", true},
      {kinds, "\xa0\x01\x05\xa2\x01\x01\x03\xa0\x01\x07", true},
      {kinds, "\xc2\x01\x01\x03\xc0\x01\x04", true},
      {kinds, std::string("\xa2\x01\x00", 3), false},
      // The field numbered past the table.
      {kinds, std::string("\x81\xea\x30\x01\0\0\0\0\0\0\0", 11), true},
  };
  for (const Case& c : cases) {
    // Prints the bytes escaped, so a failing case can be told apart.
    SCOPED_TRACE(testing::PrintToString(c.binary));
    std::string out;
    // A fresh string for the return value alone; this is what catches a write where a refusal is
    // expected, since expect_as_printed() accepts a write it can match.
    EXPECT_EQ(writer.write(c.message, c.binary, out), c.written);
    // For refused cases this checks that out keeps its "x"; for written ones, that the text equals
    // libprotobuf's.
    expect_as_printed(writer, c.message, c.binary, c.written);
  }
}

}  // namespace
}  // namespace json_gateway
