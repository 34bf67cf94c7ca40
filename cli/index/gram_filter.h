// A finer filter kept beside an index ("<index>.grams"), derived from the
// records' texts the way the sliced copy is derived from the signatures: for
// the letter pairs and triples that few records hold, the entries that hold
// them. A search ANDs it with the signature scan, so its candidates are the
// scan's less only entries that cannot match. The index stays the file of
// record: a filter that names another state of the index, or that is
// damaged, is not used, and the search is the scan's alone.
//
// Grams are taken as the engine takes pairs: over the character keys of a
// text (engine/char_key.h) up to its first zero byte, never across a blank.
// Every pair and every triple of adjacent keys is a gram. A record that
// holds a query holds every gram of the query's text, so an entry outside a
// gram's list cannot be a match.
//
// A gram is hashed into one of 2^kGramBucketBits buckets. A bucket whose
// grams occur in no record is absent: a query with one of them has no
// candidate. A bucket held by few records lists them (indexed); the others
// are common and filter nothing. Buckets are indexed rarest first while the
// lists stay within a budget of kGramBudgetPerEntry entries per record on
// average, and never one held by more than 1 / kGramMostShare of the
// records.
//
// Layout (integers little-endian):
//   0    8  magic "siggrm1\0"
//   8    4  version: 2 (1 kept its lists as LEB128 differences)
//  12    4  header bytes: 512
//  16    4  entries the filter was made from (signed 32-bit)
//  20    2  case folding of the index's keys (0 or 1)
//  22    2  character mode of the index's keys
//  24    4  bucket bits
//  28    4  dictionary entries D
//  32    4  bytes of the lists L
//  36    4  bytes per checked chunk of the lists: kGramChunk
//  40    2  length I of the index identity (0 to 64)
//  42   64  the index identity, then zeros
// 106  402  zeros
// 508    4  CRC-32C of bytes 0 to 507
// 512       the dictionary: D entries of 8 bytes, in ascending bucket order,
//           one for every bucket held by some record: the bucket number, with
//           bit 31 set when it is common; and the end of its list in the list
//           bytes (its start is the end of the entry before; a common
//           bucket's list is empty). Then the CRC-32C of (the header's
//           CRC-32C, the dictionary's bytes).
//           the lists: each the n entry numbers v_1 < ... < v_n of a listed
//           bucket (1 <= v_i <= N, N the entries at 16) as an Elias-Fano
//           code: n in LEB128 (at least 1; no longer than it needs); the n
//           low parts (v_i - 1) & (2^l - 1), l bits each, packed from bit 0
//           of the first byte up (bit k is bit k % 8 of byte k / 8), in
//           ceil(n * l / 8) bytes; then the high parts as a bit vector of
//           n + ((N - 1) >> l) + 1 bits in as many whole bytes, with bit
//           ((v_i - 1) >> l) + i - 1 set for every i and no other. l is
//           floor(log2(N / n)) when N / n >= 2, else 0, and is not stored;
//           unused bits of the last byte of each part are 0. A list whose
//           length is not the one n and N give, or whose bits give other than
//           n strictly ascending entries within 1 to N, is damaged.
//           Then a CRC-32C per chunk of kGramChunk list bytes (the last one
//           shorter), each of (the header's CRC-32C, the chunk's number, its
//           bytes).
#ifndef SIGINDEX_CLI_INDEX_GRAM_FILTER_H_
#define SIGINDEX_CLI_INDEX_GRAM_FILTER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io/file_access.h"

namespace sigindex::cli {

inline constexpr uint32_t kGramBucketBits = 21;
inline constexpr uint32_t kGramBudgetPerEntry = 4;
inline constexpr uint32_t kGramMostShare = 64;
inline constexpr uint32_t kGramChunk = 16384;
inline constexpr uint32_t kGramHeaderSize = 512;
inline constexpr uint16_t kGramIdentityMax = 64;

// "<index>.grams".
std::string grams_path_for(const std::string &index_path);

// The settings of the keys grams are taken over: the index's.
struct GramKeys {
  bool fold_case = true;
  uint16_t char_mode = 2;
};

// The distinct buckets of the grams of text, in no order.
std::vector<uint32_t> gram_buckets_of(std::string_view text, const GramKeys &keys);

// A filter opened for searches; shared by the threads of one search.
class GramFilter {
 public:
  // Opens the filter at path for an index whose keys are keys and whose
  // state is identity. Null, with why in *reason, when it is missing,
  // damaged (header or dictionary), or made from another state.
  static std::shared_ptr<const GramFilter> open(const std::string &path, const GramKeys &keys,
                                                const std::string &identity,
                                                std::string *reason);

  // The entries that can hold every gram of query (an engine query: the
  // text the engine takes a signature of), in ascending order; none when
  // no gram of the query is absent or indexed (the filter then says
  // nothing), or when a list it needs is damaged (damaged() is true from
  // then on, and the filter says nothing to any later query).
  std::optional<std::vector<int32_t>> entries_for(std::string_view query) const;

  bool damaged() const { return damaged_.load(std::memory_order_relaxed); }
  int32_t entries() const { return entries_; }
  // Buckets some record holds, and of those the ones listed (not common).
  uint32_t buckets_held() const { return dictionary_entries_; }
  uint32_t buckets_listed() const { return listed_; }
  // Bytes of the lists.
  uint64_t list_bytes() const { return list_bytes_; }
  const std::string &path() const { return file_.path(); }

 private:
  GramFilter(const std::string &path, const GramKeys &keys);
  // The dictionary entry of bucket b: its index, or -1 when absent.
  int64_t find(uint32_t bucket) const;
  // The entries of the list in list bytes [begin, end), read and checked
  // with the chunks it lies in; false when unreadable or damaged.
  bool decode(uint64_t begin, uint64_t end, std::vector<int32_t> &out) const;

  // Read, never mapped: a file cut short under a search is a short read,
  // and then damage, not a fault.
  InputFile file_;
  GramKeys keys_;
  int32_t entries_ = 0;
  uint32_t header_crc_ = 0;
  uint32_t dictionary_entries_ = 0;
  uint32_t listed_ = 0;
  std::vector<unsigned char> dictionary_;  // with its CRC-32C after it
  std::vector<unsigned char> chunk_crcs_;
  uint64_t lists_at_ = 0;  // the file offset of the lists
  uint64_t list_bytes_ = 0;
  mutable std::atomic<bool> damaged_{false};
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_GRAM_FILTER_H_
