#include "grpc_server/session_memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace grpc_server {
namespace {

void* allocate(SessionMemory& memory, std::size_t size) {
  nghttp2_mem* mem = memory.mem();
  return mem->malloc(size, mem->mem_user_data);
}

void release(SessionMemory& memory, void* ptr) {
  nghttp2_mem* mem = memory.mem();
  mem->free(ptr, mem->mem_user_data);
}

TEST(SessionMemoryTest, FreedBlocksComeBackZeroedByCallocAndKeptWithinBound) {
  SessionMemory memory;
  nghttp2_mem* mem = memory.mem();
  void* a = allocate(memory, 100);
  std::memset(a, 0xAB, 100);
  release(memory, a);
  EXPECT_EQ(memory.kept(), 112u);
  // A block of the same class is the one just freed, zeroed for calloc.
  auto* b = static_cast<uint8_t*>(mem->calloc(10, 10, mem->mem_user_data));
  EXPECT_EQ(b, a);
  EXPECT_EQ(memory.kept(), 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], 0) << i;
  release(memory, b);
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr);

  // Large blocks are never kept; small ones only up to the bound.
  release(memory, allocate(memory, 4096));
  EXPECT_EQ(memory.kept(), 112u);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < 2 * SessionMemory::kMaxKept / 1024; ++i)
    blocks.push_back(allocate(memory, 1000));
  for (void* block : blocks) release(memory, block);
  EXPECT_LE(memory.kept(), SessionMemory::kMaxKept);
  EXPECT_GT(memory.kept(), SessionMemory::kMaxKept - 1024);
}

TEST(SessionMemoryTest, ReallocKeepsTheBytesAcrossSizes) {
  SessionMemory memory;
  nghttp2_mem* mem = memory.mem();
  void* p = mem->realloc(nullptr, 10, mem->mem_user_data);
  std::memcpy(p, "0123456789", 10);
  // Within the block's class it stays in place.
  EXPECT_EQ(mem->realloc(p, 16, mem->mem_user_data), p);
  for (const std::size_t size : {100u, 5000u, 200000u, 12u}) {
    p = mem->realloc(p, size, mem->mem_user_data);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0) << size;
  }
  release(memory, p);
}

}  // namespace
}  // namespace grpc_server
