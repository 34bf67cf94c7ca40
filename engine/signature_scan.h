// The tests of the scan: which signatures of a block hold every bit of the
// query's signature (containment), or at least a number of them (threshold,
// for approximate queries).
#ifndef SIGINDEX_ENGINE_SIGNATURE_SCAN_H_
#define SIGINDEX_ENGINE_SIGNATURE_SCAN_H_

#include <cstdint>

namespace sigindex {

// The query as the scan sees it: its signature and the indices of its
// nonzero 16-bit words (little-endian words of the signature), ascending.
struct ScanQuery {
  const uint8_t *sig;
  const uint16_t *words;
  uint16_t word_count;
  uint16_t sig_size;
};

// For each of the `count` signatures in block, sets hit-map bit first_pos + i
// (byte p / 8, mask 1 << p % 8) when signature i is not marked deleted (top
// bit of its first byte) and holds every bit of the query's listed words.
// With no query words every live entry is a hit. Returns the number of hits
// set. The hit map's bits for these positions must be clear on entry; no
// other bit of the map changes.
//
// Whole signatures are compared at once (SSE2 on every x86-64 processor,
// AVX2 or AVX-512 where the processor has it, chosen at run time; 64-bit
// words elsewhere), with the same answers as the word-by-word test. That
// holds for the sizes an index can have, a power of two from 16 to 1024
// bytes; any other size is tested word by word.
uint32_t fts_scan_block(const uint8_t *block, uint32_t count, const ScanQuery &query,
                        uint8_t *hitmap, uint32_t first_pos);

// The ways the test can run, for the tests and benchmarks that compare them,
// from the narrowest: a processor that runs one runs those before it.
enum class ScanPath { kPortable, kSse2, kAvx2, kAvx512 };

// True when this processor and build can run the path.
bool fts_scan_path_available(ScanPath path);

// The path fts_scan_block takes here: the widest one available.
ScanPath fts_scan_path_in_use();

// Whether the processor has the popcnt instruction, and SSE 4.2 (its CRC-32C
// instruction); asked once, as the scan path is.
bool fts_processor_has_popcnt();
bool fts_processor_has_sse42();

// fts_scan_block on the given path, which must be available.
uint32_t fts_scan_block_on(ScanPath path, const uint8_t *block, uint32_t count,
                           const ScanQuery &query, uint8_t *hitmap, uint32_t first_pos);

// The threshold test: the query's signature and the number of its bits an
// entry must hold. The query's deleted mark (top bit of byte 0) is not one
// of its bits: a signature never sets it, and it is ignored here.
struct CountQuery {
  const uint8_t *sig;
  uint16_t sig_size;
  uint16_t min_bits;
};

// For each of the `count` signatures in block, sets hit-map bit first_pos + i
// when signature i is not marked deleted and holds at least query.min_bits
// of the query's bits (the population count of entry AND query). With
// min_bits 0 every live entry is a hit; with min_bits the query's own bit
// count it answers as fts_scan_block does. Returns the number of hits set;
// the hit map is treated as fts_scan_block treats it.
//
// Run by the same group loop and on the same paths as the containment test:
// 64-bit words with the portable population count, SSE2 (bits counted in
// the bytes by shifts and masks), AVX2 (a nibble table in vpshufb), and
// AVX-512 with VPOPCNTQ where the processor has that extension; an AVX-512
// processor without it counts as the AVX2 path does. Sizes that are not a
// power of two from 16 to 1024 are counted byte by byte.
uint32_t fts_count_block(const uint8_t *block, uint32_t count, const CountQuery &query,
                         uint8_t *hitmap, uint32_t first_pos);

// fts_count_block on the given path, which must be available
// (fts_scan_path_available).
uint32_t fts_count_block_on(ScanPath path, const uint8_t *block, uint32_t count,
                            const CountQuery &query, uint8_t *hitmap, uint32_t first_pos);

// True when the AVX-512 path counts with VPOPCNTQ here (the processor has
// AVX-512F, the VPOPCNTDQ extension and saves their registers).
bool fts_count_has_vpopcntq();

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_SIGNATURE_SCAN_H_
