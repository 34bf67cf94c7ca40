// An in-memory file system behind the file layer's table of operations, so
// that fuzz inputs become index files without touching the disk, and
// CFTSCREA with a random path creates nothing on the machine.
//
// Files live in a map by path; descriptors have their own position and
// access. Byte-range locks always succeed (one process, no conflicts). A file
// never grows beyond kMaxFileBytes: a write past it fails with ENOSPC. A
// fault plan can make the nth call fail, as the tests' file faults do.
#ifndef SIGINDEX_FUZZ_SUPPORT_MEMORY_FILES_H_
#define SIGINDEX_FUZZ_SUPPORT_MEMORY_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sigindex::fuzzing {

inline constexpr size_t kMaxFileBytes = 1 << 20;

// Puts the in-memory operations in the file layer's table and drops every
// file and descriptor.
void use_memory_files();

void put_file(const std::string &path, const uint8_t *data, size_t size);
// The file's bytes, or null when there is none.
const std::vector<uint8_t> *find_file(const std::string &path);
int open_descriptors();

// From the next call on, the nth call (1 = the next) of any operation fails
// with EIO, and every later one too when persist is set; 0 turns it off.
void fail_call(uint32_t nth, bool persist);
int64_t failed_calls();

}  // namespace sigindex::fuzzing

#endif  // SIGINDEX_FUZZ_SUPPORT_MEMORY_FILES_H_
