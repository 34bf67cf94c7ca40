/*
 * Plays the file system for the engine from memory. A MemoryIndexFiles installs kMemoryOps, and
 * from then on the file layer's calls land in the m_ functions, which pass a FileEvent through
 * fails (recorded, perhaps made to fail), resolve the descriptor and work on the File held under
 * its path. The class's own write, read and set_length reach the same files directly, with no
 * descriptor, event or injected failure. All state is in the global g, reset when an instance is
 * made or destroyed, so instances must not overlap.
 */
#include "tests/support/memory_index_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "engine/file_layer.h"

namespace sigindex::testing {
namespace {

constexpr int64_t kPageBytes = 64 * 1024;

// Stored bytes at or past length are zero: put raises length over what it writes, and resize
// clears what it cuts off. Growing a file can therefore just change length.
struct File {
  int64_t length = 0;
  std::map<int64_t, std::vector<uint8_t>> pages;  // page number -> kPageBytes bytes

  void put(int64_t offset, const uint8_t *src, size_t count) {
    while (count > 0) {
      const int64_t page = offset / kPageBytes;
      const auto at = static_cast<size_t>(offset % kPageBytes);
      // Ten bytes at 65530 go as 6 into page 0 and 4 into the start of page 1, and length becomes
      // at least 65540.
      const size_t n = std::min(count, static_cast<size_t>(kPageBytes) - at);
      auto &bytes = pages[page];
      if (bytes.empty()) bytes.assign(kPageBytes, 0);
      std::memcpy(bytes.data() + at, src, n);
      offset += static_cast<int64_t>(n);
      src += n;
      count -= n;
    }
    length = std::max(length, offset);
  }

  // Does not look at length, so callers that act as the system clip count first. A page never
  // written reads as zeros without being created.
  void get(int64_t offset, uint8_t *dest, size_t count) const {
    while (count > 0) {
      const int64_t page = offset / kPageBytes;
      const auto at = static_cast<size_t>(offset % kPageBytes);
      const size_t n = std::min(count, static_cast<size_t>(kPageBytes) - at);
      const auto it = pages.find(page);
      if (it == pages.end()) {
        std::memset(dest, 0, n);
      } else {
        std::memcpy(dest, it->second.data() + at, n);
      }
      offset += static_cast<int64_t>(n);
      dest += n;
      count -= n;
    }
  }

  void resize(int64_t new_length) {
    if (new_length < length) {
      // What lies beyond the new end reads as zero if the file grows again.
      pages.erase(pages.upper_bound(new_length / kPageBytes), pages.end());
      // For a new length of 65546, page 1 stays and is cleared from its byte 10, while pages from
      // 2 on are gone.
      const auto it = pages.find(new_length / kPageBytes);
      if (it != pages.end()) {
        const auto at = static_cast<size_t>(new_length % kPageBytes);
        std::memset(it->second.data() + at, 0, static_cast<size_t>(kPageBytes) - at);
      }
    }
    length = new_length;
  }
};

struct Descriptor {
  std::string path;
  int64_t position = 0;
  int access = O_RDONLY;
};

struct State {
  std::map<std::string, File> files;
  std::map<int, Descriptor> descriptors;
  // Numbers only go up, so a closed descriptor is not reused and a late use of it gets EBADF.
  int next_fd = 100;
  bool recording = false;
  std::vector<FileEvent> events;
  std::function<bool(const FileEvent &)> fail_match;
  int fail_errno = EIO;
};

State g;

// Records the call and tells whether it is to fail.
bool fails(const FileEvent &e) {
  if (g.recording) g.events.push_back(e);
  if (g.fail_match && g.fail_match(e)) {
    // Disarmed at the first match, so that later calls pass.
    g.fail_match = nullptr;
    errno = g.fail_errno;
    return true;
  }
  return false;
}

Descriptor *descriptor(int fd) {
  const auto it = g.descriptors.find(fd);
  if (it == g.descriptors.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int m_open(const char *path, int flags, mode_t) {
  // An injected failure comes before any change: no file is created or truncated.
  if (fails(FileEvent{Call::kOpen, 0, 0, flags})) return -1;
  auto it = g.files.find(path);
  if (it == g.files.end()) {
    if (!(flags & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
    it = g.files.emplace(path, File{}).first;
  } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  if (flags & O_TRUNC) it->second.resize(0);
  const int fd = g.next_fd++;
  g.descriptors[fd] = Descriptor{path, 0, flags & O_ACCMODE};
  return fd;
}

int m_close(int fd) {
  const bool failed = fails(FileEvent{Call::kClose, 0, 0, fd});
  // Keeps an injected errno across the removal; an unknown descriptor reports EBADF instead.
  const int err = errno;
  if (g.descriptors.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  errno = err;
  return failed ? -1 : 0;  // released either way, as on Linux
}

int m_sync(int fd) {
  if (fails(FileEvent{Call::kSync, 0, 0, fd})) return -1;
  return descriptor(fd) ? 0 : -1;
}

off_t m_seek(int fd, off_t offset, int whence) {
  if (fails(FileEvent{Call::kSeek, offset, 0, whence})) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  // A whence other than the two below counts from 0, as SEEK_SET does. With length 100, SEEK_END
  // and -10 give 90; a position past the end is allowed, one below 0 is not.
  int64_t base = 0;
  if (whence == SEEK_CUR) base = d->position;
  if (whence == SEEK_END) base = g.files[d->path].length;
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  d->position = base + offset;
  return d->position;
}

ssize_t m_read(int fd, void *buf, size_t count) {
  // Looked up before fails because the event needs the position, or -1 for an unknown descriptor;
  // an injected errno then replaces EBADF.
  Descriptor *d = descriptor(fd);
  if (fails(FileEvent{Call::kRead, d ? d->position : -1, static_cast<int64_t>(count), fd})) return -1;
  if (d == nullptr) return -1;
  if (d->access == O_WRONLY) {
    errno = EBADF;
    return -1;
  }
  const File &f = g.files[d->path];
  // At position 90 of 100 bytes, a request for 20 gets 10; at or past the end it gets 0, which
  // means end of file.
  const int64_t left = std::max<int64_t>(0, f.length - d->position);
  const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(count)));
  f.get(d->position, static_cast<uint8_t *>(buf), n);
  d->position += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

// Leaves the descriptor's position alone, and is recorded as kRead with the offset given.
ssize_t m_read_at(int fd, void *buf, size_t count, off_t offset) {
  Descriptor *d = descriptor(fd);
  if (fails(FileEvent{Call::kRead, offset, static_cast<int64_t>(count), fd})) return -1;
  if (d == nullptr) return -1;
  if (d->access == O_WRONLY || offset < 0) {
    errno = d->access == O_WRONLY ? EBADF : EINVAL;
    return -1;
  }
  const File &f = g.files[d->path];
  const int64_t left = std::max<int64_t>(0, f.length - offset);
  const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(count)));
  f.get(offset, static_cast<uint8_t *>(buf), n);
  return static_cast<ssize_t>(n);
}

ssize_t m_write(int fd, const void *buf, size_t count) {
  Descriptor *d = descriptor(fd);
  if (fails(FileEvent{Call::kWrite, d ? d->position : -1, static_cast<int64_t>(count), fd})) return -1;
  if (d == nullptr) return -1;
  if (d->access == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  g.files[d->path].put(d->position, static_cast<const uint8_t *>(buf), count);
  d->position += static_cast<int64_t>(count);
  return static_cast<ssize_t>(count);
}

int m_lock(int fd, struct flock *range) {
  if (fails(FileEvent{Call::kLock, range->l_start, range->l_len, range->l_type})) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  // As with fcntl, an exclusive lock needs a descriptor open for writing; a shared lock or an
  // unlock passes this check.
  if (range->l_type == F_WRLCK && d->access == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int m_truncate(int fd, off_t length) {
  if (fails(FileEvent{Call::kTruncate, length, 0, fd})) return -1;
  Descriptor *d = descriptor(fd);
  if (d == nullptr) return -1;
  if (d->access == O_RDONLY) {
    errno = EINVAL;
    return -1;
  }
  g.files[d->path].resize(length);
  return 0;
}

constexpr FileOps kMemoryOps = {m_open,  m_close, m_sync,     m_seek,   m_read,
                                m_write, m_lock,  m_truncate, m_read_at,
    // Gathered writes go piece by piece through the write above; no
    // writeback to start.
    nullptr, nullptr};

}  // namespace

MemoryIndexFiles::MemoryIndexFiles() {
  g = State{};
  fts_set_file_ops(kMemoryOps);
}

MemoryIndexFiles::~MemoryIndexFiles() {
  // Puts back the system's table, not one installed earlier, so lifetimes must not overlap with a
  // FileFaults.
  fts_set_file_ops(fts_system_file_ops());
  g = State{};
}

void MemoryIndexFiles::write(const std::string &path, int64_t offset, const void *bytes,
                             size_t count) {
  g.files[path].put(offset, static_cast<const uint8_t *>(bytes), count);
}

void MemoryIndexFiles::set_length(const std::string &path, int64_t length) {
  g.files[path].resize(length);
}

int64_t MemoryIndexFiles::length(const std::string &path) const {
  const auto it = g.files.find(path);
  return it == g.files.end() ? -1 : it->second.length;
}

std::vector<uint8_t> MemoryIndexFiles::read(const std::string &path, int64_t offset,
                                            size_t count) const {
  std::vector<uint8_t> out(count, 0);
  const auto it = g.files.find(path);
  // Not clipped to length: out has count bytes in every case, zeros where the file is shorter or
  // absent.
  if (it != g.files.end()) it->second.get(offset, out.data(), count);
  return out;
}

void MemoryIndexFiles::record(bool on) {
  g.recording = on;
  // Starting drops the previous recording; stopping keeps the events for the test to read.
  if (on) g.events.clear();
}

const std::vector<FileEvent> &MemoryIndexFiles::events() const { return g.events; }

void MemoryIndexFiles::fail_first(std::function<bool(const FileEvent &)> match, int err) {
  // Replaces a match still waiting; an empty function disarms it.
  g.fail_match = std::move(match);
  g.fail_errno = err;
}

int MemoryIndexFiles::open_descriptors() const { return static_cast<int>(g.descriptors.size()); }

}  // namespace sigindex::testing
