// Finding the set bits of a hit map, in ascending order.
#ifndef SIGINDEX_ENGINE_HITMAP_WALK_H_
#define SIGINDEX_ENGINE_HITMAP_WALK_H_

#include <cstdint>

namespace sigindex {

// The first position p with from <= p < end whose bit is set (byte p / 8,
// mask 1 << p % 8), or kNoHit when there is none. The map holds at least
// (end + 7) / 8 bytes.
inline constexpr int32_t kNoHit = -1;
int32_t fts_hitmap_next(const uint8_t *hitmap, uint32_t from, uint32_t end);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_HITMAP_WALK_H_
