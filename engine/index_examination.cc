/*
 * Opens an index file on a handle that carries a descriptor and the decoded header, then reports
 * on the file or cuts it back to an earlier length. Opening fills the control block, and later
 * calls use that copy of the header for arithmetic only after the header rules accept it. Each
 * call between open and close positions the file itself, so they can come in any order. Close
 * comes last, since it frees the control block.
 */
#include "engine/index_examination.h"

#include <algorithm>

#include "engine/control_block.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "engine/lock_layer.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

constexpr uint16_t kExamineMode = kModeNoSharing;  // read only, no sharing lock
constexpr uint16_t kRepairMode = kModeReadWrite;   // read and write, compatibility
// Must stay at or below 65535, because fts_examine_signatures passes each piece to the read as a
// uint16_t.
constexpr int32_t kReadPiece = 32 * 1024;          // bytes per file-layer read

// Opens path in mode on a new handle and reads the header at offset 0.
int16_t open_with_mode(const char *path, uint16_t mode) {
  if (path == nullptr) return SIGINDEX_ERR_OPEN;
  // Shared, so that the lock layer really locks the header of this handle.
  const int16_t handle = fts_alloc_handle(1);
  if (handle < 0)
    return handle == SIGINDEX_ERR_HANDLES ? SIGINDEX_ERR_HANDLES : SIGINDEX_ERR_MEMORY;
  ControlBlock *cb = fts_handle_slot(handle).block;
  cb->fd = fts_dos_open(path, mode);
  if (cb->fd == kDosError) {
    fts_free_handle(handle);
    return SIGINDEX_ERR_OPEN;
  }
  // A complete header is enough here, even one with values the engine refuses, so
  // fts_examine_facts can still report which rule is broken.
  if (fts_read_header(handle) != SIGINDEX_OK) {
    // The descriptor lives in the control block, so the close has to come before the handle is
    // freed.
    fts_dos_close(cb->fd);
    fts_free_handle(handle);
    return SIGINDEX_ERR_READ;
  }
  return handle;
}

// Reads the header again, from offset 0, under the header lock.
int16_t reread_header_locked(int16_t handle) {
  const ControlBlock *cb = fts_handle_slot(handle).block;
  // Seek before locking: the lock step restores the position it found, so the read that follows
  // starts at offset 0.
  if (fts_dos_seek(cb->fd, 0, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  int16_t rc = fts_lock_header(handle);
  if (rc != SIGINDEX_OK) return rc;
  rc = fts_read_header(handle) == SIGINDEX_OK ? 1 : SIGINDEX_ERR_READ;
  const int16_t unlocked = fts_unlock_header(handle);
  return rc != SIGINDEX_OK ? rc : unlocked;
}

}  // namespace

int16_t fts_examine_open(const char *path) { return open_with_mode(path, kExamineMode); }

int16_t fts_examine_open_for_repair(const char *path) { return open_with_mode(path, kRepairMode); }

int16_t fts_examine_close(int16_t handle) {
  const ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  const int16_t closed = fts_dos_close(cb->fd);
  fts_free_handle(handle);
  return closed == 0 ? 1 : SIGINDEX_ERR_CLOSE;
}

int16_t fts_examine_facts(int16_t handle, uint8_t under_header_lock, IndexFacts &facts) {
  const ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (under_header_lock) {
    const int16_t rc = reread_header_locked(handle);
    if (rc != SIGINDEX_OK) return rc;
  }
  facts = IndexFacts{cb->entry_count,
                     cb->sig_size,
                     cb->sig_shift,
                     cb->fold_case,
                     cb->char_mode,
                     cb->use_pair_table,
                     HeaderFault::none,
                     0,
                     0,
                     0};
  facts.fault = fts_header_fault(*cb);
  // A broken header is a result, not a failure; stopping here also keeps a bad sig_shift out of
  // the arithmetic below.
  if (facts.fault != HeaderFault::none) return SIGINDEX_OK;
  const int32_t length = fts_dos_seek(cb->fd, 0, kSeekEnd);
  if (length == kBeyondPositions) return SIGINDEX_ERR_SEEK;
  facts.file_length = length;
  facts.whole_entries = fts_whole_entries(handle);
  if (facts.whole_entries < 0) return SIGINDEX_ERR_SEEK;
  // With a length of 1000 and 32-byte signatures, 488 bytes follow the header: 15 whole signatures
  // take 480 and the tail is 8.
  facts.tail_bytes = length - kHeaderSize - (facts.whole_entries << cb->sig_shift);
  return SIGINDEX_OK;
}

int32_t fts_examine_signatures(int16_t handle, int32_t first, int32_t count, uint8_t *out) {
  const ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (!fts_header_usable(*cb) || first < 1 || count < 0) return SIGINDEX_ERR_SEEK;
  const int32_t start = fts_entry_offset(*cb, first);
  // Summed in 64 bits, since a large count would overflow 32. Entries 3 to 6 of 32 bytes run from
  // 576 up to 704.
  const int64_t end = int64_t{start} + (int64_t{count} << cb->sig_shift);
  if (start == kBeyondPositions || end > INT32_MAX) return SIGINDEX_ERR_SEEK;
  if (fts_dos_seek(cb->fd, start, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  const auto wanted = static_cast<int32_t>(end - start);
  int32_t done = 0;
  while (done < wanted) {
    const auto piece = static_cast<uint16_t>(std::min(kReadPiece, wanted - done));
    const int32_t got = fts_dos_read(cb->fd, out + done, piece);
    if (got < 0) return SIGINDEX_ERR_READ;
    if (got == 0) break;
    done += got;
  }
  // The shift drops a signature cut short by the end of the file: 100 bytes read at 32 bytes each
  // count as 3.
  return done >> cb->sig_shift;
}

int16_t fts_examine_roll_back(int16_t handle, int32_t count) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (!fts_header_usable(*cb) || count < 0) return SIGINDEX_ERR_SEEK;
  // The offset of the entry after the last one kept is the new length: 832 for 10 entries of 32
  // bytes, 512 for none.
  const int32_t length = fts_entry_offset(*cb, count + 1);
  if (length == kBeyondPositions || fts_dos_seek(cb->fd, 0, kSeekStart) == kDosError)
    return SIGINDEX_ERR_SEEK;
  int16_t rc = fts_lock_header(handle);
  if (rc != SIGINDEX_OK) return rc;
  // Cut first: a count stored before the cut would, after a crash between
  // the two, name entries of the failed append as whole ones.
  if (fts_dos_truncate(cb->fd, length) != 0) {
    rc = SIGINDEX_ERR_WRITE;
  } else {
    cb->entry_count = count;
    rc = fts_write_count(handle);
    if (rc == SIGINDEX_OK && fts_dos_commit(cb->fd) != 0) rc = SIGINDEX_ERR_COMMIT;
  }
  const int16_t unlocked = fts_unlock_header(handle);
  return rc != SIGINDEX_OK ? rc : unlocked;
}

// Asks fts_sig_size_for for each code, so the two mappings cannot drift apart: 32 gives 2, while
// 128 gives 0.
int16_t fts_size_code_of(int32_t sig_size) {
  for (int16_t code = 1; code <= 3; ++code) {
    if (fts_sig_size_for(code) == sig_size) return code;
  }
  return 0;
}

}  // namespace sigindex
