/*
 * Finds which live signatures of a block contain a query's bits, or share enough of them, and
 * records each as a hit-map bit. The public calls take the run-time path, turn the query into
 * masks on the stack and hand both to a portable or vector kernel. Sizes that fts_scan_size_masked
 * rejects go to plain loops over 16-bit words or bytes instead. The portable kernels pack the
 * masks down to their nonzero 64-bit words and run them through fts_scan_groups. Only the
 * processor's capabilities are kept between calls, in function-local statics set on first use.
 */
#include "engine/signature_scan.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "engine/byte_order.h"
#include "engine/index_header.h"
#include "engine/signature_scan_kernels.h"

namespace sigindex {
namespace {

// Fills the masks; false when the listed words themselves ask for the
// deleted mark, so that no entry can be a hit (a marked entry is skipped, an
// unmarked one lacks the bit).
bool build_masks(const ScanQuery &q, ScanMasks &m) {
  // The caller's masks arrive uninitialized, and a stale byte in an unlisted word would demand
  // bits the query does not list.
  std::memset(m.need, 0, q.sig_size);
  for (uint16_t k = 0; k < q.word_count; ++k) {
    // Word index to byte offset: word 3 covers bytes 6 and 7. Copying bytes keeps this independent
    // of the host's byte order.
    const size_t at = 2 * static_cast<size_t>(q.words[k]);
    m.need[at] = q.sig[at];
    m.need[at + 1] = q.sig[at + 1];
  }
  std::memcpy(m.mask, m.need, q.sig_size);
  m.mask[0] |= kDeletedMark;
  return (m.need[0] & kDeletedMark) == 0;
}

// The word-by-word test, for sizes no index can have (the masked paths take
// the others).
uint32_t scan_words(const uint8_t *block, uint32_t count, const ScanQuery &query, uint8_t *hitmap,
                    uint32_t first_pos) {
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
    // Position 13 sets bit 5 of byte 1; the OR keeps the neighbours' bits.
    hitmap[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
    ++hits;
  }
  return hits;
}

// 64-bit words: only the words that the masks touch are compared, and the
// first that fails rejects the entry.
struct PortableEntry {
  static constexpr uint32_t kEntries = 1;
  static constexpr size_t kMaxWords = ScanMasks::kMaxSize / 8;
  // Slots filled in the arrays below; those from n on stay uninitialized and must not be read.
  size_t n = 0;
  size_t active[kMaxWords];
  uint64_t need[kMaxWords];
  uint64_t mask[kMaxWords];

  PortableEntry(const ScanMasks &m, size_t size) {
    for (size_t w = 0; w < size / 8; ++w) {
      uint64_t mw;
      std::memcpy(&mw, m.mask + 8 * w, 8);
      // The mask decides, not need: word 0 always carries the deleted mark, so it is kept even
      // when the query has no bits there. It also comes first, so a marked entry fails on the
      // first comparison.
      if (mw == 0) continue;
      active[n] = w * 8;
      mask[n] = mw;
      std::memcpy(&need[n], m.need + 8 * w, 8);
      ++n;
    }
  }

  uint32_t operator()(const uint8_t *entry) const {
    bool holds = true;
    for (size_t k = 0; k < n && holds; ++k) {
      uint64_t e;
      std::memcpy(&e, entry + active[k], 8);
      holds = (e & mask[k]) == need[k];
    }
    return holds;
  }
};

// The threshold test byte by byte, for sizes no index can have.
uint32_t count_bytes(const uint8_t *block, uint32_t count, const CountQuery &query,
                     uint8_t *hitmap, uint32_t first_pos) {
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *entry = block + static_cast<size_t>(i) * query.sig_size;
    if (entry[0] & kDeletedMark) continue;
    uint32_t held = kScanBitCounts[entry[0] & query.sig[0] & 0x7Fu];
    for (uint16_t k = 1; k < query.sig_size; ++k) held += kScanBitCounts[entry[k] & query.sig[k]];
    if (held < query.min_bits) continue;
    const uint32_t pos = first_pos + i;
    hitmap[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
    ++hits;
  }
  return hits;
}

// 64-bit words: the bits of the words the query touches are counted, and
// the count stops once it reaches the threshold.
struct PortableCount {
  static constexpr uint32_t kEntries = 1;
  static constexpr size_t kMaxWords = ScanMasks::kMaxSize / 8;
  size_t n = 0;
  uint32_t min_bits;
  size_t active[kMaxWords];
  uint64_t need[kMaxWords];

  PortableCount(const CountMasks &m, size_t size) : min_bits(m.min_bits) {
    for (size_t w = 0; w < size / 8; ++w) {
      uint64_t nw;
      std::memcpy(&nw, m.need + 8 * w, 8);
      // Unlike in PortableEntry, word 0 can drop out here because need lacks the deleted mark, so
      // the call operator has to test the mark itself.
      if (nw == 0) continue;
      active[n] = w * 8;
      need[n] = nw;
      ++n;
    }
  }

  uint32_t operator()(const uint8_t *entry) const {
    if (entry[0] & kDeletedMark) return 0;
    uint32_t held = 0;
    // The count only grows, so a partial one that reaches min_bits settles the answer. With
    // min_bits 0 the loop never runs and the live entry passes.
    for (size_t k = 0; k < n && held < min_bits; ++k) {
      uint64_t e;
      std::memcpy(&e, entry + active[k], 8);
      held += static_cast<uint32_t>(std::popcount(e & need[k]));
    }
    return held >= min_bits;
  }
};

}  // namespace

uint32_t fts_count_portable(const uint8_t *block, uint32_t count, uint32_t size,
                            const CountMasks &m, uint8_t *hitmap, uint32_t first_pos) {
  // The test takes one entry at a time, so it serves both full groups and the short last one.
  const PortableCount test(m, size);
  return fts_scan_groups(block, count, size, test, test, hitmap, first_pos);
}

uint32_t fts_scan_portable(const uint8_t *block, uint32_t count, uint32_t size, const ScanMasks &m,
                           uint8_t *hitmap, uint32_t first_pos) {
  const PortableEntry test(m, size);
  return fts_scan_groups(block, count, size, test, test, hitmap, first_pos);
}

bool fts_scan_path_available(ScanPath path) {
  // Relies on ScanPath being declared from narrowest to widest.
  return static_cast<int>(path) <= static_cast<int>(fts_scan_path_in_use());
}

ScanPath fts_scan_path_in_use() {
  static const ScanPath path = fts_detect_scan_path();
  return path;
}

uint32_t fts_scan_block_on(ScanPath path, const uint8_t *block, uint32_t count,
                           const ScanQuery &query, uint8_t *hitmap, uint32_t first_pos) {
  const uint32_t size = query.sig_size;
  if (count == 0) return 0;
  // The kernels step in whole words or vectors: at 20 bytes the portable one would compare two
  // 8-byte words and miss bytes 16 to 19.
  if (!fts_scan_size_masked(size)) return scan_words(block, count, query, hitmap, first_pos);
  ScanMasks masks;
  if (!build_masks(query, masks)) return 0;
  // Must branch here, since on x86-64 fts_scan_vector would run SSE2 for kPortable.
  if (path == ScanPath::kPortable) {
    return fts_scan_portable(block, count, size, masks, hitmap, first_pos);
  }
  return fts_scan_vector(path, block, count, size, masks, hitmap, first_pos);
}

uint32_t fts_scan_block(const uint8_t *block, uint32_t count, const ScanQuery &query,
                        uint8_t *hitmap, uint32_t first_pos) {
  return fts_scan_block_on(fts_scan_path_in_use(), block, count, query, hitmap, first_pos);
}

uint32_t fts_count_block_on(ScanPath path, const uint8_t *block, uint32_t count,
                            const CountQuery &query, uint8_t *hitmap, uint32_t first_pos) {
  const uint32_t size = query.sig_size;
  if (count == 0) return 0;
  if (!fts_scan_size_masked(size)) return count_bytes(block, count, query, hitmap, first_pos);
  CountMasks masks;
  std::memcpy(masks.need, query.sig, size);
  masks.need[0] &= static_cast<uint8_t>(~kDeletedMark);
  masks.min_bits = query.min_bits;
  if (path == ScanPath::kPortable) {
    return fts_count_portable(block, count, size, masks, hitmap, first_pos);
  }
  return fts_count_vector(path, block, count, size, masks, hitmap, first_pos);
}

uint32_t fts_count_block(const uint8_t *block, uint32_t count, const CountQuery &query,
                         uint8_t *hitmap, uint32_t first_pos) {
  return fts_count_block_on(fts_scan_path_in_use(), block, count, query, hitmap, first_pos);
}

bool fts_count_has_vpopcntq() {
  // The path is checked first, so the extension is queried only where AVX-512 is in use; the
  // static spares fts_count_vector a query per block.
  static const bool has = fts_scan_path_in_use() == ScanPath::kAvx512 && fts_detect_vpopcntq();
  return has;
}

}  // namespace sigindex
