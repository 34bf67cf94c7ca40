// A fuzz input as a file with a path, for readers that open files by name:
// an anonymous memory file (memfd), made once and rewritten for every input,
// named /proc/self/fd/<descriptor>. Nothing is written to a disk.
#ifndef SIGINDEX_FUZZ_SUPPORT_INPUT_FILE_H_
#define SIGINDEX_FUZZ_SUPPORT_INPUT_FILE_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_check.h"

namespace sigindex::fuzzing {

// The path of a file that holds exactly size bytes from data now. slot picks
// one of a few files, for a target that needs two at once.
inline const std::string &input_as_file(const uint8_t *data, size_t size, int slot = 0) {
  static int fds[2] = {-1, -1};
  static std::string paths[2];
  FUZZ_CHECK(slot >= 0 && slot < 2, "slot %d", slot);
  int &fd = fds[slot];
  if (fd < 0) {
    fd = ::memfd_create("sigindex-fuzz-input", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    paths[slot] = "/proc/self/fd/" + std::to_string(fd);
  }
  FUZZ_CHECK(::ftruncate(fd, 0) == 0, "ftruncate failed");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "pwrite failed");
    done += static_cast<size_t>(n);
  }
  return paths[slot];
}

}  // namespace sigindex::fuzzing

#endif  // SIGINDEX_FUZZ_SUPPORT_INPUT_FILE_H_
