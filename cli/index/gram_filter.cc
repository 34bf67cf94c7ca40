/*
 * Opens the gram filter beside an index and narrows a query to the entries that can hold its
 * grams. Opening verifies the header, loads the dictionary and the chunk checksums, and refuses a
 * filter made for other keys or another state; the lists stay on disk. A query becomes a set of
 * buckets, each looked up in the dictionary; the lists found are read, checked, unpacked and
 * intersected. Lookups rely on the order of buckets and list ends that opening has verified. A
 * list that cannot be read or decoded marks the filter damaged, and from then on it gives no
 * answer.
 */
#include "cli/index/gram_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#include "cli/failure.h"
#include "cli/index/gram_format.h"
#include "engine/byte_order.h"

namespace sigindex::cli {

using namespace grams;

std::string grams_path_for(const std::string &index_path) { return index_path + ".grams"; }

// Sorted and without repeats, so a gram that recurs in the text, or grams that share a bucket,
// cost one lookup.
std::vector<uint32_t> gram_buckets_of(std::string_view text, const GramKeys &keys) {
  std::vector<uint32_t> out;
  for_each_gram(text, keys_of(keys), [&](uint32_t gram) { out.push_back(bucket_of(gram)); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace grams {
namespace {

// The little-endian word at p, of which only the first `bytes` (1 to 8) lie
// in the part read; the others are taken as 0.
uint64_t word_at(const unsigned char *p, uint64_t bytes) {
  // Near the end of the buffer the word is put together byte by byte, so that nothing past the
  // given bytes is read.
  if (bytes >= 8) return get_le64(p);
  uint64_t word = 0;
  for (uint64_t i = 0; i < bytes; ++i) word |= uint64_t{p[i]} << (8 * i);
  return word;
}

}  // namespace

// Unpacks an Elias-Fano list: the count n in LEB128, the low l bits of each value packed together,
// then a bit vector with one set bit per value for the high parts. Values are stored as entry
// number minus 1. On false, out may hold a partly filled list and must not be used.
bool get_list(const unsigned char *p, uint64_t size, int32_t entries, std::vector<int32_t> &out) {
  out.clear();
  uint64_t n = 0;
  uint64_t at = 0;
  for (int shift = 0;; shift += 7) {
    // Five bytes at most, with shifts 0 to 28; a count that runs on or is cut off is refused.
    if (at >= size || shift > 28) return false;
    const unsigned char byte = p[at++];
    n |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  const auto total = static_cast<uint64_t>(entries < 0 ? 0 : entries);
  // A padded count is refused too: 0x85 0x00 also reads as 5 but takes two bytes where one is
  // enough. As n is at most total here, the resize below is bounded by the index's entry count.
  if (n == 0 || n > total || at != leb128_bytes(n) || size != list_bytes_for(n, total)) {
    return false;
  }
  const uint32_t l = list_low_bits(n, total);
  const unsigned char *low = p + at;
  const uint64_t low_bits = n * l;
  const uint64_t low_bytes = (low_bits + 7) / 8;
  // The bits left over after the last low part must be clear: n = 3 and l = 3 take 9 bits, so the
  // upper 7 bits of the second byte are checked.
  if (low_bits % 8 != 0 && (low[low_bytes - 1] >> (low_bits % 8)) != 0) return false;
  const unsigned char *high = low + low_bytes;
  const uint64_t high_bytes = size - at - low_bytes;
  const uint64_t mask = (uint64_t{1} << l) - 1;
  out.resize(n);
  // Value i's high part is the number of clear bits before its set bit, i
  // the number of set bits: a bit beyond the vector's last value-bearing
  // one gives a high part above (N - 1) >> l, and so an entry above N.
  uint64_t i = 0;
  uint64_t previous = 0;
  for (uint64_t w = 0; w < high_bytes; w += 8) {
    uint64_t word = word_at(high + w, high_bytes - w);
    while (word != 0) {
      // More set bits than n would write past the end of out.
      if (i == n) return false;
      const uint64_t bit = w * 8 + static_cast<uint64_t>(std::countr_zero(word));
      word &= word - 1;
      // For l = 2, value i = 1 with its set bit at 4 has the high part 3; low bits of 1 make it 3
      // * 4 + 1 = 13, which is entry 14.
      uint64_t value = (bit - i) << l;
      if (l > 0) {
        const uint64_t from = i * l;
        // The word may run on into the high part: its bits are masked off.
        value |= (word_at(low + from / 8, size - at - from / 8) >> (from % 8)) & mask;
      }
      ++value;
      // Strictly ascending within 1 to total: the intersection in entries_for needs sorted lists.
      if (value <= previous || value > total) return false;
      out[i++] = static_cast<int32_t>(value);
      previous = value;
    }
  }
  return i == n;
}

}  // namespace grams

GramFilter::GramFilter(const std::string &path, const GramKeys &keys)
    : file_(path), keys_(keys) {}

// Every refusal returns null and puts its cause in reason, if given; on success reason is left as
// it was. Failures from the file are caught here as well, so a bad filter does not end the search.
std::shared_ptr<const GramFilter> GramFilter::open(const std::string &path, const GramKeys &keys,
                                                   const std::string &identity,
                                                   std::string *reason) {
  const auto refuse = [&](const std::string &why) -> std::shared_ptr<const GramFilter> {
    if (reason) *reason = why;
    return nullptr;
  };
  if (!path_exists(path)) return refuse("no gram filter beside the index (" + path + ")");
  const std::string damaged = "the gram filter " + path + " is damaged or not a gram filter";
  std::shared_ptr<GramFilter> f;
  uint8_t p[kGramHeaderSize];
  uint64_t size = 0;
  try {
    f.reset(new GramFilter(path, keys));
    size = f->file_.size();
    // The smallest filter is a header and the checksum of an empty dictionary.
    if (size < kGramHeaderSize + 4 || f->file_.read_at(0, p, sizeof p) != sizeof p) {
      return refuse(damaged);
    }
  } catch (const Failure &failure) {
    return refuse(failure.what());
  }
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || get_le32(p + 8) != kVersion ||
      get_le32(p + 12) != kGramHeaderSize || get_le32(p + 508) != fts_crc32c(0, p, 508)) {
    return refuse(damaged);
  }
  f->header_crc_ = get_le32(p + 508);
  const auto entries = static_cast<int32_t>(get_le32(p + 16));
  const uint16_t identity_length = get_le16(p + 40);
  // Other keys would cut a query into other grams than those the lists were made from, so the
  // filter must match them exactly.
  const bool same_keys = get_le16(p + 20) == (keys.fold_case ? 1 : 0) &&
                         get_le16(p + 22) == keys.char_mode &&
                         get_le32(p + 24) == kGramBucketBits;
  if (entries < 0 || get_le32(p + 36) != kGramChunk || identity_length > kGramIdentityMax) {
    return refuse(damaged);
  }
  if (!same_keys || identity.size() != identity_length ||
      std::memcmp(p + 42, identity.data(), identity_length) != 0) {
    return refuse("the gram filter " + path + " was made from another state of the index");
  }
  const uint64_t d = get_le32(p + 28);
  const uint64_t l = get_le32(p + 32);
  const uint64_t chunks = (l + kGramChunk - 1) / kGramChunk;
  // Header, d dictionary entries and their checksum, l bytes of lists, then one checksum per
  // chunk, the last chunk perhaps short. Checking the exact size first keeps the allocations below
  // within the size of the real file.
  if (size != kGramHeaderSize + d * kDictionaryEntryBytes + 4 + l + 4 * chunks) {
    return refuse(damaged);
  }
  // The dictionary and the chunks' checksums are read once; the lists when
  // a query needs them.
  try {
    f->dictionary_.resize(d * kDictionaryEntryBytes + 4);
    f->chunk_crcs_.resize(4 * chunks);
    const uint64_t lists_at = kGramHeaderSize + d * kDictionaryEntryBytes + 4;
    if (f->file_.read_at(kGramHeaderSize, f->dictionary_.data(), f->dictionary_.size()) !=
            f->dictionary_.size() ||
        f->file_.read_at(lists_at + l, f->chunk_crcs_.data(), f->chunk_crcs_.size()) !=
            f->chunk_crcs_.size()) {
      return refuse(damaged);
    }
    f->lists_at_ = lists_at;
  } catch (const Failure &failure) {
    return refuse(failure.what());
  } catch (const std::bad_alloc &) {
    return refuse("no memory for the gram filter " + path);
  }
  const unsigned char *dictionary = f->dictionary_.data();
  if (get_le32(dictionary + d * kDictionaryEntryBytes) !=
      crc_with_header(f->header_crc_, dictionary, d * kDictionaryEntryBytes)) {
    return refuse(damaged);
  }
  // Buckets ascending, list ends never falling and within the lists.
  uint32_t previous_bucket = 0;
  uint32_t previous_end = 0;
  for (uint64_t i = 0; i < d; ++i) {
    const uint32_t word = get_le32(dictionary + i * kDictionaryEntryBytes);
    const uint32_t bucket = word & ~kCommonBit;
    const uint32_t end = get_le32(dictionary + i * kDictionaryEntryBytes + 4);
    // A list begins where the one before it ends, so a falling end would give a range that ends
    // before it begins; find needs the buckets in strict order.
    if ((i > 0 && bucket <= previous_bucket) || bucket >= kBuckets || end < previous_end ||
        end > l) {
      return refuse(damaged);
    }
    previous_bucket = bucket;
    previous_end = end;
    if ((word & kCommonBit) == 0) ++f->listed_;
  }
  f->entries_ = entries;
  f->dictionary_entries_ = static_cast<uint32_t>(d);
  f->list_bytes_ = l;
  return f;
}

// Binary search for the first bucket not below the one sought; gives its position in the
// dictionary, or -1. The common flag shares the word with the bucket and is masked off before
// comparing.
int64_t GramFilter::find(uint32_t bucket) const {
  const unsigned char *dictionary = dictionary_.data();
  uint32_t low = 0;
  uint32_t high = dictionary_entries_;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint32_t at = get_le32(dictionary + uint64_t{mid} * kDictionaryEntryBytes) & ~kCommonBit;
    if (at < bucket) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < dictionary_entries_ &&
      (get_le32(dictionary + uint64_t{low} * kDictionaryEntryBytes) & ~kCommonBit) == bucket) {
    return low;
  }
  return -1;
}

bool GramFilter::decode(uint64_t begin, uint64_t end, std::vector<int32_t> &out) const {
  out.clear();
  if (begin >= end) return false;  // a listed bucket lists at least one entry
  // The whole chunks the list lies in, read and checked.
  const uint64_t first = begin / kGramChunk;
  // The end is exclusive, hence end - 1. If chunks were 100 bytes, a list at 150 to 300 would lie
  // in chunks 1 and 2, and bytes 100 to 300 would be read.
  const uint64_t last = (end - 1) / kGramChunk;
  const uint64_t from = first * kGramChunk;
  const uint64_t to = std::min<uint64_t>((last + 1) * kGramChunk, list_bytes_);
  std::vector<unsigned char> bytes(static_cast<size_t>(to - from));
  try {
    if (file_.read_at(lists_at_ + from, bytes.data(), bytes.size()) != bytes.size()) return false;
  } catch (const Failure &) {
    return false;  // unreadable now: the filter says nothing more
  }
  for (uint64_t c = first; c <= last; ++c) {
    const uint64_t at = c * kGramChunk - from;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kGramChunk, bytes.size() - at));
    // The checksum also takes in the header's checksum and the chunk's number, which ties a chunk
    // to its file and its place.
    if (get_le32(chunk_crcs_.data() + 4 * c) !=
        chunk_crc(header_crc_, static_cast<uint32_t>(c), bytes.data() + at, length)) {
      return false;
    }
  }
  return get_list(bytes.data() + (begin - from), end - begin, entries_, out);
}

// No value means that the filter cannot narrow this query and the caller must do without it; an
// empty list means that no entry can match. Otherwise the entries are ascending candidates, not
// proven matches, since common buckets are passed over.
std::optional<std::vector<int32_t>> GramFilter::entries_for(std::string_view query) const {
  if (damaged()) return std::nullopt;
  struct Range {
    uint64_t begin, end;
  };
  std::vector<Range> ranges;
  for (const uint32_t bucket : gram_buckets_of(query, keys_)) {
    const int64_t i = find(bucket);
    if (i < 0) return std::vector<int32_t>{};  // no record holds this gram
    const unsigned char *entry =
        dictionary_.data() + static_cast<uint64_t>(i) * kDictionaryEntryBytes;
    // A common bucket is in the dictionary but has no list to narrow by.
    if (get_le32(entry) & kCommonBit) continue;
    const uint64_t begin = i == 0 ? 0 : get_le32(entry - kDictionaryEntryBytes + 4);
    ranges.push_back({begin, get_le32(entry + 4)});
  }
  if (ranges.empty()) return std::nullopt;
  // Shortest list first, by bytes: the running result starts small, and once it is empty the
  // longer lists are never read. Ranges of 900, 7 and 40 bytes are taken as 7, 40, 900.
  std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) {
    return a.end - a.begin < b.end - b.begin;
  });
  std::vector<int32_t> result;
  std::vector<int32_t> list;
  std::vector<int32_t> both;
  for (size_t r = 0; r < ranges.size(); ++r) {
    if (!decode(ranges[r].begin, ranges[r].end, r == 0 ? result : list)) {
      // Seen by every handle that shares this filter. Relaxed order is enough, as the flag
      // publishes no other data.
      damaged_.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (r == 0) continue;
    both.clear();
    std::set_intersection(result.begin(), result.end(), list.begin(), list.end(),
                          std::back_inserter(both));
    result.swap(both);
    if (result.empty()) break;
  }
  return result;
}

}  // namespace sigindex::cli
