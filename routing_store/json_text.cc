/*
 * Builds the padded Text buffers the lexers read, either by copying bytes or by reading a whole
 * file. Each buffer holds the content followed by kPadding zero bytes, and size_ counts only the
 * content. read_file reads until read_some returns zero, doubling the buffer whenever a read fills
 * it, and read_text_file adds a UTF-8 check on top.
 */
#include "routing_store/json_text.h"

#include <cstring>

#include "routing_store/file.h"
#include "routing_store/utf8.h"

namespace routing_store::json {

Text Text::copy_of(std::string_view bytes) {
  Text t;
  // Empty input still gets a buffer, made of padding only, and size_ stays 0.
  t.bytes_.reset(new char[bytes.size() + kPadding]);
  std::memcpy(t.bytes_.get(), bytes.data(), bytes.size());
  std::memset(t.bytes_.get() + bytes.size(), 0, kPadding);
  t.size_ = bytes.size();
  return t;
}

Result<Text> read_file(const std::filesystem::path& path) {
  Result<File> file = File::open_read(path);
  if (!file.ok()) return std::move(file).error();
  Result<uint64_t> file_size = file.value().size();
  if (!file_size.ok()) return std::move(file_size).error();

  // One byte more than the file claims, so that a single read normally both
  // fills the buffer and sees the end of the file.
  std::size_t capacity = file_size.value() > 0
                             ? static_cast<std::size_t>(file_size.value()) + 1
                             : 4096;
  // A reported size of zero starts at 4096 bytes; the padding is allocated beyond capacity and
  // never read into.
  std::unique_ptr<char[]> bytes(new char[capacity + Text::kPadding]);
  std::size_t size = 0;
  for (;;) {
    // With the extra byte this is reached only when a read fills the buffer, for example when the
    // file grew after its size was taken; the size_ bytes read so far are kept.
    if (size == capacity) {  // the file is longer than it was: grow
      const std::size_t grown = capacity * 2;
      std::unique_ptr<char[]> larger(new char[grown + Text::kPadding]);
      std::memcpy(larger.get(), bytes.get(), size);
      bytes = std::move(larger);
      capacity = grown;
    }
    Result<std::size_t> n =
        file.value().read_some(bytes.get() + size, capacity - size);
    if (!n.ok()) return std::move(n).error();
    // A read of zero bytes marks the end of the file; a failed read ends the call with its error.
    if (n.value() == 0) break;
    size += n.value();
  }
  // The padding is cleared only once the final size is known, so the zeros come straight after the
  // data however often the buffer grew.
  std::memset(bytes.get() + size, 0, Text::kPadding);

  Text t;
  t.bytes_ = std::move(bytes);
  t.size_ = size;
  return t;
}

Result<Text> read_text_file(const std::filesystem::path& path) {
  Result<Text> text = read_file(path);
  // The check covers view() only, not the padding; errors from read_file pass through unchanged.
  if (text.ok() && !is_valid_utf8(text.value().view())) {
    return Error(std::string(kNotUtf8));
  }
  return text;
}

}  // namespace routing_store::json
