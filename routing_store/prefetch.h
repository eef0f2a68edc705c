#pragma once

// Asking the processor for memory a little before it is read.

namespace routing_store {

// Asks the processor to fetch the cache line that holds `p` (any address:
// a prefetch never faults). A bare __builtin_prefetch has no effect that the
// compiler must keep, so a function that does nothing else may be judged
// pure and every call to it deleted; the empty volatile statement keeps it.
inline void prefetch(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

}  // namespace routing_store
