/*
 * Reads and writes integers byte by byte, so neither the alignment of the pointer nor the byte
 * order of the machine matters. The caller guarantees 2, 4 or 8 accessible bytes.
 */
#pragma once
// Unaligned little-endian integers, as every multi-byte field of the server
// and peer protocols is written.
#include <cstdint>

inline uint16_t getLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t getLe32(const unsigned char* p) {
  // Each byte is widened before its shift; as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void putLe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void putLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint64_t getLe64(const unsigned char* p) { return uint64_t{getLe32(p)} | (uint64_t{getLe32(p + 4)} << 32); }

inline void putLe64(unsigned char* p, uint64_t v) {
  putLe32(p, static_cast<uint32_t>(v));
  putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
