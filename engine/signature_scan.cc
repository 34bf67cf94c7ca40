#include "engine/signature_scan.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "engine/byte_order.h"
#include "engine/index_header.h"

namespace sigindex {
namespace {

// The query as two whole-signature masks. An entry is a hit exactly when
// (entry & mask) == need, byte for byte: `need` holds the bits of the listed
// query words (zero elsewhere), `mask` the same bits plus the deleted mark.
// Comparing unlisted words against zero always succeeds, so this answers as
// the word-by-word test of the listed words does, and the deleted mark makes
// a marked entry fail.
constexpr size_t kMaxMaskedSig = 1024;

struct Masks {
  alignas(32) uint8_t need[kMaxMaskedSig];
  alignas(32) uint8_t mask[kMaxMaskedSig];
};

// Fills the masks; false when the listed words themselves ask for the
// deleted mark, so that no entry can be a hit (a marked entry is skipped, an
// unmarked one lacks the bit).
bool build_masks(const ScanQuery &q, Masks &m) {
  std::memset(m.need, 0, q.sig_size);
  for (uint16_t k = 0; k < q.word_count; ++k) {
    const size_t at = 2 * static_cast<size_t>(q.words[k]);
    m.need[at] = q.sig[at];
    m.need[at + 1] = q.sig[at + 1];
  }
  std::memcpy(m.mask, m.need, q.sig_size);
  m.mask[0] |= kDeletedMark;
  return (m.need[0] & kDeletedMark) == 0;
}

// ORs the hit bits of a group of `group` (1 to 8) positions from pos (bit j
// for position pos + j) into the map. Without a test on the bits: a group
// without hits costs the same as one with, so no branch waits on the data.
// The second byte is touched only when the group's positions reach it, which
// is the same for every full group of a block.
inline void put_bits(uint8_t *hitmap, uint32_t pos, uint32_t bits, uint32_t group) {
  const uint32_t shifted = bits << (pos & 7);
  hitmap[pos >> 3] |= static_cast<uint8_t>(shifted);
  if ((pos & 7) + group > 8) hitmap[(pos >> 3) + 1] |= static_cast<uint8_t>(shifted >> 8);
}

// The number of set bits of a byte, by table: no population-count
// instruction is needed on any path.
constexpr std::array<uint8_t, 256> make_bit_counts() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[static_cast<size_t>(i)] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(i)));
  return t;
}
constexpr std::array<uint8_t, 256> kBitCounts = make_bit_counts();

// The word-by-word test, for signature sizes the whole-signature paths do not
// take (not a multiple of 8 bytes, or beyond kMaxMaskedSig).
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
    hitmap[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
    ++hits;
  }
  return hits;
}

// 64-bit words: only the words that the masks touch are compared, and the
// first that fails rejects the entry.
uint32_t scan_portable(const uint8_t *block, uint32_t count, const ScanQuery &query, const Masks &m,
                       uint8_t *hitmap, uint32_t first_pos) {
  const size_t size = query.sig_size;
  size_t active[kMaxMaskedSig / 8];
  uint64_t need[kMaxMaskedSig / 8];
  uint64_t mask[kMaxMaskedSig / 8];
  size_t n = 0;
  for (size_t w = 0; w < size / 8; ++w) {
    uint64_t mw;
    std::memcpy(&mw, m.mask + 8 * w, 8);
    if (mw == 0) continue;
    active[n] = w * 8;
    mask[n] = mw;
    std::memcpy(&need[n], m.need + 8 * w, 8);
    ++n;
  }
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; i += 8) {
    const uint32_t group = count - i < 8 ? count - i : 8;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < group; ++j) {
      const uint8_t *entry = block + static_cast<size_t>(i + j) * size;
      bool holds = true;
      for (size_t k = 0; k < n && holds; ++k) {
        uint64_t e;
        std::memcpy(&e, entry + active[k], 8);
        holds = (e & mask[k]) == need[k];
      }
      bits |= static_cast<uint32_t>(holds) << j;
    }
    put_bits(hitmap, first_pos + i, bits, group);
    hits += kBitCounts[bits];
  }
  return hits;
}

#if defined(__x86_64__)

// SSE2, on every x86-64 processor: 16 bytes of a signature per step.
template <size_t kChunks>
uint32_t scan_sse2_fixed(const uint8_t *block, uint32_t count, const Masks &m, uint8_t *hitmap,
                         uint32_t first_pos) {
  constexpr size_t kSize = 16 * kChunks;
  __m128i need[kChunks];
  __m128i mask[kChunks];
  for (size_t c = 0; c < kChunks; ++c) {
    need[c] = _mm_load_si128(reinterpret_cast<const __m128i *>(m.need + 16 * c));
    mask[c] = _mm_load_si128(reinterpret_cast<const __m128i *>(m.mask + 16 * c));
  }
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; i += 8) {
    const uint32_t group = count - i < 8 ? count - i : 8;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < group; ++j) {
      const uint8_t *entry = block + static_cast<size_t>(i + j) * kSize;
      __m128i all = _mm_set1_epi8(-1);
      for (size_t c = 0; c < kChunks; ++c) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry + 16 * c));
        all = _mm_and_si128(all, _mm_cmpeq_epi8(_mm_and_si128(v, mask[c]), need[c]));
      }
      bits |= static_cast<uint32_t>(_mm_movemask_epi8(all) == 0xFFFF) << j;
    }
    put_bits(hitmap, first_pos + i, bits, group);
    hits += kBitCounts[bits];
  }
  return hits;
}

uint32_t scan_sse2_any(const uint8_t *block, uint32_t count, size_t size, const Masks &m,
                       uint8_t *hitmap, uint32_t first_pos) {
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; i += 8) {
    const uint32_t group = count - i < 8 ? count - i : 8;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < group; ++j) {
      const uint8_t *entry = block + static_cast<size_t>(i + j) * size;
      __m128i all = _mm_set1_epi8(-1);
      for (size_t c = 0; c < size; c += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry + c));
        const __m128i mk = _mm_load_si128(reinterpret_cast<const __m128i *>(m.mask + c));
        const __m128i nd = _mm_load_si128(reinterpret_cast<const __m128i *>(m.need + c));
        all = _mm_and_si128(all, _mm_cmpeq_epi8(_mm_and_si128(v, mk), nd));
      }
      bits |= static_cast<uint32_t>(_mm_movemask_epi8(all) == 0xFFFF) << j;
    }
    put_bits(hitmap, first_pos + i, bits, group);
    hits += kBitCounts[bits];
  }
  return hits;
}

uint32_t scan_sse2(const uint8_t *block, uint32_t count, size_t size, const Masks &m,
                   uint8_t *hitmap, uint32_t first_pos) {
  switch (size) {
    case 16:
      return scan_sse2_fixed<1>(block, count, m, hitmap, first_pos);
    case 32:
      return scan_sse2_fixed<2>(block, count, m, hitmap, first_pos);
    case 64:
      return scan_sse2_fixed<4>(block, count, m, hitmap, first_pos);
    default:
      return scan_sse2_any(block, count, size, m, hitmap, first_pos);
  }
}

// AVX2: 32 bytes per step. (entry & mask) == need is tested as
// "mask is contained in entry ^ deleted mark" (vptest), which is the same:
// need's bits must be set and the deleted mark clear.
__attribute__((target("avx2"))) uint32_t scan_avx2_16(const uint8_t *block, uint32_t count,
                                                      const Masks &m, uint8_t *hitmap,
                                                      uint32_t first_pos) {
  // One signature per 16-byte test: the mask must lie within entry ^ deleted
  // mark (vptest, which AVX2 processors have in its 16-byte form).
  alignas(16) uint8_t deleted[16] = {kDeletedMark};
  const __m128i flip = _mm_load_si128(reinterpret_cast<const __m128i *>(deleted));
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i *>(m.mask));
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; i += 8) {
    const uint32_t group = count - i < 8 ? count - i : 8;
    const uint8_t *e = block + static_cast<size_t>(i) * 16;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < group; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + 16 * j));
      bits |= static_cast<uint32_t>(_mm_testc_si128(_mm_xor_si128(v, flip), mask)) << j;
    }
    put_bits(hitmap, first_pos + i, bits, group);
    hits += kBitCounts[bits];
  }
  return hits;
}

__attribute__((target("avx2"))) uint32_t scan_avx2_wide(const uint8_t *block, uint32_t count,
                                                        size_t size, const Masks &m,
                                                        uint8_t *hitmap, uint32_t first_pos) {
  // The first 32 bytes: mask must lie within entry ^ deleted mark.
  alignas(32) uint8_t deleted[32] = {kDeletedMark};
  const __m256i flip = _mm256_load_si256(reinterpret_cast<const __m256i *>(deleted));
  const __m256i mask0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(m.mask));
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; i += 8) {
    const uint32_t group = count - i < 8 ? count - i : 8;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < group; ++j) {
      const uint8_t *entry = block + static_cast<size_t>(i + j) * size;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry));
      int holds = _mm256_testc_si256(_mm256_xor_si256(v, flip), mask0);
      for (size_t c = 32; c < size; c += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry + c));
        const __m256i mk = _mm256_load_si256(reinterpret_cast<const __m256i *>(m.mask + c));
        holds &= _mm256_testc_si256(w, mk);
      }
      bits |= static_cast<uint32_t>(holds) << j;
    }
    put_bits(hitmap, first_pos + i, bits, group);
    hits += kBitCounts[bits];
  }
  return hits;
}

__attribute__((target("avx2"))) uint32_t scan_avx2_32(const uint8_t *block, uint32_t count,
                                                      const Masks &m, uint8_t *hitmap,
                                                      uint32_t first_pos) {
  // The common size on its own, so that the loop holds no inner loop.
  alignas(32) uint8_t deleted[32] = {kDeletedMark};
  const __m256i flip = _mm256_load_si256(reinterpret_cast<const __m256i *>(deleted));
  const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i *>(m.mask));
  uint32_t hits = 0;
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint8_t *e = block + static_cast<size_t>(i) * 32;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + 32 * j));
      bits |= static_cast<uint32_t>(_mm256_testc_si256(_mm256_xor_si256(v, flip), mask)) << j;
    }
    put_bits(hitmap, first_pos + i, bits, 8);
    hits += kBitCounts[bits];
  }
  if (i < count) {
    return hits + scan_avx2_wide(block + static_cast<size_t>(i) * 32, count - i, 32, m, hitmap,
                                 first_pos + i);
  }
  return hits;
}

uint32_t scan_avx2(const uint8_t *block, uint32_t count, size_t size, const Masks &m,
                   uint8_t *hitmap, uint32_t first_pos) {
  if (size == 16) return scan_avx2_16(block, count, m, hitmap, first_pos);
  if (size == 32) return scan_avx2_32(block, count, m, hitmap, first_pos);
  if (size % 32 == 0) return scan_avx2_wide(block, count, size, m, hitmap, first_pos);
  return scan_sse2(block, count, size, m, hitmap, first_pos);
}

// AVX-512: 64 bytes per step, tested as eight 64-bit lanes at once; a lane
// whose (entry & mask) differs from need sets its bit in a mask register.
// For 16-, 32- and 64-byte signatures one load holds 4, 2 or 1 entries, and
// a table turns the eight lane bits into one bit per entry that passed.
template <size_t kSize>
constexpr std::array<uint8_t, 256> make_passed_table() {
  constexpr size_t kLanes = kSize / 8;
  constexpr size_t kEntries = 64 / kSize;
  std::array<uint8_t, 256> t{};
  for (size_t k = 0; k < 256; ++k) {
    uint8_t passed = 0;
    for (size_t e = 0; e < kEntries; ++e) {
      if (((k >> (e * kLanes)) & ((1u << kLanes) - 1)) == 0)
        passed |= static_cast<uint8_t>(1u << e);
    }
    t[k] = passed;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kPassed16 = make_passed_table<16>();
constexpr std::array<uint8_t, 256> kPassed32 = make_passed_table<32>();
constexpr std::array<uint8_t, 256> kPassed64 = make_passed_table<64>();

template <size_t kSize>
__attribute__((target("avx512f"))) uint32_t scan_avx512_small(const uint8_t *block, uint32_t count,
                                                              const Masks &m, uint8_t *hitmap,
                                                              uint32_t first_pos) {
  constexpr uint32_t kEntries = 64 / kSize;  // entries per load
  const std::array<uint8_t, 256> &passed =
      kSize == 16 ? kPassed16 : (kSize == 32 ? kPassed32 : kPassed64);
  // The masks repeated for every entry of a load.
  alignas(64) uint8_t mask_bytes[64];
  alignas(64) uint8_t need_bytes[64];
  for (size_t k = 0; k < 64; ++k) {
    mask_bytes[k] = m.mask[k % kSize];
    need_bytes[k] = m.need[k % kSize];
  }
  const __m512i mask = _mm512_load_si512(mask_bytes);
  const __m512i need = _mm512_load_si512(need_bytes);
  uint32_t hits = 0;
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint8_t *e = block + static_cast<size_t>(i) * kSize;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < 8; j += kEntries) {
      const __m512i v = _mm512_loadu_si512(e + kSize * j);
      const __mmask8 failed = _mm512_cmpneq_epi64_mask(_mm512_and_si512(v, mask), need);
      bits |= static_cast<uint32_t>(passed[static_cast<uint8_t>(failed)]) << j;
    }
    put_bits(hitmap, first_pos + i, bits, 8);
    hits += kBitCounts[bits];
  }
  if (i < count) {
    // The last few entries, which a full load would overrun.
    hits += scan_avx2(block + static_cast<size_t>(i) * kSize, count - i, kSize, m, hitmap,
                      first_pos + i);
  }
  return hits;
}

__attribute__((target("avx512f"))) uint32_t scan_avx512_wide(const uint8_t *block, uint32_t count,
                                                             size_t size, const Masks &m,
                                                             uint8_t *hitmap, uint32_t first_pos) {
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; i += 8) {
    const uint32_t group = count - i < 8 ? count - i : 8;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < group; ++j) {
      const uint8_t *entry = block + static_cast<size_t>(i + j) * size;
      __mmask8 failed = 0;
      for (size_t c = 0; c < size; c += 64) {
        const __m512i v = _mm512_loadu_si512(entry + c);
        failed |= _mm512_cmpneq_epi64_mask(_mm512_and_si512(v, _mm512_loadu_si512(m.mask + c)),
                                           _mm512_loadu_si512(m.need + c));
      }
      bits |= static_cast<uint32_t>(failed == 0) << j;
    }
    put_bits(hitmap, first_pos + i, bits, group);
    hits += kBitCounts[bits];
  }
  return hits;
}

uint32_t scan_avx512(const uint8_t *block, uint32_t count, size_t size, const Masks &m,
                     uint8_t *hitmap, uint32_t first_pos) {
  switch (size) {
    case 16:
      return scan_avx512_small<16>(block, count, m, hitmap, first_pos);
    case 32:
      return scan_avx512_small<32>(block, count, m, hitmap, first_pos);
    case 64:
      return scan_avx512_small<64>(block, count, m, hitmap, first_pos);
    default:
      if (size % 64 == 0) return scan_avx512_wide(block, count, size, m, hitmap, first_pos);
      return scan_avx2(block, count, size, m, hitmap, first_pos);
  }
}

#endif  // __x86_64__

#if defined(__x86_64__)
// The register state the operating system saves (XCR0), read only once the
// processor says the instruction exists (CPUID.1:ECX.OSXSAVE).
uint64_t saved_register_state() {
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return uint64_t{high} << 32 | low;
}
#endif

// Asked of the processor directly, with three CPUID queries and XGETBV: the
// compiler's own feature test runs a library constructor that queries far
// more at every start of every process, which a virtual machine makes costly.
ScanPath detect_path() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    return ScanPath::kSse2;
  }
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return ScanPath::kSse2;
  const uint64_t state = saved_register_state();
  constexpr uint64_t kYmm = 0x6;   // SSE and AVX state
  constexpr uint64_t kZmm = 0xe6;  // and opmask, upper ZMM halves, ZMM16-31
  if ((state & kYmm) != kYmm) return ScanPath::kSse2;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((ebx & bit_AVX2) == 0) return ScanPath::kSse2;
  // The AVX-512 path (AVX-512F only) hands the last few entries of a block
  // to the AVX2 one.
  if ((ebx & bit_AVX512F) != 0 && (state & kZmm) == kZmm) return ScanPath::kAvx512;
  return ScanPath::kAvx2;
#else
  return ScanPath::kPortable;
#endif
}

}  // namespace

bool fts_scan_path_available(ScanPath path) {
  switch (path) {
    case ScanPath::kPortable:
      return true;
#if defined(__x86_64__)
    case ScanPath::kSse2:
      return true;
    case ScanPath::kAvx2:
      return fts_scan_path_in_use() == ScanPath::kAvx2 ||
             fts_scan_path_in_use() == ScanPath::kAvx512;
    case ScanPath::kAvx512:
      return fts_scan_path_in_use() == ScanPath::kAvx512;
#endif
    default:
      return false;
  }
}

ScanPath fts_scan_path_in_use() {
  static const ScanPath path = detect_path();
  return path;
}

uint32_t fts_scan_block_on(ScanPath path, const uint8_t *block, uint32_t count,
                           const ScanQuery &query, uint8_t *hitmap, uint32_t first_pos) {
  const size_t size = query.sig_size;
  if (count == 0) return 0;
  if (size % 8 != 0 || size > kMaxMaskedSig) {
    return scan_words(block, count, query, hitmap, first_pos);
  }
  Masks masks;
  if (!build_masks(query, masks)) return 0;
#if defined(__x86_64__)
  if (size % 16 == 0) {
    if (path == ScanPath::kAvx512) {
      return scan_avx512(block, count, size, masks, hitmap, first_pos);
    }
    if (path == ScanPath::kAvx2) return scan_avx2(block, count, size, masks, hitmap, first_pos);
    if (path == ScanPath::kSse2) return scan_sse2(block, count, size, masks, hitmap, first_pos);
  }
#endif
  return scan_portable(block, count, query, masks, hitmap, first_pos);
}

uint32_t fts_scan_block(const uint8_t *block, uint32_t count, const ScanQuery &query,
                        uint8_t *hitmap, uint32_t first_pos) {
  return fts_scan_block_on(fts_scan_path_in_use(), block, count, query, hitmap, first_pos);
}

}  // namespace sigindex
