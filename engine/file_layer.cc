#include "engine/file_layer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace sigindex {
namespace {

// Opens regular files only. The descriptor is opened without waiting, so
// that a FIFO (which would wait for its other end) or a device answers at
// once, and its type is read from the descriptor itself, so no rename between
// a check and the open can slip another file in. Anything but a regular file
// is closed again: -1 with EISDIR for a directory, ENXIO for the rest. The
// regular file's descriptor then gets the blocking mode asked for.
int sys_open(const char *path, int flags, mode_t mode) {
  const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  } else if (!(flags & O_NONBLOCK)) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) err = errno;
  }
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}
int sys_close(int fd) { return ::close(fd); }
int sys_sync(int fd) { return ::fdatasync(fd); }
off_t sys_seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t sys_read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t sys_write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
int sys_lock(int fd, struct flock *range) { return ::fcntl(fd, F_OFD_SETLK, range); }
int sys_truncate(int fd, off_t length) { return ::ftruncate(fd, length); }
ssize_t sys_read_at(int fd, void *buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
ssize_t sys_write_gather(int fd, const struct iovec *pieces, int count) {
  return ::writev(fd, pieces, count);
}
int sys_start_writeback(int fd, off_t offset, off_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  static_cast<void>(fd);
  static_cast<void>(offset);
  static_cast<void>(length);
  return 0;
#endif
}

constexpr FileOps kSystemOps = {sys_open,     sys_close,        sys_sync,   sys_seek,
                                sys_read,     sys_write,        sys_lock,   sys_truncate,
                                sys_read_at,  sys_write_gather, sys_start_writeback};
FileOps g_ops = kSystemOps;

// The sharing lock lives on one byte far beyond any offset an index reaches:
// compatibility mode takes it for writing, deny-none handles for reading.
constexpr off_t kShareSentinel = LLONG_MAX - 1;

// The file system offers no byte-range locks: every lock succeeds without effect.
bool no_locking(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

// Locks (type F_WRLCK or F_RDLCK) or unlocks (F_UNLCK) a range without
// waiting. A descriptor opened read-only cannot hold a write lock; it takes a
// read lock, which still keeps writers out. 0 on success or when the file
// system has no locks; -1 otherwise, errno set.
int lock_range(int fd, short type, off_t start, off_t length) {
  struct flock range;
  std::memset(&range, 0, sizeof range);
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  int rc;
  while ((rc = g_ops.lock(fd, &range)) == -1 && errno == EINTR) {
  }
  if (rc == -1 && errno == EBADF && type == F_WRLCK) {
    range.l_type = F_RDLCK;
    while ((rc = g_ops.lock(fd, &range)) == -1 && errno == EINTR) {
    }
  }
  if (rc == -1 && no_locking(errno)) return 0;
  return rc;
}

int32_t to_position(off_t pos) {
  return (pos < 0 || pos > INT32_MAX) ? -1 : static_cast<int32_t>(pos);
}

}  // namespace

const FileOps &fts_system_file_ops() { return kSystemOps; }
const FileOps &fts_file_ops() { return g_ops; }
void fts_set_file_ops(const FileOps &ops) { g_ops = ops; }

int16_t fts_dos_open(const char *path, uint16_t mode) {
  int flags = O_CLOEXEC;
  switch (mode & 0x07) {
    case 0: flags |= O_RDONLY; break;
    case 1: flags |= O_WRONLY; break;
    case 2: flags |= O_RDWR; break;
    default: return -1;
  }
  const bool create = (mode & kModeCreate) != 0;
  if (create) {
    // Never O_TRUNC: the file is emptied only once the sharing lock shows
    // that no other handle holds it.
    flags |= O_CREAT;
    if (mode & kModeCreateNew) flags |= O_EXCL;
  }
  int fd;
  while ((fd = g_ops.open(path, flags, 0666)) == -1 && errno == EINTR) {
  }
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {
    g_ops.close(fd);
    return -1;
  }
  const short share = (mode & 0x70) == kModeDenyNone ? F_RDLCK : F_WRLCK;
  const bool unshared = (mode & kModeNoSharing) != 0 && (mode & 0x07) == 0 && !create;
  if (!unshared && lock_range(fd, share, kShareSentinel, 1) != 0) {
    g_ops.close(fd);
    return -1;
  }
  if (create) {
    int rc;
    while ((rc = g_ops.truncate(fd, 0)) == -1 && errno == EINTR) {
    }
    if (rc != 0) {
      g_ops.close(fd);
      return -1;
    }
  }
  return static_cast<int16_t>(fd);
}

int16_t fts_dos_close(int16_t fd) {
  // Not retried on EINTR: the descriptor is already released and its number
  // may belong to another file by now.
  return g_ops.close(fd) == 0 ? 0 : -1;
}

int16_t fts_dos_commit(int16_t fd) {
  int rc;
  while ((rc = g_ops.sync(fd)) == -1 && errno == EINTR) {
  }
  return rc == 0 ? 0 : -1;
}

int32_t fts_dos_seek(int16_t fd, int32_t offset, int16_t origin) {
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
  }
  return to_position(g_ops.seek(fd, offset, whence));
}

int32_t fts_dos_tell(int16_t fd) { return to_position(g_ops.seek(fd, 0, SEEK_CUR)); }

int32_t fts_dos_read(int16_t fd, void *buf, uint16_t count) {
  // One read: on a regular file fewer bytes than asked means the end of the
  // file, so the scan needs no further call to find it.
  ssize_t n;
  while ((n = g_ops.read(fd, buf, count)) == -1 && errno == EINTR) {
  }
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t fts_dos_read_at(int16_t fd, void *buf, uint16_t count, int32_t offset) {
  if (offset < 0) return -1;
  ssize_t n;
  while ((n = g_ops.read_at(fd, buf, count, offset)) == -1 && errno == EINTR) {
  }
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t fts_dos_write(int16_t fd, const void *buf, uint16_t count) {
  const auto *p = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = g_ops.write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == 0 && count > 0) return -1;
  return static_cast<int32_t>(done);
}

int16_t fts_dos_lock(int16_t fd, int16_t command, int32_t length) {
  short type;
  if (command == 0) {
    type = F_UNLCK;
  } else if (command == 2) {
    // The locking probe's command. A shared lock is enough to learn whether
    // the file system locks, and two processes probing at once cannot then
    // make each other's open unlocked.
    type = F_RDLCK;
  } else if (command >= 1 && command <= 4) {
    type = F_WRLCK;
  } else {
    return -1;
  }
  off_t pos = g_ops.seek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  return lock_range(fd, type, pos, length) == 0 ? 0 : -1;
}

int64_t fts_write_gather(int16_t fd, const struct iovec *pieces, uint32_t count) {
  // Up to kBatch pieces a call, the first of them cut to what is left of it
  // after a call that stopped within it.
  constexpr uint32_t kBatch = 64;
  int64_t done = 0;
  uint32_t next = 0;
  size_t into = 0;  // bytes of pieces[next] already written
  for (;;) {
    while (next < count && pieces[next].iov_len == into) {
      ++next;
      into = 0;
    }
    if (next == count) break;
    ssize_t n;
    if (g_ops.write_gather == nullptr) {
      n = g_ops.write(fd, static_cast<const char *>(pieces[next].iov_base) + into,
                      pieces[next].iov_len - into);
    } else {
      struct iovec batch[kBatch];
      const uint32_t k = count - next < kBatch ? count - next : kBatch;
      for (uint32_t i = 0; i < k; ++i) batch[i] = pieces[next + i];
      batch[0].iov_base = static_cast<char *>(batch[0].iov_base) + into;
      batch[0].iov_len -= into;
      n = g_ops.write_gather(fd, batch, static_cast<int>(k));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += n;
    for (auto rest = static_cast<size_t>(n); rest > 0 && next < count;) {
      const size_t here = pieces[next].iov_len - into;
      if (rest < here) {
        into += rest;
        break;
      }
      rest -= here;
      ++next;
      into = 0;
    }
  }
  return done == 0 && next < count ? -1 : done;
}

void fts_start_writeback(int16_t fd, int64_t offset, int64_t length) {
  if (g_ops.start_writeback == nullptr || offset < 0 || length <= 0) return;
  static_cast<void>(g_ops.start_writeback(fd, static_cast<off_t>(offset),
                                          static_cast<off_t>(length)));
}

int16_t fts_dos_truncate(int16_t fd, int32_t length) {
  int rc;
  while ((rc = g_ops.truncate(fd, length)) == -1 && errno == EINTR) {
  }
  return rc == 0 ? 0 : -1;
}

void *fts_mem_copy(void *dest, const void *src, size_t count) {
  if (count) std::memmove(dest, src, count);
  return dest;
}

void fts_mem_fill(void *dest, int value, size_t count) {
  if (count) std::memset(dest, value & 0xFF, count);
}


}  // namespace sigindex
