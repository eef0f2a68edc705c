#pragma once

// Binary messages written as JSON in one pass over their wire bytes, byte
// for byte as libprotobuf's printer writes them through a type resolver:
// fields in wire order under their JSON names, 64-bit integers as strings,
// doubles as "%.15g" when that reads back exactly and "%.17g" otherwise
// (floats: "%.6g", "%.9g"), "NaN" and "Infinity" as strings, bytes in
// base64. Covers message types whose fields are scalars, strings, bytes or
// messages of such types; enums, maps, groups and the well-known types are
// libprotobuf's to write. A message that libprotobuf might print in a way of
// its own (malformed wire bytes, a field of an unexpected wire type, a
// string that is no valid UTF-8, an empty packed run) is refused, for the
// caller to hand to libprotobuf.
//
// Immutable after construction; safe to share across threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace json_gateway {

class JsonWriter final {
 public:
  // Tables for each of `roots`, and the message types they reach, whose
  // whole tree the writer covers.
  explicit JsonWriter(
      const std::vector<const google::protobuf::Descriptor*>& roots);

  // True iff `message` is covered.
  bool covers(const google::protobuf::Descriptor* message) const;

  // Appends `binary`, a message of type `message`, as JSON to `out`. Returns
  // false, with `out` as it was, when `message` is not covered or the bytes
  // are refused (see above).
  bool write(const google::protobuf::Descriptor* message,
             std::string_view binary, std::string& out) const;

 private:
  enum class Kind : uint8_t {
    kDouble,
    kFloat,
    kInt32,
    kSInt32,
    kSFixed32,
    kUInt32,
    kFixed32,
    kInt64,
    kSInt64,
    kSFixed64,
    kUInt64,
    kFixed64,
    kBool,
    kString,
    kBytes,
    kMessage,
  };

  struct Field {
    uint32_t number = 0;
    Kind kind = Kind::kInt32;
    bool repeated = false;
    uint8_t wire_type = 0;  // unpacked
    std::string key;        // "\"jsonName\":"
    int message = -1;       // index into types_ for kMessage
  };

  struct Type {
    std::vector<Field> fields;
    // Index into fields by field number, -1 for none; numbers past its end
    // are looked up in fields.
    std::vector<int16_t> by_number;
  };

  // The index of `message` in types_, adding it and what it reaches; -1
  // when it is not covered.
  int add(const google::protobuf::Descriptor* message);
  const Field* find(const Type& type, uint32_t number) const;
  // Writes one value of `field` from the front of `in`, written with the
  // field's own wire type.
  bool write_value(const Field& field, std::string_view& in, std::string& out,
                   int depth) const;
  bool write_message(const Type& type, std::string_view in, std::string& out,
                     int depth) const;

  std::vector<Type> types_;
  // -1 for types known not to be covered, and while a type is being added.
  std::unordered_map<const google::protobuf::Descriptor*, int> index_;
};

}  // namespace json_gateway
