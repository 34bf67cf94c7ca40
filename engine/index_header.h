// The index file: a 512-byte header, then one signature per entry.
//
//   offset 0   4 bytes  entry count       signed 32-bit, deleted entries included
//   offset 4   4 bytes  signature size    signed 32-bit: 16, 32 or 64 (create)
//   offset 8   4 bytes  signature shift   signed 32-bit: log2 of the size
//   offset 12  2 bytes  fold case         nonzero: a-z count as A-Z
//   offset 14  2 bytes  character mode    1: 7-bit text; other: bytes as stored
//   offset 16  2 bytes  pair table        nonzero: letter pairs use the pair table
//   offset 18  494 bytes reserved, zero
//
// All little-endian. Entry n (from 1) is the signature at 512 + (n - 1) *
// size; the top bit of its first byte marks it deleted. The header carries no
// magic number: open refuses values the engine cannot work with.
#ifndef SIGINDEX_ENGINE_INDEX_HEADER_H_
#define SIGINDEX_ENGINE_INDEX_HEADER_H_

#include <cstdint>

#include "engine/control_block.h"

namespace sigindex {

inline constexpr uint8_t kDeletedMark = 0x80;

// Signature size for a size code already clamped into 1..3: 16, 32 or 64.
int32_t fts_sig_size_for(int16_t size_code);
// log2 of a signature size: 4, 5 or 6 for the sizes create writes.
int32_t fts_sig_shift_for(int32_t sig_size);

// The header values to and from 512 bytes.
void fts_encode_header(const ControlBlock &cb, uint8_t out[kHeaderSize]);
void fts_decode_header(const uint8_t in[kHeaderSize], ControlBlock &cb);

// The rules the engine's header values must keep, and the first one that
// values break (none: the engine can work with them): a signature size that
// is a power of two from 16 to 1024, its log2 as the shift, a count of 0 or
// more, and the pair table only with 32-byte signatures.
enum class HeaderFault : uint8_t { none, sig_size, sig_shift, entry_count, pair_table };
HeaderFault fts_header_fault(const ControlBlock &cb);
// True when fts_header_fault finds none.
bool fts_header_usable(const ControlBlock &cb);

// File offset of entry n, or kBeyondPositions when it lies beyond 32-bit
// positions.
inline constexpr int32_t kBeyondPositions = -1;
int32_t fts_entry_offset(const ControlBlock &cb, int32_t n);

// The following take an allocated handle whose file is open; they take no
// locks (the caller holds the header lock on a shared handle).

// Reads 512 bytes at the current position into the header values: 1 or SIGINDEX_ERR_READ.
int16_t fts_read_header(int16_t handle);
// Writes the header values as 512 bytes at the current position and clears
// header_dirty: 1, or SIGINDEX_ERR_WRITE (also for a short write).
int16_t fts_write_header(int16_t handle);
// Whole signatures the file holds: (length - 512) / sig_size, keeping the
// position. SIGINDEX_ERR_SEEK when a seek fails.
int32_t fts_whole_entries(int16_t handle);
// The file's length in bytes, keeping the position. SIGINDEX_ERR_SEEK when a
// seek fails.
int32_t fts_file_length(int16_t handle);
// Replaces entry_count by the count in the file's header, keeping the file
// position. When the header's count disagrees with the whole signatures of
// the file (a writer ended between writing the count and its signatures),
// the whole signatures count. 1, SIGINDEX_ERR_SEEK, SIGINDEX_ERR_READ (position left at offset 4).
int16_t fts_reread_count(int16_t handle);
// Stores entry_count into the header, keeping the position: 1, SIGINDEX_ERR_SEEK,
// SIGINDEX_ERR_WRITE.
int16_t fts_write_count(int16_t handle);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_INDEX_HEADER_H_
