/*
 * Escapes a grpc-message value byte by byte: printable ASCII other than '%' is copied, and every
 * other byte becomes '%' plus two hex digits.
 */
#include "grpc_server/percent_encoding.h"

namespace grpc_server {

std::string percent_encode_grpc_message(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E && byte != '%') {
      out += c;
    } else {
      out += '%';
      // The high nibble comes first, so 0xC3 becomes "%C3".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace grpc_server
