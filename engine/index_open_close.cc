// Create, open and close: the beginning and end of a handle's life. Each
// builds the handle in steps and, on failure, undoes the steps already done
// in reverse order, so a handle number reaches the caller only when fully open.

#include "engine/control_block.h"
#include "engine/entries.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "engine/index_header.h"
#include "engine/lock_layer.h"
#include "engine/operations.h"
#include "sigindex/sigindex.h"

namespace sigindex {

namespace {

constexpr uint16_t kCreateMode = 0x8302;  // create, read and write, compatibility sharing

// Closes the file and frees the handle: the common failure path.
int16_t abandon(int16_t handle, int16_t code) {
  fts_dos_close(fts_handle_slot(handle).block->fd);
  fts_free_handle(handle);
  return code;
}

// Brings the count in line with the file after the header was read: entry
// numbers must equal positions, also after a writer ended without closing.
// An exclusive read-write handle also cuts a torn partial signature off the
// end and rewrites the header at close. 1, or SIGINDEX_ERR_SEEK, SIGINDEX_ERR_WRITE.
int16_t reconcile_count(int16_t handle, uint8_t open_flags) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  const int32_t length = fts_file_length(handle);
  if (length < 0) return SIGINDEX_ERR_SEEK;
  const int32_t body = length - kHeaderSize;
  const int32_t whole = body >> cb->sig_shift;
  const bool torn = (body & (cb->sig_size - 1)) != 0;
  const bool exclusive_writer =
      (open_flags & SIGINDEX_OPEN_EXCLUSIVE) && !(open_flags & SIGINDEX_OPEN_READ_ONLY);
  if (whole == cb->entry_count && !torn) return SIGINDEX_OK;
  cb->entry_count = whole;
  if (!exclusive_writer) return SIGINDEX_OK;
  if (torn && fts_dos_truncate(cb->fd, kHeaderSize + (whole << cb->sig_shift)) != 0)
    return SIGINDEX_ERR_WRITE;
  cb->header_dirty = 1;
  return SIGINDEX_OK;
}

}  // namespace

int16_t fts_create(const char *path, int16_t buffer_kb, int16_t size_code, int8_t fold_case,
                   int16_t char_mode) {
  if (char_mode <= 0) char_mode = 1;
  const uint16_t fold = fold_case > 0 ? 1 : 0;
  if (size_code < 1) size_code = 1;
  if (size_code > 3) size_code = 3;
  const int32_t sig_size = fts_sig_size_for(size_code);
  const int32_t sig_shift = fts_sig_shift_for(sig_size);

  const int16_t handle = fts_alloc_handle(0);
  if (handle < 0) return SIGINDEX_ERR_CREATE;
  ControlBlock *cb = fts_handle_slot(handle).block;
  cb->sig_size = sig_size;
  cb->sig_shift = sig_shift;
  cb->fold_case = fold;
  cb->char_mode = static_cast<uint16_t>(char_mode);
  cb->use_pair_table = (sig_shift == 5 && fold == 1) ? 1 : 0;

  cb->fd = path ? fts_dos_open(path, kCreateMode) : kDosError;
  if (cb->fd == kDosError) {
    fts_free_handle(handle);
    return SIGINDEX_ERR_CREATE;
  }
  if (fts_write_header(handle) != SIGINDEX_OK) return abandon(handle, SIGINDEX_ERR_WRITE);
  const int16_t rc = fts_alloc_buffers(handle, buffer_kb);
  if (rc != SIGINDEX_OK) return abandon(handle, rc);
  return handle;
}

int16_t fts_open(const char *path, int16_t buffer_kb, uint8_t open_flags) {
  if (path == nullptr) return SIGINDEX_ERR_OPEN;
  const uint16_t mode = fts_open_mode(open_flags);
  const int16_t shared = fts_probe_locking(path, open_flags, mode);
  const int16_t handle = fts_alloc_handle(shared);
  if (handle < 0) return handle;
  ControlBlock *cb = fts_handle_slot(handle).block;
  cb->read_only = (open_flags & SIGINDEX_OPEN_READ_ONLY) ? 1 : 0;

  cb->fd = fts_dos_open(path, mode);
  if (cb->fd == kDosError) {
    fts_free_handle(handle);
    return SIGINDEX_ERR_OPEN;
  }
  int16_t rc = fts_lock_header(handle);
  if (rc != SIGINDEX_OK) return abandon(handle, rc);
  // Past the header lock every failure releases it before closing.
  auto fail = [handle](int16_t code) {
    fts_unlock_header(handle);
    return abandon(handle, code);
  };
  if (fts_read_header(handle) != SIGINDEX_OK) return fail(SIGINDEX_ERR_READ);
  // No magic number: refuse what the engine cannot work with, file unchanged.
  if (!fts_header_usable(*cb)) return fail(SIGINDEX_ERR_READ);
  // A non-exclusive open whose probe could not lock is refused: as an
  // unshared handle it would write behind, without locks, beside shared
  // writers of the same file, and overwrite their entries.
  if (!(open_flags & SIGINDEX_OPEN_EXCLUSIVE) && !shared) return fail(SIGINDEX_ERR_LOCK);
  rc = reconcile_count(handle, open_flags);
  if (rc != SIGINDEX_OK) return fail(rc);
  rc = fts_alloc_buffers(handle, buffer_kb);
  if (rc != SIGINDEX_OK) return fail(rc);
  rc = fts_unlock_header(handle);
  if (rc != SIGINDEX_OK) return abandon(handle, rc);
  return handle;
}

int16_t fts_close(int16_t handle) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  const bool shared = fts_handle_slot(handle).shared;
  int16_t r = 1;
  if (cb->append_pending) r = fts_flush_appends(handle);
  if (cb->header_dirty && !shared) {
    // A failed flush is still reported when the rewrite succeeds.
    if (fts_dos_seek(cb->fd, 0, kSeekStart) == kDosError) {
      r = SIGINDEX_ERR_SEEK;
    } else if (fts_write_header(handle) != SIGINDEX_OK) {
      r = SIGINDEX_ERR_WRITE;
    }
  }
  // An entry lock left by a failed release goes with its LockSlot.
  fts_unlock_entry(handle);
  // The descriptor is released even when close reports an error, so the
  // handle goes too: closing it again could close another file.
  const int16_t closed = fts_dos_close(cb->fd);
  fts_free_handle(handle);
  return closed == 0 ? r : SIGINDEX_ERR_CLOSE;
}

}  // namespace sigindex
