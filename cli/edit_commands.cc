// sigindex create, add, replace, delete: single entries of an index whose
// caller keeps the texts itself. An index built from a source belongs to its
// source map and is changed only by building it again, so the map never
// disagrees with the entries.
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/engine_index.h"
#include "cli/failure.h"
#include "cli/file_access.h"
#include "cli/index_header_file.h"
#include "cli/index_location.h"
#include "cli/line_file.h"
#include "cli/source_map.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {
namespace {

// The index an edit means, checked: an index file, writable, without a map.
std::string editable_index(const std::string &arg) {
  const IndexLocation where = locate_index(arg, "");
  require_index_file(where.index_path);
  if (path_exists(where.map_path)) {
    fail(where.index_path, "is kept from its source " + where.source_path +
                               "; change the source and run 'sigindex build' instead");
  }
  require_writable_file(where.index_path, "index");
  return where.index_path;
}

// The entry as the engine numbers it; fails for numbers no index can hold.
int32_t entry_number(const std::string &index_path, int64_t entry) {
  if (entry < 1 || entry > 0x7fffffff)
    fail(index_path, "there is no entry " + std::to_string(entry));
  return static_cast<int32_t>(entry);
}

}  // namespace

int run_create(const CreateArgs &args) {
  if (path_exists(args.index)) {
    require_readable_file(args.index, "index");
    if (!args.force) fail(args.index, "already exists; --force empties it");
    require_index_file(args.index);
    if (path_exists(map_path_for(args.index))) {
      fail(args.index, "is kept from its source; run 'sigindex build --rebuild' instead");
    }
    require_writable_file(args.index, "index");
  }
  EngineIndex index = EngineIndex::create(args.index, args.options, args.buffer_kb);
  index.close();
  std::printf("created %s: %d-byte signatures, case folding %s, %s text\n", args.index.c_str(),
              signature_bytes_for(args.options.size_code), args.options.fold_case ? "on" : "off",
              args.options.char_mode == 1 ? "7-bit" : "8-bit");
  return kExitFound;
}

int run_add(const AddArgs &args) {
  const std::string path = editable_index(args.index);
  std::vector<std::string> texts = args.texts;
  if (args.from_stdin) {
    std::string line;
    while (std::getline(std::cin, line)) texts.push_back(line_text(line));
  }
  for (const auto &t : texts) {
    if (t.find('\0') != std::string::npos) fail(path, "cannot add a text that holds a NUL byte");
  }
  EngineIndex index = EngineIndex::open(path, args.handle, false);
  std::vector<int32_t> numbers;
  for (const auto &t : texts) numbers.push_back(index.add(t.c_str()));
  index.close();
  for (const int32_t n : numbers) std::printf("%d\n", n);
  return kExitFound;
}

int run_replace(const ReplaceArgs &args) {
  const std::string path = editable_index(args.index);
  const int32_t entry = entry_number(path, args.entry);
  if (args.text.find('\0') != std::string::npos)
    fail(path, "cannot store a text that holds a NUL byte");
  EngineIndex index = EngineIndex::open(path, args.handle, false);
  index.replace(args.text.c_str(), entry);
  index.close();
  std::printf("replaced entry %d\n", entry);
  return kExitFound;
}

int run_delete(const DeleteArgs &args) {
  const std::string path = editable_index(args.index);
  // Every number is checked before anything is deleted, so a bad one among
  // several changes nothing.
  const IndexHeaderValues header = require_index_file(path);
  InputFile file(path);
  std::vector<int32_t> entries;
  for (const int64_t e : args.entries) {
    const int32_t n = entry_number(path, e);
    if (n > header.entry_count)
      fail_engine(path, "cannot delete entry " + std::to_string(n), SIGINDEX_ERR_ENTRY);
    unsigned char first = 0;
    file.read_at(
        kIndexHeaderBytes + static_cast<uint64_t>(n - 1) * static_cast<uint64_t>(header.sig_size),
        &first, 1);
    if ((first & 0x80) != 0)
      fail_engine(path, "cannot delete entry " + std::to_string(n), SIGINDEX_ERR_DELETED);
    for (const int32_t earlier : entries) {
      if (earlier == n)
        fail_engine(path, "cannot delete entry " + std::to_string(n) + " twice", SIGINDEX_ERR_DELETED);
    }
    entries.push_back(n);
  }
  EngineIndex index = EngineIndex::open(path, args.handle, false);
  for (const int32_t e : entries) {
    index.remove(e);
    std::printf("deleted entry %d\n", e);
  }
  index.close();
  return kExitFound;
}

}  // namespace sigindex::cli
