/*
 * Translates between the control block's header values and their bytes in the file, judges those
 * values, and turns entry numbers into offsets and file lengths into entry counts. The conversions
 * and checks work on memory alone; the functions that take a handle reach the file through the
 * descriptor in its slot. Results that use sig_shift mean something only for a shift that
 * fts_header_fault accepts.
 */
#include "engine/index_header.h"

#include "engine/byte_order.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"

namespace sigindex {

int32_t fts_sig_size_for(int16_t size_code) {
  // Doubles from 16 until 2 to the power of size_code + 3 is reached: code 1 stops at once at 16,
  // code 3 goes through 32 to 64.
  int32_t size = 16;
  while (size < (1 << (size_code + 3))) size *= 2;
  return size;
}

int32_t fts_sig_shift_for(int32_t sig_size) {
  // Finds the lowest set bit from bit 4 up, which is the log2 only for a power of two: 64 gives 6,
  // but 48 gives 4.
  int32_t shift = 4;
  while (shift < 31 && !(sig_size & (1 << shift))) ++shift;
  return shift;
}

void fts_encode_header(const ControlBlock &cb, uint8_t out[kHeaderSize]) {
  // The buffer from fts_write_header is uninitialised, so without the fill stray memory would
  // reach the reserved bytes of the file.
  fts_mem_fill(out, 0, kHeaderSize);
  put_le32(out + 0, static_cast<uint32_t>(cb.entry_count));
  put_le32(out + 4, static_cast<uint32_t>(cb.sig_size));
  put_le32(out + 8, static_cast<uint32_t>(cb.sig_shift));
  put_le16(out + 12, cb.fold_case);
  put_le16(out + 14, cb.char_mode);
  put_le16(out + 16, cb.use_pair_table);
}

void fts_decode_header(const uint8_t in[kHeaderSize], ControlBlock &cb) {
  cb.entry_count = static_cast<int32_t>(get_le32(in + 0));
  cb.sig_size = static_cast<int32_t>(get_le32(in + 4));
  cb.sig_shift = static_cast<int32_t>(get_le32(in + 8));
  cb.fold_case = get_le16(in + 12);
  cb.char_mode = get_le16(in + 14);
  cb.use_pair_table = get_le16(in + 16);
}

HeaderFault fts_header_fault(const ControlBlock &cb) {
  const int32_t size = cb.sig_size;
  if (size < 16 || size > 1024 || (size & (size - 1)) != 0) return HeaderFault::sig_size;
  // The range is tested first because shifting 1 by a negative or too large amount is undefined.
  if (cb.sig_shift < 0 || cb.sig_shift > 30 || (1 << cb.sig_shift) != size)
    return HeaderFault::sig_shift;
  if (cb.entry_count < 0) return HeaderFault::entry_count;
  if (cb.use_pair_table && size != 32) return HeaderFault::pair_table;
  return HeaderFault::none;
}

bool fts_header_usable(const ControlBlock &cb) { return fts_header_fault(cb) == HeaderFault::none; }

int32_t fts_entry_offset(const ControlBlock &cb, int32_t n) {
  // Widened before the shift: entry 70000000 at 32 bytes lies at 2240000480, past INT32_MAX. n
  // must be at least 1, as entry 0 at 32 bytes would give 480, inside the header.
  const int64_t offset = kHeaderSize + (static_cast<int64_t>(n - 1) << cb.sig_shift);
  return (offset < 0 || offset > INT32_MAX) ? kBeyondPositions : static_cast<int32_t>(offset);
}

int16_t fts_read_header(int16_t handle) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  uint8_t header[kHeaderSize];
  if (fts_dos_read(cb->fd, header, kHeaderSize) != kHeaderSize) return SIGINDEX_ERR_READ;
  fts_decode_header(header, *cb);
  return SIGINDEX_OK;
}

int16_t fts_write_header(int16_t handle) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  uint8_t header[kHeaderSize];
  fts_encode_header(*cb, header);
  if (fts_dos_write(cb->fd, header, kHeaderSize) != kHeaderSize) return SIGINDEX_ERR_WRITE;
  // Cleared only after a full write, so a failed one leaves the header marked for rewriting.
  cb->header_dirty = 0;
  return SIGINDEX_OK;
}

int32_t fts_file_length(int16_t handle) {
  const ControlBlock *cb = fts_handle_slot(handle).block;
  const int32_t pos = fts_dos_tell(cb->fd);
  if (pos == kDosError) return SIGINDEX_ERR_SEEK;
  const int32_t length = fts_dos_seek(cb->fd, 0, kSeekEnd);
  if (length == kDosError) return SIGINDEX_ERR_SEEK;
  if (fts_dos_seek(cb->fd, pos, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  return length;
}

int32_t fts_whole_entries(int16_t handle) {
  const int32_t length = fts_file_length(handle);
  if (length < 0) return length;
  // A file no longer than its header holds no entries; the test also keeps a shorter one from
  // giving a negative count.
  return length <= kHeaderSize ? 0
                               : (length - kHeaderSize) >> fts_handle_slot(handle).block->sig_shift;
}

int16_t fts_reread_count(int16_t handle) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  const int32_t pos = fts_dos_tell(cb->fd);
  if (pos == kDosError) return SIGINDEX_ERR_SEEK;
  if (fts_dos_seek(cb->fd, 0, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  uint8_t bytes[4];
  if (fts_dos_read(cb->fd, bytes, 4) != 4) return SIGINDEX_ERR_READ;
  if (fts_dos_seek(cb->fd, pos, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  const int32_t whole = fts_whole_entries(handle);
  if (whole < 0) return SIGINDEX_ERR_SEEK;
  const auto count = static_cast<int32_t>(get_le32(bytes));
  // Reached only once every seek and read has worked, so a failure leaves the old count in place.
  cb->entry_count = count == whole ? count : whole;
  return SIGINDEX_OK;
}

int16_t fts_write_count(int16_t handle) {
  const ControlBlock *cb = fts_handle_slot(handle).block;
  const int32_t pos = fts_dos_tell(cb->fd);
  if (pos == kDosError) return SIGINDEX_ERR_SEEK;
  if (fts_dos_seek(cb->fd, 0, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  uint8_t bytes[4];
  // Replaces just the count; the other header bytes in the file and header_dirty stay as they are.
  put_le32(bytes, static_cast<uint32_t>(cb->entry_count));
  if (fts_dos_write(cb->fd, bytes, 4) != 4) return SIGINDEX_ERR_WRITE;
  if (fts_dos_seek(cb->fd, pos, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  return SIGINDEX_OK;
}

}  // namespace sigindex
