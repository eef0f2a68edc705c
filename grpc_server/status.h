/*
 * Defines the gRPC status codes with their numbers, Status (a code, a message and metadata, OK by
 * default), and StatusOr. StatusOr holds either a value or a non-OK Status in one variant. Its
 * accessors check with assert which alternative is present, so the check has no effect when NDEBUG
 * is set.
 */
#pragma once

// gRPC statuses: a code, a UTF-8 message and optional metadata.

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace grpc_server {

// Header name-value pairs; names are lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// These are the numeric codes of the gRPC protocol, the values carried in grpc-status.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  Metadata metadata;

  bool ok() const { return code == StatusCode::kOk; }
  // A default-constructed Status: code kOk, an empty message and no metadata.
  static Status Ok() { return {}; }
};

// A value or a non-OK status.
template <typename T>
class [[nodiscard]] StatusOr final {
 public:
  // Both constructors are implicit, so a function returning StatusOr<T> can return either a T or a
  // Status directly.
  StatusOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // REQUIRES: !status.ok()
  StatusOr(Status status) : v_(std::in_place_index<1>, std::move(status)) {
    assert(!std::get<1>(v_).ok());
  }

  bool ok() const { return v_.index() == 0; }
  T& value() & { return assert(ok()), std::get<0>(v_); }
  const T& value() const& { return assert(ok()), std::get<0>(v_); }
  // The rvalue overload moves the value out of the variant instead of copying it.
  T&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }
  const Status& status() const& { return assert(!ok()), std::get<1>(v_); }
  Status&& status() && { return assert(!ok()), std::get<1>(std::move(v_)); }

 private:
  // Index 0 holds the value and index 1 the Status; ok() and every accessor rely on this order.
  std::variant<T, Status> v_;
};

}  // namespace grpc_server
