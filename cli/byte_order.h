// Little-endian encoding of the integers in the files the command reads and
// writes (the index header, the source map). Bytes are moved one by one with
// shifts, never by copying structs, so the files read the same on any host.
#ifndef SIGINDEX_CLI_BYTE_ORDER_H_
#define SIGINDEX_CLI_BYTE_ORDER_H_

#include <cstdint>

namespace sigindex::cli {

inline void put_u16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put_u32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put_u64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint16_t get_u16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_u32(const unsigned char *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t get_u64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_BYTE_ORDER_H_
