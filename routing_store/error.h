#pragma once

// Errors as values. An Error carries a chain of messages, outermost first: each
// layer that adds meaning puts a context message in front of the cause it got.
// Result<T> holds either a T or an Error. Nothing here throws.

#include <cassert>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace routing_store {

class Error final {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The operating system's text for errnum followed by " (os error N)".
  static Error os(int errnum);

  // The short-read error of an exact read: "failed to fill whole buffer".
  static Error short_read();

  // Puts `message` in front of this error; the old outermost message becomes
  // the first cause.
  Error context(std::string message) &&;

  // The outermost message.
  const std::string& message() const { return chain_.front(); }

  // All messages, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }

  // The start-up report: "Error: " and the outermost message, then, when
  // there are causes, an empty line, "Caused by:" and the causes. Ends with a
  // newline.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
class [[nodiscard]] Result final {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }

  // REQUIRES: ok()
  T& value() & { return assert(ok()), std::get<0>(v_); }
  const T& value() const& { return assert(ok()), std::get<0>(v_); }
  T&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }

  // REQUIRES: !ok()
  const Error& error() const& { return assert(!ok()), std::get<1>(v_); }
  Error&& error() && { return assert(!ok()), std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> final {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return error_.index() == 0; }

  // REQUIRES: !ok()
  const Error& error() const& { return assert(!ok()), std::get<1>(error_); }
  Error&& error() && { return assert(!ok()), std::get<1>(std::move(error_)); }

 private:
  std::variant<std::monostate, Error> error_;
};

// A path as text for messages: bytes that are not valid UTF-8 are shown as
// U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace routing_store
