/*
 * Generic protobuf field reader and writers. read walks a message key by key and looks each field
 * number up in the caller's list of known fields. Unknown fields are skipped through the wire
 * layer; a known field must carry the wire type of its kind, is read as a varint or as
 * length-delimited bytes, is checked as UTF-8 when it is a string, and is then handed to the
 * callback. Every failure stops the read and is turned by failure() into one error text. The
 * writers emit a key and then the value, with no check for zero values.
 */
#include "proto/fields.h"

#include "routing_store/utf8.h"

namespace proto::fields {

using wire::DecodeError;
using wire::DecodeStatus;
using wire::Key;
using wire::WireType;

namespace {

// A null field_name leaves out the "<message>.<field>: " part; the reason text itself comes from
// the DecodeError.
routing_store::Error failure(const char* message_name, const char* field_name,
                             const DecodeError& error) {
  std::string text = "failed to decode Protobuf message: ";
  if (field_name != nullptr) {
    text += message_name;
    text += '.';
    text += field_name;
    text += ": ";
  }
  error.append_description(text);
  return routing_store::Error(std::move(text));
}

// Worked key: field 1 as length-delimited is 1<<3|2 = 0x0A. The shift is done in 64 bits, so no
// field number can overflow it, and 10 bytes hold any 64-bit varint.
void put_key(std::string& out, uint32_t number, WireType type) {
  char buf[10];
  const uint64_t key = uint64_t{number} << 3 | static_cast<uint32_t>(type);
  out.append(buf, wire::put_varint(buf, key));
}

}  // namespace

routing_store::Result<void> read(
    std::string_view message, const char* message_name,
    std::initializer_list<Field> known,
    const std::function<void(uint32_t, const Value&)>& on_field) {
  // A local view that the wire functions advance past each field they consume; `message` itself
  // stays whole.
  std::string_view in = message;
  while (!in.empty()) {
    Key key;
    if (const DecodeStatus s = wire::get_key(&in, &key);
        s != DecodeStatus::kOk) {
      // A bad key names no field, as it is unknown which field was meant.
      return failure(message_name, nullptr, {s, key});
    }
    const Field* field = nullptr;
    // The whole list is scanned, so when two entries share a number the last one wins.
    for (const Field& f : known) {
      if (f.number == key.field) field = &f;
    }
    if (field == nullptr) {
      // A separate copy for skip_field to fill in with the key behind any failure, so the error
      // can describe that key rather than the outer one.
      Key rejected = key;
      if (const DecodeStatus s = wire::skip_field(&in, key, &rejected);
          s != DecodeStatus::kOk) {
        return failure(message_name, nullptr, {s, rejected});
      }
      continue;
    }
    // Both kString and kBytes are read as length-delimited.
    const WireType expected = field->kind == Field::Kind::kVarint
                                  ? WireType::kVarint
                                  : WireType::kLengthDelimited;
    if (key.type != expected) {
      return failure(message_name, field->name,
                     {DecodeStatus::kInvalidWireType, key, expected});
    }
    Value value;
    DecodeStatus s = expected == WireType::kVarint
                         ? wire::get_varint(&in, &value.varint)
                         : wire::get_length_delimited(&in, &value.bytes);
    // The UTF-8 check runs only after a successful read, so a truncated string reports the read
    // error rather than an encoding error.
    if (s == DecodeStatus::kOk && field->kind == Field::Kind::kString &&
        !routing_store::is_valid_utf8(value.bytes)) {
      s = DecodeStatus::kInvalidUtf8;
    }
    if (s != DecodeStatus::kOk)
      return failure(message_name, field->name, {s, key});
    // A field that repeats calls on_field once per occurrence, in wire order; the callback decides
    // whether the last value wins.
    on_field(key.field, value);
  }
  // An empty message succeeds without any call to on_field.
  return {};
}

void put_varint_field(std::string& out, uint32_t number, uint64_t value) {
  put_key(out, number, WireType::kVarint);
  char buf[10];
  out.append(buf, wire::put_varint(buf, value));
}

void put_bytes_field(std::string& out, uint32_t number,
                     std::string_view bytes) {
  put_key(out, number, WireType::kLengthDelimited);
  char buf[10];
  out.append(buf, wire::put_varint(buf, bytes.size()));
  out.append(bytes);
}

}  // namespace proto::fields
