#pragma once

// Memory for large arrays read at random, such as the spatial indexes and
// their summaries: mappings aligned to 2 MiB that the kernel is asked to back
// with huge pages (where it allows them), so that a walk across the arrays
// misses the TLB far less often and filling them takes far fewer page
// faults. Arrays smaller than a huge page come from the heap as usual.

#include <cstddef>
#include <memory>
#include <vector>

namespace routing_store {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` (at least kHugePageBytes) in a fresh mapping aligned to
// kHugePageBytes; throws std::bad_alloc when none can be had.
void* huge_page_allocate(std::size_t bytes);
// Gives back what huge_page_allocate(bytes) gave.
void huge_page_free(void* p, std::size_t bytes);

template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kHugePageBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(huge_page_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kHugePageBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    huge_page_free(p, n * sizeof(T));
  }

  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) {
    return true;
  }
};

template <typename T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace routing_store
