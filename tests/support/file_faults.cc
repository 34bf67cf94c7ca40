/*
 * Wraps the system's file operations so that chosen calls fail or write short. A FileFaults
 * installs kFaultOps; each wrapper first asks should_fail, which counts the call and sets errno
 * when it is to fail, and otherwise passes the call on through sys(). Counters and armed faults
 * sit in the one global g, so only one FileFaults may live at a time.
 */
#include "tests/support/file_faults.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/file_layer.h"

namespace sigindex::testing {
namespace {

struct State {
  int64_t calls[kCallKinds] = {};
  Call fail_kind = Call::kAny;
  int64_t fail_at = 0;  // 0: no failure armed
  bool fail_persist = false;
  int fail_errno = EIO;
  int64_t short_at = 0;
  bool short_persist = false;
  bool disk_full = false;
  int64_t injected = 0;
};

State g;

// Counts the call and tells whether it is to fail.
bool should_fail(Call kind) {
  const int64_t n = ++g.calls[static_cast<int>(kind)];
  const int64_t any = ++g.calls[static_cast<int>(Call::kAny)];
  if (g.fail_at == 0) return false;
  // A call of another kind than the armed one gets -1 and passes; with kAny armed, the count over
  // all kinds is compared.
  const int64_t count = g.fail_kind == Call::kAny ? any : (g.fail_kind == kind ? n : -1);
  if (count < 0) return false;
  const bool hit = count == g.fail_at || (g.fail_persist && count > g.fail_at);
  if (hit) {
    ++g.injected;
    errno = g.fail_errno;
  }
  return hit;
}

const FileOps &sys() { return fts_system_file_ops(); }

int f_open(const char *path, int flags, mode_t mode) {
  return should_fail(Call::kOpen) ? -1 : sys().open(path, flags, mode);
}
int f_close(int fd) {
  if (should_fail(Call::kClose)) {
    // The descriptor is really closed, and that close may change errno, so the injected value is
    // put back after it.
    const int err = errno;
    sys().close(fd);
    errno = err;
    return -1;
  }
  return sys().close(fd);
}
int f_sync(int fd) { return should_fail(Call::kSync) ? -1 : sys().sync(fd); }
off_t f_seek(int fd, off_t offset, int whence) {
  return should_fail(Call::kSeek) ? -1 : sys().seek(fd, offset, whence);
}
ssize_t f_read(int fd, void *buf, size_t count) {
  return should_fail(Call::kRead) ? -1 : sys().read(fd, buf, count);
}
ssize_t f_write(int fd, const void *buf, size_t count) {
  if (should_fail(Call::kWrite)) return -1;
  // should_fail has just counted this write, so n is its own number, from 1.
  const int64_t n = g.calls[static_cast<int>(Call::kWrite)];
  if (g.disk_full) {
    struct stat st;
    // Asked of the system directly, so that this probe is not counted as a kSeek call.
    const off_t pos = sys().seek(fd, 0, SEEK_CUR);
    // In a file of 100 bytes at position 90, a write of 10 still fits (90 + 10 is not above 100)
    // and one of 11 is refused.
    if (fstat(fd, &st) != 0 || pos < 0 || pos + static_cast<off_t>(count) > st.st_size) {
      ++g.injected;
      errno = ENOSPC;
      return -1;
    }
  }
  if (g.short_at != 0 && n == g.short_at) {
    ++g.injected;
    if (g.short_persist) g.disk_full = true;
    // Of 7 bytes 3 are stored; of 1 byte none, and 0 is returned without a system call.
    const size_t half = count / 2;
    return half == 0 ? 0 : sys().write(fd, buf, half);
  }
  return sys().write(fd, buf, count);
}
int f_lock(int fd, struct flock *range) {
  return should_fail(Call::kLock) ? -1 : sys().lock(fd, range);
}
int f_truncate(int fd, off_t length) {
  return should_fail(Call::kTruncate) ? -1 : sys().truncate(fd, length);
}

// Positioned reads count as kRead, in one sequence with f_read.
ssize_t f_read_at(int fd, void *buf, size_t count, off_t offset) {
  return should_fail(Call::kRead) ? -1 : sys().read_at(fd, buf, count, offset);
}

constexpr FileOps kFaultOps = {f_open,  f_close, f_sync,     f_seek,   f_read,
                               f_write, f_lock,  f_truncate, f_read_at,
    // Gathered writes go piece by piece through the write above; no
    // writeback to start.
    nullptr, nullptr};

}  // namespace

FileFaults::FileFaults() {
  g = State{};
  fts_set_file_ops(kFaultOps);
}

FileFaults::~FileFaults() {
  fts_set_file_ops(fts_system_file_ops());
  g = State{};
}

void FileFaults::fail(Call kind, int64_t nth, bool persist, int err) {
  g.fail_kind = kind;
  // Turns nth into an absolute count: after 5 writes, nth 2 arms write 7.
  g.fail_at = nth + (kind == Call::kAny ? g.calls[static_cast<int>(Call::kAny)]
                                        : g.calls[static_cast<int>(kind)]);
  g.fail_persist = persist;
  g.fail_errno = err;
}

void FileFaults::short_write(int64_t nth, bool persist) {
  g.short_at = nth + g.calls[static_cast<int>(Call::kWrite)];
  g.short_persist = persist;
  g.disk_full = false;
}

void FileFaults::clear() {
  g.fail_at = 0;
  g.short_at = 0;
  g.disk_full = false;
}

int64_t FileFaults::calls(Call kind) const { return g.calls[static_cast<int>(kind)]; }
int64_t FileFaults::injected() const { return g.injected; }

}  // namespace sigindex::testing
