// Index files kept in memory behind the file layer's table of operations, so
// that a test can give the engine a file of nearly 2 GiB without the disk:
// only the bytes ever written are stored (in pages), and every other byte of
// a file reads as zero. Files live by path; each descriptor has its own
// position and access.
//
// The system's rules that matter to the engine are kept: a write or an
// exclusive lock on a descriptor opened read only fails with EBADF, and a
// file grows past 2^31 bytes if a write goes there (so a test sees a write
// beyond the positions the engine may use). Locks never conflict (one
// process). The system table is restored on destruction.
#ifndef SIGINDEX_TESTS_SUPPORT_MEMORY_INDEX_FILES_H_
#define SIGINDEX_TESTS_SUPPORT_MEMORY_INDEX_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_faults.h"

namespace sigindex::testing {

// One call of the file layer, as recorded. Read and write: offset is the
// descriptor's position, length the bytes asked for. Lock: the region
// (l_start, l_len) and its l_type in detail. Seek: the offset argument,
// with the origin (SEEK_SET, SEEK_CUR, SEEK_END) in detail.
struct FileEvent {
  Call kind;
  int64_t offset;
  int64_t length;
  int detail;
};

class MemoryIndexFiles {
 public:
  MemoryIndexFiles();
  ~MemoryIndexFiles();
  MemoryIndexFiles(const MemoryIndexFiles &) = delete;
  MemoryIndexFiles &operator=(const MemoryIndexFiles &) = delete;

  // Writes bytes into the file at path (created when absent), growing it
  // when they end beyond its length.
  void write(const std::string &path, int64_t offset, const void *bytes, size_t count);
  // Makes the file `length` bytes long; bytes beyond what was written read
  // as zero.
  void set_length(const std::string &path, int64_t length);
  // The file's length, or -1 when there is none.
  int64_t length(const std::string &path) const;
  std::vector<uint8_t> read(const std::string &path, int64_t offset, size_t count) const;

  // While on, every call is appended to events().
  void record(bool on);
  const std::vector<FileEvent> &events() const;

  // The first call from now on that `match` accepts fails with err; one
  // call only.
  void fail_first(std::function<bool(const FileEvent &)> match, int err = EIO);

  int open_descriptors() const;
};

}  // namespace sigindex::testing

#endif  // SIGINDEX_TESTS_SUPPORT_MEMORY_INDEX_FILES_H_
