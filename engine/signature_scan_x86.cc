// The vector paths of the block scan and the processor query that picks
// one: everything here that depends on the processor. Each path is a test of
// one vector's worth of entries run by fts_scan_groups; the function that
// runs it carries the path's target attribute and flattens the loop and the
// test into itself, so that the intrinsics are compiled for that path alone
// and the rest of the engine stays plain x86-64.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/index_header.h"
#include "engine/signature_scan.h"
#include "engine/signature_scan_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The C library's own record of the processor's features, read at start
// (glibc 2.33 and later).
#if defined(__clang__)
#define _Bool bool  // the header is C, whose _Bool clang's C++ does not take
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define SIGINDEX_LIBC_CPU_FEATURES 1
#else
#include <cpuid.h>
#endif
#endif

namespace sigindex {

#if defined(__x86_64__)

namespace {

// SSE2, on every x86-64 processor: 16 bytes of a signature per step, the
// bytes of (entry & mask) compared with need and the results ANDed.
// kChunks is size / 16 for 16-, 32- and 64-byte signatures, whose masks
// are held in registers; 0 for larger ones, which read them from memory.
template <size_t kChunks>
struct Sse2Entry {
  static constexpr uint32_t kEntries = 1;
  const ScanMasks &m;
  size_t size;
  __m128i need[kChunks > 0 ? kChunks : 1];
  __m128i mask[kChunks > 0 ? kChunks : 1];

  Sse2Entry(const ScanMasks &masks, size_t sig_size) : m(masks), size(sig_size) {
    for (size_t c = 0; c < kChunks; ++c) {
      need[c] = _mm_load_si128(reinterpret_cast<const __m128i *>(m.need + 16 * c));
      mask[c] = _mm_load_si128(reinterpret_cast<const __m128i *>(m.mask + 16 * c));
    }
  }

  uint32_t operator()(const uint8_t *entry) const {
    __m128i all = _mm_set1_epi8(-1);
    if constexpr (kChunks > 0) {
#pragma GCC unroll 4
      for (size_t c = 0; c < kChunks; ++c) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry + 16 * c));
        all = _mm_and_si128(all, _mm_cmpeq_epi8(_mm_and_si128(v, mask[c]), need[c]));
      }
    } else {
      for (size_t c = 0; c < size; c += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry + c));
        const __m128i mk = _mm_load_si128(reinterpret_cast<const __m128i *>(m.mask + c));
        const __m128i nd = _mm_load_si128(reinterpret_cast<const __m128i *>(m.need + c));
        all = _mm_and_si128(all, _mm_cmpeq_epi8(_mm_and_si128(v, mk), nd));
      }
    }
    return _mm_movemask_epi8(all) == 0xFFFF;
  }
};

__attribute__((flatten)) uint32_t scan_sse2(const uint8_t *block, uint32_t count, uint32_t size,
                                            const ScanMasks &m, uint8_t *hitmap,
                                            uint32_t first_pos) {
  switch (size) {
    case 16: {
      const Sse2Entry<1> t(m, 16);
      return fts_scan_groups(block, count, 16, t, t, hitmap, first_pos);
    }
    case 32: {
      const Sse2Entry<2> t(m, 32);
      return fts_scan_groups(block, count, 32, t, t, hitmap, first_pos);
    }
    case 64: {
      const Sse2Entry<4> t(m, 64);
      return fts_scan_groups(block, count, 64, t, t, hitmap, first_pos);
    }
    default: {
      const Sse2Entry<0> t(m, size);
      return fts_scan_groups(block, count, size, t, t, hitmap, first_pos);
    }
  }
}

// AVX2: (entry & mask) == need is tested as "mask lies within entry ^ the
// deleted mark" (vptest), which is the same: need's bits must be set and the
// deleted mark clear. Only the first chunk holds the mark.

// A 16-byte signature in one 16-byte test (vptest in its 16-byte form,
// which every AVX2 processor has).
struct Avx2Entry16 {
  static constexpr uint32_t kEntries = 1;
  __m128i flip;
  __m128i mask;

  __attribute__((target("avx2"))) explicit Avx2Entry16(const ScanMasks &m)
      : flip(_mm_cvtsi32_si128(kDeletedMark)),
        mask(_mm_load_si128(reinterpret_cast<const __m128i *>(m.mask))) {}

  __attribute__((target("avx2"))) uint32_t operator()(const uint8_t *entry) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry));
    return static_cast<uint32_t>(_mm_testc_si128(_mm_xor_si128(v, flip), mask));
  }
};

// 32 bytes per test. kChunks is size / 32 for 32- and 64-byte signatures,
// whose masks are held in registers; 0 for larger ones.
template <size_t kChunks>
struct Avx2Entry {
  static constexpr uint32_t kEntries = 1;
  const ScanMasks &m;
  size_t size;
  __m256i flip;
  __m256i mask[kChunks > 0 ? kChunks : 1];

  __attribute__((target("avx2"))) Avx2Entry(const ScanMasks &masks, size_t sig_size)
      : m(masks), size(sig_size), flip(_mm256_setr_epi64x(kDeletedMark, 0, 0, 0)) {
    mask[0] = _mm256_load_si256(reinterpret_cast<const __m256i *>(m.mask));
    for (size_t c = 1; c < kChunks; ++c) {
      mask[c] = _mm256_load_si256(reinterpret_cast<const __m256i *>(m.mask + 32 * c));
    }
  }

  __attribute__((target("avx2"))) uint32_t operator()(const uint8_t *entry) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry));
    int holds = _mm256_testc_si256(_mm256_xor_si256(v, flip), mask[0]);
    if constexpr (kChunks > 0) {
#pragma GCC unroll 2
      for (size_t c = 1; c < kChunks; ++c) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry + 32 * c));
        holds &= _mm256_testc_si256(w, mask[c]);
      }
    } else {
      for (size_t c = 32; c < size; c += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry + c));
        holds &=
            _mm256_testc_si256(w, _mm256_load_si256(reinterpret_cast<const __m256i *>(m.mask + c)));
      }
    }
    return static_cast<uint32_t>(holds);
  }
};

__attribute__((target("avx2"), flatten)) uint32_t scan_avx2(const uint8_t *block, uint32_t count,
                                                            uint32_t size, const ScanMasks &m,
                                                            uint8_t *hitmap, uint32_t first_pos) {
  switch (size) {
    case 16: {
      const Avx2Entry16 t(m);
      return fts_scan_groups(block, count, 16, t, t, hitmap, first_pos);
    }
    case 32: {
      const Avx2Entry<1> t(m, 32);
      return fts_scan_groups(block, count, 32, t, t, hitmap, first_pos);
    }
    case 64: {
      const Avx2Entry<2> t(m, 64);
      return fts_scan_groups(block, count, 64, t, t, hitmap, first_pos);
    }
    default: {
      const Avx2Entry<0> t(m, size);
      return fts_scan_groups(block, count, size, t, t, hitmap, first_pos);
    }
  }
}

// AVX-512 (AVX-512F alone): 64 bytes per test, as eight 64-bit lanes at
// once; a lane whose (entry & mask) differs from need sets its bit in a mask
// register. One load holds 4, 2 or 1 entries of 16, 32 or 64 bytes, and a
// table turns the eight lane bits into one bit per entry that passed.
template <size_t kSize>
inline constexpr std::array<uint8_t, 256> kPassed = [] {
  constexpr size_t kLanes = kSize / 8;
  std::array<uint8_t, 256> t{};
  for (size_t k = 0; k < 256; ++k) {
    for (size_t e = 0; e < 64 / kSize; ++e) {
      if (((k >> (e * kLanes)) & ((1u << kLanes) - 1)) == 0) t[k] |= static_cast<uint8_t>(1u << e);
    }
  }
  return t;
}();

template <size_t kSize>
struct Avx512Entries {
  static constexpr uint32_t kEntries = 64 / kSize;
  __m512i mask;
  __m512i need;

  // The masks repeated for every entry of a load.
  __attribute__((target("avx512f"))) explicit Avx512Entries(const ScanMasks &m) {
    alignas(64) uint8_t mask_bytes[64];
    alignas(64) uint8_t need_bytes[64];
    for (size_t k = 0; k < 64; ++k) {
      mask_bytes[k] = m.mask[k % kSize];
      need_bytes[k] = m.need[k % kSize];
    }
    mask = _mm512_load_si512(mask_bytes);
    need = _mm512_load_si512(need_bytes);
  }

  __attribute__((target("avx512f"))) uint32_t operator()(const uint8_t *entries) const {
    const __m512i v = _mm512_loadu_si512(entries);
    const __mmask8 failed = _mm512_cmpneq_epi64_mask(_mm512_and_si512(v, mask), need);
    return kPassed<kSize>[static_cast<uint8_t>(failed)];
  }
};

// Signatures beyond 64 bytes, 64 bytes per test.
struct Avx512Wide {
  static constexpr uint32_t kEntries = 1;
  const ScanMasks &m;
  size_t size;

  __attribute__((target("avx512f"))) uint32_t operator()(const uint8_t *entry) const {
    __mmask8 failed = 0;
    for (size_t c = 0; c < size; c += 64) {
      const __m512i v = _mm512_loadu_si512(entry + c);
      failed |= _mm512_cmpneq_epi64_mask(_mm512_and_si512(v, _mm512_load_si512(m.mask + c)),
                                         _mm512_load_si512(m.need + c));
    }
    return failed == 0;
  }
};

// A short last group of 16- or 32-byte entries, where a 64-byte load would
// read past the block, takes the AVX2 test.
__attribute__((target("avx512f"), flatten)) uint32_t scan_avx512(const uint8_t *block,
                                                                 uint32_t count, uint32_t size,
                                                                 const ScanMasks &m,
                                                                 uint8_t *hitmap,
                                                                 uint32_t first_pos) {
  switch (size) {
    case 16: {
      const Avx512Entries<16> t(m);
      const Avx2Entry16 one(m);
      return fts_scan_groups(block, count, 16, t, one, hitmap, first_pos);
    }
    case 32: {
      const Avx512Entries<32> t(m);
      const Avx2Entry<1> one(m, 32);
      return fts_scan_groups(block, count, 32, t, one, hitmap, first_pos);
    }
    case 64: {
      const Avx512Entries<64> t(m);
      return fts_scan_groups(block, count, 64, t, t, hitmap, first_pos);
    }
    default: {
      const Avx512Wide t{m, size};
      return fts_scan_groups(block, count, size, t, t, hitmap, first_pos);
    }
  }
}

// The threshold test: each path counts the bits of entry & need and
// compares the count with min_bits; a marked entry fails whatever its count.
// Counts are added up in bytes as long as they cannot pass 255 (8 per byte
// per chunk), then summed with psadbw.

// SSE2: the bits of each byte counted by shifts and masks.
inline __m128i byte_bit_counts_sse2(__m128i x) {
  const __m128i m1 = _mm_set1_epi8(0x55);
  const __m128i m2 = _mm_set1_epi8(0x33);
  const __m128i m4 = _mm_set1_epi8(0x0F);
  x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi64(x, 1), m1));
  x = _mm_add_epi8(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi64(x, 2), m2));
  return _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi64(x, 4)), m4);
}

inline uint32_t sum_lanes_sse2(__m128i byte_counts) {
  const __m128i s = _mm_sad_epu8(byte_counts, _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
}

// Live and holding enough: the test's answer, without a branch.
inline uint32_t passes(const uint8_t *entry, uint32_t held, uint32_t min_bits) {
  return static_cast<uint32_t>(held >= min_bits) & ((entry[0] >> 7) ^ 1u);
}

template <size_t kChunks>
struct Sse2Count {
  static constexpr uint32_t kEntries = 1;
  const CountMasks &m;
  size_t size;
  __m128i need[kChunks > 0 ? kChunks : 1];

  Sse2Count(const CountMasks &masks, size_t sig_size) : m(masks), size(sig_size) {
    for (size_t c = 0; c < kChunks; ++c) {
      need[c] = _mm_load_si128(reinterpret_cast<const __m128i *>(m.need + 16 * c));
    }
  }

  uint32_t operator()(const uint8_t *entry) const {
    uint32_t held = 0;
    if constexpr (kChunks > 0) {
      __m128i counts = _mm_setzero_si128();
#pragma GCC unroll 4
      for (size_t c = 0; c < kChunks; ++c) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry + 16 * c));
        counts = _mm_add_epi8(counts, byte_bit_counts_sse2(_mm_and_si128(v, need[c])));
      }
      held = sum_lanes_sse2(counts);
    } else {
      for (size_t c = 0; c < size; c += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry + c));
        const __m128i nd = _mm_load_si128(reinterpret_cast<const __m128i *>(m.need + c));
        held += sum_lanes_sse2(byte_bit_counts_sse2(_mm_and_si128(v, nd)));
      }
    }
    return passes(entry, held, m.min_bits);
  }
};

__attribute__((flatten)) uint32_t count_sse2(const uint8_t *block, uint32_t count, uint32_t size,
                                             const CountMasks &m, uint8_t *hitmap,
                                             uint32_t first_pos) {
  switch (size) {
    case 16: {
      const Sse2Count<1> t(m, 16);
      return fts_scan_groups(block, count, 16, t, t, hitmap, first_pos);
    }
    case 32: {
      const Sse2Count<2> t(m, 32);
      return fts_scan_groups(block, count, 32, t, t, hitmap, first_pos);
    }
    case 64: {
      const Sse2Count<4> t(m, 64);
      return fts_scan_groups(block, count, 64, t, t, hitmap, first_pos);
    }
    default: {
      const Sse2Count<0> t(m, size);
      return fts_scan_groups(block, count, size, t, t, hitmap, first_pos);
    }
  }
}

// AVX2: the bits of each byte from a table of the sixteen nibbles (vpshufb).
__attribute__((target("avx2"))) inline __m128i byte_bit_counts_128(__m128i x) {
  const __m128i table = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m128i low = _mm_set1_epi8(0x0F);
  return _mm_add_epi8(_mm_shuffle_epi8(table, _mm_and_si128(x, low)),
                      _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(x, 4), low)));
}

__attribute__((target("avx2"))) inline __m256i byte_bit_counts_256(__m256i x) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                         2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x, low)),
                         _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
}

__attribute__((target("avx2"))) inline uint32_t sum_lanes_256(__m256i byte_counts) {
  const __m256i s = _mm256_sad_epu8(byte_counts, _mm256_setzero_si256());
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(t, t)));
}

struct Avx2Count16 {
  static constexpr uint32_t kEntries = 1;
  __m128i need;
  uint32_t min_bits;

  __attribute__((target("avx2"))) explicit Avx2Count16(const CountMasks &m)
      : need(_mm_load_si128(reinterpret_cast<const __m128i *>(m.need))), min_bits(m.min_bits) {}

  __attribute__((target("avx2"))) uint32_t operator()(const uint8_t *entry) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry));
    const __m128i s = _mm_sad_epu8(byte_bit_counts_128(_mm_and_si128(v, need)),
                                   _mm_setzero_si128());
    const auto held = static_cast<uint32_t>(_mm_cvtsi128_si32(s) +
                                            _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
    return passes(entry, held, min_bits);
  }
};

// 32 bytes per step; kChunks as for Avx2Entry.
template <size_t kChunks>
struct Avx2Count {
  static constexpr uint32_t kEntries = 1;
  const CountMasks &m;
  size_t size;
  __m256i need[kChunks > 0 ? kChunks : 1];

  __attribute__((target("avx2"))) Avx2Count(const CountMasks &masks, size_t sig_size)
      : m(masks), size(sig_size) {
    for (size_t c = 0; c < kChunks; ++c) {
      need[c] = _mm256_load_si256(reinterpret_cast<const __m256i *>(m.need + 32 * c));
    }
  }

  __attribute__((target("avx2"))) uint32_t operator()(const uint8_t *entry) const {
    uint32_t held = 0;
    if constexpr (kChunks > 0) {
      __m256i counts = _mm256_setzero_si256();
#pragma GCC unroll 2
      for (size_t c = 0; c < kChunks; ++c) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry + 32 * c));
        counts = _mm256_add_epi8(counts, byte_bit_counts_256(_mm256_and_si256(v, need[c])));
      }
      held = sum_lanes_256(counts);
    } else {
      for (size_t c = 0; c < size; c += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry + c));
        const __m256i nd = _mm256_load_si256(reinterpret_cast<const __m256i *>(m.need + c));
        held += sum_lanes_256(byte_bit_counts_256(_mm256_and_si256(v, nd)));
      }
    }
    return passes(entry, held, m.min_bits);
  }
};

__attribute__((target("avx2"), flatten)) uint32_t count_avx2(const uint8_t *block, uint32_t count,
                                                             uint32_t size, const CountMasks &m,
                                                             uint8_t *hitmap, uint32_t first_pos) {
  switch (size) {
    case 16: {
      const Avx2Count16 t(m);
      return fts_scan_groups(block, count, 16, t, t, hitmap, first_pos);
    }
    case 32: {
      const Avx2Count<1> t(m, 32);
      return fts_scan_groups(block, count, 32, t, t, hitmap, first_pos);
    }
    case 64: {
      const Avx2Count<2> t(m, 64);
      return fts_scan_groups(block, count, 64, t, t, hitmap, first_pos);
    }
    default: {
      const Avx2Count<0> t(m, size);
      return fts_scan_groups(block, count, size, t, t, hitmap, first_pos);
    }
  }
}

// AVX-512 with VPOPCNTQ: one load holds 4, 2 or 1 entries of 16, 32 or 64
// bytes; each 64-bit lane's count comes from VPOPCNTQ, the lanes of an entry
// are added up by swapping halves (so that every lane of an entry holds its
// sum), and the first lane of each entry says whether it passes.
template <size_t kSize>
inline constexpr std::array<uint8_t, 256> kLeadingLanes = [] {
  constexpr size_t kLanes = kSize / 8;
  std::array<uint8_t, 256> t{};
  for (size_t k = 0; k < 256; ++k) {
    for (size_t e = 0; e < 64 / kSize; ++e) {
      if ((k >> (e * kLanes)) & 1) t[k] |= static_cast<uint8_t>(1u << e);
    }
  }
  return t;
}();

#define SIGINDEX_VPOPCNT_TARGET target("avx512f,avx512vpopcntdq")

// Every lane of each kSize-byte group gets the sum of the group's lanes, by
// adding the lanes with their halves swapped: 64-bit lanes within 128 bits,
// then 128-bit halves within 256 bits, then 256-bit halves. (The masked
// forms, whose other source is given, spare g++ 12 a false alarm about the
// undefined source of the plain ones.)
template <size_t kSize>
__attribute__((SIGINDEX_VPOPCNT_TARGET)) inline __m512i lane_sums(__m512i x) {
  x = _mm512_add_epi64(x, _mm512_mask_shuffle_epi32(x, 0xFFFF, x, _MM_PERM_BADC));
  if constexpr (kSize >= 32) {
    x = _mm512_add_epi64(x, _mm512_mask_shuffle_i64x2(x, 0xFF, x, x, _MM_SHUFFLE(2, 3, 0, 1)));
  }
  if constexpr (kSize >= 64) {
    x = _mm512_add_epi64(x, _mm512_mask_shuffle_i64x2(x, 0xFF, x, x, _MM_SHUFFLE(1, 0, 3, 2)));
  }
  return x;
}

template <size_t kSize>
struct Avx512Count {
  static constexpr uint32_t kEntries = 64 / kSize;
  __m512i need;
  __m512i mark;  // the deleted mark in the first lane of every entry
  __m512i min_bits;

  __attribute__((SIGINDEX_VPOPCNT_TARGET)) explicit Avx512Count(const CountMasks &m) {
    alignas(64) uint8_t need_bytes[64];
    alignas(64) uint8_t mark_bytes[64] = {};
    for (size_t k = 0; k < 64; ++k) need_bytes[k] = m.need[k % kSize];
    for (size_t k = 0; k < 64; k += kSize) mark_bytes[k] = kDeletedMark;
    need = _mm512_load_si512(need_bytes);
    mark = _mm512_load_si512(mark_bytes);
    min_bits = _mm512_set1_epi64(m.min_bits);
  }

  __attribute__((SIGINDEX_VPOPCNT_TARGET)) uint32_t operator()(const uint8_t *entries) const {
    const __m512i v = _mm512_loadu_si512(entries);
    const __m512i held = lane_sums<kSize>(_mm512_popcnt_epi64(_mm512_and_si512(v, need)));
    const __mmask8 enough = _mm512_cmpge_epu64_mask(held, min_bits);
    const __mmask8 deleted = _mm512_test_epi64_mask(v, mark);
    return kLeadingLanes<kSize>[static_cast<uint8_t>(enough & ~deleted)];
  }
};

// Signatures beyond 64 bytes, 64 bytes per step.
struct Avx512CountWide {
  static constexpr uint32_t kEntries = 1;
  const CountMasks &m;
  size_t size;

  __attribute__((SIGINDEX_VPOPCNT_TARGET)) uint32_t operator()(const uint8_t *entry) const {
    __m512i held = _mm512_setzero_si512();
    for (size_t c = 0; c < size; c += 64) {
      const __m512i v = _mm512_loadu_si512(entry + c);
      held = _mm512_add_epi64(
          held, _mm512_popcnt_epi64(_mm512_and_si512(v, _mm512_load_si512(m.need + c))));
    }
    alignas(64) uint64_t sums[8];
    _mm512_store_si512(sums, lane_sums<64>(held));
    return passes(entry, static_cast<uint32_t>(sums[0]), m.min_bits);
  }
};

// A short last group of 16- or 32-byte entries takes the AVX2 test, as in
// the containment scan.
__attribute__((SIGINDEX_VPOPCNT_TARGET, flatten)) uint32_t count_avx512(
    const uint8_t *block, uint32_t count, uint32_t size, const CountMasks &m, uint8_t *hitmap,
    uint32_t first_pos) {
  switch (size) {
    case 16: {
      const Avx512Count<16> t(m);
      const Avx2Count16 one(m);
      return fts_scan_groups(block, count, 16, t, one, hitmap, first_pos);
    }
    case 32: {
      const Avx512Count<32> t(m);
      const Avx2Count<1> one(m, 32);
      return fts_scan_groups(block, count, 32, t, one, hitmap, first_pos);
    }
    case 64: {
      const Avx512Count<64> t(m);
      return fts_scan_groups(block, count, 64, t, t, hitmap, first_pos);
    }
    default: {
      const Avx512CountWide t{m, size};
      return fts_scan_groups(block, count, size, t, t, hitmap, first_pos);
    }
  }
}

#undef SIGINDEX_VPOPCNT_TARGET

#if !defined(SIGINDEX_LIBC_CPU_FEATURES)
// The register state the operating system saves (XCR0), read only once the
// processor says the instruction exists (CPUID.1:ECX.OSXSAVE).
uint64_t saved_register_state() {
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return uint64_t{high} << 32 | low;
}
#endif

}  // namespace

#if defined(SIGINDEX_LIBC_CPU_FEATURES)

// Taken from what the C library learnt of the processor when the process
// started: a CPUID query traps to the host in a virtual machine, some 13 us
// each on the machines measured, and a search made about eight. A feature is
// active when the processor has it and the operating system saves its
// registers; a feature the C library is told to leave alone
// (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2) is left alone here too.
ScanPath fts_detect_scan_path() {
  if (!CPU_FEATURE_ACTIVE(AVX2)) return ScanPath::kSse2;
  // The AVX-512 path (AVX-512F only) hands the last few entries of a block
  // to the AVX2 test.
  if (CPU_FEATURE_ACTIVE(AVX512F)) return ScanPath::kAvx512;
  return ScanPath::kAvx2;
}

bool fts_processor_has_popcnt() { return CPU_FEATURE_ACTIVE(POPCNT); }
bool fts_processor_has_sse42() { return CPU_FEATURE_ACTIVE(SSE4_2); }

// Asked only on a processor whose AVX-512 path is in use.
bool fts_detect_vpopcntq() {
  return fts_detect_scan_path() == ScanPath::kAvx512 && CPU_FEATURE_ACTIVE(AVX512_VPOPCNTDQ);
}

#else  // an older C library: the processor is asked directly

// Asked of the processor directly, with three CPUID queries and XGETBV: the
// compiler's own feature test runs a library constructor that queries far
// more at every start of every process, which a virtual machine makes costly.
ScanPath fts_detect_scan_path() {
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
  // to the AVX2 test.
  if ((ebx & bit_AVX512F) != 0 && (state & kZmm) == kZmm) return ScanPath::kAvx512;
  return ScanPath::kAvx2;
}

bool fts_processor_has_popcnt() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_POPCNT) != 0;
  }();
  return has;
}

bool fts_processor_has_sse42() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
  }();
  return has;
}

// Asked only on a processor whose AVX-512 path is in use, so that AVX-512F
// and the ZMM state are already known.
bool fts_detect_vpopcntq() {
  if (fts_detect_scan_path() != ScanPath::kAvx512) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ecx & bit_AVX512VPOPCNTDQ) != 0;
}

#endif  // SIGINDEX_LIBC_CPU_FEATURES

uint32_t fts_scan_vector(ScanPath path, const uint8_t *block, uint32_t count, uint32_t size,
                         const ScanMasks &m, uint8_t *hitmap, uint32_t first_pos) {
  switch (path) {
    case ScanPath::kAvx512:
      return scan_avx512(block, count, size, m, hitmap, first_pos);
    case ScanPath::kAvx2:
      return scan_avx2(block, count, size, m, hitmap, first_pos);
    default:
      return scan_sse2(block, count, size, m, hitmap, first_pos);
  }
}

uint32_t fts_count_vector(ScanPath path, const uint8_t *block, uint32_t count, uint32_t size,
                          const CountMasks &m, uint8_t *hitmap, uint32_t first_pos) {
  switch (path) {
    case ScanPath::kAvx512:
      if (fts_count_has_vpopcntq()) return count_avx512(block, count, size, m, hitmap, first_pos);
      return count_avx2(block, count, size, m, hitmap, first_pos);
    case ScanPath::kAvx2:
      return count_avx2(block, count, size, m, hitmap, first_pos);
    default:
      return count_sse2(block, count, size, m, hitmap, first_pos);
  }
}

#else  // not x86-64: no vector path; the portable one serves.

ScanPath fts_detect_scan_path() { return ScanPath::kPortable; }

uint32_t fts_scan_vector(ScanPath, const uint8_t *block, uint32_t count, uint32_t size,
                         const ScanMasks &m, uint8_t *hitmap, uint32_t first_pos) {
  return fts_scan_portable(block, count, size, m, hitmap, first_pos);
}

bool fts_detect_vpopcntq() { return false; }
bool fts_processor_has_popcnt() { return false; }
bool fts_processor_has_sse42() { return false; }

uint32_t fts_count_vector(ScanPath, const uint8_t *block, uint32_t count, uint32_t size,
                          const CountMasks &m, uint8_t *hitmap, uint32_t first_pos) {
  return fts_count_portable(block, count, size, m, hitmap, first_pos);
}

#endif  // __x86_64__

}  // namespace sigindex
