#include "engine/hitmap_walk.h"

namespace sigindex {

int32_t fts_hitmap_next(const uint8_t *hitmap, uint32_t from, uint32_t end) {
  for (uint32_t p = from; p < end; ++p) {
    if (hitmap[p >> 3] & (1u << (p & 7))) return static_cast<int32_t>(p);
  }
  return -1;
}

}  // namespace sigindex
