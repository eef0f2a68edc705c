/*
 * Implements SessionMemory's nghttp2 allocator. Each block carries a 16-byte Header with its
 * usable size, placed just before the pointer handed out. A request up to kMaxKeptBlock is rounded
 * up to whole granules and served from its class's free list when a block is waiting there, else
 * from malloc. release() pushes a small block back onto its class list while kept_ stays within
 * kMaxKept, and frees any other block. The static on_* hooks get `this` as user data through mem_
 * and forward to these methods; the destructor frees what the lists still hold.
 */
#include "grpc_server/session_memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace grpc_server {

namespace {

// Before each block: its usable size. 16 bytes keep the block aligned as
// malloc's are.
struct alignas(16) Header {
  // For a kept-size block this is the rounded class size, so size / kGranule gives its list
  // exactly; for a larger block it is the size asked for.
  std::size_t size;
};
static_assert(sizeof(Header) == 16);

Header* header_of(void* ptr) { return static_cast<Header*>(ptr) - 1; }

}  // namespace

SessionMemory::SessionMemory()
    : mem_{this, on_malloc, on_free, on_calloc, on_realloc} {}

SessionMemory::~SessionMemory() {
  // The loop walks the list through a reference, so each list head is left null once it is freed.
  for (FreeBlock*& list : free_) {
    while (list != nullptr) {
      FreeBlock* next = list->next;
      // malloc returned the header's address, not the block's, so that address is what goes back.
      std::free(header_of(list));
      list = next;
    }
  }
}

void* SessionMemory::allocate(std::size_t size) {
  if (size <= kMaxKeptBlock) {
    // Example: 100 bytes gives (100 + 15) / 16 = 7 granules, a 112-byte class. A size of 0 still
    // takes one granule, so every block can hold a FreeBlock link.
    const std::size_t granules =
        size == 0 ? 1 : (size + kGranule - 1) / kGranule;
    if (FreeBlock* block = free_[granules]; block != nullptr) {
      free_[granules] = block->next;
      kept_ -= granules * kGranule;
      return block;
    }
    // The rounded size is stored in the header so that release() files the block under the same
    // class it was taken from.
    size = granules * kGranule;
  } else if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) {
    return nullptr;
  }
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  return header + 1;
}

void SessionMemory::release(void* ptr) {
  if (ptr == nullptr) return;
  Header* header = header_of(ptr);
  const std::size_t size = header->size;
  // A block larger than kMaxKeptBlock, or one that would push kept_ past kMaxKept, goes straight
  // back to malloc.
  if (size > kMaxKeptBlock || kept_ + size > kMaxKept) {
    std::free(header);
    return;
  }
  auto* block = static_cast<FreeBlock*>(ptr);
  // The freed block's first bytes are reused as its list link; every kept block has at least 16
  // bytes.
  block->next = free_[size / kGranule];
  free_[size / kGranule] = block;
  kept_ += size;
}

void* SessionMemory::reallocate(void* ptr, std::size_t size) {
  if (ptr == nullptr) return allocate(size);
  const std::size_t old_size = header_of(ptr)->size;
  // A kept-size block stays in place for any size up to its class size, for example 10 then 16. A
  // larger block never stays: it is copied even when it shrinks.
  if (size <= old_size && old_size <= kMaxKeptBlock) return ptr;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  // Copies the smaller of the old and new sizes. The old block is released only after the copy, so
  // a failed allocation leaves it intact.
  std::memcpy(moved, ptr, old_size < size ? old_size : size);
  release(ptr);
  return moved;
}

void* SessionMemory::on_malloc(std::size_t size, void* self) {
  return static_cast<SessionMemory*>(self)->allocate(size);
}

void SessionMemory::on_free(void* ptr, void* self) {
  static_cast<SessionMemory*>(self)->release(ptr);
}

void* SessionMemory::on_calloc(std::size_t count, std::size_t size,
                               void* self) {
  // Refuses a count * size that would overflow. A size of 0 skips the check and allocates one
  // granule.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
    return nullptr;
  void* ptr = static_cast<SessionMemory*>(self)->allocate(count * size);
  // A block taken from a free list still holds its earlier bytes, so calloc must zero it here.
  if (ptr != nullptr) std::memset(ptr, 0, count * size);
  return ptr;
}

void* SessionMemory::on_realloc(void* ptr, std::size_t size, void* self) {
  return static_cast<SessionMemory*>(self)->reallocate(ptr, size);
}

}  // namespace grpc_server
