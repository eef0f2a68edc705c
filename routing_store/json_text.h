#pragma once

// A JSON text in memory, padded for the lexers, and reading one from a file.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "routing_store/error.h"

namespace routing_store::json {

inline constexpr std::string_view kNotUtf8 =
    "stream did not contain valid UTF-8";

// A JSON text in memory. Zero bytes follow its end, so the lexer may read
// whole aligned blocks past it. Move-only.
class Text final {
 public:
  Text() = default;

  // A copy of `bytes`.
  static Text copy_of(std::string_view bytes);

  std::string_view view() const { return {bytes_.get(), size_}; }
  const char* data() const { return bytes_.get(); }
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  friend Result<Text> read_file(const std::filesystem::path& path);
  static constexpr std::size_t kPadding = 64;

  std::unique_ptr<char[]> bytes_;  // size_ + kPadding bytes
  std::size_t size_ = 0;
};

// Reads the whole file at `path`. Errors: the operating system's
// ("... (os error N)").
Result<Text> read_file(const std::filesystem::path& path);

// read_file, then checks that the file is UTF-8 (a byte order mark is kept).
// Errors: the operating system's, or "stream did not contain valid UTF-8".
Result<Text> read_text_file(const std::filesystem::path& path);

// Whether `c` is one of the four whitespace characters of JSON.
inline bool is_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace routing_store::json
