// Writes the seed corpora of the fuzz targets: small index files that the
// engine itself wrote (with the input prefix of the index file target),
// texts and queries for verification, and lists of host calls. The files
// are kept in fuzz/corpus/<target>/; run this again after a change of the
// file format or of a target's input layout:
//
//   sigindex_fuzz_corpus <repository>/fuzz/corpus

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "fuzz/support/memory_files.h"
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
  return 0;
}

}  // namespace sigindex::fuzzing

int main(int argc, char **argv) { return sigindex::fuzzing::make_corpus(argc, argv); }
