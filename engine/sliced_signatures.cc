#include "engine/sliced_signatures.h"

#include <array>
#include <bit>

#include "engine/byte_order.h"
#include "engine/entries.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "engine/index_header.h"
#include "engine/memory_ops.h"
#include "engine/operations.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

constexpr uint8_t kMagic[8] = {'s', 'i', 'g', 's', 'l', 'c', '1', 0};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kWords = kSliceBlockEntries / 64;
constexpr uint32_t kDeletedSlice = 7;  // bit 7 of byte 0: the deleted mark
// The widest miss counter a threshold query needs: a query of k <= 8 edits
// lets an entry miss at most 16 of its bits.
constexpr uint32_t kCounterPlanes = 5;
// The index is read this many bytes at a time while a copy is made.
constexpr uint16_t kReadBytes = 32768;
// Slices per allocation while a copy is made: 7 x 8,192 bytes.
constexpr uint32_t kSlicesPerChunk = 7;
// What the readers of a query answer for a table or slice that fails its
// checksum, inside this file only.
constexpr int16_t kDamaged = -100;

constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}();

// The sizes of a copy of `bits` slices per block.
uint32_t table_bytes_for(uint32_t bits) {
  const uint32_t need = 4 * bits + 4;
  return (need + kSliceBytes - 1) / kSliceBytes * kSliceBytes;
}
uint32_t blocks_for(int32_t count) {
  return (static_cast<uint32_t>(count) + kSliceBlockEntries - 1) / kSliceBlockEntries;
}
// Bytes of one block, and of the whole copy (beyond 32 bits: 0).
uint64_t block_bytes_for(uint32_t bits) {
  return table_bytes_for(bits) + static_cast<uint64_t>(bits) * kSliceBytes;
}
uint64_t copy_bytes_for(uint32_t bits, uint32_t blocks) {
  return kSliceHeaderSize + static_cast<uint64_t>(blocks) * block_bytes_for(bits);
}

// The CRC that closes a block's table, bound to the copy and the block.
uint32_t table_crc(uint32_t header_crc, uint32_t block, const uint8_t *crcs, uint32_t bits) {
  uint8_t head[8];
  put_le32(head, header_crc);
  put_le32(head + 4, block);
  return fts_crc32(fts_crc32(0, head, sizeof head), crcs, 4u * bits);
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
  put_le32(out + 508, fts_crc32(0, out, 508));
}

// Reads exactly count bytes at offset: 1, SIGINDEX_ERR_SEEK or SIGINDEX_ERR_READ.
int16_t read_at(int16_t fd, uint32_t offset, uint8_t *buf, uint32_t count) {
  if (fts_dos_seek(fd, static_cast<int32_t>(offset), kSeekStart) == kDosError)
    return SIGINDEX_ERR_SEEK;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t want = count - done > 32768 ? 32768 : count - done;
    const int32_t got = fts_dos_read(fd, buf + done, static_cast<uint16_t>(want));
    if (got <= 0) return SIGINDEX_ERR_READ;
    done += static_cast<uint32_t>(got);
  }
  return SIGINDEX_OK;
}

// Writes all count bytes at the current position: 1 or SIGINDEX_ERR_WRITE.
int16_t write_all(int16_t fd, const uint8_t *buf, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t want = count - done > 32768 ? 32768 : count - done;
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

// What an attached copy holds, and the state of the query it serves.
struct SliceState {
  int16_t fd;
  int32_t count;
  uint32_t bits;
  uint32_t blocks;
  uint32_t table_bytes;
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
  // Buffers, each of its own allocation.
  uint16_t *query_bits;  // bits entries
  uint8_t *table;        // table_bytes
  uint64_t *hits;        // kWords
  uint64_t *slice;       // kWords
  uint64_t *planes;      // (kCounterPlanes + 1) * kWords: miss counter, then overflow
  const MemoryOps *memory;
};

SliceState *g_states[kMaxHandles];

constexpr uint16_t kPlanesBytes = static_cast<uint16_t>((kCounterPlanes + 1) * kSliceBytes);

void free_state(SliceState *s) {
  const MemoryOps &m = *s->memory;
  if (s->query_bits) m.free(s->query_bits, static_cast<uint16_t>(2 * s->bits));
  if (s->table) m.free(s->table, static_cast<uint16_t>(s->table_bytes));
  if (s->hits) m.free(s->hits, static_cast<uint16_t>(kSliceBytes));
  if (s->slice) m.free(s->slice, static_cast<uint16_t>(kSliceBytes));
  if (s->planes) m.free(s->planes, kPlanesBytes);
  if (s->fd >= 0) fts_dos_close(s->fd);
  m.free(s, static_cast<uint16_t>(sizeof(SliceState)));
}

// Reads slice b of the block into s->slice and checks it against the table.
int16_t read_slice(SliceState *s, uint32_t b) {
  const uint64_t offset = kSliceHeaderSize + s->block * block_bytes_for(s->bits) + s->table_bytes +
                          static_cast<uint64_t>(b) * kSliceBytes;
  auto *bytes = reinterpret_cast<uint8_t *>(s->slice);
  const int16_t rc = read_at(s->fd, static_cast<uint32_t>(offset), bytes, kSliceBytes);
  if (rc != SIGINDEX_OK) return rc;
  if (fts_crc32(0, bytes, kSliceBytes) != get_le32(s->table + 4 * b)) return kDamaged;
  // The words are little-endian in the file.
  if constexpr (std::endian::native != std::endian::little) {
    for (uint32_t w = 0; w < kWords; ++w) s->slice[w] = get_le64(bytes + 8 * w);
  }
  return SIGINDEX_OK;
}

// Computes the hits of block s->block: 1, or the read's code.
int16_t scan_block(SliceState *s) {
  const uint64_t offset = kSliceHeaderSize + s->block * block_bytes_for(s->bits);
  int16_t rc = read_at(s->fd, static_cast<uint32_t>(offset), s->table, s->table_bytes);
  if (rc != SIGINDEX_OK) return rc;
  if (table_crc(s->header_crc, static_cast<uint32_t>(s->block), s->table, s->bits) !=
      get_le32(s->table + 4 * s->bits))
    return kDamaged;
  rc = read_slice(s, kDeletedSlice);
  if (rc != SIGINDEX_OK) return rc;
  uint64_t *hits = s->hits;
  for (uint32_t w = 0; w < kWords; ++w) hits[w] = ~s->slice[w];
  if (s->all_live) return SIGINDEX_OK;
  if (!s->fuzzy) {
    for (uint16_t i = 0; i < s->query_bit_count; ++i) {
      rc = read_slice(s, s->query_bits[i]);
      if (rc != SIGINDEX_OK) return rc;
      uint64_t any = 0;
      for (uint32_t w = 0; w < kWords; ++w) any |= (hits[w] &= s->slice[w]);
      if (any == 0) break;  // no entry of the block is left
    }
    return SIGINDEX_OK;
  }
  // A count of the bits each entry misses, one plane per binary digit,
  // wide enough for allowed_misses + 1; a carry out of the top plane goes to
  // the overflow plane.
  const auto width =
      static_cast<uint32_t>(std::bit_width(static_cast<uint32_t>(s->allowed_misses) + 1));
  uint64_t *over = s->planes + kCounterPlanes * kWords;
  for (uint32_t p = 0; p < width; ++p)
    for (uint32_t w = 0; w < kWords; ++w) s->planes[p * kWords + w] = 0;
  for (uint32_t w = 0; w < kWords; ++w) over[w] = 0;
  for (uint16_t i = 0; i < s->query_bit_count; ++i) {
    rc = read_slice(s, s->query_bits[i]);
    if (rc != SIGINDEX_OK) return rc;
    for (uint32_t w = 0; w < kWords; ++w) {
      uint64_t carry = ~s->slice[w];
      for (uint32_t p = 0; p < width && carry != 0; ++p) {
        uint64_t &plane = s->planes[p * kWords + w];
        const uint64_t next = plane & carry;
        plane ^= carry;
        carry = next;
      }
      over[w] |= carry;
    }
  }
  const uint32_t limit = s->allowed_misses;
  for (uint32_t w = 0; w < kWords; ++w) {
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

uint32_t fts_crc32(uint32_t crc, const uint8_t *data, size_t length) {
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
  const auto bits = static_cast<uint32_t>(8 * cb->sig_size);
  const auto size = static_cast<uint32_t>(cb->sig_size);
  const uint32_t blocks = blocks_for(cb->entry_count);
  if (copy_bytes_for(bits, blocks) > INT32_MAX) return SIGINDEX_ERR_WRITE;

  const MemoryOps &memory = *fts_handle_slot(handle).memory;
  const uint32_t chunks = (bits + kSlicesPerChunk - 1) / kSlicesPerChunk;
  constexpr auto kChunkBytes = static_cast<uint16_t>(kSlicesPerChunk * kSliceBytes);
  const auto pointer_bytes = static_cast<uint16_t>(chunks * sizeof(uint8_t *));
  const auto table_bytes = table_bytes_for(bits);
  auto **chunk = static_cast<uint8_t **>(memory.alloc(pointer_bytes));
  auto *read_buf = static_cast<uint8_t *>(memory.alloc(kReadBytes));
  auto *table = static_cast<uint8_t *>(memory.alloc(static_cast<uint16_t>(table_bytes)));
  uint32_t got_chunks = 0;
  int16_t rc = SIGINDEX_OK;
  if (chunk == nullptr || read_buf == nullptr || table == nullptr) rc = SIGINDEX_ERR_MEMORY;
  for (; rc == SIGINDEX_OK && got_chunks < chunks; ++got_chunks) {
    chunk[got_chunks] = static_cast<uint8_t *>(memory.alloc(kChunkBytes));
    if (chunk[got_chunks] == nullptr) rc = SIGINDEX_ERR_MEMORY;
  }
  if (rc != SIGINDEX_OK && got_chunks > 0) --got_chunks;  // the one that failed
  const auto slice_at = [&](uint32_t b) {
    return chunk[b / kSlicesPerChunk] + (b % kSlicesPerChunk) * kSliceBytes;
  };

  int16_t fd = -1;
  uint8_t header[kSliceHeaderSize];
  if (rc == SIGINDEX_OK) {
    encode_header(*cb, identity, identity_length, header);
    fd = fts_dos_open(path, kModeReadWrite | kModeCreate);
    if (fd < 0) rc = SIGINDEX_ERR_CREATE;
  }
  // The header's place, zeros until the blocks are all written.
  if (rc == SIGINDEX_OK) {
    uint8_t zeros[kSliceHeaderSize] = {};
    rc = write_all(fd, zeros, kSliceHeaderSize);
  }
  const uint32_t header_crc = get_le32(header + 508);
  const uint32_t per_read = kReadBytes / size;  // a multiple of 64
  int32_t next_entry = 1;
  for (uint32_t k = 0; rc == SIGINDEX_OK && k < blocks; ++k) {
    for (uint32_t c = 0; c < got_chunks; ++c) fts_mem_fill(chunk[c], 0, kChunkBytes);
    const int32_t in_block =
        cb->entry_count - next_entry + 1 < static_cast<int32_t>(kSliceBlockEntries)
            ? cb->entry_count - next_entry + 1
            : static_cast<int32_t>(kSliceBlockEntries);
    int32_t done = 0;
    while (rc == SIGINDEX_OK && done < in_block) {
      const uint32_t n = static_cast<uint32_t>(in_block - done) < per_read
                             ? static_cast<uint32_t>(in_block - done)
                             : per_read;
      const int32_t offset = fts_entry_offset(*cb, next_entry + done);
      if (offset == kBeyondPositions) {
        rc = SIGINDEX_ERR_SEEK;
        break;
      }
      rc = read_at(cb->fd, static_cast<uint32_t>(offset), read_buf, n * size);
      if (rc != SIGINDEX_OK) break;
      // 64 entries at a time (the last group zero-padded): for each byte i,
      // eight 8 x 8 transposes give the words of bits 8i to 8i + 7.
      for (uint32_t g = 0; g < n; g += 64) {
        const uint32_t word = (static_cast<uint32_t>(done) + g) / 64;
        const uint32_t rows = n - g < 64 ? n - g : 64;
        for (uint32_t i = 0; i < size; ++i) {
          uint64_t out[8] = {};
          for (uint32_t m = 0; m < 8; ++m) {
            uint64_t x = 0;
            for (uint32_t j = 0; j < 8; ++j) {
              const uint32_t row = 8 * m + j;
              if (row < rows) x |= static_cast<uint64_t>(read_buf[(g + row) * size + i]) << (8 * j);
            }
            if (x == 0) continue;
            x = transpose8(x);
            for (uint32_t bit = 0; bit < 8; ++bit) out[bit] |= ((x >> (8 * bit)) & 0xFF) << (8 * m);
          }
          for (uint32_t bit = 0; bit < 8; ++bit)
            if (out[bit] != 0) put_le64(slice_at(8 * i + bit) + 8 * word, out[bit]);
        }
      }
      done += static_cast<int32_t>(n);
    }
    if (rc != SIGINDEX_OK) break;
    next_entry += in_block;
    fts_mem_fill(table, 0, table_bytes);
    for (uint32_t b = 0; b < bits; ++b)
      put_le32(table + 4 * b, fts_crc32(0, slice_at(b), kSliceBytes));
    put_le32(table + 4 * bits, table_crc(header_crc, k, table, bits));
    rc = write_all(fd, table, table_bytes);
    for (uint32_t b = 0; rc == SIGINDEX_OK && b < bits; ++b)
      rc = write_all(fd, slice_at(b), kSliceBytes);
  }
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

  for (uint32_t c = 0; c < got_chunks; ++c) memory.free(chunk[c], kChunkBytes);
  if (chunk) memory.free(chunk, pointer_bytes);
  if (read_buf) memory.free(read_buf, kReadBytes);
  if (table) memory.free(table, static_cast<uint16_t>(table_bytes));
  // The signatures were read with the handle's descriptor; a buffer that held
  // them all is still intact (the copy reads into its own buffer).
  return rc;
}

int16_t fts_slices_attach(int16_t handle, const char *path, const uint8_t *identity,
                          uint16_t identity_length) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  fts_slices_forget(handle);
  if (fts_handle_slot(handle).shared || identity_length > kSliceIdentityMax ||
      (identity_length > 0 && identity == nullptr) || path == nullptr)
    return SIGINDEX_ERR_PARAMS;
  if (cb->append_pending) {
    const int16_t rc = fts_flush_appends(handle);
    if (rc != SIGINDEX_OK) return rc;
  }
  const int16_t fd = fts_dos_open(path, kModeNoSharing);
  if (fd < 0) return SIGINDEX_ERR_OPEN;
  uint8_t header[kSliceHeaderSize];
  uint8_t expected[kSliceHeaderSize];
  int16_t rc = read_at(fd, 0, header, kSliceHeaderSize);
  uint32_t bits = 0;
  uint32_t blocks = 0;
  if (rc == SIGINDEX_OK) {
    bits = get_le32(header + 24);
    blocks = get_le32(header + 32);
    bool sound = true;
    for (size_t i = 0; i < sizeof kMagic; ++i) sound = sound && header[i] == kMagic[i];
    sound = sound && get_le32(header + 8) == kVersion &&
            get_le32(header + 12) == kSliceHeaderSize &&
            get_le32(header + 508) == fts_crc32(0, header, 508) &&
            get_le32(header + 28) == kSliceBlockEntries && bits >= 128 &&
            bits <= 8u * kSliceLargestSignature && bits == 8 * get_le32(header + 20) &&
            get_le16(header + 50) <= kSliceIdentityMax &&
            blocks == blocks_for(static_cast<int32_t>(get_le32(header + 16)));
    if (!sound) rc = SIGINDEX_ERR_READ;
  }
  if (rc == SIGINDEX_OK) {
    const uint64_t length = copy_bytes_for(bits, blocks);
    const int32_t end = fts_dos_seek(fd, 0, kSeekEnd);
    if (end == kDosError) {
      rc = SIGINDEX_ERR_SEEK;
    } else if (length > INT32_MAX || static_cast<uint64_t>(end) != length) {
      rc = SIGINDEX_ERR_READ;  // truncated, or more than a copy
    }
  }
  if (rc == SIGINDEX_OK) {
    // Everything the copy names must be this index as it is now.
    encode_header(*cb, identity, identity_length, expected);
    for (uint32_t i = 16; i < 116; ++i) {
      if (header[i] != expected[i]) rc = SIGINDEX_ERR_STALE;
    }
  }
  if (rc != SIGINDEX_OK) {
    fts_dos_close(fd);
    return rc;
  }
  const MemoryOps &memory = *fts_handle_slot(handle).memory;
  auto *s = static_cast<SliceState *>(memory.alloc(sizeof(SliceState)));
  if (s == nullptr) {
    fts_dos_close(fd);
    return SIGINDEX_ERR_MEMORY;
  }
  *s = SliceState{};
  s->memory = &memory;
  s->fd = fd;
  s->count = cb->entry_count;
  s->bits = bits;
  s->blocks = blocks;
  s->table_bytes = table_bytes_for(bits);
  s->header_crc = get_le32(header + 508);
  s->block = -1;
  s->query_bits = static_cast<uint16_t *>(memory.alloc(static_cast<uint16_t>(2 * bits)));
  s->table = static_cast<uint8_t *>(memory.alloc(static_cast<uint16_t>(s->table_bytes)));
  s->hits = static_cast<uint64_t *>(memory.alloc(static_cast<uint16_t>(kSliceBytes)));
  s->slice = static_cast<uint64_t *>(memory.alloc(static_cast<uint16_t>(kSliceBytes)));
  s->planes = static_cast<uint64_t *>(memory.alloc(kPlanesBytes));
  if (!s->query_bits || !s->table || !s->hits || !s->slice || !s->planes) {
    free_state(s);
    return SIGINDEX_ERR_MEMORY;
  }
  g_states[handle] = s;
  return SIGINDEX_OK;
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

int32_t fts_slices_next(int16_t handle) {
  SliceState *s = state_of(handle);
  if (s == nullptr || fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
  if (s->falling_back) {
    for (;;) {
      const int32_t c = fts_next_candidate(handle);
      if (c <= 0 || c > s->handed_out) return c;
    }
  }
  if (s->spent || s->first > s->last) {
    s->spent = 1;
    return 0;
  }
  for (;;) {
    if (s->block < 0) {
      // The block of the first entry not yet looked at.
      const uint32_t from = s->pos == 0 ? static_cast<uint32_t>(s->first - 1) : s->pos;
      s->block = static_cast<int32_t>(from / kSliceBlockEntries);
      const int16_t rc = scan_block(s);
      if (rc == kDamaged) {
        s->block = -1;
        s->damaged = 1;
        leave_to_row_scan(s);
        return fts_slices_next(handle);
      }
      if (rc != SIGINDEX_OK) {
        s->block = -1;
        return rc;
      }
      s->pos = from;
    }
    // pos: the next entry index (from 0) to look at, within the block.
    const uint32_t base = static_cast<uint32_t>(s->block) * kSliceBlockEntries;
    const uint32_t end_of_block = base + kSliceBlockEntries;
    const uint32_t end = static_cast<uint32_t>(s->last) < end_of_block
                             ? static_cast<uint32_t>(s->last)
                             : end_of_block;
    while (s->pos < end) {
      const uint32_t i = s->pos - base;
      const uint64_t word = s->hits[i / 64] >> (i % 64);
      if (word == 0) {
        s->pos = base + (i / 64 + 1) * 64;
        continue;
      }
      const uint32_t at = s->pos + static_cast<uint32_t>(std::countr_zero(word));
      if (at >= end) break;
      s->pos = at + 1;
      s->handed_out = static_cast<int32_t>(at) + 1;
      return s->handed_out;
    }
    if (end < end_of_block || end_of_block >= static_cast<uint32_t>(s->last)) {
      s->spent = 1;
      return 0;
    }
    s->pos = end_of_block;
    s->block = -1;
  }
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
