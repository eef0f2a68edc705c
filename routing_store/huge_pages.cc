#include "routing_store/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace routing_store {

namespace {

std::size_t whole_pages(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

}  // namespace

void* huge_page_allocate(std::size_t bytes) {
  const std::size_t size = whole_pages(bytes);
  // A page more than asked, so that an aligned start lies within; the
  // slack before and after it is given back at once.
  void* raw = mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned =
      (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + size + kHugePageBytes;
  if (end > aligned + size)
    munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* p = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the mapping serves as it is.
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void huge_page_free(void* p, std::size_t bytes) {
  munmap(p, whole_pages(bytes));
}

}  // namespace routing_store
