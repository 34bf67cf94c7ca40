// The file layer: the only code that calls the operating system.
//
// The primitives keep small, fixed contracts: every failure is -1 (a 32-bit
// -1 for seek and tell), byte counts are 16-bit, and a write that stores fewer
// bytes than asked without an error (a full disk) returns the short count.
// They reach the system through one table of operations, FileOps, that tests
// replace to make any call fail or a write come back short.
#ifndef SIGINDEX_ENGINE_FILE_LAYER_H_
#define SIGINDEX_ENGINE_FILE_LAYER_H_

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace sigindex {

// System calls, with their POSIX contracts (a result of -1 sets errno).
struct FileOps {
  // open(2) for regular files alone: a FIFO, a directory, a device or a
  // socket fails with -1 at once, never waiting for a FIFO's other end.
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*sync)(int fd);  // forces the file's data to disk while it stays open
  off_t (*seek)(int fd, off_t offset, int whence);
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*write)(int fd, const void *buf, size_t count);
  int (*lock)(int fd, struct flock *range);  // a non-waiting open-file-description lock
  int (*truncate)(int fd, off_t length);
  // pread(2): reads at offset and leaves the file position where it was.
  ssize_t (*read_at)(int fd, void *buf, size_t count, off_t offset);
  // writev(2): the pieces one after another, as one write. A table without
  // it (null) has each piece written by write.
  ssize_t (*write_gather)(int fd, const struct iovec *pieces, int count);
  // Starts writing length bytes from offset out to disk without waiting for
  // them (sync_file_range(2) with SYNC_FILE_RANGE_WRITE), so that a sync
  // later has less to wait for. Only ever a hint: its result is not used,
  // and a table without it (null) does nothing.
  int (*start_writeback)(int fd, off_t offset, off_t length);
};

// The operating system's own operations.
const FileOps &fts_system_file_ops();
// The operations in use; fts_set_file_ops copies the given table.
const FileOps &fts_file_ops();
void fts_set_file_ops(const FileOps &ops);

// Mode word of fts_dos_open. Bits 0 to 2: access (0 read, 2 read and write);
// bits 4 to 6: sharing (0x00 compatibility, 0x40 deny none); 0x0100 creates
// the file, emptying it once no other handle holds it; 0x0400 with 0x0100
// creates only a new file. 0x0080, for reading only, takes no sharing lock:
// the handle neither keeps others off nor is kept off (an examination).
inline constexpr uint16_t kModeReadWrite = 0x0002;
inline constexpr uint16_t kModeDenyNone = 0x0040;
inline constexpr uint16_t kModeCreate = 0x0100;
inline constexpr uint16_t kModeCreateNew = 0x0400;
inline constexpr uint16_t kModeNoSharing = 0x0080;

// Compatibility mode keeps every other handle off the file; deny-none handles
// share it. A conflict fails the open with -1, and so does a path that is not
// a regular file (a FIFO, a directory, a device), without waiting.
int16_t fts_dos_open(const char *path, uint16_t mode);
// 0, or -1. The descriptor is released even on failure, so a failed close is
// never repeated on it.
int16_t fts_dos_close(int16_t fd);
// Forces the file's data to disk: 0 or -1.
int16_t fts_dos_commit(int16_t fd);
// Every primitive's failure.
inline constexpr int16_t kDosError = -1;

// Origins of fts_dos_seek.
inline constexpr int16_t kSeekStart = 0;
inline constexpr int16_t kSeekCurrent = 1;
inline constexpr int16_t kSeekEnd = 2;

// Moves the position to offset from origin. The new position, or kDosError
// (also for a position beyond 32 bits).
int32_t fts_dos_seek(int16_t fd, int32_t offset, int16_t origin);
int32_t fts_dos_tell(int16_t fd);
// Bytes read (fewer than asked only at the end of the file), 0 at the end,
// or -1.
int32_t fts_dos_read(int16_t fd, void *buf, uint16_t count);
// Reads at offset, leaving the position alone: as fts_dos_read, in one
// call instead of a seek and a read.
int32_t fts_dos_read_at(int16_t fd, void *buf, uint16_t count, int32_t offset);
// Bytes written, or -1 when nothing could be written. Fewer than count means
// the disk is full or the write failed part way.
int32_t fts_dos_write(int16_t fd, const void *buf, uint16_t count);
// Writes count pieces, one after another, in as few calls as the system
// takes (a page cache fills faster, and holds the bytes in larger runs, from
// one call of a megabyte than from sixteen of 64 KB). The bytes written
// (fewer than the pieces hold: the disk is full or the write failed part
// way), or -1 when nothing could be written. For the files of this
// library's own formats, which no 16-bit count bounds.
int64_t fts_write_gather(int16_t fd, const struct iovec *pieces, uint32_t count);
// Starts writing [offset, offset + length) of the file out to disk, to be
// waited for by a later fts_dos_commit. A hint: nothing to check.
void fts_start_writeback(int16_t fd, int64_t offset, int64_t length);
// Command 0 unlocks, 1 to 4 lock `length` bytes from the current position,
// without waiting (2, the probe's, takes a shared lock, the others an
// exclusive one); any other command gives -1 without a system call. 0 on
// success, also where the file system has no locking at all; -1 on a conflict
// or any other failure. The file position does not move.
int16_t fts_dos_lock(int16_t fd, int16_t command, int32_t length);
// Cuts the file to length bytes: 0 or -1.
int16_t fts_dos_truncate(int16_t fd, int32_t length);

void *fts_mem_copy(void *dest, const void *src, size_t count);
void fts_mem_fill(void *dest, int value, size_t count);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_FILE_LAYER_H_
