// The identity that binds a sliced copy to one state of its index file:
// device, inode, size and modification time (ns) of the index file, 8 bytes
// each, little-endian. Header-only, so that the command (sliced_copy.cc) and
// the Python module compute it alike without linking each other.
#ifndef SIGINDEX_CLI_INDEX_SLICES_IDENTITY_H_
#define SIGINDEX_CLI_INDEX_SLICES_IDENTITY_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "engine/byte_order.h"

namespace sigindex::cli {

inline constexpr size_t kSlicesIdentityBytes = 32;

inline std::string encode_slices_identity(uint64_t device, uint64_t inode, uint64_t size,
                                          int64_t mtime_ns) {
  std::string out(kSlicesIdentityBytes, '\0');
  auto *p = reinterpret_cast<uint8_t *>(out.data());
  put_le64(p, device);
  put_le64(p + 8, inode);
  put_le64(p + 16, size);
  put_le64(p + 24, static_cast<uint64_t>(mtime_ns));
  return out;
}

// The identity of the file whose status st is (from stat or fstat).
inline std::string slices_identity_of_status(const struct stat &st) {
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return encode_slices_identity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                static_cast<uint64_t>(st.st_size), mtime_ns);
}

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_SLICES_IDENTITY_H_
