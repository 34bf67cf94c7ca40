#include "engine/entries.h"

#include <climits>
#include <cstring>

#include "engine/control_block.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "engine/index_header.h"
#include "engine/lock_layer.h"
#include "engine/operations.h"
#include "engine/signature.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

// File positions are signed 32-bit, so an index file is at most 2^31 - 1
// bytes long: its length must itself be a position, or no open could size
// it. True when a file of `count` entries (512 + count * sig_size bytes)
// stays within that; the index is full when the next entry would not.
bool fts_entries_fit(const ControlBlock &cb, int64_t count) {
  return count >= 0 && kHeaderSize + (count << cb.sig_shift) <= INT32_MAX;
}

const char *or_empty(const char *s) { return s ? s : ""; }

// Counts the signatures that reached the file and moves those that did not
// to the front of the buffer, so that the next flush writes them at the new
// end of the file with the numbers their adds returned.
void account_written(ControlBlock *cb, int32_t written) {
  if (written <= 0) return;
  cb->entry_count += written;
  const auto remaining = static_cast<uint16_t>(cb->pending_count - written);
  const auto sig = static_cast<size_t>(cb->sig_size);
  if (remaining > 0) {
    fts_mem_copy(cb->block_buf, cb->block_buf + static_cast<size_t>(written) * sig,
                 remaining * sig);
  }
  cb->pending_count = remaining;
  if (remaining == 0) cb->append_pending = 0;
}

int16_t flush_unshared(int16_t handle, ControlBlock *cb) {
  if (!fts_entries_fit(*cb, int64_t{cb->entry_count} + cb->pending_count))
    return SIGINDEX_ERR_WRITE;
  const int32_t end = fts_entry_offset(*cb, cb->entry_count + 1);
  if (end == kBeyondPositions || fts_dos_seek(cb->fd, end, kSeekStart) == kDosError)
    return SIGINDEX_ERR_SEEK;
  const int32_t written = fts_write_pending(handle, cb->pending_count);
  if (written > 0) cb->header_dirty = 1;
  const bool complete = written == cb->pending_count;
  account_written(cb, written);
  return complete ? SIGINDEX_OK : SIGINDEX_ERR_WRITE;
}

int16_t flush_shared(int16_t handle, ControlBlock *cb) {
  int16_t rc = fts_lock_header(handle);
  if (rc != SIGINDEX_OK) return rc;
  // From here the header lock makes this handle the only writer of the
  // file's end and count. The count is re-read first: other workstations may
  // have added entries since this handle last looked.
  bool entry_locked = false;
  rc = fts_reread_count(handle);
  // Other writers may have filled the index since this handle's add checked.
  if (rc == SIGINDEX_OK && !fts_entries_fit(*cb, int64_t{cb->entry_count} + cb->pending_count))
    rc = SIGINDEX_ERR_WRITE;
  if (rc == SIGINDEX_OK) {
    const int32_t end = fts_entry_offset(*cb, cb->entry_count + 1);
    if (end == kBeyondPositions || fts_dos_seek(cb->fd, end, kSeekStart) == kDosError)
      rc = SIGINDEX_ERR_SEEK;
  }
  if (rc == SIGINDEX_OK) {
    rc = fts_lock_entry(handle);
    entry_locked = rc == SIGINDEX_OK;
  }
  if (rc == SIGINDEX_OK) {
    // The count goes to the header before the signatures. Should the batch
    // not reach the file whole, the count is taken back to what did.
    const int32_t before = cb->entry_count;
    const uint16_t batch = cb->pending_count;
    cb->entry_count = before + batch;
    rc = fts_write_count(handle);
    if (rc != SIGINDEX_OK) {
      cb->entry_count = before;
      fts_write_count(handle);  // a count write that stored part: put the old one back
    } else {
      cb->entry_count = before;
      const int32_t written = fts_write_pending(handle, batch);
      account_written(cb, written);
      if (written != batch) {
        fts_write_count(handle);
        rc = SIGINDEX_ERR_WRITE;
      }
    }
  }
  if (rc == SIGINDEX_OK) rc = fts_commit(handle);
  // Release the header lock first, then the entry lock. On a failure path a
  // release's own result is not reported.
  const int16_t unlock_header = fts_unlock_header(handle);
  const int16_t unlock_entry = entry_locked ? fts_unlock_entry(handle) : 1;
  if (rc == SIGINDEX_OK && unlock_header != SIGINDEX_OK) rc = unlock_header;
  if (rc == SIGINDEX_OK && unlock_entry != SIGINDEX_OK) rc = unlock_entry;
  return rc;
}

// A deleted entry leaves the hit map of the pass it lies in: a walk of that
// pass again (a spent query walked further) never hands it out.
void forget_hit(ControlBlock &cb, int32_t entry) {
  const int64_t k = int64_t{entry} - cb.pass_base - 1;
  if (k >= 0 && k < cb.hit_end) {
    cb.hitmap[k / 8] = static_cast<uint8_t>(cb.hitmap[k / 8] & ~(1u << (k % 8)));
  }
}

// Seeks to entry n and takes its region lock: 1 or a code.
int16_t seek_and_lock_entry(int16_t handle, ControlBlock *cb, int32_t n) {
  const int32_t offset = fts_entry_offset(*cb, n);
  if (offset == kBeyondPositions || fts_dos_seek(cb->fd, offset, kSeekStart) == kDosError)
    return SIGINDEX_ERR_SEEK;
  return fts_lock_entry(handle);
}

// Writes bytes at the locked entry, commits, and releases the entry lock.
int16_t write_locked_entry(int16_t handle, ControlBlock *cb, const uint8_t *bytes, uint16_t count) {
  if (fts_dos_write(cb->fd, bytes, count) != count) {
    fts_unlock_entry(handle);
    return SIGINDEX_ERR_WRITE;
  }
  const int16_t rc = fts_commit(handle);
  if (rc != SIGINDEX_OK) {
    fts_unlock_entry(handle);
    return rc;
  }
  return fts_unlock_entry(handle);
}

}  // namespace

int32_t fts_write_pending(int16_t handle, uint16_t count) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  const auto bytes = static_cast<uint16_t>(count * cb->sig_size);
  const int32_t n = fts_dos_write(cb->fd, cb->block_buf, bytes);
  if (n < 0) return 0;
  return n >> cb->sig_shift;
}

int16_t fts_flush_appends(int16_t handle) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  if (!cb->append_pending || cb->pending_count == 0) {
    cb->append_pending = 0;
    return SIGINDEX_OK;
  }
  return fts_handle_slot(handle).shared ? flush_shared(handle, cb) : flush_unshared(handle, cb);
}

int32_t fts_current_count(int16_t handle) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  if (!fts_handle_slot(handle).shared) return cb->entry_count;
  int16_t rc = fts_lock_header(handle);
  if (rc != SIGINDEX_OK) return rc;
  rc = fts_reread_count(handle);
  if (rc != SIGINDEX_OK) {
    fts_unlock_header(handle);
    return rc;
  }
  rc = fts_unlock_header(handle);
  if (rc != SIGINDEX_OK) return rc;
  return cb->entry_count;
}

int32_t fts_entry_count(int16_t handle) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (cb->append_pending) fts_flush_appends(handle);
  return fts_current_count(handle);
}

}  // namespace sigindex

namespace sigindex {

int32_t fts_add(int16_t handle, const char *text) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  const bool shared = fts_handle_slot(handle).shared;
  // A read-only handle can never write the signature.
  if (cb->read_only) return SIGINDEX_ERR_WRITE;
  // The index is full when this signature would end beyond the file's last
  // position: refused at once, so nothing waits that no flush could write.
  const int64_t waiting = cb->append_pending ? cb->pending_count : 0;
  if (!fts_entries_fit(*cb, int64_t{cb->entry_count} + waiting + 1)) return SIGINDEX_ERR_WRITE;
  cb->buffer_holds_all = 0;
  if (!cb->append_pending) {
    cb->append_pending = 1;
    cb->pending_count = 0;
  }
  const auto sig = static_cast<size_t>(cb->sig_size);
  fts_make_signature(or_empty(text), *cb, cb->block_buf + cb->pending_count * sig);
  ++cb->pending_count;
  if (cb->pending_count != cb->block_entries && !shared) {
    return cb->entry_count + cb->pending_count;
  }
  const int16_t rc = fts_flush_appends(handle);
  if (rc == SIGINDEX_OK) return cb->entry_count;
  // An add either returns its number or leaves nothing behind: a signature
  // that did not reach the file is taken back, so that the caller may retry
  // without storing the text twice. The batch's earlier signatures, whose
  // numbers their adds returned, stay waiting. A flush that failed after the
  // batch reached the file (commit, release) has nothing left to take back.
  if (cb->append_pending && cb->pending_count > 0) {
    --cb->pending_count;
    if (cb->pending_count == 0) cb->append_pending = 0;
  }
  return rc;
}

namespace {

// The checks replace and delete share: the handle, the entry count brought up
// to date, the entry number. 1, or the code to return.
int16_t check_entry(int16_t handle, int32_t entry) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  const int32_t count = fts_entry_count(handle);
  if (count < 0) return static_cast<int16_t>(count);
  if (entry < 1 || entry > cb->entry_count) return SIGINDEX_ERR_ENTRY;
  // block_buf no longer mirrors the file.
  cb->buffer_holds_all = 0;
  return SIGINDEX_OK;
}

}  // namespace

int16_t fts_replace(int16_t handle, const char *text, int32_t entry) {
  const int16_t checked = check_entry(handle, entry);
  if (checked != SIGINDEX_OK) return checked;
  ControlBlock *cb = fts_check_handle(handle);
  fts_make_signature(or_empty(text), *cb, cb->sig_buf);
  const int16_t rc = seek_and_lock_entry(handle, cb, entry);
  if (rc != SIGINDEX_OK) return rc;
  return write_locked_entry(handle, cb, cb->sig_buf, static_cast<uint16_t>(cb->sig_size));
}

int16_t fts_delete(int16_t handle, int32_t entry) {
  const int16_t checked = check_entry(handle, entry);
  if (checked != SIGINDEX_OK) return checked;
  ControlBlock *cb = fts_check_handle(handle);
  // The entry's region is locked before its first byte is read: a replace by
  // another process between the read and the write would otherwise lose that
  // byte to the one read here. Every path below releases the lock.
  const int16_t rc = seek_and_lock_entry(handle, cb, entry);
  if (rc != SIGINDEX_OK) return rc;
  auto give_up = [handle](int16_t code) {
    fts_unlock_entry(handle);
    return code;
  };
  uint8_t first = 0;
  if (fts_dos_read(cb->fd, &first, 1) != 1) return give_up(SIGINDEX_ERR_READ);
  if (first & kDeletedMark) {
    // Nothing failed here: a lock that cannot be released is the news.
    const int16_t released = fts_unlock_entry(handle);
    return released == SIGINDEX_OK ? SIGINDEX_ERR_DELETED : released;
  }
  first |= kDeletedMark;
  // Only the top bit of the entry's first byte changes in the file.
  if (fts_dos_seek(cb->fd, -1, kSeekCurrent) == kDosError) return give_up(SIGINDEX_ERR_SEEK);
  const int16_t written = write_locked_entry(handle, cb, &first, 1);
  if (written == SIGINDEX_OK) forget_hit(*cb, entry);
  return written;
}

}  // namespace sigindex
