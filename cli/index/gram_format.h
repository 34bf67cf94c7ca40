// What the gram filter's reader and writer share (cli/index/gram_filter.h):
// the file's constants, how a gram is taken and hashed, and the checksums.
#ifndef SIGINDEX_CLI_INDEX_GRAM_FORMAT_H_
#define SIGINDEX_CLI_INDEX_GRAM_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/index/gram_filter.h"
#include "engine/byte_order.h"
#include "engine/char_key.h"
#include "engine/sliced_signatures.h"

namespace sigindex::cli::grams {

inline constexpr char kMagic[8] = {'s', 'i', 'g', 'g', 'r', 'm', '1', '\0'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kBuckets = uint32_t{1} << kGramBucketBits;
inline constexpr uint32_t kCommonBit = uint32_t{1} << 31;
inline constexpr uint32_t kDictionaryEntryBytes = 8;

inline uint32_t bucket_of(uint32_t gram) {
  return (gram * 0x9E3779B1u) >> (32 - kGramBucketBits);
}

// Calls fn(gram) for every pair and triple of adjacent non-blank keys of
// text up to its first zero byte: a pair as 1 << 24 | k0 << 8 | k1, a
// triple as 2 << 24 | k0 << 16 | k1 << 8 | k2.
template <class Fn>
inline void for_each_gram(std::string_view text, const uint8_t *keys, Fn &&fn) {
  uint32_t before = 0;  // the two keys before, k1 in bits 0-7, k0 in 8-15
  int run = 0;          // non-blank keys up to here
  for (const char ch : text) {
    const auto byte = static_cast<uint8_t>(ch);
    if (byte == 0) break;
    const uint32_t key = keys[byte];
    if (key == kBlank) {
      run = 0;
      continue;
    }
    if (run >= 1) fn(uint32_t{1} << 24 | (before & 0xFF) << 8 | key);
    if (run >= 2) fn(uint32_t{2} << 24 | (before & 0xFFFF) << 8 | key);
    before = (before << 8 | key) & 0xFFFF;
    ++run;
  }
}

inline const uint8_t *keys_of(const GramKeys &keys) {
  return fts_key_table(keys.fold_case ? 1 : 0, keys.char_mode);
}

inline uint32_t crc_with_header(uint32_t header_crc, const unsigned char *data, size_t length) {
  uint8_t seed[4];
  put_le32(seed, header_crc);
  return fts_crc32c(fts_crc32c(0, seed, 4), data, length);
}

inline uint32_t chunk_crc(uint32_t header_crc, uint32_t chunk, const unsigned char *data, size_t length) {
  uint8_t seed[8];
  put_le32(seed, header_crc);
  put_le32(seed + 4, chunk);
  return fts_crc32c(fts_crc32c(0, seed, 8), data, length);
}

}  // namespace sigindex::cli::grams

#endif  // SIGINDEX_CLI_INDEX_GRAM_FORMAT_H_
