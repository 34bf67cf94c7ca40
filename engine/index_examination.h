// Examination and repair of an index file for the tools beside the engine (the
// sigindex command): its header values judged by the engine's own rules, its
// figures, its signatures read one block after another, and the roll-back of
// an append that failed part way. Everything goes through the file and lock
// layers, so the engine stays the one owner of the index format.
//
// An examination handle is a slot of the handle table (0 to 63) whose control
// block holds the header values as read; it has no block buffers and is for
// the fts_examine_* calls only. Handles of one process are used by one thread
// at a time, as every engine handle is.
#ifndef SIGINDEX_ENGINE_INDEX_EXAMINATION_H_
#define SIGINDEX_ENGINE_INDEX_EXAMINATION_H_

#include <cstdint>

#include "engine/index_header.h"

namespace sigindex {

// What the header holds and what the file around it holds.
struct IndexFacts {
  // The header values, as stored.
  int32_t entry_count;
  int32_t sig_size;
  int32_t sig_shift;
  uint16_t fold_case;
  uint16_t char_mode;
  uint16_t use_pair_table;
  // The first rule of a usable header that the values break; the figures
  // below are 0 unless it is none.
  HeaderFault fault;
  int32_t file_length;    // bytes
  int32_t whole_entries;  // whole signatures after the header
  int32_t tail_bytes;     // bytes after the last whole signature: a torn write
};

// Opens path read only, beside any handles of the file (it takes no sharing
// lock: it keeps no handle off and none keeps it off), and reads the header.
// The handle, or SIGINDEX_ERR_OPEN (the file cannot be opened), SIGINDEX_ERR_READ (shorter than a
// header, or unreadable), SIGINDEX_ERR_HANDLES (no free handle), SIGINDEX_ERR_MEMORY (no memory).
int16_t fts_examine_open(const char *path);
// The same for a repair: read and write, keeping every other handle off the
// file until fts_examine_close.
int16_t fts_examine_open_for_repair(const char *path);
// Closes the file and frees the handle, also on failure: 1, SIGINDEX_ERR_HANDLE (not an open
// handle), SIGINDEX_ERR_CLOSE (the close failed).
int16_t fts_examine_close(int16_t handle);

// Fills facts from the header as read at open. With under_header_lock, reads
// the header again first, under the header lock (bytes 0 to 511): a shared
// writer raises the count under that lock just before it appends, so a read
// without it can catch the count ahead of the signatures. Never waits: 1, SIGINDEX_ERR_LOCK
// (another handle holds the lock), SIGINDEX_ERR_SEEK (a seek failed, or the file is beyond
// 32-bit positions), SIGINDEX_ERR_READ (the header cannot be read), SIGINDEX_ERR_HANDLE.
int16_t fts_examine_facts(int16_t handle, uint8_t under_header_lock, IndexFacts &facts);

// Reads the signatures of entries first to first + count - 1 (first from 1)
// into out, count * sig_size bytes that the caller owns. The number of whole
// signatures read (fewer only at the end of the file), SIGINDEX_ERR_SEEK (entries beyond
// 32-bit positions, a seek failed, or the header is not usable), SIGINDEX_ERR_READ (a read
// failed), SIGINDEX_ERR_HANDLE.
int32_t fts_examine_signatures(int16_t handle, int32_t first, int32_t count, uint8_t *out);

// Takes back an append that failed part way, on a handle from
// fts_examine_open_for_repair: under the header lock, cuts the file to its
// first count entries, stores count in the header and commits the file to
// disk. The entries before the append are never written by an append, so
// this leaves the file as it was before it. 1, SIGINDEX_ERR_SEEK (a seek failed, the header
// is not usable or count lies beyond 32-bit positions), SIGINDEX_ERR_WRITE (the cut or the
// count's write failed), SIGINDEX_ERR_LOCK, SIGINDEX_ERR_UNLOCK (the unlock failed),
// SIGINDEX_ERR_COMMIT (the commit failed), SIGINDEX_ERR_HANDLE.
int16_t fts_examine_roll_back(int16_t handle, int32_t count);

// True when the signature (its first byte) is marked deleted.
inline bool fts_signature_deleted(const uint8_t *signature) {
  return (signature[0] & kDeletedMark) != 0;
}

// The signature bits a signature of sig_size bytes can set: all but the
// deleted mark.
inline int32_t fts_usable_signature_bits(int32_t sig_size) { return 8 * sig_size - 1; }

// The size code (1 to 3) that create turns into sig_size, or 0 when create
// makes no signature of that size.
int16_t fts_size_code_of(int32_t sig_size);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_INDEX_EXAMINATION_H_
