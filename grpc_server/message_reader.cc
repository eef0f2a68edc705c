/*
 * Validates each completed 5-byte frame header and judges whether a body ended cleanly. Failures
 * become statuses whose code and text describe the fault.
 */
#include "grpc_server/message_reader.h"

namespace grpc_server {

Status MessageReader::start_message() {
  const uint8_t flag = header_[0];
  // A compressed message is refused, since nothing here decodes one.
  if (flag == 1) {
    return {StatusCode::kInternal,
            "protocol error: received message with compressed-flag but no "
            "grpc-encoding was "
            "specified",
            {}};
  }
  if (flag != 0) {
    return {StatusCode::kInternal,
            "protocol error: received message with invalid compression flag: " +
                std::to_string(flag) +
                " (valid flags are 0 and 1), while sending request",
            {}};
  }
  // The length is big-endian: bytes 00 00 01 00 give 256.
  const uint32_t length = uint32_t{header_[1]} << 24 |
                          uint32_t{header_[2]} << 16 |
                          uint32_t{header_[3]} << 8 | uint32_t{header_[4]};
  // Rejecting the length before any bytes are buffered keeps partial_ from growing past
  // kMaxRequestMessage.
  if (length > kMaxRequestMessage) {
    return {StatusCode::kOutOfRange,
            "Error, message length too large: found " + std::to_string(length) +
                " bytes, the limit is: " + std::to_string(kMaxRequestMessage) +
                " bytes",
            {}};
  }
  // A zero length is allowed; feed then delivers an empty message without waiting for more bytes.
  in_message_ = true;
  need_ = length;
  return Status::Ok();
}

Status MessageReader::finish() const {
  // A body that stops inside a header or a message is truncated.
  if (in_message_ || header_len_ > 0) {
    return {StatusCode::kInternal, "Unexpected EOF decoding stream.", {}};
  }
  // A body that held no message at all is also an error.
  if (messages_ == 0)
    return {StatusCode::kInternal, "Missing request message.", {}};
  return Status::Ok();
}

}  // namespace grpc_server
