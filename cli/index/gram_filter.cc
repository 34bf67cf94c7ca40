#include "cli/index/gram_filter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "cli/failure.h"
#include "cli/index/signature_form.h"
#include "cli/source/line_file.h"
#include "engine/byte_order.h"
#include "engine/char_key.h"
#include "engine/sliced_signatures.h"
#include "text/utf8.h"

namespace sigindex::cli {
namespace {

constexpr char kMagic[8] = {'s', 'i', 'g', 'g', 'r', 'm', '1', '\0'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kBuckets = uint32_t{1} << kGramBucketBits;
constexpr uint32_t kCommonBit = uint32_t{1} << 31;
constexpr uint32_t kDictionaryEntryBytes = 8;

// A bucket's state while a filter is made.
enum : uint8_t { kAbsent = 0, kCommon = 1, kIndexed = 2 };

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

const uint8_t *keys_of(const GramKeys &keys) {
  return fts_key_table(keys.fold_case ? 1 : 0, keys.char_mode);
}

uint32_t crc_with_header(uint32_t header_crc, const unsigned char *data, size_t length) {
  uint8_t seed[4];
  put_le32(seed, header_crc);
  return fts_crc32c(fts_crc32c(0, seed, 4), data, length);
}

uint32_t chunk_crc(uint32_t header_crc, uint32_t chunk, const unsigned char *data, size_t length) {
  uint8_t seed[8];
  put_le32(seed, header_crc);
  put_le32(seed + 4, chunk);
  return fts_crc32c(fts_crc32c(0, seed, 8), data, length);
}

void put_leb128(std::vector<unsigned char> &out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

// Calls fn(entry, form) for every live record first..last of records, form
// its signature form.
template <class Fn>
void each_record(RecordReader &records, const GramKeys &keys, uint64_t first, uint64_t last,
                 Fn &&fn) {
  std::string form;
  for (uint64_t e = first; e <= last; ++e) {
    if (records.deleted(e)) continue;
    const std::string_view text = records.text_view(e);
    // An ASCII text's signature form differs from it only in letter case,
    // which the keys fold as the form would: its grams are the text's own.
    if (text::is_ascii(text)) {
      fn(static_cast<uint32_t>(e), text);
      continue;
    }
    form = signature_form(text, keys.fold_case);
    fn(static_cast<uint32_t>(e), std::string_view(form));
  }
}

// The readers of a filter's threads, one each, over consecutive ranges of
// records: a line file is read on several threads, any other source on one.
struct Readers {
  std::vector<std::unique_ptr<LineRecords>> own;
  std::vector<RecordReader *> readers;
  std::vector<uint64_t> first;  // of thread t's range; first[t + 1] - 1 its last

  explicit Readers(RecordReader &records) {
    const uint64_t n = records.count();
    auto *lines = dynamic_cast<LineRecords *>(&records);
    size_t threads = 1;
    if (lines != nullptr) {
      threads = std::min<uint64_t>({kMostThreads, std::max(1u, std::thread::hardware_concurrency()),
                                    std::max<uint64_t>(1, n / kLeastPerThread)});
    }
    readers.push_back(&records);
    for (size_t t = 1; t < threads; ++t) {
      own.push_back(lines->another_reader());
      readers.push_back(own.back().get());
    }
    for (size_t t = 0; t <= threads; ++t) first.push_back(1 + n * t / threads);
  }
  size_t size() const { return readers.size(); }

  // Runs work(t) for every thread t, on threads of their own but the first.
  template <class Work>
  void run(Work &&work) {
    std::vector<std::exception_ptr> failed(size());
    const auto guarded = [&](size_t t) {
      try {
        work(t);
      } catch (...) {
        failed[t] = std::current_exception();
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < size(); ++t) helpers.emplace_back(guarded, t);
    guarded(0);
    for (std::thread &h : helpers) h.join();
    for (const std::exception_ptr &e : failed) {
      if (e) std::rethrow_exception(e);
    }
  }

  static constexpr uint64_t kMostThreads = 8;
  static constexpr uint64_t kLeastPerThread = 65536;
};

}  // namespace

std::string grams_path_for(const std::string &index_path) { return index_path + ".grams"; }

std::vector<uint32_t> gram_buckets_of(std::string_view text, const GramKeys &keys) {
  std::vector<uint32_t> out;
  for_each_gram(text, keys_of(keys), [&](uint32_t gram) { out.push_back(bucket_of(gram)); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::unique_ptr<ReplacementFile> write_gram_filter(RecordReader &records, const GramKeys &keys,
                                                   const std::string &identity,
                                                   const std::string &grams_path,
                                                   const std::string &folder) {
  const uint64_t n = records.count();
  if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    fail(grams_path, "too many records for a gram filter");
  }
  if (identity.size() > kGramIdentityMax) fail(grams_path, "the index identity is too long");
  const uint8_t *key_table = keys_of(keys);
  Readers readers(records);
  const size_t threads = readers.size();

  // First reading: how many records of each thread's range hold each bucket
  // (last: the last record counted in it, so that a record counts once).
  std::vector<std::vector<uint32_t>> held_by(threads);
  readers.run([&](size_t t) {
    // A bucket's last record and count side by side: one cache line a gram.
    std::vector<uint64_t> seen(kBuckets, 0);
    each_record(*readers.readers[t], keys, readers.first[t], readers.first[t + 1] - 1,
                [&](uint32_t e, std::string_view form) {
                  for_each_gram(form, key_table, [&](uint32_t gram) {
                    uint64_t &s = seen[bucket_of(gram)];
                    if (static_cast<uint32_t>(s) != e) s = ((s >> 32) + 1) << 32 | e;
                  });
                });
    std::vector<uint32_t> &held = held_by[t];
    held.resize(kBuckets);
    for (uint32_t b = 0; b < kBuckets; ++b) held[b] = static_cast<uint32_t>(seen[b] >> 32);
  });
  std::vector<uint32_t> held = held_by[0];
  for (size_t t = 1; t < threads; ++t) {
    for (uint32_t b = 0; b < kBuckets; ++b) held[b] += held_by[t][b];
  }

  // The buckets listed: rarest first, within the budget.
  const uint64_t most_held = std::max<uint64_t>(1, n / kGramMostShare);
  std::vector<uint64_t> of_count(most_held + 1, 0);
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (held[b] > 0 && held[b] <= most_held) ++of_count[held[b]];
  }
  uint64_t budget = n * kGramBudgetPerEntry;
  uint64_t limit = 0;  // buckets held by at most limit records are listed
  for (uint64_t c = 1; c <= most_held; ++c) {
    if (of_count[c] * c > budget) break;
    budget -= of_count[c] * c;
    limit = c;
  }
  std::vector<uint8_t> state(kBuckets, kAbsent);
  std::vector<uint64_t> start(kBuckets, 0);
  uint64_t listed = 0;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (held[b] == 0) continue;
    state[b] = held[b] <= limit ? kIndexed : kCommon;
    if (state[b] == kIndexed) {
      start[b] = listed;
      listed += held[b];
    }
  }

  // Second reading: the listed buckets' records, each thread's after those
  // of the threads before it. held_by[t] becomes thread t's cursor, relative
  // to the bucket's start, and what it is to write is counted.
  std::vector<uint64_t> to_write(threads, 0);
  {
    std::vector<uint32_t> before(kBuckets, 0);
    for (size_t t = 0; t < threads; ++t) {
      for (uint32_t b = 0; b < kBuckets; ++b) {
        if (state[b] != kIndexed) continue;
        to_write[t] += held_by[t][b];
        const uint32_t mine = held_by[t][b];
        held_by[t][b] = before[b];
        before[b] += mine;
      }
    }
  }
  std::vector<uint32_t> lists(listed);
  std::vector<uint64_t> written(threads, 0);
  readers.run([&](size_t t) {
    std::vector<uint32_t> last(kBuckets, 0);
    std::vector<uint32_t> &cursor = held_by[t];
    each_record(*readers.readers[t], keys, readers.first[t], readers.first[t + 1] - 1,
                [&](uint32_t e, std::string_view form) {
                  for_each_gram(form, key_table, [&](uint32_t gram) {
                    const uint32_t b = bucket_of(gram);
                    if (state[b] == kIndexed && last[b] != e) {
                      last[b] = e;
                      if (cursor[b] < held[b]) lists[start[b] + cursor[b]++] = e;
                      ++written[t];
                    }
                  });
                });
  });
  // A reader that gave other texts the second time: the filter would not be
  // the records'.
  if (written != to_write) fail(grams_path, "the records changed while the gram filter was made");

  std::vector<unsigned char> dictionary;
  std::vector<unsigned char> bytes;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (state[b] == kAbsent) continue;
    uint32_t word = b;
    // A list takes at most 5 bytes an entry; the lists' ends are 32-bit.
    if (state[b] == kIndexed &&
        bytes.size() + uint64_t{held[b]} * 5 <= std::numeric_limits<uint32_t>::max()) {
      uint32_t previous = 0;
      for (uint64_t i = start[b]; i < start[b] + held[b]; ++i) {
        put_leb128(bytes, lists[i] - previous);
        previous = lists[i];
      }
    } else {
      word |= kCommonBit;
    }
    uint8_t entry[kDictionaryEntryBytes];
    put_le32(entry, word);
    put_le32(entry + 4, static_cast<uint32_t>(bytes.size()));
    dictionary.insert(dictionary.end(), entry, entry + kDictionaryEntryBytes);
  }

  uint8_t header[kGramHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  put_le32(header + 8, kVersion);
  put_le32(header + 12, kGramHeaderSize);
  put_le32(header + 16, static_cast<uint32_t>(n));
  put_le16(header + 20, keys.fold_case ? 1 : 0);
  put_le16(header + 22, keys.char_mode);
  put_le32(header + 24, kGramBucketBits);
  put_le32(header + 28, static_cast<uint32_t>(dictionary.size() / kDictionaryEntryBytes));
  put_le32(header + 32, static_cast<uint32_t>(bytes.size()));
  put_le32(header + 36, kGramChunk);
  put_le16(header + 40, static_cast<uint16_t>(identity.size()));
  std::memcpy(header + 42, identity.data(), identity.size());
  const uint32_t header_crc = fts_crc32c(0, header, 508);
  put_le32(header + 508, header_crc);

  auto out = std::make_unique<ReplacementFile>(grams_path, folder);
  out->write(header, sizeof header);
  out->write(dictionary.data(), dictionary.size());
  uint8_t crc[4];
  put_le32(crc, crc_with_header(header_crc, dictionary.data(), dictionary.size()));
  out->write(crc, 4);
  out->write(bytes.data(), bytes.size());
  std::vector<unsigned char> crcs;
  for (uint64_t at = 0, chunk = 0; at < bytes.size(); at += kGramChunk, ++chunk) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kGramChunk, bytes.size() - at));
    put_le32(crc, chunk_crc(header_crc, static_cast<uint32_t>(chunk), bytes.data() + at, length));
    crcs.insert(crcs.end(), crc, crc + 4);
  }
  out->write(crcs.data(), crcs.size());
  out->finish();
  return out;
}

void put_gram_filter_in_place(std::unique_ptr<ReplacementFile> written,
                              const std::string &grams_path) noexcept {
  try {
    if (written) {
      written->commit();
      return;
    }
  } catch (const Failure &) {
  }
  try {
    if (path_exists(grams_path)) remove_file(grams_path);
  } catch (const Failure &) {
  }
}

GramFilter::GramFilter(const std::string &path, const GramKeys &keys)
    : file_(path, "the gram filter was cut short while it was read"), keys_(keys) {}

std::shared_ptr<const GramFilter> GramFilter::open(const std::string &path, const GramKeys &keys,
                                                   const std::string &identity,
                                                   std::string *reason) {
  const auto refuse = [&](const std::string &why) -> std::shared_ptr<const GramFilter> {
    if (reason) *reason = why;
    return nullptr;
  };
  if (!path_exists(path)) return refuse("no gram filter beside the index (" + path + ")");
  std::shared_ptr<GramFilter> f;
  try {
    f.reset(new GramFilter(path, keys));
  } catch (const Failure &failure) {
    return refuse(failure.what());
  }
  const std::string damaged = "the gram filter " + path + " is damaged or not a gram filter";
  const unsigned char *p = f->file_.data();
  const uint64_t size = f->file_.size();
  if (size < kGramHeaderSize + 4 || std::memcmp(p, kMagic, sizeof kMagic) != 0 ||
      get_le32(p + 8) != kVersion || get_le32(p + 12) != kGramHeaderSize ||
      get_le32(p + 508) != fts_crc32c(0, p, 508)) {
    return refuse(damaged);
  }
  f->header_crc_ = get_le32(p + 508);
  const auto entries = static_cast<int32_t>(get_le32(p + 16));
  const uint16_t identity_length = get_le16(p + 40);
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
  if (size != kGramHeaderSize + d * kDictionaryEntryBytes + 4 + l + 4 * chunks) {
    return refuse(damaged);
  }
  const unsigned char *dictionary = p + kGramHeaderSize;
  if (get_le32(dictionary + d * kDictionaryEntryBytes) !=
      crc_with_header(f->header_crc_, dictionary, d * kDictionaryEntryBytes)) {
    return refuse(damaged);
  }
  // Buckets ascending, list ends never falling and within the lists.
  uint32_t previous_bucket = 0;
  uint32_t previous_end = 0;
  for (uint64_t i = 0; i < d; ++i) {
    const uint32_t bucket = get_le32(dictionary + i * kDictionaryEntryBytes) & ~kCommonBit;
    const uint32_t end = get_le32(dictionary + i * kDictionaryEntryBytes + 4);
    if ((i > 0 && bucket <= previous_bucket) || bucket >= kBuckets || end < previous_end ||
        end > l) {
      return refuse(damaged);
    }
    previous_bucket = bucket;
    previous_end = end;
  }
  f->entries_ = entries;
  f->dictionary_entries_ = static_cast<uint32_t>(d);
  f->dictionary_ = dictionary;
  f->lists_ = dictionary + d * kDictionaryEntryBytes + 4;
  f->list_bytes_ = l;
  f->chunk_crcs_ = f->lists_ + l;
  f->chunk_checked_ = std::make_unique<std::atomic<uint8_t>[]>(chunks);
  return f;
}

int64_t GramFilter::find(uint32_t bucket) const {
  uint32_t low = 0;
  uint32_t high = dictionary_entries_;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint32_t at = get_le32(dictionary_ + uint64_t{mid} * kDictionaryEntryBytes) & ~kCommonBit;
    if (at < bucket) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < dictionary_entries_ &&
      (get_le32(dictionary_ + uint64_t{low} * kDictionaryEntryBytes) & ~kCommonBit) == bucket) {
    return low;
  }
  return -1;
}

bool GramFilter::chunks_sound(uint64_t begin, uint64_t end) const {
  if (begin >= end) return true;
  for (uint64_t c = begin / kGramChunk; c <= (end - 1) / kGramChunk; ++c) {
    const uint8_t seen = chunk_checked_[c].load(std::memory_order_relaxed);
    if (seen == 1) continue;
    if (seen == 2) return false;
    const uint64_t at = c * kGramChunk;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kGramChunk, list_bytes_ - at));
    const bool sound = get_le32(chunk_crcs_ + 4 * c) ==
                       chunk_crc(header_crc_, static_cast<uint32_t>(c), lists_ + at, length);
    chunk_checked_[c].store(sound ? 1 : 2, std::memory_order_relaxed);
    if (!sound) return false;
  }
  return true;
}

bool GramFilter::decode(uint64_t begin, uint64_t end, std::vector<int32_t> &out) const {
  out.clear();
  if (!chunks_sound(begin, end)) return false;
  uint64_t value = 0;
  uint64_t at = begin;
  while (at < end) {
    uint64_t delta = 0;
    int shift = 0;
    for (;;) {
      if (at >= end || shift > 28) return false;
      const unsigned char byte = lists_[at++];
      delta |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    value += delta;
    if (delta == 0 || value > static_cast<uint64_t>(entries_)) return false;
    out.push_back(static_cast<int32_t>(value));
  }
  return true;
}

std::optional<std::vector<int32_t>> GramFilter::entries_for(std::string_view query) const {
  if (damaged()) return std::nullopt;
  struct Range {
    uint64_t begin, end;
  };
  std::vector<Range> ranges;
  for (const uint32_t bucket : gram_buckets_of(query, keys_)) {
    const int64_t i = find(bucket);
    if (i < 0) return std::vector<int32_t>{};  // no record holds this gram
    const unsigned char *entry = dictionary_ + static_cast<uint64_t>(i) * kDictionaryEntryBytes;
    if (get_le32(entry) & kCommonBit) continue;
    const uint64_t begin = i == 0 ? 0 : get_le32(entry - kDictionaryEntryBytes + 4);
    ranges.push_back({begin, get_le32(entry + 4)});
  }
  if (ranges.empty()) return std::nullopt;
  std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) {
    return a.end - a.begin < b.end - b.begin;
  });
  std::vector<int32_t> result;
  std::vector<int32_t> list;
  std::vector<int32_t> both;
  for (size_t r = 0; r < ranges.size(); ++r) {
    if (!decode(ranges[r].begin, ranges[r].end, r == 0 ? result : list)) {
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
