#include "grpc_server/limits.h"

#include <malloc.h>

#include <algorithm>

#include <asio/post.hpp>

namespace grpc_server {

namespace {

constexpr std::chrono::seconds kTrimInterval(1);
// A trim waits this long after it is asked for, so that it comes after the
// rest of what the closing connection frees.
constexpr std::chrono::milliseconds kTrimDelay(200);

}  // namespace

MemoryTrimmer::MemoryTrimmer(asio::io_context& context,
                             asio::io_context::executor_type blocking)
    : blocking_(std::move(blocking)), timer_(context) {}

void MemoryTrimmer::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) return;  // the trim to come covers this request too
  pending_ = true;
  const auto now = std::chrono::steady_clock::now();
  const auto at = std::max(now + kTrimDelay, last_ + kTrimInterval);
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) asio::post(self->blocking_, [self] { self->run(); });
  });
}

void Budget::request_trim() {
  if (trimmer_ != nullptr) trimmer_->request();
}

void MemoryTrimmer::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = false;
    last_ = std::chrono::steady_clock::now();
  }
  malloc_trim(0);
}

}  // namespace grpc_server
