// Writes the seed corpora of the fuzz targets: small index files that the
// engine itself wrote (with the input prefix of the index file target),
// texts and queries for verification, lists of host calls, and the sliced
// copy and gram filter of the fixed index and records of their targets. The files
// are kept in fuzz/corpus/<target>/; run this again after a change of the
// file format or of a target's input layout:
//
//   sigindex_fuzz_corpus <repository>/fuzz/corpus

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/file_layer.h"
#include "fuzz/support/gram_filter_fixture.h"
#include "fuzz/support/memory_files.h"
#include "fuzz/support/sliced_copy_fixture.h"
#include "host/host_memory.h"
#include "sigindex/sigindex.h"

namespace sigindex::fuzzing {
using Bytes = std::vector<uint8_t>;

namespace {

std::filesystem::path g_root;

void write_seed(const std::string &target, const std::string &name, const Bytes &bytes) {
  const auto folder = g_root / target;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// An index made by the engine in memory: n entries, every `del`th deleted.
Bytes engine_index(int16_t size_code, int8_t fold, int16_t mode, int n, int del) {
  fuzzing::use_memory_files();
  const char *path = "/seed.idx";
  const int16_t h = sigindex_create(path, 1, size_code, fold, mode);
  for (int i = 1; i <= n; ++i) {
    const std::string text =
        "record " + std::to_string(i) + " smith john church " + std::to_string(1800 + i);
    sigindex_add(h, text.c_str());
  }
  if (del > 0) {
    for (int i = del; i <= n; i += del) sigindex_delete(h, i);
  }
  sigindex_close(h);
  return *fuzzing::find_file(path);
}

void index_file_seeds() {
  struct Seed {
    const char *name;
    int16_t size_code;
    int8_t fold;
    int16_t mode;
    int entries;
    int del;
  };
  const Seed seeds[] = {
      {"empty16", 1, 1, 1, 0, 0},  {"one16", 1, 1, 1, 1, 0},        {"three32pair", 2, 1, 1, 3, 2},
      {"block16", 1, 1, 1, 64, 7}, {"block16plus", 1, 1, 1, 65, 0}, {"many64", 3, 0, 2, 100, 3},
      {"raw32", 2, 0, 2, 40, 5},   {"mode5_16", 1, 1, 5, 20, 0},
  };
  for (const Seed &s : seeds) {
    const Bytes file = engine_index(s.size_code, s.fold, s.mode, s.entries, s.del);
    for (uint8_t flags = 0; flags < 4; ++flags) {
      Bytes in = {static_cast<uint8_t>(flags | (flags << 2)), 0, 0,
                  static_cast<uint8_t>(7 * flags + 1)};
      in.insert(in.end(), file.begin(), file.end());
      write_seed("index_file", std::string(s.name) + "_flags" + std::to_string(flags), in);
    }
  }
  // Files a crash or a stranger leaves: a stale count, a torn signature, a
  // short header; and runs with a failing call.
  Bytes file = engine_index(1, 1, 1, 10, 0);
  Bytes stale = file;
  put_le32(stale.data(), 4);
  Bytes torn = file;
  torn.resize(torn.size() - 5);
  Bytes short_header(file.begin(), file.begin() + 300);
  const std::pair<const char *, Bytes *> odd[] = {
      {"stale_count", &stale}, {"torn", &torn}, {"short", &short_header}};
  for (const auto &[name, bytes] : odd) {
    for (uint8_t flags : {0, 1}) {
      Bytes in = {flags, 0, 0, 3};
      in.insert(in.end(), bytes->begin(), bytes->end());
      write_seed("index_file", std::string(name) + "_flags" + std::to_string(flags), in);
    }
  }
  for (uint16_t fault : {1, 6, 14, 30}) {
    for (uint8_t control : {0x00, 0x01, 0x11}) {
      Bytes in = {control, static_cast<uint8_t>(fault), 0, static_cast<uint8_t>(fault)};
      in.insert(in.end(), file.begin(), file.end());
      write_seed("index_file", "fault" + std::to_string(fault) + "_" + std::to_string(control), in);
    }
  }
}

void verify_seeds() {
  struct Seed {
    const char *text;
    const char *query;
  };
  const Seed seeds[] = {
      {"the other end", "ther"},
      {"the other end", "  the\tend "},
      {"ABCD", "ab"},
      {"ABCD", "CD"},
      {"ABCD", "abcd"},
      {"x", "x"},
      {"AAAAAAAB", "AAAB"},
      {"Smith, John 1851", "smith 1851"},
      {"tab\there", "b h"},
      {"\xc1\xe1 mixed", "Aa"},
      {"", "x"},
      {"short", "a much longer query"},
      {"words only", " \t "},
  };
  // Every match type (and one that is none) under two settings each.
  int i = 0;
  for (const Seed &s : seeds) {
    for (uint8_t type = 0; type <= 5; ++type) {
      const uint8_t settings =
          (i % 2 == 0) ? 0x05 : 0x0a;  // 32 bytes, folding, 7-bit / 64 bytes, 8-bit
      Bytes in = {settings, static_cast<uint8_t>(type + 1)};
      in.insert(in.end(), s.text, s.text + std::string(s.text).size());
      in.push_back(0);
      in.insert(in.end(), s.query, s.query + std::string(s.query).size());
      write_seed("verify", "seed" + std::to_string(i++), in);
    }
  }
  // A pattern past the Horspool search's 255 bytes.
  Bytes in = {0x05, 4};
  const std::string text(600, 'q');
  in.insert(in.end(), text.begin(), text.end());
  in.push_back(0);
  in.insert(in.end(), text.begin(), text.begin() + 300);
  write_seed("verify", "long_pattern", in);
}

// Host call inputs, in the layout of host_calls_fuzzer.cc.
struct Calls {
  Bytes bytes;
  Calls &call(uint8_t function, uint8_t count) {
    bytes.push_back(function);
    bytes.push_back(count);
    return *this;
  }
  Calls &path(const std::string &name) { return text(1, name); }
  Calls &text(uint8_t kind, const std::string &t) {
    bytes.push_back(kind);
    bytes.push_back(static_cast<uint8_t>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  Calls &number(int8_t n) {
    bytes.push_back(5);
    bytes.push_back(static_cast<uint8_t>(n));
    return *this;
  }
  Calls &logical(bool b) {
    bytes.push_back(8);
    bytes.push_back(b ? 1 : 0);
    return *this;
  }
};

void host_call_seeds() {
  enum : uint8_t {
    CREA,
    OPEN,
    CLOSE,
    ADD,
    REPLAC,
    DELETE,
    SET,
    NEXT,
    VERI,
    HCON,
    HCUR,
    HDEL,
    HESC,
    HSCO,
    HRLC,
    HKEY
  };
  Calls session;
  session.call(CREA, 5).path("a.idx").number(1).number(2).logical(true).number(1);
  session.call(ADD, 2).number(0).text(2, "john smith 1851");
  session.call(ADD, 2).number(0).text(3, "mary smith 1849");
  session.call(SET, 2).number(0).text(2, "smith");
  session.call(NEXT, 1).number(0).call(NEXT, 1).number(0).call(NEXT, 1).number(0);
  session.call(VERI, 4).number(0).text(2, "john smith 1851").text(2, "smith").number(4);
  session.call(REPLAC, 3).number(0).text(2, "jon smyth").number(1);
  session.call(DELETE, 2).number(0).number(2);
  session.call(CLOSE, 1).number(0);
  session.call(OPEN, 3).path("a.idx").number(4).number(0);
  session.call(SET, 2).number(0).text(2, "smyth").call(NEXT, 1).number(0);
  session.call(CLOSE, 1).number(0);
  write_seed("host_calls", "session", session.bytes);

  Calls wrong;
  wrong.call(CREA, 4).path("b.idx").number(1).number(2).logical(true);
  wrong.call(OPEN, 3).number(1).number(4).number(0);
  wrong.call(ADD, 2).text(2, "x").number(0);
  wrong.call(CLOSE, 0).call(NEXT, 2).number(0).number(0);
  wrong.call(VERI, 4).number(0).text(2, "a").number(1).number(4);
  wrong.call(16, 1).number(0);
  write_seed("host_calls", "wrong_lists", wrong.bytes);

  Calls help;
  help.call(HCON, 0)
      .call(HCON, 1)
      .logical(false)
      .call(HCUR, 1)
      .number(3)
      .call(HDEL, 2)
      .logical(true)
      .number(1);
  help.call(HESC, 0)
      .call(HSCO, 1)
      .text(2, "x")
      .call(HRLC, 0)
      .call(HKEY, 2)
      .number(28)
      .number(9)
      .call(HKEY, 1)
      .number(28);
  write_seed("host_calls", "help", help.bytes);

  Calls handles;
  for (int i = 0; i < 3; ++i)
    handles.call(CREA, 5)
        .path("h" + std::to_string(i))
        .number(1)
        .number(1)
        .logical(false)
        .number(2);
  handles.call(CLOSE, 1)
      .number(1)
      .call(ADD, 2)
      .number(1)
      .text(2, "closed")
      .call(ADD, 2)
      .number(-1)
      .text(2, "bad");
  handles.call(OPEN, 3)
      .path("h0")
      .number(1)
      .logical(true)
      .call(OPEN, 3)
      .path("missing")
      .number(1)
      .number(2);
  write_seed("host_calls", "handles", handles.bytes);
}

// Python object trees, in the layout of python_values_fuzzer.cc.
void python_value_seeds() {
  const std::pair<const char *, Bytes> seeds[] = {
      {"list", {9, 1, 4, 0, 1, 1, 2, 5, 5, 3, 'a', 'b', 'c', 0}},
      {"tuple_of_texts", {10, 1, 3, 6, 2, 'x', 0, 7, 1, 'y', 5, 2, 0xC3, 0xA9, 1}},
      {"memo", {11, 5, 4, 't', 'e', 'x', 't'}},
      {"memo_of_bytes", {11, 6, 3, 0xFF, 0x00, 0x41}},
      {"memo_of_int", {11, 2, 9}},
      {"ref_of_ref", {12, 12, 2, 3}},
      {"ref_in_list", {9, 1, 2, 12, 5, 1, 'q', 12, 8, 1, 2, 3, 4, 0}},
      {"big_int",
       {3, 16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0x80}},
      {"negative_int", {3, 9, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF}},
      {"not_utf8", {5, 3, 0xFF, 0xFE, 'a'}},
      {"float_nan", {4, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}},
      {"date", {8, 0x10, 0x27, 0x0B, 0x00}},
      {"nested_too_deep", {9, 0}},
      {"index_object", {13}},
      {"dict", {14, 0}},
      {"foreign", {14, 1}},
      {"none", {0}},
  };
  for (const auto &[name, bytes] : seeds) write_seed("python_values", name, bytes);
}

// The bytes of an anonymous memory file, by its /proc/self/fd path.
Bytes memory_file_bytes(const std::string &path) {
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  Bytes bytes(static_cast<size_t>(::lseek(fd, 0, SEEK_END)));
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.clear();
  return bytes;
}

std::string memory_file(const char *name) {
  return "/proc/self/fd/" + std::to_string(::memfd_create(name, MFD_CLOEXEC));
}

// Sliced copies of the sliced_copy target's index, in its input layout
// (byte 0: put the checksums right first): as the engine wrote it, and with
// a list out of order, a word changed, an all-ones slice said to be
// stored, cut short and only a header.
void sliced_copy_seeds() {
  fts_set_file_ops(fts_system_file_ops());  // the index is longer than a memory file may be
  const std::string index = memory_file("seed-index");
  const std::string copy = memory_file("seed-copy");
  if (sliced_copy::make_index(index.c_str()) != SIGINDEX_OK) {
    std::fprintf(stderr, "could not make the sliced copy's index\n");
    return;
  }
  const int16_t h = sigindex_open(index.c_str(), 63, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  const std::string &id = sliced_copy::kIdentity;
  sigindex_slices_build(h, copy.c_str(), id.data(), static_cast<uint16_t>(id.size()));
  sigindex_close(h);
  const Bytes good = memory_file_bytes(copy);
  const auto with = [](uint8_t control, const Bytes &file) {
    Bytes in = {control};
    in.insert(in.end(), file.begin(), file.end());
    return in;
  };
  write_seed("sliced_copy", "good", with(0, good));
  write_seed("sliced_copy", "good_repaired", with(1, good));
  const uint32_t bits = get_le32(good.data() + 24);
  const uint32_t map = bits / 8;
  const auto table_bytes = [&](size_t start) {
    size_t stored = 0;
    for (uint32_t i = 0; i < map; ++i) stored += static_cast<size_t>(__builtin_popcount(good[start + i]));
    return 3 * map + 6 * stored + 4;
  };
  // Block 0's first stored slice is a list: its first two positions swapped.
  const size_t block0 = get_le32(good.data() + 512);
  Bytes swapped = good;
  const size_t first = block0 + table_bytes(block0);
  std::swap(swapped[first], swapped[first + 2]);
  std::swap(swapped[first + 1], swapped[first + 3]);
  write_seed("sliced_copy", "list_out_of_order", with(1, swapped));
  write_seed("sliced_copy", "list_out_of_order_unrepaired", with(0, swapped));
  // Block 1's last stored slice: a bit changed.
  Bytes changed = good;
  changed[changed.size() - 2] ^= 0x10;
  write_seed("sliced_copy", "last_slice_changed", with(1, changed));
  // Block 1: an all-ones slice marked stored as well.
  const size_t block1 = get_le32(good.data() + 516);
  Bytes both = good;
  for (uint32_t i = 0; i < map; ++i) {
    if (both[block1 + map + i] != 0) {
      both[block1 + i] |= both[block1 + map + i];
      break;
    }
  }
  write_seed("sliced_copy", "ones_and_stored", with(1, both));
  write_seed("sliced_copy", "cut_short", with(0, Bytes(good.begin(), good.end() - 100)));
  write_seed("sliced_copy", "header_only", with(1, Bytes(good.begin(), good.begin() + 512)));
  // The candidates taken in batches (bits 1 to 3 of byte 0: of 64, 1000, 7).
  write_seed("sliced_copy", "good_in_batches", with(4 << 1, good));
  write_seed("sliced_copy", "last_slice_changed_in_batches", with(1 | 6 << 1, changed));
  write_seed("sliced_copy", "list_out_of_order_unrepaired_in_batches", with(3 << 1, swapped));
  // Attached from memory (bit 4 of byte 0).
  write_seed("sliced_copy", "good_in_memory", with(16, good));
  write_seed("sliced_copy", "list_out_of_order_unrepaired_in_memory", with(16 | 2 << 1, swapped));
  write_seed("sliced_copy", "cut_short_in_memory", with(16, Bytes(good.begin(), good.end() - 100)));
}

// Gram filters of the gram_filter target's records, in its input layout
// (byte 0: put the checksums right first): as the writer made it, and with
// a list's last entry's high bit cleared (a list one entry short of its
// count), a list's count 0, an entry count below the lists' entries, a
// dictionary end beyond the lists, cut short.
void gram_filter_seeds() {
  const Bytes good = gram_filter::good_filter();
  if (good.empty()) {
    std::fprintf(stderr, "could not write the gram filter\n");
    return;
  }
  const auto with = [](uint8_t control, const Bytes &file) {
    Bytes in = {control};
    in.insert(in.end(), file.begin(), file.end());
    return in;
  };
  write_seed("gram_filter", "good", with(0, good));
  write_seed("gram_filter", "good_repaired", with(1, good));
  const uint32_t d = get_le32(good.data() + 28);
  const size_t lists_at = 512 + 8 * size_t{d} + 4;
  // The first listed bucket of two entries or more: the last set bit of its
  // high part (which ends the list) cleared, and its count made 0.
  Bytes short_one = good;
  Bytes no_count = good;
  for (uint32_t i = 0; i < d; ++i) {
    const uint8_t *entry = good.data() + 512 + 8 * size_t{i};
    const uint32_t begin = i == 0 ? 0 : get_le32(entry - 4);
    const uint32_t end = get_le32(entry + 4);
    if ((get_le32(entry) & 0x80000000u) != 0 || end == begin || good[lists_at + begin] < 2 ||
        good[lists_at + begin] >= 0x80) {
      continue;
    }
    size_t at = lists_at + end - 1;
    while (short_one[at] == 0) --at;
    const uint8_t byte = short_one[at];
    short_one[at] = static_cast<uint8_t>(byte & ~(1u << (std::bit_width(byte) - 1)));
    no_count[lists_at + begin] = 0;
    break;
  }
  write_seed("gram_filter", "entry_left_out", with(1, short_one));
  write_seed("gram_filter", "entry_left_out_unrepaired", with(0, short_one));
  write_seed("gram_filter", "count_zero", with(1, no_count));
  Bytes fewer = good;
  put_le32(fewer.data() + 16, 10);
  write_seed("gram_filter", "fewer_entries", with(1, fewer));
  Bytes beyond = good;
  put_le32(beyond.data() + 512 + 8 * size_t{d / 2} + 4, 0xFFFFFFu);
  write_seed("gram_filter", "end_beyond_lists", with(1, beyond));
  write_seed("gram_filter", "cut_short", with(0, Bytes(good.begin(), good.end() - 7)));
}

}  // namespace

int make_corpus(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  host::set_out_of_memory(host::OutOfMemory::kReturnNull);
  index_file_seeds();
  verify_seeds();
  host_call_seeds();
  python_value_seeds();
  gram_filter_seeds();
  sliced_copy_seeds();
  return 0;
}

}  // namespace sigindex::fuzzing

int main(int argc, char **argv) { return sigindex::fuzzing::make_corpus(argc, argv); }
