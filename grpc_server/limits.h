#pragma once

// What one client may take of the server: memory for what it makes the server
// hold (decoded headers, request bodies, unsent responses), time for a
// connection that does nothing, and connections and descriptors. Well-behaved
// clients never meet these limits; a client that does is slowed down by flow
// control first, then has its streams reset and finally its connection
// closed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace grpc_server {

struct Limits {
  // Bytes one connection may make the server hold; past it the connection's
  // flow-control window is no longer replenished, new streams are refused and
  // its socket is no longer read while its responses wait to be sent.
  std::size_t connection_memory = std::size_t{64} << 20;
  // Bytes all connections together may make the server hold; past it a stream
  // that wants to buffer more is reset with ENHANCE_YOUR_CALM.
  std::size_t process_memory = std::size_t{512} << 20;
  // Time from accept to the client's preface and SETTINGS; zero: no limit.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Time a connection may stay without a request in progress before it gets a
  // GOAWAY, and time a write to it may make no progress before it is closed;
  // zero: no limit.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // Connections served at once; more are closed as soon as they are accepted.
  std::size_t max_connections = 10000;
  // Descriptors kept free for the service's own files: a connection accepted
  // with fewer than this many left below the descriptor limit is closed.
  std::size_t descriptor_reserve = 128;
};

class MemoryTrimmer;

// The state the limits are kept against, shared by the server and all of its
// connections. Thread-safe.
class Budget final {
 public:
  explicit Budget(Limits limits = {}) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // Process-wide bytes held on behalf of clients.
  void charge(std::size_t bytes) {
    used_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void release(std::size_t bytes) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  bool over() const { return used() > limits_.process_memory; }

  // Counts a new connection; false (and nothing counted) when the limit is
  // reached.
  bool try_open_connection() {
    std::size_t n = connections_.load(std::memory_order_relaxed);
    do {
      if (n >= limits_.max_connections) return false;
    } while (!connections_.compare_exchange_weak(n, n + 1,
                                                 std::memory_order_relaxed));
    return true;
  }
  void close_connection() {
    connections_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::size_t connections() const {
    return connections_.load(std::memory_order_relaxed);
  }

  // Asks for freed heap memory to go back to the system (see MemoryTrimmer);
  // does nothing without a trimmer.
  void set_trimmer(std::shared_ptr<MemoryTrimmer> trimmer) {
    trimmer_ = std::move(trimmer);
  }
  void request_trim();

 private:
  const Limits limits_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> connections_{0};
  std::shared_ptr<MemoryTrimmer> trimmer_;  // set before any connection
};

// Gives freed heap memory back to the operating system after connections
// end: shortly after the request, at most once per
// second, the last request of a burst always followed by a trim.
// Thread-safe.
class MemoryTrimmer final : public std::enable_shared_from_this<MemoryTrimmer> {
 public:
  // The timer runs on `context`, the trim itself on `blocking`.
  MemoryTrimmer(asio::io_context& context,
                asio::io_context::executor_type blocking);

  void request();

 private:
  void run();

  asio::io_context::executor_type blocking_;
  std::mutex mutex_;
  asio::steady_timer timer_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace grpc_server
