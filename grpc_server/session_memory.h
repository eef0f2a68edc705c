#pragma once

// The heap memory of one nghttp2 session. nghttp2 allocates and frees small
// blocks for every stream (the stream, its frames' queue entries, copies of
// header fields, decoded header values); the blocks freed here are kept on
// free lists by size and handed out again, so that a connection in its steady
// state reuses its own memory rather than going to the allocator for each
// call. At most kMaxKept bytes are kept; larger blocks, and the rest, go back
// at once.
//
// Not thread-safe: used only by its session, on the session's strand. Must
// outlive the nghttp2 session and every buffer the session handed out.

#include <array>
#include <cstddef>

#include <nghttp2/nghttp2.h>

namespace grpc_server {

class SessionMemory final {
 public:
  // Bytes of free blocks kept, at most.
  static constexpr std::size_t kMaxKept = 64 * 1024;

  SessionMemory();
  ~SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // The allocator to give nghttp2.
  nghttp2_mem* mem() { return &mem_; }

  // Bytes kept on the free lists now.
  std::size_t kept() const { return kept_; }

 private:
  // Blocks are kept in classes of kGranule bytes, up to kMaxKeptBlock.
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kMaxKeptBlock = 1024;
  static constexpr std::size_t kClasses = kMaxKeptBlock / kGranule;

  struct FreeBlock {
    FreeBlock* next;
  };

  void* allocate(std::size_t size);
  void release(void* ptr);
  void* reallocate(void* ptr, std::size_t size);

  static void* on_malloc(std::size_t size, void* self);
  static void on_free(void* ptr, void* self);
  static void* on_calloc(std::size_t count, std::size_t size, void* self);
  static void* on_realloc(void* ptr, std::size_t size, void* self);

  nghttp2_mem mem_;
  // free_[c]: free blocks of c granules.
  std::array<FreeBlock*, kClasses + 1> free_{};
  std::size_t kept_ = 0;
};

}  // namespace grpc_server
