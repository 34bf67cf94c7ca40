/*
 * Implements the file layer's operations on byte vectors held in one process-wide state. Opening a
 * path adds a descriptor that shares the file's vector, so a write through one descriptor is seen
 * by the others on that file. Each operation first passes through fails(), which counts the call
 * and may refuse it before anything is changed, except that a close still releases its descriptor.
 * use_memory_files comes before put_file and fail_call, since it wipes the files and the fault
 * plan.
 */
#include "fuzz/support/memory_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "engine/file_layer.h"

namespace sigindex::fuzzing {
namespace {

using Bytes = std::vector<uint8_t>;

struct Descriptor {
  // Shared with the map: when put_file replaces a path, descriptors already open keep the old
  // bytes.
  std::shared_ptr<Bytes> file;
  off_t position = 0;
  bool writable = false;
};

struct State {
  std::map<std::string, std::shared_ptr<Bytes>> files;
  std::map<int, Descriptor> descriptors;
  // Starts above the three standard streams and only counts up until the state is reset, so a
  // closed number gives EBADF instead of reaching another file.
  int next_fd = 3;
  uint32_t fail_at = 0;
  bool persist = false;
  uint32_t calls = 0;
  int64_t failed = 0;
};

State &state() {
  static State s;
  return s;
}

bool fails() {
  State &s = state();
  ++s.calls;
  if (s.fail_at == 0) return false;
  // With fail_at 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless persist is
  // set.
  if (s.calls == s.fail_at || (s.persist && s.calls > s.fail_at)) {
    ++s.failed;
    errno = EIO;
    return true;
  }
  return false;
}

Descriptor *descriptor(int fd) {
  auto it = state().descriptors.find(fd);
  if (it == state().descriptors.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int m_open(const char *path, int flags, mode_t) {
  if (fails()) return -1;
  State &s = state();
  const std::string name = path;
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
  auto it = s.files.find(name);
  if (it == s.files.end()) {
    if (!(flags & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
    it = s.files.emplace(name, std::make_shared<Bytes>()).first;
  } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  // Empties the shared vector, so other descriptors on this file see it empty too, with their
  // positions unchanged.
  if (flags & O_TRUNC) it->second->clear();
  const int fd = s.next_fd++;
  s.descriptors[fd] = Descriptor{it->second, 0, (flags & O_ACCMODE) != O_RDONLY};
  return fd;
}

int m_close(int fd) {
  const bool fail = fails();
  if (state().descriptors.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return fail ? -1 : 0;  // the descriptor is released either way, as on Linux
}

int m_sync(int fd) {
  if (fails()) return -1;
  return descriptor(fd) ? 0 : -1;
}

off_t m_seek(int fd, off_t offset, int whence) {
  if (fails()) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  off_t base = 0;
  if (whence == SEEK_CUR) base = d->position;
  if (whence == SEEK_END) base = static_cast<off_t>(d->file->size());
  // In a file of 100 bytes, SEEK_END with -100 gives 0 and with -101 gives EINVAL. A position past
  // the end is allowed: reads there return 0.
  if (offset < 0 && base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  d->position = base + offset;
  return d->position;
}

ssize_t m_read(int fd, void *buf, size_t count) {
  if (fails()) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  const auto size = static_cast<off_t>(d->file->size());
  if (d->position >= size) return 0;
  // Near the end the read is short: 10 bytes, position 8 and count 4 give 2.
  const size_t n = std::min(count, static_cast<size_t>(size - d->position));
  std::memcpy(buf, d->file->data() + d->position, n);
  d->position += static_cast<off_t>(n);
  return static_cast<ssize_t>(n);
}

// Leaves the descriptor's position alone, unlike m_read.
ssize_t m_read_at(int fd, void *buf, size_t count, off_t offset) {
  if (fails()) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const auto size = static_cast<off_t>(d->file->size());
  if (offset >= size) return 0;
  const size_t n = std::min(count, static_cast<size_t>(size - offset));
  std::memcpy(buf, d->file->data() + offset, n);
  return static_cast<ssize_t>(n);
}

ssize_t m_write(int fd, const void *buf, size_t count) {
  if (fails()) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  if (!d->writable) {
    errno = EBADF;
    return -1;
  }
  const size_t end = static_cast<size_t>(d->position) + count;
  // The limit applies to where the write ends, and a write that crosses it stores nothing: 10
  // bytes at 1,048,570 would end at 1,048,580, past 1,048,576.
  if (end > kMaxFileBytes) {
    errno = ENOSPC;
    return -1;
  }
  // Grows the file before the copy, filling any gap after a seek past the end with zeros; a write
  // inside the file keeps its size.
  if (end > d->file->size()) d->file->resize(end);
  if (count) std::memcpy(d->file->data() + d->position, buf, count);
  d->position += static_cast<off_t>(count);
  return static_cast<ssize_t>(count);
}

int m_lock(int fd, struct flock *) {
  if (fails()) return -1;
  return descriptor(fd) ? 0 : -1;
}

int m_truncate(int fd, off_t length) {
  if (fails()) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  if (!d->writable || length < 0 || static_cast<size_t>(length) > kMaxFileBytes) {
    errno = EINVAL;
    return -1;
  }
  // Growing adds zeros; no descriptor's position moves.
  d->file->resize(static_cast<size_t>(length));
  return 0;
}

// The entries are matched by position, so their order must follow the members of FileOps.
constexpr FileOps kMemoryOps = {m_open,  m_close, m_sync,     m_seek,   m_read,
                                m_write, m_lock,  m_truncate, m_read_at,
    // Gathered writes go piece by piece through the write above; no
    // writeback to start.
    nullptr, nullptr};

}  // namespace

void use_memory_files() {
  state() = State{};
  fts_set_file_ops(kMemoryOps);
}

void put_file(const std::string &path, const uint8_t *data, size_t size) {
  // Installs a new vector without passing through fails(), so it uses up no call of the fault
  // plan.
  state().files[path] = std::make_shared<Bytes>(data, data + size);
}

// The pointer is good until the path is replaced or the state reset, and its contents follow later
// writes.
const std::vector<uint8_t> *find_file(const std::string &path) {
  auto it = state().files.find(path);
  return it == state().files.end() ? nullptr : it->second.get();
}

int open_descriptors() { return static_cast<int>(state().descriptors.size()); }

void fail_call(uint32_t nth, bool persist) {
  State &s = state();
  // Restarts the count so that nth is relative to this point; the total in failed carries on until
  // use_memory_files.
  s.calls = 0;
  s.fail_at = nth;
  s.persist = persist;
}

int64_t failed_calls() { return state().failed; }

}  // namespace sigindex::fuzzing
