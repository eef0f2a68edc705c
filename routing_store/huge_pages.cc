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
  char* const base = static_cast<char*>(raw);
  const std::size_t lead =
      (kHugePageBytes -
       reinterpret_cast<std::uintptr_t>(raw) % kHugePageBytes) %
      kHugePageBytes;
  char* const p = base + lead;
  if (lead > 0) munmap(base, lead);
  // What is left of the page more lies after the aligned run.
  munmap(p + size, kHugePageBytes - lead);
  // Only advice: without huge pages the mapping serves as it is.
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void huge_page_free(void* p, std::size_t bytes) {
  munmap(p, whole_pages(bytes));
}

}  // namespace routing_store
