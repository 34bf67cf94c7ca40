// The 64-bit hash of xxHash's XXH3, fed incrementally. It identifies the
// content of a source file (the whole line file, or a dBase file's record
// area) in the source map; it is not a defence against deliberate
// collisions, only against edits. A copy goes on from the bytes fed so far,
// so the hash of a prefix can be checked and then continued over the rest.
#ifndef SIGINDEX_CLI_SOURCE_CONTENT_HASH_H_
#define SIGINDEX_CLI_SOURCE_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace sigindex::cli {

class ContentHash {
 public:
  ContentHash() { XXH3_64bits_reset(&state_); }
  ContentHash(const ContentHash &other) { XXH3_copyState(&state_, &other.state_); }
  ContentHash &operator=(const ContentHash &other) {
    if (this != &other) XXH3_copyState(&state_, &other.state_);
    return *this;
  }

  void update(const void *data, size_t length) {
    if (length > 0) XXH3_64bits_update(&state_, data, length);
  }
  uint64_t value() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_CONTENT_HASH_H_
