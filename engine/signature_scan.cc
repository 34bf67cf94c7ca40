#include "engine/signature_scan.h"

#include <cstddef>

#include "engine/byte_order.h"
#include "engine/index_header.h"

namespace sigindex {

uint32_t fts_scan_block(const uint8_t *block, uint32_t count, const ScanQuery &query,
                        uint8_t *hitmap, uint32_t first_pos) {
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *entry = block + static_cast<size_t>(i) * query.sig_size;
    if (entry[0] & kDeletedMark) continue;
    bool holds = true;
    for (uint16_t k = 0; k < query.word_count && holds; ++k) {
      const uint16_t w = query.words[k];
      const uint16_t q = get_le16(query.sig + 2 * w);
      holds = (get_le16(entry + 2 * w) & q) == q;
    }
    if (!holds) continue;
    const uint32_t pos = first_pos + i;
    hitmap[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
    ++hits;
  }
  return hits;
}

}  // namespace sigindex
