// What the gram filter's reader and writer share (cli/index/gram_filter.h):
// the file's constants, how a gram is taken and hashed, and the checksums.
#ifndef SIGINDEX_CLI_INDEX_GRAM_FORMAT_H_
#define SIGINDEX_CLI_INDEX_GRAM_FORMAT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/index/gram_filter.h"
#include "engine/byte_order.h"
#include "engine/char_key.h"
#include "engine/sliced_signatures.h"

namespace sigindex::cli::grams {

inline constexpr char kMagic[8] = {'s', 'i', 'g', 'g', 'r', 'm', '1', '\0'};
inline constexpr uint32_t kVersion = 2;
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

// A list of n entries of a filter made from `entries` entries
// (gram_filter.h): its low bits, and its bytes.
inline uint32_t list_low_bits(uint64_t n, uint64_t entries) {
  const uint64_t ratio = entries / n;
  return ratio >= 2 ? static_cast<uint32_t>(std::bit_width(ratio)) - 1 : 0;
}
inline uint64_t leb128_bytes(uint64_t v) {
  uint64_t bytes = 1;
  for (; v >= 0x80; v >>= 7) ++bytes;
  return bytes;
}
inline uint64_t list_bytes_for(uint64_t n, uint64_t entries) {
  const uint32_t l = list_low_bits(n, entries);
  return leb128_bytes(n) + (n * l + 7) / 8 + (n + ((entries - 1) >> l) + 1 + 7) / 8;
}

// Appends the list of the n entries values (strictly ascending, within 1 to
// entries, n at least 1) to out (gram_filter_writer.cc).
void put_list(std::vector<unsigned char> &out, const uint32_t *values, uint64_t n,
              uint32_t entries);
// The same into the list_bytes_for(n, entries) bytes at at, which hold zeros.
void put_list_at(unsigned char *at, const uint32_t *values, uint64_t n, uint32_t entries);

// The entries of the list in bytes [p, p + size) of a filter made from
// `entries` entries, into out; false, with out unspecified, when the bytes
// are no list: its length not as its count and entries give, a count of 0
// or above entries, other than that many bits set in the high part, or
// entries not strictly ascending within 1 to entries (gram_filter.cc).
bool get_list(const unsigned char *p, uint64_t size, int32_t entries, std::vector<int32_t> &out);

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
