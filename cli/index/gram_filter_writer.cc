#include "cli/index/gram_filter_writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/failure.h"
#include "cli/index/gram_format.h"
#include "cli/index/signature_form.h"
#include "engine/byte_order.h"
#include "text/utf8.h"

namespace sigindex::cli {
namespace {

using namespace grams;

// A bucket and how many records hold it.
struct BucketCount {
  uint32_t bucket;
  uint32_t count;
};
// Where a thread writes a listed bucket's records next in the lists, and
// where its part of them ends.
struct Cursor {
  uint64_t next = 0;
  uint64_t end = 0;
};
inline constexpr uint64_t kNotListed = std::numeric_limits<uint64_t>::max();

// Calls fn(entry, bucket) for every gram of the signature form of every
// live record first..last of records, repeats included. Returns a
// fingerprint of the grams met and of the records deleted: a reading that
// met other grams than another gives another fingerprint (but for a chance
// of one in 2^64), so that a source that changed between the readings of
// one filter is seen.
template <class Fn>
uint64_t each_bucket_of_records(RecordReader &records, const uint8_t *key_table, bool fold_case,
                                uint64_t first, uint64_t last, Fn &&fn) {
  std::string form;
  uint64_t fingerprint = 0;
  // Summed, so that grams on threads add up to the same; mixed, so that the
  // sum is not one of the plain values' sums.
  const auto mix = [](uint64_t v) {
    v *= 0xBF58476D1CE4E5B9u;
    return v ^ (v >> 31);
  };
  for (uint64_t e = first; e <= last; ++e) {
    if (records.deleted(e)) {
      fingerprint += mix(e << 32 | kBuckets);
      continue;
    }
    std::string_view text = records.text_view(e);
    // An ASCII text's signature form differs from it only in letter case,
    // which the keys fold as the form would: its grams are the text's own.
    if (!text::is_ascii(text)) {
      form = signature_form(text, fold_case);
      text = form;
    }
    const auto entry = static_cast<uint32_t>(e);
    for_each_gram(text, key_table, [&](uint32_t gram) {
      const uint32_t bucket = bucket_of(gram);
      fingerprint += mix(uint64_t{entry} << 32 | bucket);
      fn(entry, bucket);
    });
  }
  return fingerprint;
}

// The readers of a filter's threads, one each, over consecutive ranges of
// records: records that can be read on several threads (a line file) are,
// others on one.
struct Readers {
  std::vector<std::unique_ptr<RecordReader>> own;
  std::vector<RecordReader *> readers;
  std::vector<uint64_t> first;  // of thread t's range; first[t + 1] - 1 its last

  Readers(RecordReader &records, unsigned most_threads) {
    const uint64_t n = records.count();
    const uint64_t most = std::min<uint64_t>(
        {kMostThreads, most_threads > 0 ? most_threads : kMostThreads,
         std::max(1u, std::thread::hardware_concurrency()),
         std::max<uint64_t>(1, n / kLeastPerThread)});
    readers.push_back(&records);
    while (readers.size() < most) {
      std::unique_ptr<RecordReader> another = records.reader_for_another_thread();
      if (!another) break;
      own.push_back(std::move(another));
      readers.push_back(own.back().get());
    }
    const size_t threads = readers.size();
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
    for (size_t t = 1; t < size(); ++t) {
      // A thread that cannot be started: its part is done here.
      try {
        helpers.emplace_back(guarded, t);
      } catch (const std::system_error &) {
        guarded(t);
      }
    }
    guarded(0);
    for (std::thread &h : helpers) h.join();
    for (const std::exception_ptr &e : failed) {
      if (e) std::rethrow_exception(e);
    }
  }

  static constexpr uint64_t kMostThreads = 16;
  static constexpr uint64_t kLeastPerThread = 4096;
};

}  // namespace

void grams::put_list_at(unsigned char *at, const uint32_t *values, uint64_t n,
                        uint32_t entries) {
  unsigned char *low = at;
  for (uint64_t v = n; ; v >>= 7) {
    *low++ = static_cast<unsigned char>(v >= 0x80 ? (v & 0x7F) | 0x80 : v);
    if (v < 0x80) break;
  }
  const uint32_t l = list_low_bits(n, entries);
  const uint64_t low_bytes = (n * l + 7) / 8;
  unsigned char *high = low + low_bytes;
  const uint64_t mask = (uint64_t{1} << l) - 1;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t v = uint64_t{values[i]} - 1;
    const uint64_t from = i * l;
    for (uint64_t bits = (v & mask) << (from % 8), k = from / 8; bits != 0; bits >>= 8, ++k) {
      low[k] = static_cast<unsigned char>(low[k] | (bits & 0xFF));
    }
    const uint64_t bit = (v >> l) + i;
    high[bit / 8] = static_cast<unsigned char>(high[bit / 8] | 1u << (bit % 8));
  }
}

void grams::put_list(std::vector<unsigned char> &out, const uint32_t *values, uint64_t n,
                     uint32_t entries) {
  const size_t at = out.size();
  out.resize(at + list_bytes_for(n, entries), 0);
  put_list_at(out.data() + at, values, n, entries);
}

GramLists make_gram_lists(RecordReader &records, const GramKeys &keys,
                          const std::string &grams_path, unsigned most_threads) {
  const uint64_t n = records.count();
  if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    fail(grams_path, "too many records for a gram filter");
  }
  const uint8_t *key_table = keys_of(keys);
  Readers readers(records, most_threads);
  const size_t threads = readers.size();

  // First reading: how many records of each thread's range hold each bucket.
  // A thread's table keeps, per bucket, the count in its high half and the
  // last record counted in its low half (so that a record counts once): one
  // cache line a gram. The buckets its records hold are then taken out of
  // it, ascending, with their counts; the table stays for the second
  // reading, whose pages are then already in place.
  std::vector<std::vector<uint64_t>> table(threads);
  std::vector<std::vector<BucketCount>> held_by(threads);
  std::vector<uint64_t> fingerprint(threads, 0);
  readers.run([&](size_t t) {
    std::vector<uint64_t> &seen = table[t];
    seen.assign(kBuckets, 0);
    fingerprint[t] = each_bucket_of_records(
        *readers.readers[t], key_table, keys.fold_case, readers.first[t],
        readers.first[t + 1] - 1, [&](uint32_t e, uint32_t b) {
          // Without a branch: a gram seen again in the same record is most
          // of them, and which one is no guess.
          uint64_t &s = seen[b];
          const uint64_t again = static_cast<uint32_t>(s) == e ? 1 : 0;
          s = ((s >> 32) + 1 - again) << 32 | e;
        });
    std::vector<BucketCount> &held = held_by[t];
    for (uint32_t b = 0; b < kBuckets; ++b) {
      if (seen[b] != 0) held.push_back({b, static_cast<uint32_t>(seen[b] >> 32)});
    }
  });

  // The buckets held anywhere, ascending, with their counts over all
  // threads (place: a bucket's index among them, plus one).
  std::vector<uint32_t> place(kBuckets, 0);
  std::vector<BucketCount> held;
  for (const std::vector<BucketCount> &of_thread : held_by) {
    for (const BucketCount &c : of_thread) {
      if (place[c.bucket] == 0) held.push_back({c.bucket, 0});
      place[c.bucket] = 1;
    }
  }
  std::sort(held.begin(), held.end(),
            [](const BucketCount &a, const BucketCount &b) { return a.bucket < b.bucket; });
  for (size_t k = 0; k < held.size(); ++k) place[held[k].bucket] = static_cast<uint32_t>(k + 1);
  for (const std::vector<BucketCount> &of_thread : held_by) {
    for (const BucketCount &c : of_thread) held[place[c.bucket] - 1].count += c.count;
  }

  // The buckets listed: rarest first, within the budget.
  const uint64_t most_held = std::max<uint64_t>(1, n / kGramMostShare);
  std::vector<uint64_t> of_count(most_held + 1, 0);
  for (const BucketCount &c : held) {
    if (c.count <= most_held) ++of_count[c.count];
  }
  uint64_t budget = n * kGramBudgetPerEntry;
  uint64_t limit = 0;  // buckets held by at most limit records are listed
  for (uint64_t c = 1; c <= most_held; ++c) {
    if (of_count[c] * c > budget) break;
    budget -= of_count[c] * c;
    limit = c;
  }
  // Where each listed bucket's entries go in lists (the buckets ascending),
  // and where its list's bytes go (the lists' ends are 32-bit: a list that
  // would end beyond them is not listed after all).
  std::vector<uint64_t> start(held.size(), kNotListed);
  std::vector<uint64_t> byte_at(held.size(), 0);
  uint64_t listed = 0;
  uint64_t list_bytes = 0;
  for (size_t k = 0; k < held.size(); ++k) {
    if (held[k].count > limit) continue;
    const uint64_t bytes = list_bytes_for(held[k].count, n);
    if (list_bytes + bytes > std::numeric_limits<uint32_t>::max()) continue;
    start[k] = listed;
    byte_at[k] = list_bytes;
    listed += held[k].count;
    list_bytes += bytes;
  }

  // Second reading: the listed buckets' records, each thread's after those
  // of the threads before it in the bucket's part of lists. Thread t's
  // cursors are [next, end) of its part of each listed bucket; a bucket its
  // first reading did not see gets an empty one, so that a record holding it
  // now is seen as a change.
  std::vector<uint32_t> lists(listed);
  // The listed buckets, numbered 0 up (a held bucket's number: of_held).
  std::vector<uint32_t> of_held(held.size(), 0);
  std::vector<uint64_t> listed_start;
  for (size_t k = 0; k < held.size(); ++k) {
    if (start[k] == kNotListed) continue;
    of_held[k] = static_cast<uint32_t>(listed_start.size());
    listed_start.push_back(start[k]);
  }
  std::vector<std::vector<Cursor>> cursors(threads);
  {
    std::vector<uint64_t> before(listed_start.size(), 0);
    for (size_t t = 0; t < threads; ++t) {
      std::vector<Cursor> &mine = cursors[t];
      mine.resize(listed_start.size());
      for (size_t j = 0; j < listed_start.size(); ++j) {
        mine[j] = {listed_start[j] + before[j], listed_start[j] + before[j]};
      }
      for (const BucketCount &c : held_by[t]) {
        const size_t k = place[c.bucket] - 1;
        if (start[k] == kNotListed) continue;
        mine[of_held[k]].end += c.count;
        before[of_held[k]] += c.count;
      }
    }
  }
  std::vector<char> overran(threads, 0);  // or met other grams
  readers.run([&](size_t t) {
    // The table becomes, per bucket, the number of its list plus one (0: not
    // listed), which is that of the thread's cursor, in its high half and
    // the last record written in its low half.
    std::vector<uint64_t> &slot = table[t];
    for (const BucketCount &c : held_by[t]) slot[c.bucket] = 0;
    std::vector<Cursor> &mine = cursors[t];
    for (size_t k = 0; k < held.size(); ++k) {
      if (start[k] != kNotListed) slot[held[k].bucket] = uint64_t{of_held[k] + 1} << 32;
    }
    bool over = false;
    const uint64_t again = each_bucket_of_records(
        *readers.readers[t], key_table, keys.fold_case, readers.first[t],
        readers.first[t + 1] - 1, [&](uint32_t e, uint32_t b) {
          uint64_t &s = slot[b];
          if ((s >> 32) == 0 || static_cast<uint32_t>(s) == e) return;
          s = (s >> 32) << 32 | e;
          Cursor &c = mine[(s >> 32) - 1];
          if (c.next < c.end) {
            lists[c.next++] = e;
          } else {
            over = true;
          }
        });
    overran[t] = over || again != fingerprint[t] ? 1 : 0;
    std::vector<uint64_t>().swap(slot);
  });
  // A reader that gave other texts the second time: the filter would not be
  // the records'.
  for (size_t t = 0; t < threads; ++t) {
    bool changed = overran[t] != 0;
    for (const Cursor &c : cursors[t]) changed = changed || c.next != c.end;
    if (changed) fail(grams_path, "the records changed while the gram filter was made");
  }

  // The lists' bytes, each thread encoding the lists of a range of buckets.
  std::vector<unsigned char> bytes(list_bytes, 0);
  readers.run([&](size_t t) {
    for (size_t k = held.size() * t / threads; k < held.size() * (t + 1) / threads; ++k) {
      if (start[k] == kNotListed) continue;
      put_list_at(bytes.data() + byte_at[k], lists.data() + start[k], held[k].count,
                  static_cast<uint32_t>(n));
    }
  });
  std::vector<uint32_t>().swap(lists);

  // Each bucket held, ascending, and where its list ends (a common bucket's:
  // where the list before it ends).
  GramLists made;
  made.keys = keys;
  made.entries = static_cast<uint32_t>(n);
  made.bytes = std::move(bytes);
  std::vector<unsigned char> &dictionary = made.dictionary;
  dictionary.reserve(held.size() * kDictionaryEntryBytes);
  uint64_t ends = 0;
  for (size_t k = 0; k < held.size(); ++k) {
    const bool listed_here = start[k] != kNotListed;
    if (listed_here) ends = byte_at[k] + list_bytes_for(held[k].count, n);
    uint8_t entry[kDictionaryEntryBytes];
    put_le32(entry, held[k].bucket | (listed_here ? 0 : kCommonBit));
    put_le32(entry + 4, static_cast<uint32_t>(ends));
    dictionary.insert(dictionary.end(), entry, entry + kDictionaryEntryBytes);
  }
  return made;
}

std::unique_ptr<ReplacementFile> write_gram_lists(const GramLists &lists,
                                                  const std::string &identity,
                                                  const std::string &grams_path,
                                                  const std::string &folder) {
  if (identity.size() > kGramIdentityMax) fail(grams_path, "the index identity is too long");
  const GramKeys &keys = lists.keys;
  const std::vector<unsigned char> &dictionary = lists.dictionary;
  const std::vector<unsigned char> &bytes = lists.bytes;
  uint8_t header[kGramHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  put_le32(header + 8, kVersion);
  put_le32(header + 12, kGramHeaderSize);
  put_le32(header + 16, lists.entries);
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

std::unique_ptr<ReplacementFile> write_gram_filter(RecordReader &records, const GramKeys &keys,
                                                   const std::string &identity,
                                                   const std::string &grams_path,
                                                   const std::string &folder) {
  if (identity.size() > kGramIdentityMax) fail(grams_path, "the index identity is too long");
  return write_gram_lists(make_gram_lists(records, keys, grams_path), identity, grams_path,
                          folder);
}

void put_gram_filter_in_place(std::unique_ptr<ReplacementFile> written,
                              const std::string &grams_path, std::string *reason) noexcept {
  try {
    if (written) {
      written->commit();
      return;
    }
  } catch (const Failure &f) {
    if (reason) *reason = f.what();
  }
  try {
    if (path_exists(grams_path)) remove_file(grams_path);
  } catch (const Failure &) {
  }
}

}  // namespace sigindex::cli
