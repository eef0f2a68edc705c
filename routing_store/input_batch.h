#pragma once

// The requests that one read of a connection brought in were all sent
// before that read returned, so a look at the files made while they are
// handled vouches for every one of them. The code that hands such input to
// its handlers opens an InputBatch around them, on the thread that runs
// them; a check that found the files unchanged during the current batch
// need not be made again in it (IndexSwitch::current()). Outside any batch
// (a pool thread, a test, another kind of connection) serial() is 0, and
// every call checks.

#include <atomic>
#include <cstdint>

namespace routing_store {

class InputBatch final {
 public:
  InputBatch()
      : outer_(current_),
        serial_(next_.fetch_add(1, std::memory_order_relaxed) + 1) {
    current_ = serial_;
  }
  ~InputBatch() { current_ = outer_; }
  InputBatch(const InputBatch&) = delete;
  InputBatch& operator=(const InputBatch&) = delete;

  // The batch the calling thread is handling, unique over all threads; 0
  // outside any.
  static uint64_t serial() { return current_; }

 private:
  static inline thread_local uint64_t current_ = 0;
  static inline std::atomic<uint64_t> next_{0};
  const uint64_t outer_;
  const uint64_t serial_;
};

}  // namespace routing_store
