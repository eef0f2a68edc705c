#pragma once

// How a record type declares its JSON form: a json::Schema<T> specialisation
// lists its fields once, in format order, and the FieldSpec tables built from
// it at compile time tell the decoder how to store each value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "routing_store/json_scalar.h"

namespace routing_store::json {

// Containers may nest this deep; one more level fails with "recursion limit
// exceeded".
inline constexpr uint32_t kMaxNestingDepth = 128;

// A record type's field list, in format order. Specialise with
// clang-format off
//   static constexpr std::string_view kName;       // messages say "struct <kName>"
//   static constexpr FieldSpec kFields[] = {...};  // at most 64
// clang-format on
template <typename T>
struct Schema;

template <typename T>
concept Record = requires {
  { Schema<T>::kName } -> std::convertible_to<std::string_view>;
  Schema<T>::kFields;
};

struct FieldSpec;

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  uint64_t required;  // bit i set iff fields[i] must be present
};

// A sequence of records (a std::vector).
struct SeqSpec {
  const RecordSpec* element;
  void* (*append)(void* seq);  // appends a default element and returns it
  void (*reserve)(void* seq, std::size_t n);
  std::size_t element_size;  // sizeof an element
  // When set, told of each element once it is complete (read as a whole and
  // no longer referred to by the decoder). A sequence read as a stream hands
  // it on here and may give the same element again from `append`.
  void (*finish)(void* seq, void* element) = nullptr;
};

// One field: its key and how its value is stored. Exactly one of `store`,
// `record` and `seq` is set.
struct FieldSpec {
  std::string_view key;
  // The key's first 24 bytes as little-endian words, zero past its end, and
  // masks of the bytes that belong to it: keys are compared word by word.
  struct KeyWords {
    uint64_t word[3];
    uint64_t mask[3];
  } key_words;
  std::string_view expected;  // what a scalar field takes, for messages
  bool required;
  void* (*slot)(void* object);  // the field's member within its record
  bool (*store)(void* slot, const Scalar& v, std::string& error);
  const RecordSpec* record;
  const SeqSpec* seq;
};

namespace internal {

template <typename M>
struct MemberPointer;
template <typename C, typename T>
struct MemberPointer<T C::*> {
  using Owner = C;
  using Type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <auto Member>
void* member_slot(void* object) {
  using Owner = typename MemberPointer<decltype(Member)>::Owner;
  return &(static_cast<Owner*>(object)->*Member);
}

inline void* identity_slot(void* object) { return object; }

template <typename T>
bool store_scalar(void* slot, const Scalar& v, std::string& error) {
  return ValueTraits<T>::store(*static_cast<T*>(slot), v, error);
}

template <typename T>
void* append_default(void* seq) {
  return &static_cast<std::vector<T>*>(seq)->emplace_back();
}

template <typename T>
void reserve(void* seq, std::size_t n) {
  static_cast<std::vector<T>*>(seq)->reserve(n);
}

constexpr uint64_t required_mask(std::span<const FieldSpec> fields);

constexpr FieldSpec::KeyWords key_words(std::string_view key) {
  FieldSpec::KeyWords k{};
  for (std::size_t i = 0; i < 24 && i < key.size(); ++i) {
    k.word[i / 8] |= uint64_t{static_cast<unsigned char>(key[i])}
                     << (8 * (i % 8));
    k.mask[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
  }
  return k;
}

}  // namespace internal

template <Record T>
inline constexpr RecordSpec kRecordSpec{
    Schema<T>::kName, Schema<T>::kFields,
    internal::required_mask(std::span<const FieldSpec>(Schema<T>::kFields))};

template <Record T>
inline constexpr SeqSpec kSeqSpec{&kRecordSpec<T>, &internal::append_default<T>,
                                  &internal::reserve<T>, sizeof(T)};

// The FieldSpec of a value of type T held at `slot`: a scalar type with
// ValueTraits, a record, or a std::vector of records.
template <typename T>
constexpr FieldSpec value_spec(std::string_view key, bool required,
                               void* (*slot)(void*)) {
  const FieldSpec::KeyWords words = internal::key_words(key);
  if constexpr (Record<T>) {
    return {key, words, {}, required, slot, nullptr, &kRecordSpec<T>, nullptr};
  } else if constexpr (internal::IsVector<T>::value) {
    static_assert(Record<typename T::value_type>,
                  "only sequences of records are supported");
    return {key,  words,   "a sequence", required,
            slot, nullptr, nullptr,      &kSeqSpec<typename T::value_type>};
  } else {
    return {key,      words,  ValueTraits<T>::kExpected,
            required, slot,   &internal::store_scalar<T>,
            nullptr,  nullptr};
  }
}

// A field held in `Member`. It is required unless the member is a
// std::optional (absent and null are both none).
template <auto Member>
constexpr FieldSpec field(std::string_view key) {
  using T = typename internal::MemberPointer<decltype(Member)>::Type;
  return value_spec<T>(key, !internal::IsOptional<T>::value,
                       &internal::member_slot<Member>);
}

// A field that keeps its default value when absent; null is still an error
// unless the member is a std::optional.
template <auto Member>
constexpr FieldSpec field_or_default(std::string_view key) {
  using T = typename internal::MemberPointer<decltype(Member)>::Type;
  return value_spec<T>(key, false, &internal::member_slot<Member>);
}

constexpr uint64_t internal::required_mask(std::span<const FieldSpec> fields) {
  uint64_t mask = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required) mask |= uint64_t{1} << i;
  }
  return fields.size() <= 64 ? mask : throw "a record has at most 64 fields";
}

template <typename T>
inline constexpr FieldSpec kRootSpec = value_spec<T>({}, true,
                                                     &internal::identity_slot);

}  // namespace routing_store::json
