// Inside the block scan: the query as masks, the group loop every path
// shares, and the entry points of the paths in signature_scan.cc (portable)
// and signature_scan_x86.cc (SSE2, AVX2, AVX-512, and the processor query).
#ifndef SIGINDEX_ENGINE_SIGNATURE_SCAN_KERNELS_H_
#define SIGINDEX_ENGINE_SIGNATURE_SCAN_KERNELS_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "engine/signature_scan.h"

namespace sigindex {

// The signature sizes an index can have, and so a handle can hold: a power
// of two from 16 to 1024 bytes (create writes 16, 32 or 64; open takes up to
// 1024). Only these take the masked paths; the scan answers for any other
// size by the word-by-word test.
inline constexpr bool fts_scan_size_masked(uint32_t size) {
  return size >= 16 && size <= 1024 && (size & (size - 1)) == 0;
}

// The query as two whole-signature masks. An entry is a hit exactly when
// (entry & mask) == need, byte for byte: `need` holds the bits of the listed
// query words (zero elsewhere), `mask` the same bits plus the deleted mark.
// Comparing unlisted words against zero always succeeds, so this answers as
// the word-by-word test of the listed words does, and the deleted mark makes
// a marked entry fail. Only the first sig_size bytes are filled.
struct ScanMasks {
  static constexpr size_t kMaxSize = 1024;
  alignas(64) uint8_t need[kMaxSize];
  alignas(64) uint8_t mask[kMaxSize];
};

// ORs the hit bits of a group of `group` (1 to 8) positions from pos (bit j
// for position pos + j) into the map. Without a test on the bits: a group
// without hits costs the same as one with, so no branch waits on the data.
// The second byte is touched only when the group's positions reach it, which
// is the same for every full group of a block.
inline void fts_put_hit_bits(uint8_t *hitmap, uint32_t pos, uint32_t bits, uint32_t group) {
  const uint32_t shifted = bits << (pos & 7);
  hitmap[pos >> 3] |= static_cast<uint8_t>(shifted);
  if ((pos & 7) + group > 8) hitmap[(pos >> 3) + 1] |= static_cast<uint8_t>(shifted >> 8);
}

// The number of set bits of a byte, by table: no population-count
// instruction is needed on any path.
inline constexpr std::array<uint8_t, 256> kScanBitCounts = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(std::popcount(i));
  return t;
}();

// The loop of every path: the entries of size bytes from block in groups of
// eight, each group's hit bits set in the map at once and counted by table.
//
// `step` tests Step::kEntries consecutive entries (1, 2 or 4: as many as one
// vector holds) and returns a bit per entry that holds, bit j for the j-th;
// `one` tests a single entry, for the last group when it is short, where a
// vector of several entries would read past the block. Tests are called on
// the entry's address. On a vector path the caller carries the target
// attribute and flattens this loop and the tests into itself.
template <class Step, class One>
inline uint32_t fts_scan_groups(const uint8_t *block, uint32_t count, size_t size, const Step &step,
                                const One &one, uint8_t *hitmap, uint32_t first_pos) {
  static_assert(8 % Step::kEntries == 0 && One::kEntries == 1);
  uint32_t hits = 0;
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint8_t *group = block + static_cast<size_t>(i) * size;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < 8; j += Step::kEntries) bits |= step(group + j * size) << j;
    fts_put_hit_bits(hitmap, first_pos + i, bits, 8);
    hits += kScanBitCounts[bits];
  }
  if (i < count) {
    const uint8_t *group = block + static_cast<size_t>(i) * size;
    const uint32_t rest = count - i;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < rest; ++j) bits |= one(group + j * size) << j;
    fts_put_hit_bits(hitmap, first_pos + i, bits, rest);
    hits += kScanBitCounts[bits];
  }
  return hits;
}

// The entry points of the paths. Each takes a size for which
// fts_scan_size_masked holds and masks filled for it, and answers as
// fts_scan_block does.

// 64-bit words, on any processor.
uint32_t fts_scan_portable(const uint8_t *block, uint32_t count, uint32_t size, const ScanMasks &m,
                           uint8_t *hitmap, uint32_t first_pos);

// The widest vector path this processor and build run; kPortable without one.
ScanPath fts_detect_scan_path();

// A vector path (kSse2, kAvx2 or kAvx512) the processor runs.
uint32_t fts_scan_vector(ScanPath path, const uint8_t *block, uint32_t count, uint32_t size,
                         const ScanMasks &m, uint8_t *hitmap, uint32_t first_pos);

// The threshold test's query: `need` holds the query's bits with the deleted
// mark cleared (only the first sig_size bytes are filled); an entry is a hit
// when it is not marked deleted and popcount(entry & need) >= min_bits. Its
// paths run the same group loop, fts_scan_groups, with a counting test in
// place of the containment test.
struct CountMasks {
  alignas(64) uint8_t need[ScanMasks::kMaxSize];
  uint32_t min_bits;
};

uint32_t fts_count_portable(const uint8_t *block, uint32_t count, uint32_t size,
                            const CountMasks &m, uint8_t *hitmap, uint32_t first_pos);
uint32_t fts_count_vector(ScanPath path, const uint8_t *block, uint32_t count, uint32_t size,
                          const CountMasks &m, uint8_t *hitmap, uint32_t first_pos);
// Whether the processor has AVX-512F with the VPOPCNTDQ extension and saves
// their registers.
bool fts_detect_vpopcntq();

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_SIGNATURE_SCAN_KERNELS_H_
