#pragma once

// Splits a unary request body into gRPC messages as it arrives. Each message
// is framed as one flag byte (0: not compressed), a 4-byte big-endian length
// and the message bytes. A message that arrives whole within one chunk is
// handed on without a copy; otherwise it is gathered in a buffer that never
// grows beyond the message limit, whatever the peer sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "grpc_server/status.h"

namespace grpc_server {

// The largest request message accepted, in bytes.
inline constexpr uint32_t kMaxRequestMessage = 4194304;

class MessageReader final {
 public:
  // Feeds the next `size` body bytes; calls `on_message(std::string_view)`,
  // which returns a Status, for each complete message. Returns the first
  // non-OK status (a bad frame header or the callback's), after which the
  // reader must not be fed again.
  template <typename OnMessage>
  Status feed(const uint8_t* data, std::size_t size, OnMessage&& on_message);

  // The status of a body that ends here: OK iff at least one message was
  // read and no frame is left unfinished.
  Status finish() const;

  // True while a frame has begun and not ended.
  bool in_frame() const { return in_message_ || header_len_ > 0; }

  // Bytes of heap the reader holds for a message that arrived in pieces.
  std::size_t buffered() const { return partial_.capacity(); }

 private:
  static constexpr std::size_t kHeaderSize = 5;

  // Checks the header in header_ and sets need_; returns non-OK to end.
  Status start_message();

  uint8_t header_[kHeaderSize];
  std::size_t header_len_ = 0;
  bool in_message_ = false;  // header read, `need_` message bytes to go
  uint32_t need_ = 0;
  std::string partial_;
  uint64_t messages_ = 0;
};

template <typename OnMessage>
Status MessageReader::feed(const uint8_t* data, std::size_t size,
                           OnMessage&& on_message) {
  while (size > 0 || (in_message_ && need_ == 0)) {
    if (!in_message_) {
      const std::size_t take = std::min(size, kHeaderSize - header_len_);
      std::copy_n(data, take, header_ + header_len_);
      header_len_ += take;
      data += take;
      size -= take;
      if (header_len_ < kHeaderSize) break;
      header_len_ = 0;
      if (Status status = start_message(); !status.ok()) return status;
      continue;
    }
    std::string_view message;
    if (partial_.empty() && size >= need_) {
      message = std::string_view(reinterpret_cast<const char*>(data), need_);
      data += need_;
      size -= need_;
      need_ = 0;
    } else {
      const std::size_t take = std::min<std::size_t>(size, need_);
      partial_.append(reinterpret_cast<const char*>(data), take);
      data += take;
      size -= take;
      need_ -= static_cast<uint32_t>(take);
      if (need_ > 0) break;
      message = partial_;
    }
    in_message_ = false;
    ++messages_;
    Status status = on_message(message);
    partial_.clear();
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace grpc_server
