// A 64-bit FNV-1a hash, fed incrementally. It identifies the content of a
// source file (or a prefix of it) in the source map; it is not a defence
// against deliberate collisions, only against edits.
#ifndef SIGINDEX_CLI_SOURCE_CONTENT_HASH_H_
#define SIGINDEX_CLI_SOURCE_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>

namespace sigindex::cli {

class ContentHash {
 public:
  ContentHash() = default;
  // Goes on from the value of an earlier hash, as if its bytes were fed again.
  explicit ContentHash(uint64_t state) : state_(state) {}

  void update(const void *data, size_t length) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; ++i) {
      state_ ^= p[i];
      state_ *= 0x100000001b3ULL;
    }
  }
  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_CONTENT_HASH_H_
