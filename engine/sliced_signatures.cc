#include "engine/sliced_signatures.h"
#include "engine/signature_scan.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "engine/byte_order.h"
#include "engine/entries.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "engine/index_header.h"
#include "engine/memory_ops.h"
#include "engine/operations.h"
#include "sigindex/sigindex.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sigindex {
namespace {

constexpr uint8_t kMagic[8] = {'s', 'i', 'g', 's', 'l', 'c', '1', 0};
constexpr uint32_t kVersion = 4;
constexpr uint32_t kWords = kSliceBlockEntries / 64;
constexpr uint32_t kDeletedSlice = 7;  // bit 7 of byte 0: the deleted mark
// The widest miss counter a threshold query needs: a query of k <= 8 edits
// lets an entry miss at most 16 of its bits.
constexpr uint32_t kCounterPlanes = 5;
// The index is read this many bytes at a time while a copy is made.
constexpr uint16_t kReadBytes = 32768;
// Slices per allocation while a copy is made: 7 x 8,192 bytes.
constexpr uint32_t kSlicesPerChunk = 7;
// The most a copy's write of zeros asks for at once.
constexpr uint32_t kWriteBytes = kSlicesPerChunk * kSliceBytes;
// The most chunks a block is made in (of the largest signatures).
constexpr uint32_t kChunksMost =
    (8 * kSliceLargestSignature + kSlicesPerChunk - 1) / kSlicesPerChunk;
// A containment query stops reading a block's slices once reading its
// survivors' rows from the index costs less than the slices still to read:
// one read of up to kRowBytes for the survivors it covers, counted as
// 1 / kRowReadsPerSlice of an 8,192-byte slice read and checked.
constexpr uint16_t kRowBytes = 4096;
constexpr uint32_t kRowReadsPerSlice = 4;
// The same for a copy in memory (fts_slices_attach_memory), whose slices
// are copied and checked without a call into the system.
constexpr uint32_t kRowReadsPerSliceInMemory = 1;
// At most this many survivors, a block of a copy in memory has them looked
// up in the slices still to read (probe_slices), some ten nanoseconds each,
// rather than the slices ANDed whole (half a microsecond each) or their rows
// read.
constexpr uint32_t kProbeMost = 64;
// The largest map of checked tables and slices a copy in memory keeps (one
// allocation): some 2,000 blocks (130 million entries) of 32-byte signatures.
constexpr uint64_t kCheckedMapMost = 65520;
// What the readers of a query answer for a table or slice that fails its
// checksum, inside this file only.
constexpr int16_t kDamaged = -100;

constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}();

// The sizes of a copy of `bits` slices per block. A block's table: a bitmap
// of the stored slices, a bitmap of the slices with every bit set, a bitmap
// of the stored slices kept as lists, a CRC-32C per stored slice, the set
// bits of each stored slice (2 bytes), its own CRC-32C.
uint32_t map_bytes_for(uint32_t bits) { return bits / 8; }
uint32_t table_min_for(uint32_t bits) { return 3 * map_bytes_for(bits) + 4; }
// Where a table's parts start.
uint32_t listed_map_at(uint32_t bits) { return 2 * map_bytes_for(bits); }
uint32_t crcs_at(uint32_t bits) { return 3 * map_bytes_for(bits); }
uint32_t set_counts_at(uint32_t bits, uint32_t stored) { return crcs_at(bits) + 4 * stored; }
// A stored slice of `set` set bits among a block's entries is kept as the
// list of their positions (2 bytes each, ascending) when that is shorter
// than its bits.
bool kept_as_list(uint32_t set, uint32_t slice_bytes) { return 2 * set < slice_bytes; }
uint32_t table_max_for(uint32_t bits) { return table_min_for(bits) + 6 * bits; }
uint32_t blocks_for(int32_t count) {
  return (static_cast<uint32_t>(count) + kSliceBlockEntries - 1) / kSliceBlockEntries;
}
// The directory: the offset of every block and of the end, then its CRC-32C.
uint32_t directory_bytes_for(uint32_t blocks) { return 4 * (blocks + 1) + 4; }
// Entries of block k of a copy of count entries, and the bytes of each of
// its slices (whole 64-bit words).
uint32_t entries_in_block(int32_t count, uint32_t k) {
  const uint32_t left = static_cast<uint32_t>(count) - k * kSliceBlockEntries;
  return left < kSliceBlockEntries ? left : kSliceBlockEntries;
}
uint32_t slice_bytes_for(uint32_t entries) { return (entries + 63) / 64 * 8; }
// The longest block of `bits` slices.
uint64_t block_max_for(uint32_t bits) {
  return table_max_for(bits) + static_cast<uint64_t>(bits) * kSliceBytes;
}

// The CRC that closes a block's table, bound to the copy and the block.
uint32_t table_crc(uint32_t header_crc, uint32_t block, const uint8_t *table, uint32_t length) {
  uint8_t head[8];
  put_le32(head, header_crc);
  put_le32(head + 4, block);
  return fts_crc32c(fts_crc32c(0, head, sizeof head), table, length);
}

// The CRC that opens the directory's, bound to the copy.
uint32_t directory_crc_start(uint32_t header_crc) {
  uint8_t head[4];
  put_le32(head, header_crc);
  return fts_crc32c(0, head, sizeof head);
}

// The bits set in each byte value: a look-up, where the compiler's count of
// a byte without the popcnt instruction is a call.
constexpr auto kByteBits = [] {
  std::array<uint8_t, 256> bits{};
  for (int v = 0; v < 256; ++v) bits[v] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(v)));
  return bits;
}();

// Bits set in the first n bits of a bitmap.
uint32_t bits_before(const uint8_t *map, uint32_t n) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < n / 8; ++i) total += kByteBits[map[i]];
  if (n % 8 != 0) total += kByteBits[map[n / 8] & ((1u << (n % 8)) - 1)];
  return total;
}
bool bit_of(const uint8_t *map, uint32_t b) { return (map[b / 8] >> (b % 8)) & 1; }

// hits[w] &= word w of the little-endian words at `words`, for n words: 4
// at a time with AVX2, 2 with SSE2 (the hits and the words never overlap).
template <bool kNot>
inline void and_words_by(uint64_t *__restrict hits, const uint8_t *__restrict words,
                         uint32_t n) {
  for (uint32_t w = 0; w < n; ++w) {
    const uint64_t v = get_le64(words + 8 * w);
    hits[w] = kNot ? ~v : hits[w] & v;
  }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void and_words_avx2(uint64_t *__restrict hits,
                                                    const uint8_t *__restrict words,
                                                    uint32_t n) {
  uint32_t w = 0;
  for (; w + 4 <= n; w += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(words + 8 * w));
    auto *h = reinterpret_cast<__m256i *>(hits + w);
    _mm256_storeu_si256(h, _mm256_and_si256(_mm256_loadu_si256(h), v));
  }
  and_words_by<false>(hits + w, words + 8 * w, n - w);
}
#endif
void and_words(uint64_t *hits, const uint8_t *words, uint32_t n) {
#if defined(__x86_64__)
  static const bool avx2 = fts_scan_path_available(ScanPath::kAvx2);
  if (avx2) return and_words_avx2(hits, words, n);
#endif
  and_words_by<false>(hits, words, n);
}

// Bits set in `words` 64-bit words (their byte order does not change the
// count), counted only until they pass `stop`: with the processor's popcnt
// where it has one (the compiler's own count is a call per word).
template <typename Count>
inline uint32_t set_bits_by(const uint8_t *bytes, uint32_t words, uint32_t stop, Count count) {
  uint32_t total = 0;
  for (uint32_t w = 0; w < words && total <= stop; ++w) total += count(get_le64(bytes + 8 * w));
  return total;
}
#if defined(__x86_64__)
__attribute__((target("popcnt"))) uint32_t set_bits_popcnt(const uint8_t *bytes, uint32_t words,
                                                           uint32_t stop) {
  return set_bits_by(bytes, words, stop, [](uint64_t x) {
    return static_cast<uint32_t>(__builtin_popcountll(x));
  });
}
#endif
uint32_t set_bits(const uint8_t *bytes, uint32_t words, uint32_t stop = UINT32_MAX) {
#if defined(__x86_64__)
  if (fts_processor_has_popcnt()) return set_bits_popcnt(bytes, words, stop);
#endif
  return set_bits_by(bytes, words, stop,
                     [](uint64_t x) { return static_cast<uint32_t>(std::popcount(x)); });
}

// The header of a copy of the handle's index.
void encode_header(const ControlBlock &cb, const uint8_t *identity, uint16_t identity_length,
                   uint8_t out[kSliceHeaderSize]) {
  fts_mem_fill(out, 0, kSliceHeaderSize);
  fts_mem_copy(out, kMagic, sizeof kMagic);
  put_le32(out + 8, kVersion);
  put_le32(out + 12, kSliceHeaderSize);
  put_le32(out + 16, static_cast<uint32_t>(cb.entry_count));
  put_le32(out + 20, static_cast<uint32_t>(cb.sig_size));
  put_le32(out + 24, static_cast<uint32_t>(8 * cb.sig_size));
  put_le32(out + 28, kSliceBlockEntries);
  put_le32(out + 32, blocks_for(cb.entry_count));
  uint8_t header[kHeaderSize];
  fts_encode_header(cb, header);
  fts_mem_copy(out + 36, header + 4, 14);
  put_le16(out + 50, identity_length);
  if (identity_length > 0) fts_mem_copy(out + 52, identity, identity_length);
  put_le32(out + 508, fts_crc32c(0, out, 508));
}

// Reads exactly count bytes at offset, leaving the descriptor's position
// alone: 1, SIGINDEX_ERR_SEEK (an offset beyond 31 bits) or SIGINDEX_ERR_READ.
int16_t read_at(int16_t fd, uint32_t offset, uint8_t *buf, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    if (at > INT32_MAX) return SIGINDEX_ERR_SEEK;
    const uint32_t want = count - done > 32768 ? 32768 : count - done;
    const int32_t got =
        fts_dos_read_at(fd, buf + done, static_cast<uint16_t>(want), static_cast<int32_t>(at));
    if (got <= 0) return SIGINDEX_ERR_READ;
    done += static_cast<uint32_t>(got);
  }
  return SIGINDEX_OK;
}

// Where an attached copy's bytes are read from: its file, or bytes the
// caller holds in memory (bytes not null).
struct CopySource {
  int16_t fd = -1;
  const uint8_t *bytes = nullptr;
  uint32_t size = 0;
};

// Reads exactly count bytes of the copy at offset: 1, or as read_at; bytes
// beyond those in memory are SIGINDEX_ERR_READ, as a file cut short.
int16_t copy_read(const CopySource &c, uint32_t offset, uint8_t *buf, uint32_t count) {
  if (c.bytes == nullptr) return read_at(c.fd, offset, buf, count);
  if (offset > c.size || count > c.size - offset) return SIGINDEX_ERR_READ;
  fts_mem_copy(buf, c.bytes + offset, count);
  return SIGINDEX_OK;
}

// Writes all count bytes at the current position: 1 or SIGINDEX_ERR_WRITE.
int16_t write_all(int16_t fd, const uint8_t *buf, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t want = count - done > kWriteBytes ? kWriteBytes : count - done;
    const int32_t put = fts_dos_write(fd, buf + done, static_cast<uint16_t>(want));
    if (put != static_cast<int32_t>(want)) return SIGINDEX_ERR_WRITE;
    done += want;
  }
  return SIGINDEX_OK;
}

// Transposes 8 x 8 bits: bit c of byte r becomes bit r of byte c.
inline uint64_t transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x = x ^ t ^ (t << 28);
  return x;
}

// Transposes 8 x 8 bytes: byte i of r[j] becomes byte j of r[i]. The 2 x 2
// blocks of bytes, then of 16-bit pieces, then of 32-bit halves swap their
// corners.
inline void transpose_bytes8(uint64_t r[8]) {
  const auto swap = [&](uint32_t a, uint32_t b, uint32_t shift, uint64_t mask) {
    const uint64_t t = ((r[a] >> shift) ^ r[b]) & mask;
    r[b] ^= t;
    r[a] ^= t << shift;
  };
  for (uint32_t j = 0; j < 8; j += 2) swap(j, j + 1, 8, 0x00FF00FF00FF00FFull);
  for (uint32_t j : {0u, 1u, 4u, 5u}) swap(j, j + 2, 16, 0x0000FFFF0000FFFFull);
  for (uint32_t j = 0; j < 4; ++j) swap(j, j + 4, 32, 0x00000000FFFFFFFFull);
}

// What an attached copy holds, and the state of the query it serves.
struct SliceState {
  CopySource source;
  int32_t count;
  uint32_t bits;
  uint32_t blocks;
  uint32_t table_max;
  uint32_t header_crc;
  uint8_t stale;    // the handle's entries changed in place since attach
  uint8_t damaged;  // a table or slice failed its checksum: the copy is not used again
  uint8_t serving;  // the current query is the copy's
  // The copy was found damaged during the current query: the row scan
  // answers it from the start, and hands out only the candidates after the
  // last one the copy handed out.
  uint8_t falling_back;
  int32_t handed_out;
  // The query.
  uint8_t fuzzy;
  uint16_t allowed_misses;  // fuzzy: the bits an entry may lack
  uint8_t all_live;         // every live entry in range is a candidate
  uint16_t query_bit_count;
  int32_t first;  // entries first to last (from 1)
  int32_t last;
  // The walk: the block whose hits are in `hits` (or -1), and the next
  // position in it.
  int32_t block;
  uint32_t pos;
  uint8_t spent;
  // The block in `table`: its entries, words per slice, stored slices, and
  // where each stored slice starts (by rank; then the block's end).
  uint32_t entries;
  uint32_t words;
  uint32_t stored;
  uint32_t *slice_offsets;  // bits + 1 entries
  // Buffers, each of its own allocation.
  uint16_t *query_bits;  // bits entries
  uint32_t *order;       // bits entries: a block's stored query slices, fewest set bits first
  uint8_t *table;        // table_max
  uint64_t *hits;        // kWords
  uint64_t *slice;       // kWords
  // The current slice's words, little-endian: in `slice`, or in place in a
  // copy held in memory.
  const uint8_t *slice_words;
  // A copy in memory, which the caller keeps as it is: bit b of block k's
  // bits / 8 bytes is set once stored slice b passed its checksum, and a
  // block's table is checked once (bit k of the block map), so that neither
  // is checked again. Null for a file (read again, and checked again, at
  // every query) or where the map would be too large to allocate.
  uint8_t *checked;
  uint32_t checked_bytes;
  uint64_t *planes;      // (kCounterPlanes + 1) * kWords: miss counter, then overflow
  uint8_t *rows;         // kRowBytes: index rows of a containment query's survivors
  uint8_t *list;         // kSliceBytes: a slice kept as a list, as read
  const MemoryOps *memory;
};

SliceState *g_states[kMaxHandles];

constexpr uint16_t kPlanesBytes = static_cast<uint16_t>((kCounterPlanes + 1) * kSliceBytes);

void free_state(SliceState *s) {
  const MemoryOps &m = *s->memory;
  if (s->query_bits) m.free(s->query_bits, static_cast<uint16_t>(2 * s->bits));
  if (s->order) m.free(s->order, static_cast<uint16_t>(4 * s->bits));
  if (s->table) m.free(s->table, static_cast<uint16_t>(s->table_max));
  if (s->hits) m.free(s->hits, static_cast<uint16_t>(kSliceBytes));
  if (s->slice) m.free(s->slice, static_cast<uint16_t>(kSliceBytes));
  if (s->checked) m.free(s->checked, static_cast<uint16_t>(s->checked_bytes));
  if (s->planes) m.free(s->planes, kPlanesBytes);
  if (s->rows) m.free(s->rows, kRowBytes);
  if (s->list) m.free(s->list, static_cast<uint16_t>(kSliceBytes));
  if (s->slice_offsets) m.free(s->slice_offsets, static_cast<uint16_t>(4 * (s->bits + 1)));
  if (s->source.fd >= 0) fts_dos_close(s->source.fd);
  m.free(s, static_cast<uint16_t>(sizeof(SliceState)));
}

// What slice b of the block in the table holds.
enum class Held { kZeros, kOnes, kStored };
Held held(const SliceState *s, uint32_t b) {
  if (bit_of(s->table, b)) return Held::kStored;
  return bit_of(s->table + map_bytes_for(s->bits), b) ? Held::kOnes : Held::kZeros;
}

uint32_t k_of(const SliceState *s) { return static_cast<uint32_t>(s->block); }

// Whether bit i of the checked map is set, and setting it: the tables' bits
// first (one a block), then each block's slices.
bool checked_bit(const SliceState *s, uint64_t i) {
  return s->checked != nullptr && ((s->checked[i / 8] >> (i % 8)) & 1) != 0;
}
void set_checked(SliceState *s, uint64_t i) {
  if (s->checked != nullptr) s->checked[i / 8] = static_cast<uint8_t>(s->checked[i / 8] | 1u << (i % 8));
}
uint64_t table_check_bit(const SliceState *, uint32_t k) { return k; }
uint64_t slice_check_bit(const SliceState *s, uint32_t k, uint32_t b) {
  return ((uint64_t{s->blocks} + 7) / 8) * 8 + uint64_t{k} * s->bits + b;
}

// Reads stored slice b of the block, from its bits or its list, checks it
// against the table, and points s->slice_words at its words (s->words of
// them): decoded into s->slice, read into it from a file, or in place in a
// copy in memory.
int16_t read_slice(SliceState *s, uint32_t b) {
  const uint32_t rank = bits_before(s->table, b);
  const uint32_t at = s->slice_offsets[rank];
  const uint32_t length = s->slice_offsets[rank + 1] - at;
  const bool listed = bit_of(s->table + listed_map_at(s->bits), b);
  const uint8_t *bytes;
  if (s->source.bytes != nullptr) {
    // The directory and table put every slice within the copy's bytes.
    if (at > s->source.size || length > s->source.size - at) return SIGINDEX_ERR_READ;
    bytes = s->source.bytes + at;
  } else {
    uint8_t *into = listed ? s->list : reinterpret_cast<uint8_t *>(s->slice);
    const int16_t rc = copy_read(s->source, at, into, length);
    if (rc != SIGINDEX_OK) return rc;
    bytes = into;
  }
  const uint64_t check = slice_check_bit(s, k_of(s), b);
  if (!checked_bit(s, check)) {
    if (fts_crc32c(0, bytes, length) != get_le32(s->table + crcs_at(s->bits) + 4 * rank))
      return kDamaged;
  }
  if (listed) {
    // Positions of the set bits, ascending, each within the block's entries.
    for (uint32_t w = 0; w < s->words; ++w) s->slice[w] = 0;
    uint32_t next = 0;  // the least position the next may be
    for (uint32_t i = 0; i < length; i += 2) {
      const uint32_t p = get_le16(bytes + i);
      if (p < next || p >= s->entries) return kDamaged;
      s->slice[p / 64] |= uint64_t{1} << (p % 64);
      next = p + 1;
    }
    // The words as the file holds them: little-endian.
    if constexpr (std::endian::native != std::endian::little) {
      for (uint32_t w = 0; w < s->words; ++w) {
        const uint64_t v = s->slice[w];
        put_le64(reinterpret_cast<uint8_t *>(s->slice + w), v);
      }
    }
    bytes = reinterpret_cast<const uint8_t *>(s->slice);
  }
  set_checked(s, check);
  s->slice_words = bytes;
  return SIGINDEX_OK;
}

// Reads the table of block s->block and checks it against its CRC and the
// directory: 1, kDamaged, or the read's code.
int16_t read_table(SliceState *s) {
  const auto k = static_cast<uint32_t>(s->block);
  uint8_t at[8];
  int16_t rc = copy_read(s->source, kSliceHeaderSize + 4 * k, at, sizeof at);
  if (rc != SIGINDEX_OK) return rc;
  const uint32_t start = get_le32(at);
  const uint32_t stop = get_le32(at + 4);
  if (stop < start || stop - start < table_min_for(s->bits)) return kDamaged;
  const uint32_t length = stop - start < s->table_max ? stop - start : s->table_max;
  rc = copy_read(s->source, start, s->table, length);
  if (rc != SIGINDEX_OK) return rc;
  const uint32_t map_bytes = map_bytes_for(s->bits);
  const uint8_t *listed = s->table + listed_map_at(s->bits);
  uint32_t stored = 0;
  for (uint32_t i = 0; i < map_bytes; ++i) {
    // A slice is stored or all ones, not both; only a stored one is listed.
    if ((s->table[i] & s->table[map_bytes + i]) != 0) return kDamaged;
    if ((listed[i] & ~s->table[i]) != 0) return kDamaged;
    stored += kByteBits[s->table[i]];
  }
  const uint32_t table_length = table_min_for(s->bits) + 6 * stored;
  if (table_length > length) return kDamaged;
  if (!checked_bit(s, table_check_bit(s, k)) &&
      table_crc(s->header_crc, k, s->table, table_length - 4) !=
          get_le32(s->table + table_length - 4))
    return kDamaged;
  s->stored = stored;
  s->entries = entries_in_block(s->count, k);
  const uint32_t slice_bytes = slice_bytes_for(s->entries);
  s->words = slice_bytes / 8;
  // Where each stored slice lies: its bits, or its list of set bits, which
  // is kept only where it is the shorter.
  const uint8_t *set_counts = s->table + set_counts_at(s->bits, stored);
  uint64_t offset = start + static_cast<uint64_t>(table_length);
  uint32_t rank = 0;
  for (uint32_t b = 0; b < s->bits; ++b) {
    if (!bit_of(s->table, b)) continue;
    uint32_t bytes = slice_bytes;
    if (bit_of(listed, b)) {
      const uint32_t set = get_le16(set_counts + 2 * rank);
      if (set == 0 || !kept_as_list(set, slice_bytes)) return kDamaged;
      bytes = 2 * set;
    }
    s->slice_offsets[rank++] = static_cast<uint32_t>(offset);
    offset += bytes;
  }
  s->slice_offsets[rank] = static_cast<uint32_t>(offset);
  if (offset != stop) return kDamaged;
  set_checked(s, table_check_bit(s, k));
  return SIGINDEX_OK;
}


// Clears bits from to to - 1 of a bitmap of 64-bit words.
void clear_bits(uint64_t *map, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to;) {
    if (i % 64 == 0 && to - i >= 64) {
      map[i / 64] = 0;
      i += 64;
    } else {
      map[i / 64] &= ~(uint64_t{1} << (i % 64));
      ++i;
    }
  }
}

// Keeps, of the block's survivors in s->hits, those whose rows in the index
// hold every bit of the query and no deleted mark, as the row scan tests
// them: 1, SIGINDEX_ERR_SEEK or SIGINDEX_ERR_READ. The rows of survivors
// close together are read at once.
int16_t confirm_rows(const ControlBlock &cb, SliceState *s) {
  const auto size = static_cast<uint32_t>(cb.sig_size);
  const uint32_t span = kRowBytes / size;  // entries per read
  const uint32_t base = k_of(s) * kSliceBlockEntries;
  const uint32_t end = 64 * s->words;
  uint64_t *hits = s->hits;
  // The first survivor at or after i, or end.
  const auto next = [&](uint32_t i) {
    while (i < end) {
      const uint64_t word = hits[i / 64] >> (i % 64);
      if (word != 0) return i + static_cast<uint32_t>(std::countr_zero(word));
      i = (i / 64 + 1) * 64;
    }
    return end;
  };
  for (uint32_t first = next(0); first < end;) {
    // One read from this survivor to the last one within `span` entries.
    const uint32_t limit = end - first < span ? end : first + span;
    uint32_t last = first;
    for (uint32_t i = next(first + 1); i < limit; i = next(i + 1)) last = i;
    const int32_t offset = fts_entry_offset(cb, static_cast<int32_t>(base + first) + 1);
    if (offset == kBeyondPositions) return SIGINDEX_ERR_SEEK;
    const int16_t rc =
        read_at(cb.fd, static_cast<uint32_t>(offset), s->rows, (last - first + 1) * size);
    if (rc != SIGINDEX_OK) return rc;
    for (uint32_t i = first; i <= last; ++i) {
      if (((hits[i / 64] >> (i % 64)) & 1) == 0) continue;
      const uint8_t *row = s->rows + (i - first) * size;
      bool holds = (row[0] & kDeletedMark) == 0;
      for (uint32_t b = 0; b < size && holds; ++b)
        holds = (row[b] & cb.query_sig[b]) == cb.query_sig[b];
      if (!holds) hits[i / 64] &= ~(uint64_t{1} << (i % 64));
    }
    first = next(last + 1);
  }
  return SIGINDEX_OK;
}

// For a copy in memory: keeps, of the block's survivors in s->hits (count
// of them, at most kProbeMost), those whose bits are set in every stored
// slice s->order[from..left) names, each survivor's bit looked up where the
// slice lies (a listed slice searched for it), as the row scan's test of
// those bits would: 1, or what read_slice gives for a slice that is not
// what the table says, read whole the first time it is looked up.
int16_t probe_slices(SliceState *s, uint32_t from, uint32_t left, uint32_t count) {
  uint16_t survivors[kProbeMost];
  uint32_t n = 0;
  const uint32_t end = 64 * s->words;
  for (uint32_t w = 0; w < s->words && n < count; ++w) {
    for (uint64_t word = s->hits[w]; word != 0 && n < count; word &= word - 1)
      survivors[n++] = static_cast<uint16_t>(64 * w + static_cast<uint32_t>(std::countr_zero(word)));
  }
  const uint8_t *listed_map = s->table + listed_map_at(s->bits);
  for (uint32_t i = from; i < left && n > 0; ++i) {
    const uint32_t b = s->order[i] & 0xFFF;
    const uint32_t rank = bits_before(s->table, b);
    const uint32_t at = s->slice_offsets[rank];
    const uint32_t length = s->slice_offsets[rank + 1] - at;
    if (at > s->source.size || length > s->source.size - at) return SIGINDEX_ERR_READ;
    const uint8_t *bytes = s->source.bytes + at;
    bool listed = bit_of(listed_map, b);
    if (!checked_bit(s, slice_check_bit(s, k_of(s), b))) {
      // Read once as every read of it is, checked against the table (and a
      // list for positions that cannot be), and looked up in its bits.
      const int16_t rc = read_slice(s, b);
      if (rc != SIGINDEX_OK) return rc;
      bytes = s->slice_words;
      listed = false;
    }
    uint32_t kept = 0;
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t p = survivors[j];
      bool set;
      if (listed) {
        uint32_t lo = 0;
        uint32_t hi = length / 2;
        while (lo < hi) {
          const uint32_t mid = (lo + hi) / 2;
          if (get_le16(bytes + 2 * mid) < p) lo = mid + 1;
          else hi = mid;
        }
        set = lo < length / 2 && get_le16(bytes + 2 * lo) == p;
      } else {
        set = p < end && ((bytes[p / 8] >> (p % 8)) & 1) != 0;
      }
      if (set) survivors[kept++] = static_cast<uint16_t>(p);
      else s->hits[p / 64] &= ~(uint64_t{1} << (p % 64));
    }
    n = kept;
  }
  return SIGINDEX_OK;
}

// Computes the hits of block s->block: 1, or the read's code. A slice that
// is not stored is read as what the table says it holds: a query bit that no
// entry of the block has leaves a containment query no candidate there, and
// counts as missed by every entry for an approximate one.
int16_t scan_block(const ControlBlock &cb, SliceState *s) {
  int16_t rc = read_table(s);
  if (rc != SIGINDEX_OK) return rc;
  const uint32_t words = s->words;
  uint64_t *hits = s->hits;
  const auto none = [&] {
    for (uint32_t w = 0; w < words; ++w) hits[w] = 0;
    return SIGINDEX_OK;
  };
  // Query bits that no entry of the block has.
  uint32_t zeros = 0;
  if (!s->all_live) {
    for (uint16_t i = 0; i < s->query_bit_count; ++i)
      if (held(s, s->query_bits[i]) == Held::kZeros) ++zeros;
    if (zeros > (s->fuzzy ? s->allowed_misses : 0u)) return none();
  }
  switch (held(s, kDeletedSlice)) {
    case Held::kZeros:
      for (uint32_t w = 0; w < words; ++w) hits[w] = ~uint64_t{0};
      break;
    case Held::kOnes:
      return none();
    case Held::kStored:
      rc = read_slice(s, kDeletedSlice);
      if (rc != SIGINDEX_OK) return rc;
      and_words_by<true>(hits, s->slice_words, words);
      break;
  }
  if (s->all_live) return SIGINDEX_OK;
  if (!s->fuzzy) {
    // Only the entries of the query's range count as survivors.
    const uint32_t base = k_of(s) * kSliceBlockEntries;
    const uint32_t from = static_cast<uint32_t>(s->first - 1);
    const auto to = static_cast<uint32_t>(s->last);  // one past the last, from 0
    if (from > base) clear_bits(hits, 0, from - base);
    if (to < base + 64 * words) clear_bits(hits, to > base ? to - base : 0, 64 * words);
    // The stored slices of the query's bits, fewest set bits first: the
    // survivors fall fastest.
    const uint8_t *set_counts = s->table + set_counts_at(s->bits, s->stored);
    uint32_t left = 0;  // stored slices of the query's bits not yet read
    for (uint16_t i = 0; i < s->query_bit_count; ++i) {
      const uint32_t b = s->query_bits[i];
      if (held(s, b) != Held::kStored) continue;  // every entry has it
      const uint32_t key = get_le16(set_counts + 2 * bits_before(s->table, b)) << 12 | b;
      uint32_t at = left++;
      for (; at > 0 && s->order[at - 1] > key; --at) s->order[at] = s->order[at - 1];
      s->order[at] = key;
    }
    // A slice in memory costs no call: about as much as one row read.
    const uint32_t rows_per_slice = s->source.bytes != nullptr ? kRowReadsPerSliceInMemory
                                                               : kRowReadsPerSlice;
    const bool in_memory = s->source.bytes != nullptr;
    for (uint32_t i = 0; i < left;) {
      // The survivors, counted only as far as the cut-offs.
      const uint32_t cut = rows_per_slice * (left - i);
      const uint32_t survivors = set_bits(reinterpret_cast<const uint8_t *>(hits), words,
                                          in_memory ? std::max(cut, kProbeMost) : cut);
      if (survivors == 0) break;  // no entry of the block is left
      // In memory, a few survivors are looked up in each slice left for
      // less than a slice's words cost, and far less than their rows' reads.
      if (in_memory && survivors <= kProbeMost) return probe_slices(s, i, left, survivors);
      if (survivors <= cut) return confirm_rows(cb, s);
      rc = read_slice(s, s->order[i++] & 0xFFF);
      if (rc != SIGINDEX_OK) return rc;
      and_words(hits, s->slice_words, words);
    }
    return SIGINDEX_OK;
  }
  // A count of the bits each entry misses among the stored slices, one
  // plane per binary digit, wide enough for limit + 1; a carry out of the
  // top plane goes to the overflow plane. Every entry misses the bits of
  // `zeros` already.
  const uint32_t limit = s->allowed_misses - zeros;
  const auto width = static_cast<uint32_t>(std::bit_width(limit + 1));
  uint64_t *over = s->planes + kCounterPlanes * kWords;
  for (uint32_t p = 0; p < width; ++p)
    for (uint32_t w = 0; w < words; ++w) s->planes[p * kWords + w] = 0;
  for (uint32_t w = 0; w < words; ++w) over[w] = 0;
  for (uint16_t i = 0; i < s->query_bit_count; ++i) {
    if (held(s, s->query_bits[i]) != Held::kStored) continue;
    rc = read_slice(s, s->query_bits[i]);
    if (rc != SIGINDEX_OK) return rc;
    for (uint32_t w = 0; w < words; ++w) {
      uint64_t carry = ~get_le64(s->slice_words + 8 * w);
      for (uint32_t p = 0; p < width && carry != 0; ++p) {
        uint64_t &plane = s->planes[p * kWords + w];
        const uint64_t next = plane & carry;
        plane ^= carry;
        carry = next;
      }
      over[w] |= carry;
    }
  }
  for (uint32_t w = 0; w < words; ++w) {
    // count > limit, digit by digit from the top.
    uint64_t greater = 0;
    uint64_t equal = ~uint64_t{0};
    for (uint32_t p = width; p-- > 0;) {
      const uint64_t digit = s->planes[p * kWords + w];
      if ((limit >> p) & 1) {
        equal &= digit;
      } else {
        greater |= equal & digit;
        equal &= ~digit;
      }
    }
    hits[w] &= ~(greater | over[w]);
  }
  return SIGINDEX_OK;
}

// Checks the directory of a copy of `blocks` blocks, `end` bytes long:
// its CRC, the first block right after it, every block at least a table and
// at most a whole block long, the end where the file ends. 1,
// SIGINDEX_ERR_READ (damaged, truncated, or more than a copy) or
// SIGINDEX_ERR_SEEK.
int16_t check_directory(const CopySource &source, uint32_t blocks, uint32_t bits,
                        uint32_t header_crc, int32_t end) {
  constexpr uint32_t kEntriesPerRead = 256;
  uint8_t piece[4 * kEntriesPerRead];
  uint32_t crc = directory_crc_start(header_crc);
  uint64_t previous = 0;
  for (uint32_t k = 0; k <= blocks; k += kEntriesPerRead) {
    const uint32_t n = blocks + 1 - k < kEntriesPerRead ? blocks + 1 - k : kEntriesPerRead;
    const int16_t rc = copy_read(source, kSliceHeaderSize + 4 * k, piece, 4 * n);
    if (rc != SIGINDEX_OK) return rc;
    crc = fts_crc32c(crc, piece, 4 * n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t at = get_le32(piece + 4 * i);
      const bool sound = k + i == 0 ? at == kSliceHeaderSize + directory_bytes_for(blocks)
                                    : at >= previous + table_min_for(bits) &&
                                          at <= previous + block_max_for(bits);
      if (!sound) return SIGINDEX_ERR_READ;
      previous = at;
    }
  }
  uint8_t stored[4];
  const int16_t rc = copy_read(source, kSliceHeaderSize + 4 * (blocks + 1), stored, sizeof stored);
  if (rc != SIGINDEX_OK) return rc;
  if (get_le32(stored) != crc || previous != static_cast<uint64_t>(end)) return SIGINDEX_ERR_READ;
  return SIGINDEX_OK;
}

// The current query, if the copy serves it, goes on through the row scan,
// whose set-up state no candidate of the copy has touched.
void leave_to_row_scan(SliceState *s) {
  if (!s->serving) return;
  s->serving = 0;
  s->falling_back = 1;
}

SliceState *state_of(int16_t handle) {
  if (handle < 0 || handle >= kMaxHandles) return nullptr;
  return g_states[handle];
}

}  // namespace

uint32_t fts_crc32c_portable(uint32_t crc, const uint8_t *data, size_t length) {
  crc = ~crc;
  while (length >= 8) {
    const uint32_t lo = crc ^ get_le32(data);
    const uint32_t hi = get_le32(data + 4);
    crc = kCrcTables[7][lo & 0xFF] ^ kCrcTables[6][(lo >> 8) & 0xFF] ^
          kCrcTables[5][(lo >> 16) & 0xFF] ^ kCrcTables[4][lo >> 24] ^ kCrcTables[3][hi & 0xFF] ^
          kCrcTables[2][(hi >> 8) & 0xFF] ^ kCrcTables[1][(hi >> 16) & 0xFF] ^
          kCrcTables[0][hi >> 24];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) crc = kCrcTables[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

#if defined(__x86_64__)
namespace {
// A CRC register (not inverted) moved over `bytes` zero bytes: the operator
// is linear, so it is a table per byte of the register. Three streams of the
// crc32 instruction run side by side over three pieces of a long buffer, each
// piece's register starting from zero; the registers are then joined by
// moving the earlier ones over the later pieces' lengths.
struct ZerosShift {
  std::array<std::array<uint32_t, 256>, 4> table;
};

// The register moved over `bytes` zero bytes, as a matrix whose column i is
// the image of bit i: the power 8 x bytes of the step over one zero bit.
constexpr std::array<uint32_t, 32> shift_matrix_of(size_t bytes) {
  std::array<uint32_t, 32> m{};
  m[0] = 0x82F63B78u;
  for (size_t i = 1; i < 32; ++i) m[i] = uint32_t{1} << (i - 1);
  const auto apply = [](const std::array<uint32_t, 32> &a, uint32_t v) {
    uint32_t out = 0;
    for (size_t i = 0; v != 0; ++i, v >>= 1)
      if (v & 1) out ^= a[i];
    return out;
  };
  const auto square = [&](const std::array<uint32_t, 32> &a) {
    std::array<uint32_t, 32> r{};
    for (size_t i = 0; i < 32; ++i) r[i] = apply(a, a[i]);
    return r;
  };
  for (int k = 0; k < 3; ++k) m = square(m);  // one byte
  std::array<uint32_t, 32> result{};
  for (size_t i = 0; i < 32; ++i) result[i] = uint32_t{1} << i;
  for (size_t n = bytes; n != 0; n >>= 1) {
    if (n & 1) {
      std::array<uint32_t, 32> r{};
      for (size_t i = 0; i < 32; ++i) r[i] = apply(m, result[i]);
      result = r;
    }
    m = square(m);
  }
  return result;
}

constexpr ZerosShift zeros_shift_of(size_t bytes) {
  const std::array<uint32_t, 32> m = shift_matrix_of(bytes);
  ZerosShift z{};
  for (size_t k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t out = 0;
      for (size_t j = 0; j < 8; ++j)
        if ((b >> j) & 1) out ^= m[8 * k + j];
      z.table[k][b] = out;
    }
  }
  return z;
}

inline uint32_t shift(const ZerosShift &z, uint32_t crc) {
  return z.table[0][crc & 0xFF] ^ z.table[1][(crc >> 8) & 0xFF] ^
         z.table[2][(crc >> 16) & 0xFF] ^ z.table[3][crc >> 24];
}

// Piece lengths of the three streams: long for most of a slice, short for
// what is left.
constexpr size_t kLongPiece = 1024;
constexpr size_t kShortPiece = 128;
constexpr ZerosShift kLongShift = zeros_shift_of(kLongPiece);
constexpr ZerosShift kShortShift = zeros_shift_of(kShortPiece);

// The processor's crc32 instruction computes the same CRC, 8 bytes a step;
// one stream waits for each step's result, three do not.
template <size_t kPiece>
__attribute__((target("sse4.2"))) inline uint64_t three_streams(uint64_t c, const uint8_t *data,
                                                                const ZerosShift &z) {
  uint64_t c1 = 0;
  uint64_t c2 = 0;
  for (size_t i = 0; i < kPiece; i += 8) {
    c = _mm_crc32_u64(c, get_le64(data + i));
    c1 = _mm_crc32_u64(c1, get_le64(data + kPiece + i));
    c2 = _mm_crc32_u64(c2, get_le64(data + 2 * kPiece + i));
  }
  c = shift(z, static_cast<uint32_t>(c)) ^ c1;
  return shift(z, static_cast<uint32_t>(c)) ^ c2;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const uint8_t *data,
                                                        size_t length) {
  uint64_t c = ~crc;
  for (; length >= 3 * kLongPiece; data += 3 * kLongPiece, length -= 3 * kLongPiece)
    c = three_streams<kLongPiece>(c, data, kLongShift);
  for (; length >= 3 * kShortPiece; data += 3 * kShortPiece, length -= 3 * kShortPiece)
    c = three_streams<kShortPiece>(c, data, kShortShift);
  while (length >= 8) {
    c = _mm_crc32_u64(c, get_le64(data));
    data += 8;
    length -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (length-- > 0) c32 = _mm_crc32_u8(c32, *data++);
  return ~c32;
}
}  // namespace
#endif

uint32_t fts_crc32c(uint32_t crc, const uint8_t *data, size_t length) {
#if defined(__x86_64__)
  if (fts_processor_has_sse42()) return crc32c_sse42(crc, data, length);
#endif
  return fts_crc32c_portable(crc, data, length);
}

namespace {

// The most threads a copy is made with, the calling thread aside: 0 lets
// the build choose.
std::atomic<uint32_t> g_build_threads_most{0};
// A copy is made with at most this many workers, and no more than the
// buffers of kBuildMemoryMost bytes of blocks allow.
constexpr uint32_t kBuildWorkersMost = 8;
constexpr uint64_t kBuildMemoryMost = uint64_t{72} << 20;
constexpr auto kChunkBytes = static_cast<uint16_t>(kSlicesPerChunk * kSliceBytes);

// What the making of a copy knows of the index.
struct BuildShape {
  uint32_t bits;
  uint32_t size;
  uint32_t chunks;       // of kSlicesPerChunk slices
  uint32_t table_bytes;  // the longest table
  uint32_t header_crc;
  int32_t count;
};

// What a block's buffers hold.
enum BuildState : uint8_t { kBuildFree, kBuildToMake, kBuildMade };

// The buffers one block is made in, each of its own allocation, and the
// block they hold.
struct BuildBlock {
  uint8_t **chunk;  // shape.chunks chunks of slices
  uint32_t chunks_got;
  // Pieces of kReadBytes for the block's rows; one alone when the rows are
  // put into the slices as they are read (`streamed`).
  uint8_t **rows;
  uint32_t row_pieces;
  uint32_t rows_got;
  bool streamed;
  uint8_t *table;        // shape.table_bytes
  uint16_t *set_counts;  // shape.bits
  uint8_t *list;         // kSliceBytes
  uint32_t *packed;      // shape.chunks: bytes of each chunk to write, from its start
  // The block.
  uint32_t k;
  uint32_t entries;
  uint32_t table_length;
  uint64_t stored_bytes;
  int16_t read_rc;  // reading its rows: 1, or the failure
  BuildState state;
};

uint8_t *slice_of(const BuildBlock &b, uint32_t bit) {
  return b.chunk[bit / kSlicesPerChunk] + (bit % kSlicesPerChunk) * kSliceBytes;
}

// Frees what of b was allocated.
void free_build_block(const MemoryOps &m, const BuildShape &s, BuildBlock &b) {
  for (uint32_t c = 0; c < b.chunks_got; ++c) m.free(b.chunk[c], kChunkBytes);
  if (b.chunk) m.free(b.chunk, static_cast<uint16_t>(s.chunks * sizeof(uint8_t *)));
  for (uint32_t r = 0; r < b.rows_got; ++r) m.free(b.rows[r], kReadBytes);
  if (b.rows) m.free(b.rows, static_cast<uint16_t>(b.row_pieces * sizeof(uint8_t *)));
  if (b.table) m.free(b.table, static_cast<uint16_t>(s.table_bytes));
  if (b.set_counts) m.free(b.set_counts, static_cast<uint16_t>(2 * s.bits));
  if (b.list) m.free(b.list, static_cast<uint16_t>(kSliceBytes));
  if (b.packed) m.free(b.packed, static_cast<uint16_t>(4 * s.chunks));
  b = BuildBlock{};
}

// Allocates b's buffers: true, or false when one could not be had (what was
// had is b's, for free_build_block).
bool alloc_build_block(const MemoryOps &m, const BuildShape &s, uint32_t row_pieces,
                       BuildBlock &b) {
  b = BuildBlock{};
  b.row_pieces = row_pieces;
  b.streamed = row_pieces == 1;
  b.chunk = static_cast<uint8_t **>(m.alloc(static_cast<uint16_t>(s.chunks * sizeof(uint8_t *))));
  b.rows = static_cast<uint8_t **>(m.alloc(static_cast<uint16_t>(row_pieces * sizeof(uint8_t *))));
  b.table = static_cast<uint8_t *>(m.alloc(static_cast<uint16_t>(s.table_bytes)));
  b.set_counts = static_cast<uint16_t *>(m.alloc(static_cast<uint16_t>(2 * s.bits)));
  b.list = static_cast<uint8_t *>(m.alloc(static_cast<uint16_t>(kSliceBytes)));
  b.packed = static_cast<uint32_t *>(m.alloc(static_cast<uint16_t>(4 * s.chunks)));
  if (!b.chunk || !b.rows || !b.table || !b.set_counts || !b.list || !b.packed) return false;
  for (; b.chunks_got < s.chunks; ++b.chunks_got) {
    b.chunk[b.chunks_got] = static_cast<uint8_t *>(m.alloc(kChunkBytes));
    if (!b.chunk[b.chunks_got]) return false;
  }
  for (; b.rows_got < row_pieces; ++b.rows_got) {
    b.rows[b.rows_got] = static_cast<uint8_t *>(m.alloc(kReadBytes));
    if (!b.rows[b.rows_got]) return false;
  }
  return true;
}

// Puts n rows of the block (from its entry `first`, a multiple of 64) into
// its slices: every word they touch, the missing rows of the last one as
// zeros.
void transpose_rows(const BuildShape &s, const BuildBlock &b, const uint8_t *rows, uint32_t n,
                    uint32_t first) {
  const uint32_t size = s.size;
  // 64 entries at a time (the last group zero-padded), 8 bytes c of the
  // signature at a time. For each eight rows m, a byte transpose gives byte
  // c + i of the eight rows in one word, and a bit transpose of that word
  // the eight rows' bits 8 (c + i) to 8 (c + i) + 7, one byte each; a byte
  // transpose of those words across the eight m gives each bit's 64-entry
  // word.
  for (uint32_t g = 0; g < n; g += 64) {
    const uint32_t word = (first + g) / 64;
    const uint32_t count = n - g < 64 ? n - g : 64;
    for (uint32_t c = 0; c < size; c += 8) {
      uint64_t r[8][8];  // [m][j], then [m][i]
      for (uint32_t m = 0; m < 8; ++m) {
        for (uint32_t j = 0; j < 8; ++j) {
          const uint32_t row = 8 * m + j;
          r[m][j] = row < count ? get_le64(rows + (g + row) * size + c) : 0;
        }
        transpose_bytes8(r[m]);
      }
      for (uint32_t i = 0; i < 8; ++i) {
        uint64_t x[8];  // [m], then [bit]
        for (uint32_t m = 0; m < 8; ++m) x[m] = transpose8(r[m][i]);
        transpose_bytes8(x);
        for (uint32_t bit = 0; bit < 8; ++bit)
          put_le64(slice_of(b, 8 * (c + i) + bit) + 8 * word, x[bit]);
      }
    }
  }
}

// The table of the block in b's slices: which slices are stored, which have
// every bit set, which are kept as lists, the CRCs and set bits of the
// stored ones. A slice with no bit set is neither. Each chunk's stored
// slices, as they are stored, are then moved to its start, one after
// another (b.packed[c] bytes).
void make_table(const BuildShape &s, BuildBlock &b) {
  const uint32_t bits = s.bits;
  const uint32_t map_bytes = map_bytes_for(bits);
  const uint32_t slice_bytes = slice_bytes_for(b.entries);
  const uint32_t words = slice_bytes / 8;
  const uint64_t last_mask =
      b.entries % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (b.entries % 64)) - 1;
  uint8_t *table = b.table;
  fts_mem_fill(table, 0, s.table_bytes);
  // The positions of a slice's set bits, 2 bytes each, in b.list: its
  // list's length.
  const auto list_of = [&](const uint8_t *slice) {
    uint32_t length = 0;
    for (uint32_t w = 0; w < words; ++w) {
      for (uint64_t x = get_le64(slice + 8 * w); x != 0; x &= x - 1) {
        put_le16(b.list + length, static_cast<uint16_t>(64 * w + std::countr_zero(x)));
        length += 2;
      }
    }
    return length;
  };
  uint32_t stored = 0;
  uint64_t stored_bytes = 0;
  for (uint32_t c = 0; c < s.chunks; ++c) {
    uint8_t *chunk = b.chunk[c];
    uint32_t packed = 0;
    const uint32_t end = (c + 1) * kSlicesPerChunk < bits ? (c + 1) * kSlicesPerChunk : bits;
    for (uint32_t bit = c * kSlicesPerChunk; bit < end; ++bit) {
      uint8_t *slice = chunk + (bit % kSlicesPerChunk) * kSliceBytes;
      uint64_t any = 0;
      uint64_t all = ~uint64_t{0};
      for (uint32_t w = 0; w < words; ++w) {
        const uint64_t x = get_le64(slice + 8 * w);
        any |= x;
        all &= w + 1 == words ? x | ~last_mask : x;
      }
      if (any == 0) continue;
      if (all == ~uint64_t{0}) {
        table[map_bytes + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        continue;
      }
      table[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      const uint32_t set = set_bits(slice, words);
      const uint8_t *bytes = slice;
      uint32_t length = slice_bytes;
      if (kept_as_list(set, slice_bytes)) {
        table[listed_map_at(bits) + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        length = list_of(slice);
        bytes = b.list;
      }
      put_le32(table + crcs_at(bits) + 4 * stored, fts_crc32c(0, bytes, length));
      b.set_counts[stored++] = static_cast<uint16_t>(set);  // 1 to 65,535
      // The slice's place or an earlier one: the bytes may overlap.
      if (chunk + packed != bytes) std::memmove(chunk + packed, bytes, length);
      packed += length;
      stored_bytes += length;
    }
    b.packed[c] = packed;
  }
  for (uint32_t i = 0; i < stored; ++i)
    put_le16(table + set_counts_at(bits, stored) + 2 * i, b.set_counts[i]);
  b.table_length = table_min_for(bits) + 6 * stored;
  put_le32(table + b.table_length - 4,
           table_crc(s.header_crc, b.k, table, b.table_length - 4));
  b.stored_bytes = stored_bytes;
}

// Reads the rows of block b.k into b's pieces or, streamed, a piece at a
// time into its slices: 1, SIGINDEX_ERR_SEEK or SIGINDEX_ERR_READ.
int16_t read_block(const ControlBlock &cb, const BuildShape &s, BuildBlock &b) {
  const uint32_t per_piece = kReadBytes / s.size;  // a multiple of 64
  const auto first = static_cast<int32_t>(b.k * kSliceBlockEntries) + 1;
  uint32_t piece = 0;
  for (uint32_t done = 0; done < b.entries; ++piece) {
    const uint32_t n = b.entries - done < per_piece ? b.entries - done : per_piece;
    const int32_t offset = fts_entry_offset(cb, first + static_cast<int32_t>(done));
    if (offset == kBeyondPositions) return SIGINDEX_ERR_SEEK;
    uint8_t *rows = b.rows[b.streamed ? 0 : piece];
    const int16_t rc = read_at(cb.fd, static_cast<uint32_t>(offset), rows, n * s.size);
    if (rc != SIGINDEX_OK) return rc;
    if (b.streamed) transpose_rows(s, b, rows, n, done);
    done += n;
  }
  return SIGINDEX_OK;
}

// Makes the block whose rows b holds (its slices already, streamed).
void make_block(const BuildShape &s, BuildBlock &b) {
  if (!b.streamed) {
    const uint32_t per_piece = kReadBytes / s.size;
    uint32_t piece = 0;
    for (uint32_t done = 0; done < b.entries; ++piece) {
      const uint32_t n = b.entries - done < per_piece ? b.entries - done : per_piece;
      transpose_rows(s, b, b.rows[piece], n, done);
      done += n;
    }
  }
  make_table(s, b);
}

// Workers make the blocks the calling thread has read, each in its own
// buffers; the calling thread alone reads and writes. POSIX threads: their
// failures are codes, where the C++ library's would throw or end the process.
struct BuildWorkers {
  pthread_mutex_t mutex;
  pthread_cond_t posted;  // a block to make, or the end
  pthread_cond_t made;
  bool quit;
};

// What one worker is given.
struct BuildWork {
  BuildWorkers *workers;
  const BuildShape *shape;
  BuildBlock *block;
};

void *build_worker(void *argument) {
  const BuildWork &work = *static_cast<const BuildWork *>(argument);
  BuildWorkers &w = *work.workers;
  BuildBlock &b = *work.block;
  pthread_mutex_lock(&w.mutex);
  for (;;) {
    while (!w.quit && b.state != kBuildToMake) pthread_cond_wait(&w.posted, &w.mutex);
    if (w.quit) break;
    pthread_mutex_unlock(&w.mutex);
    make_block(*work.shape, b);
    pthread_mutex_lock(&w.mutex);
    b.state = kBuildMade;
    pthread_cond_broadcast(&w.made);
  }
  pthread_mutex_unlock(&w.mutex);
  return nullptr;
}

// Writes the table and stored slices of the block b has made, in one
// gathered write (a block is a megabyte or two: the page cache takes it in
// large runs, and faster than in writes of a chunk each): 1 or
// SIGINDEX_ERR_WRITE.
int16_t write_block(int16_t fd, const BuildShape &s, const BuildBlock &b) {
  struct iovec pieces[kChunksMost + 1];
  uint32_t n = 0;
  uint64_t bytes = b.table_length;
  pieces[n++] = {b.table, b.table_length};
  for (uint32_t c = 0; c < s.chunks; ++c) {
    if (b.packed[c] == 0) continue;
    pieces[n++] = {b.chunk[c], b.packed[c]};
    bytes += b.packed[c];
  }
  const int64_t put = fts_write_gather(fd, pieces, n);
  return put >= 0 && static_cast<uint64_t>(put) == bytes ? SIGINDEX_OK : SIGINDEX_ERR_WRITE;
}

// Workers for a copy of `blocks` blocks of `bits` slices: none when one
// thread is as fast.
uint32_t build_workers_for(uint32_t blocks, const BuildShape &s) {
  if (blocks < 2) return 0;
  uint32_t most = g_build_threads_most.load(std::memory_order_relaxed);
  if (most == 0) most = std::thread::hardware_concurrency();
  uint32_t workers = most < kBuildWorkersMost ? most : kBuildWorkersMost;
  if (workers > blocks) workers = blocks;
  const uint64_t per_block = uint64_t{s.chunks} * kChunkBytes +
                             uint64_t{kSliceBlockEntries} * s.size / kReadBytes * kReadBytes;
  if (workers > kBuildMemoryMost / per_block)
    workers = static_cast<uint32_t>(kBuildMemoryMost / per_block);
  return workers < 2 ? 0 : workers;
}

}  // namespace

void fts_slices_set_build_threads(uint32_t most) {
  g_build_threads_most.store(most, std::memory_order_relaxed);
}

int16_t fts_slices_build(int16_t handle, const char *path, const uint8_t *identity,
                         uint16_t identity_length) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (identity_length > kSliceIdentityMax || (identity_length > 0 && identity == nullptr) ||
      cb->sig_size > kSliceLargestSignature || path == nullptr)
    return SIGINDEX_ERR_PARAMS;
  if (cb->append_pending) {
    const int16_t rc = fts_flush_appends(handle);
    if (rc != SIGINDEX_OK) return rc;
  }
  if (fts_handle_slot(handle).shared) {
    const int32_t count = fts_current_count(handle);
    if (count < 0) return static_cast<int16_t>(count);
  }
  uint8_t header[kSliceHeaderSize];
  encode_header(*cb, identity, identity_length, header);
  BuildShape shape{};
  shape.bits = static_cast<uint32_t>(8 * cb->sig_size);
  shape.size = static_cast<uint32_t>(cb->sig_size);
  shape.chunks = (shape.bits + kSlicesPerChunk - 1) / kSlicesPerChunk;
  shape.table_bytes = table_max_for(shape.bits);
  shape.header_crc = get_le32(header + 508);
  shape.count = cb->entry_count;
  const uint32_t blocks = blocks_for(cb->entry_count);

  // One block's buffers for each worker, each with room for a whole block's
  // rows; without workers, one block's, whose rows are read a piece at a time.
  const MemoryOps &memory = *fts_handle_slot(handle).memory;
  const uint32_t workers = build_workers_for(blocks, shape);
  const uint32_t buffers = workers > 0 ? workers : 1;
  const uint32_t row_pieces =
      workers > 0 ? kSliceBlockEntries * shape.size / kReadBytes : 1;
  BuildBlock block[kBuildWorkersMost] = {};
  int16_t rc = SIGINDEX_OK;
  for (uint32_t i = 0; rc == SIGINDEX_OK && i < buffers; ++i)
    if (!alloc_build_block(memory, shape, row_pieces, block[i])) rc = SIGINDEX_ERR_MEMORY;

  int16_t fd = -1;
  if (rc == SIGINDEX_OK) {
    fd = fts_dos_open(path, kModeReadWrite | kModeCreate);
    if (fd < 0) rc = SIGINDEX_ERR_CREATE;
  }
  // The places of the header and the directory, zeros until the blocks are
  // all written.
  const uint32_t directory_bytes = directory_bytes_for(blocks);
  uint64_t at = kSliceHeaderSize + static_cast<uint64_t>(directory_bytes);
  {
    uint8_t zeros[kSliceHeaderSize] = {};
    for (uint64_t left = at; rc == SIGINDEX_OK && left > 0;) {
      const uint32_t n = left < kSliceHeaderSize ? static_cast<uint32_t>(left) : kSliceHeaderSize;
      rc = write_all(fd, zeros, n);
      left -= n;
    }
  }
  uint32_t directory_crc = directory_crc_start(shape.header_crc);
  // Writes the directory's entry for block k (k = blocks: the end), then
  // goes back to the end.
  const auto put_directory_entry = [&](uint32_t k) -> int16_t {
    uint8_t entry[8];
    put_le32(entry, static_cast<uint32_t>(at));
    directory_crc = fts_crc32c(directory_crc, entry, 4);
    put_le32(entry + 4, directory_crc);
    if (fts_dos_seek(fd, static_cast<int32_t>(kSliceHeaderSize + 4 * k), kSeekStart) == kDosError)
      return SIGINDEX_ERR_SEEK;
    const int16_t r = write_all(fd, entry, k == blocks ? 8 : 4);
    if (r != SIGINDEX_OK || k == blocks) return r;
    return fts_dos_seek(fd, static_cast<int32_t>(at), kSeekStart) == kDosError ? SIGINDEX_ERR_SEEK
                                                                               : SIGINDEX_OK;
  };

  // The workers; a thread that cannot be started leaves its blocks to the
  // others, or all of them to this thread. They take no signal (the mask
  // they start with is full).
  BuildWorkers pool{};
  BuildWork work[kBuildWorkersMost];
  pthread_t threads[kBuildWorkersMost];
  uint32_t started = 0;
  bool synced = false;  // the mutex and conditions exist
  if (rc == SIGINDEX_OK && workers > 0) {
    synced = pthread_mutex_init(&pool.mutex, nullptr) == 0;
    if (synced && pthread_cond_init(&pool.posted, nullptr) != 0) {
      pthread_mutex_destroy(&pool.mutex);
      synced = false;
    }
    if (synced && pthread_cond_init(&pool.made, nullptr) != 0) {
      pthread_cond_destroy(&pool.posted);
      pthread_mutex_destroy(&pool.mutex);
      synced = false;
    }
  }
  if (synced) {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &saved) == 0;
    for (; started < workers; ++started) {
      work[started] = BuildWork{&pool, &shape, &block[started]};
      if (pthread_create(&threads[started], nullptr, build_worker, &work[started]) != 0) break;
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  const uint32_t in_flight = started > 0 ? started : 1;
  // Block k is made in buffers k % in_flight. Up to in_flight blocks ahead
  // of the one being written are read, in order; a failed read stops the
  // reading, and is answered when its block's turn comes, so that the
  // result is that of making the blocks one after another.
  uint32_t next_read = 0;
  for (uint32_t k = 0; rc == SIGINDEX_OK && k < blocks; ++k) {
    for (; next_read < blocks && next_read < k + in_flight; ++next_read) {
      BuildBlock &b = block[next_read % in_flight];
      b.k = next_read;
      b.entries = entries_in_block(shape.count, next_read);
      b.read_rc = read_block(*cb, shape, b);
      if (b.read_rc != SIGINDEX_OK) {
        next_read = blocks;
        break;
      }
      if (started == 0) {
        make_block(shape, b);
        b.state = kBuildMade;
      } else {
        pthread_mutex_lock(&pool.mutex);
        b.state = kBuildToMake;
        pthread_cond_broadcast(&pool.posted);
        pthread_mutex_unlock(&pool.mutex);
      }
    }
    BuildBlock &b = block[k % in_flight];
    if (b.read_rc != SIGINDEX_OK) {
      rc = b.read_rc;
      break;
    }
    if (started > 0) {
      // Its worker reads the state whenever it wakes.
      pthread_mutex_lock(&pool.mutex);
      while (b.state != kBuildMade) pthread_cond_wait(&pool.made, &pool.mutex);
      b.state = kBuildFree;
      pthread_mutex_unlock(&pool.mutex);
    } else {
      b.state = kBuildFree;
    }
    const uint64_t block_end = at + b.table_length + b.stored_bytes;
    if (block_end > INT32_MAX) {
      rc = SIGINDEX_ERR_WRITE;
      break;
    }
    rc = put_directory_entry(k);
    if (rc == SIGINDEX_OK) rc = write_block(fd, shape, b);
    // On its way to the disk while the next blocks are made, so that the
    // commit at the end waits for little more than the last.
    if (rc == SIGINDEX_OK) {
      fts_start_writeback(fd, static_cast<int64_t>(at), static_cast<int64_t>(block_end - at));
    }
    at = block_end;
  }
  if (synced) {
    pthread_mutex_lock(&pool.mutex);
    pool.quit = true;
    pthread_cond_broadcast(&pool.posted);
    pthread_mutex_unlock(&pool.mutex);
    for (uint32_t t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
    pthread_cond_destroy(&pool.made);
    pthread_cond_destroy(&pool.posted);
    pthread_mutex_destroy(&pool.mutex);
  }

  if (rc == SIGINDEX_OK) rc = put_directory_entry(blocks);
  if (rc == SIGINDEX_OK) {
    if (fts_dos_commit(fd) != 0) rc = SIGINDEX_ERR_COMMIT;
  }
  if (rc == SIGINDEX_OK) {
    if (fts_dos_seek(fd, 0, kSeekStart) == kDosError) {
      rc = SIGINDEX_ERR_SEEK;
    } else {
      rc = write_all(fd, header, kSliceHeaderSize);
    }
  }
  if (rc == SIGINDEX_OK && fts_dos_commit(fd) != 0) rc = SIGINDEX_ERR_COMMIT;
  if (fd >= 0 && fts_dos_close(fd) != 0 && rc == SIGINDEX_OK) rc = SIGINDEX_ERR_CLOSE;

  for (uint32_t i = 0; i < buffers; ++i) free_build_block(memory, shape, block[i]);
  // The signatures were read with the handle's descriptor; a buffer that held
  // them all is still intact (the copy reads into its own buffer).
  return rc;
}

namespace {

// Attaches the copy read from source (a descriptor it then owns, closed on
// failure too, or bytes in memory) to the handle, as fts_slices_attach.
int16_t attach_from(int16_t handle, ControlBlock &cb, CopySource source, const uint8_t *identity,
                    uint16_t identity_length) {
  const auto give_up = [&](int16_t rc) {
    if (source.fd >= 0) fts_dos_close(source.fd);
    return rc;
  };
  uint8_t header[kSliceHeaderSize];
  uint8_t expected[kSliceHeaderSize];
  int16_t rc = copy_read(source, 0, header, kSliceHeaderSize);
  uint32_t bits = 0;
  uint32_t blocks = 0;
  if (rc == SIGINDEX_OK) {
    bits = get_le32(header + 24);
    blocks = get_le32(header + 32);
    bool sound = true;
    for (size_t i = 0; i < sizeof kMagic; ++i) sound = sound && header[i] == kMagic[i];
    sound = sound && get_le32(header + 8) == kVersion &&
            get_le32(header + 12) == kSliceHeaderSize &&
            get_le32(header + 508) == fts_crc32c(0, header, 508) &&
            get_le32(header + 28) == kSliceBlockEntries && bits >= 128 &&
            bits <= 8u * kSliceLargestSignature && bits == 8 * get_le32(header + 20) &&
            get_le16(header + 50) <= kSliceIdentityMax &&
            blocks == blocks_for(static_cast<int32_t>(get_le32(header + 16)));
    if (!sound) rc = SIGINDEX_ERR_READ;
  }
  int32_t end = 0;
  if (rc == SIGINDEX_OK) {
    if (source.bytes != nullptr) {
      end = static_cast<int32_t>(source.size);
    } else {
      end = fts_dos_seek(source.fd, 0, kSeekEnd);
    }
    if (end == kDosError) {
      rc = SIGINDEX_ERR_SEEK;
    } else if (static_cast<uint64_t>(end) <
               kSliceHeaderSize + static_cast<uint64_t>(directory_bytes_for(blocks))) {
      rc = SIGINDEX_ERR_READ;  // truncated
    }
  }
  if (rc == SIGINDEX_OK) {
    // Everything the copy names must be this index as it is now.
    encode_header(cb, identity, identity_length, expected);
    for (uint32_t i = 16; i < 116; ++i) {
      if (header[i] != expected[i]) rc = SIGINDEX_ERR_STALE;
    }
  }
  if (rc == SIGINDEX_OK) rc = check_directory(source, blocks, bits, get_le32(header + 508), end);
  if (rc != SIGINDEX_OK) return give_up(rc);
  const MemoryOps &memory = *fts_handle_slot(handle).memory;
  auto *s = static_cast<SliceState *>(memory.alloc(sizeof(SliceState)));
  if (s == nullptr) return give_up(SIGINDEX_ERR_MEMORY);
  *s = SliceState{};
  s->memory = &memory;
  s->source = source;
  s->count = cb.entry_count;
  s->bits = bits;
  s->blocks = blocks;
  s->table_max = table_max_for(bits);
  s->header_crc = get_le32(header + 508);
  s->block = -1;
  s->query_bits = static_cast<uint16_t *>(memory.alloc(static_cast<uint16_t>(2 * bits)));
  s->table = static_cast<uint8_t *>(memory.alloc(static_cast<uint16_t>(s->table_max)));
  s->hits = static_cast<uint64_t *>(memory.alloc(static_cast<uint16_t>(kSliceBytes)));
  s->slice = static_cast<uint64_t *>(memory.alloc(static_cast<uint16_t>(kSliceBytes)));
  s->planes = static_cast<uint64_t *>(memory.alloc(kPlanesBytes));
  s->rows = static_cast<uint8_t *>(memory.alloc(kRowBytes));
  s->order = static_cast<uint32_t *>(memory.alloc(static_cast<uint16_t>(4 * bits)));
  s->list = static_cast<uint8_t *>(memory.alloc(static_cast<uint16_t>(kSliceBytes)));
  s->slice_offsets = static_cast<uint32_t *>(memory.alloc(static_cast<uint16_t>(4 * (bits + 1))));
  if (source.bytes != nullptr) {
    // The map of what was checked, where it fits one allocation; without
    // it every query checks what it reads.
    const uint64_t map_bits = (uint64_t{blocks} + 7) / 8 * 8 + uint64_t{blocks} * bits;
    const uint64_t map_bytes = (map_bits + 7) / 8;
    if (map_bytes <= kCheckedMapMost) {
      s->checked_bytes = static_cast<uint32_t>(map_bytes);
      s->checked = static_cast<uint8_t *>(memory.alloc(static_cast<uint16_t>(map_bytes)));
      if (s->checked == nullptr) {
        free_state(s);
        return SIGINDEX_ERR_MEMORY;
      }
      fts_mem_fill(s->checked, 0, map_bytes);
    }
  }
  if (!s->order || !s->query_bits || !s->table || !s->hits || !s->slice || !s->planes || !s->rows ||
      !s->list || !s->slice_offsets) {
    free_state(s);
    return SIGINDEX_ERR_MEMORY;
  }
  g_states[handle] = s;
  return SIGINDEX_OK;
}

// The checks both attaches make first: the handle's control block, or null
// with *rc its answer.
ControlBlock *attachable(int16_t handle, const uint8_t *identity, uint16_t identity_length,
                         bool source_given, int16_t *rc) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) {
    *rc = SIGINDEX_ERR_HANDLE;
    return nullptr;
  }
  fts_slices_forget(handle);
  if (fts_handle_slot(handle).shared || identity_length > kSliceIdentityMax ||
      (identity_length > 0 && identity == nullptr) || !source_given) {
    *rc = SIGINDEX_ERR_PARAMS;
    return nullptr;
  }
  if (cb->append_pending) {
    *rc = fts_flush_appends(handle);
    if (*rc != SIGINDEX_OK) return nullptr;
  }
  return cb;
}

}  // namespace

int16_t fts_slices_attach(int16_t handle, const char *path, const uint8_t *identity,
                          uint16_t identity_length) {
  int16_t rc = SIGINDEX_OK;
  ControlBlock *cb = attachable(handle, identity, identity_length, path != nullptr, &rc);
  if (cb == nullptr) return rc;
  CopySource source;
  source.fd = fts_dos_open(path, kModeNoSharing);
  if (source.fd < 0) return SIGINDEX_ERR_OPEN;
  return attach_from(handle, *cb, source, identity, identity_length);
}

int16_t fts_slices_attach_memory(int16_t handle, const void *bytes, size_t size,
                                 const uint8_t *identity, uint16_t identity_length) {
  int16_t rc = SIGINDEX_OK;
  ControlBlock *cb = attachable(handle, identity, identity_length,
                                bytes != nullptr && size <= INT32_MAX, &rc);
  if (cb == nullptr) return rc;
  CopySource source;
  source.bytes = static_cast<const uint8_t *>(bytes);
  source.size = static_cast<uint32_t>(size);
  return attach_from(handle, *cb, source, identity, identity_length);
}

int16_t fts_slices_detach(int16_t handle) {
  if (fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
  fts_slices_forget(handle);
  return SIGINDEX_OK;
}

void fts_slices_forget(int16_t handle) {
  SliceState *s = state_of(handle);
  if (s == nullptr) return;
  g_states[handle] = nullptr;
  free_state(s);
}

void fts_slices_entries_changed(int16_t handle) {
  SliceState *s = state_of(handle);
  if (s == nullptr) return;
  s->stale = 1;
  leave_to_row_scan(s);
}

void fts_slices_entries_added(int16_t handle) {
  SliceState *s = state_of(handle);
  if (s != nullptr) leave_to_row_scan(s);
}

void fts_slices_after_set_up(int16_t handle, int16_t result) {
  SliceState *s = state_of(handle);
  ControlBlock *cb = fts_check_handle(handle);
  if (s == nullptr || cb == nullptr) return;
  if (result == SIGINDEX_ERR_PARAMS || result == SIGINDEX_ERR_ENTRY ||
      result == SIGINDEX_ERR_EMPTY || result == SIGINDEX_ERR_HANDLE)
    return;
  s->serving = 0;
  s->falling_back = 0;
  if (result != SIGINDEX_OK || s->stale || s->damaged || cb->entry_count != s->count) return;
  // The query as the row scan holds it after set-up.
  s->query_bit_count = 0;
  uint32_t total = 0;
  for (uint32_t b = 0; b < s->bits; ++b) {
    if (cb->query_sig[b / 8] & (1u << (b % 8))) {
      s->query_bits[s->query_bit_count++] = static_cast<uint16_t>(b);
      ++total;
    }
  }
  s->fuzzy = cb->query_fuzzy;
  s->allowed_misses = static_cast<uint16_t>(cb->query_fuzzy ? total - cb->query_min_bits : 0);
  s->all_live = (s->query_bit_count == 0 || (cb->query_fuzzy && cb->query_min_bits == 0)) ? 1 : 0;
  s->first = cb->pass_base + 1;
  s->last = cb->scan_last != 0 ? cb->scan_last : cb->entry_count;
  if (cb->passes_planned == 0) s->last = 0;  // nothing to scan
  s->block = -1;
  s->pos = 0;
  s->spent = 0;
  s->handed_out = 0;
  s->serving = 1;
}

bool fts_slices_serve(int16_t handle) {
  const SliceState *s = state_of(handle);
  return s != nullptr && (s->serving || s->falling_back) && fts_check_handle(handle) != nullptr;
}

int32_t fts_slices_next_many(int16_t handle, int32_t *out, int32_t capacity) {
  SliceState *s = state_of(handle);
  if (s == nullptr || fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
  int32_t k = 0;
  // What was handed out stays handed out: a failure after it is met again
  // by the next call.
  const auto so_far = [&k](int32_t code) { return k > 0 ? k : code; };
  if (s->falling_back) {
    // The row scan's candidates after the copy's last one. Fewer than asked
    // for means its end or a failure, which the next call meets.
    while (k < capacity) {
      const int32_t asked = capacity - k;
      const int32_t got = fts_next_candidates(handle, out + k, asked);
      if (got <= 0) return so_far(got);
      const int32_t end = k + got;
      for (int32_t i = k; i < end; ++i) {
        if (out[i] > s->handed_out) out[k++] = out[i];
      }
      // So that a walk of the row scan's last pass again, after its end,
      // hands out nothing twice.
      if (k > 0) s->handed_out = out[k - 1];
      if (got < asked) break;
    }
    return k;
  }
  if (s->spent || s->first > s->last) {
    s->spent = 1;
    return 0;
  }
  while (k < capacity) {
    if (s->block < 0) {
      // The block of the first entry not yet looked at.
      const uint32_t from = s->pos == 0 ? static_cast<uint32_t>(s->first - 1) : s->pos;
      s->block = static_cast<int32_t>(from / kSliceBlockEntries);
      const int16_t rc = scan_block(*fts_check_handle(handle), s);
      if (rc == kDamaged) {
        s->block = -1;
        s->damaged = 1;
        leave_to_row_scan(s);
        const int32_t more = fts_slices_next_many(handle, out + k, capacity - k);
        return more > 0 ? k + more : so_far(more);
      }
      if (rc != SIGINDEX_OK) {
        s->block = -1;
        return so_far(rc);
      }
      s->pos = from;
    }
    // pos: the next entry index (from 0) to look at, within the block.
    const uint32_t base = static_cast<uint32_t>(s->block) * kSliceBlockEntries;
    const uint32_t end_of_block = base + kSliceBlockEntries;
    const uint32_t end = static_cast<uint32_t>(s->last) < end_of_block
                             ? static_cast<uint32_t>(s->last)
                             : end_of_block;
    bool past_end = false;
    const uint32_t last_word = (end - base - 1) / 64;
    while (s->pos < end) {
      const uint32_t i = s->pos - base;
      uint32_t w = i / 64;
      uint64_t word = s->hits[w] & (~uint64_t{0} << (i % 64));
      // Words without a candidate, passed over in a tight loop: a selective
      // query's block is mostly those.
      while (word == 0 && w < last_word) word = s->hits[++w];
      if (word == 0) {
        s->pos = base + 64 * (w + 1);
        break;
      }
      const uint32_t word_base = base + 64 * w;
      for (; word != 0 && k < capacity; word &= word - 1) {
        const uint32_t at = word_base + static_cast<uint32_t>(std::countr_zero(word));
        if (at >= end) {
          past_end = true;
          break;
        }
        out[k++] = static_cast<int32_t>(at) + 1;
      }
      if (k > 0) s->handed_out = out[k - 1];
      if (past_end) break;
      if (word != 0) {
        // Full, with candidates of this word left for the next call.
        s->pos = word_base + static_cast<uint32_t>(std::countr_zero(word));
        return k;
      }
      s->pos = word_base + 64;
      if (k == capacity) return k;
    }
    if (end < end_of_block || end_of_block >= static_cast<uint32_t>(s->last)) {
      s->spent = 1;
      return k;
    }
    s->pos = end_of_block;
    s->block = -1;
  }
  return k;
}

int32_t fts_slices_next(int16_t handle) {
  int32_t entry = 0;
  const int32_t got = fts_slices_next_many(handle, &entry, 1);
  return got == 1 ? entry : got;
}

int16_t fts_slices_used(int16_t handle) {
  if (fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
  const SliceState *s = state_of(handle);
  if (s == nullptr) return 0;
  if (s->serving) return 1;
  if (s->damaged) return SIGINDEX_ERR_READ;
  const ControlBlock *cb = fts_check_handle(handle);
  if (s->stale || cb->entry_count != s->count) return SIGINDEX_ERR_STALE;
  return 0;
}

}  // namespace sigindex
