#pragma once

// Fixed-width little-endian integers of the index files, assembled byte by
// byte so that neither alignment nor the host's byte order matters.

#include <cstdint>
#include <string>

namespace routing_store {

inline uint16_t load_u16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t load_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load_u64(const unsigned char* p) {
  return static_cast<uint64_t>(load_u32(p)) |
         static_cast<uint64_t>(load_u32(p + 4)) << 32;
}

inline void store_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void store_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void store_u64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Appends the value's little-endian bytes to `out`.
inline void append_u16(std::string& out, uint16_t v) {
  unsigned char b[2];
  store_u16(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

inline void append_u32(std::string& out, uint32_t v) {
  unsigned char b[4];
  store_u32(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

inline void append_u64(std::string& out, uint64_t v) {
  unsigned char b[8];
  store_u64(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace routing_store
