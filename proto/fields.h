#pragma once

// Field-level reading and writing of small protobuf messages, for the
// messages of the standard gRPC services (health, reflection) and the
// descriptors that reflection serves. The service's own messages have their
// hand-written codec in codec.h.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "proto/wire.h"
#include "routing_store/error.h"

namespace proto::fields {

// A field the reader knows: its number, its name for error texts, and how its
// value is read. Strings are checked to be UTF-8.
struct Field {
  enum class Kind : uint8_t { kString, kBytes, kVarint };
  uint32_t number = 0;
  const char* name = nullptr;
  Kind kind = Kind::kBytes;
};

// A value as read: `bytes` for length-delimited kinds, `varint` otherwise.
struct Value {
  std::string_view bytes;
  uint64_t varint = 0;
};

// Reads every field of `message`, calling on_field(number, value) for the
// known ones in wire order and skipping the others. Fails with
// "failed to decode Protobuf message: <message_name>.<field>: <reason>" (or
// without the field part when the key itself is bad), as the service's own
// decoder words it.
routing_store::Result<void> read(
    std::string_view message, const char* message_name,
    std::initializer_list<Field> known,
    const std::function<void(uint32_t, const Value&)>& on_field);

// Writers; every field is written, whatever its value.
void put_varint_field(std::string& out, uint32_t number, uint64_t value);
void put_bytes_field(std::string& out, uint32_t number, std::string_view bytes);

}  // namespace proto::fields
