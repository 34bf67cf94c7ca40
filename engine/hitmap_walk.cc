#include "engine/hitmap_walk.h"

#include <bit>
#include <cstring>

namespace sigindex {
namespace {

// Eight hit-map bytes as one word whose bit i is position i of the eight
// bytes (byte k holds positions 8k to 8k + 7, least significant bit first).
inline uint64_t load_positions(const uint8_t *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline int32_t found(uint32_t p, uint32_t end) {
  return p < end ? static_cast<int32_t>(p) : kNoHit;
}

}  // namespace

// A 64-bit word at a time; only the (end + 7) / 8 bytes of the map are read.
// Bits at positions end and beyond are never reported: the first set bit at or
// after `from` that lies beyond end means there is none before it.
int32_t fts_hitmap_next(const uint8_t *hitmap, uint32_t from, uint32_t end) {
  if (from >= end) return kNoHit;
  const uint32_t bytes = (end + 7) / 8;
  uint32_t byte = from >> 3;
  const uint32_t first = hitmap[byte] & (0xFFu << (from & 7));
  if (first != 0) return found(byte * 8 + static_cast<uint32_t>(std::countr_zero(first)), end);
  ++byte;
  for (; byte + 8 <= bytes; byte += 8) {
    const uint64_t w = load_positions(hitmap + byte);
    if (w != 0) return found(byte * 8 + static_cast<uint32_t>(std::countr_zero(w)), end);
  }
  for (; byte < bytes; ++byte) {
    if (hitmap[byte] != 0) {
      return found(
          byte * 8 + static_cast<uint32_t>(std::countr_zero(static_cast<unsigned>(hitmap[byte]))),
          end);
    }
  }
  return kNoHit;
}

}  // namespace sigindex
