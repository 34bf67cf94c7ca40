// sigindex create, add, replace, delete: single entries of an index whose
// caller keeps the texts itself. An index built from a source belongs to its
// source map and is changed only by building it again, so the map never
// disagrees with the entries.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cli/command/command_options.h"
#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/index/signature_form.h"
#include "cli/io/file_access.h"
#include "cli/search/terminal_text.h"
#include "cli/source/line_file.h"
#include "cli/source/source_map.h"
#include "engine/index_examination.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {
namespace {

// Runs the four edits on an index without a source map: making it empty, appending texts,
// replacing an entry and marking entries deleted. Each add_ function binds command line options to
// an argument struct on the heap and returns an action that passes it to its run_ function. The
// three that change an existing index first go through editable_index, then check their own
// arguments, and only then open an EngineIndex, so bad input is refused before a handle that can
// change the file exists. Texts reach the engine through signature_form, with the case folding
// that the index's header records.
struct CreateArgs {
  std::string index;
  IndexOptions options;
  int buffer_kb = 32;
  bool force = false;  // empty an existing index
};

// texts come first and the lines of standard input after them, so entry numbers follow that order.
struct AddArgs {
  std::string index;
  std::vector<std::string> texts;
  bool from_stdin = false;
  HandleOptions handle;
};

// entry is 64 bits wide, so that a number too large for the engine arrives whole at entry_number
// and can be refused there.
struct ReplaceArgs {
  std::string index;
  int64_t entry = 0;
  std::string text;
  HandleOptions handle;
};

// The entries are kept as typed; entries_to_delete turns them into engine numbers and rejects
// repeats.
struct DeleteArgs {
  std::string index;
  std::vector<int64_t> entries;
  HandleOptions handle;
};

// The index an edit means, checked: an index file, writable, without a map.
// A count that disagrees with the file (a writer died between its count and
// its signature) is the engine's to reconcile at open.
std::string editable_index(const std::string &arg) {
  // The argument may also name a source; the path returned is the index's own, and callers use it
  // from here on.
  const IndexLocation where = locate_index(arg, "");
  require_usable_index(where.index_path);
  if (path_exists(where.map_path)) {
    fail(where.index_path, "is kept from its source " + where.source_path +
                               "; change the source and run 'sigindex build' instead");
  }
  require_writable_file(where.index_path, "index");
  return where.index_path;
}

// The entry as the engine numbers it; fails for numbers no index can hold.
int32_t entry_number(const std::string &index_path, int64_t entry) {
  // Checked at 64 bits before the cast: 4294967297 cut to 32 bits would become entry 1. Entries
  // count from 1, so 0 is refused by the first test.
  if (entry < 1 || static_cast<uint64_t>(entry) > kMostEntries)
    fail(index_path, "there is no entry " + std::to_string(entry));
  return static_cast<int32_t>(entry);
}

int run_create(const CreateArgs &args) {
  // These checks all come before create, which empties the file. A path that does not exist skips
  // them, and --force then changes nothing.
  if (path_exists(args.index)) {
    require_readable_file(args.index, "index");
    if (!args.force) fail(args.index, "already exists; --force empties it");
    // Even with --force, a file that is not a usable index is left as it is, so a mistyped path
    // cannot empty some other file.
    require_usable_index(args.index);
    if (path_exists(map_path_for(args.index))) {
      fail(args.index, "is kept from its source; run 'sigindex build --rebuild' instead");
    }
    require_writable_file(args.index, "index");
  }
  EngineIndex index = EngineIndex::create(args.index, args.options, args.buffer_kb);
  index.close();
  std::printf("created %s: %d-byte signatures, case folding %s, %s text\n",
              shown(args.index).c_str(),
              fts_sig_size_for(static_cast<int16_t>(args.options.size_code)),
              args.options.fold_case ? "on" : "off",
              args.options.char_mode == 1 ? "7-bit" : "8-bit");
  return kExitFound;
}

int run_add(const AddArgs &args) {
  const std::string path = editable_index(args.index);
  // A copy, since args is const and the lines read from standard input are appended.
  std::vector<std::string> texts = args.texts;
  if (args.from_stdin) {
    std::string line;
    while (std::getline(std::cin, line)) texts.push_back(line_text(line));
  }
  for (const auto &t : texts) {
    // The engine takes a C string, which ends at the first NUL: "ab", NUL, "cd" would be indexed
    // as "ab" alone. Every text is checked before the index is opened, so one bad text keeps all
    // of them out.
    if (t.find('\0') != std::string::npos) fail(path, "cannot add a text that holds a NUL byte");
  }
  // Folding has to be the index's own; texts folded differently would set other signature bits
  // than a search of this index looks for.
  const bool fold_case = require_usable_index(path).fold_case != 0;
  EngineIndex index = EngineIndex::open(path, args.handle, false);
  std::vector<int32_t> numbers;
  for (const auto &t : texts) numbers.push_back(index.add(signature_form(t, fold_case).c_str()));
  index.close();
  // Printed only after close has returned, so a failure while adding or closing prints no numbers.
  for (const int32_t n : numbers) std::printf("%d\n", n);
  return kExitFound;
}

int run_replace(const ReplaceArgs &args) {
  const std::string path = editable_index(args.index);
  // This checks only the possible range of the number; whether the index has such an entry is left
  // to the replace call below.
  const int32_t entry = entry_number(path, args.entry);
  if (args.text.find('\0') != std::string::npos)
    fail(path, "cannot store a text that holds a NUL byte");
  const bool fold_case = require_usable_index(path).fold_case != 0;
  EngineIndex index = EngineIndex::open(path, args.handle, false);
  index.replace(signature_form(args.text, fold_case).c_str(), entry);
  index.close();
  std::printf("replaced entry %d\n", entry);
  return kExitFound;
}

// The entries to delete, each checked before anything is deleted, so that a
// bad one among several changes nothing.
std::vector<int32_t> entries_to_delete(const std::string &path, const std::vector<int64_t> &args) {
  // The entries as a handle opened now counts them: the whole signatures.
  const IndexFacts header = require_usable_index(path);
  // Local to this function, so the examination ends before run_delete opens the handle that
  // changes the file.
  const ExaminedIndex index(path);
  std::vector<uint8_t> signature(static_cast<size_t>(header.sig_size));
  std::vector<int32_t> entries;
  for (const int64_t e : args) {
    const int32_t n = entry_number(path, e);
    const std::string what = "cannot delete entry " + std::to_string(n);
    // With 10 whole signatures, entries 3 and 12 fail here at 12, and entry 3 is still untouched
    // because removal has not begun.
    if (n > header.whole_entries) fail_engine(path, what, SIGINDEX_ERR_ENTRY);
    // Reads the one signature of entry n into the buffer, which is sized from the header to hold
    // exactly one.
    if (index.read_signatures(n, 1, signature.data()) == 1 &&
        fts_signature_deleted(signature.data()))
      fail_engine(path, what, SIGINDEX_ERR_DELETED);
    // A repeat needs its own test, as nothing is marked deleted yet: for 5 7 5 the second 5 still
    // reads as live and is found only among the earlier numbers.
    for (const int32_t earlier : entries) {
      if (earlier == n) fail_engine(path, what + " twice", SIGINDEX_ERR_DELETED);
    }
    entries.push_back(n);
  }
  return entries;
}

int run_delete(const DeleteArgs &args) {
  const std::string path = editable_index(args.index);
  // The whole list is settled before the handle is opened and the first entry removed.
  const std::vector<int32_t> entries = entries_to_delete(path, args.entries);
  EngineIndex index = EngineIndex::open(path, args.handle, false);
  for (const int32_t e : entries) {
    index.remove(e);
    // Printed entry by entry, so if a later removal fails, the output shows which ones were
    // already done.
    std::printf("deleted entry %d\n", e);
  }
  index.close();
  return kExitFound;
}

}  // namespace

Subcommand add_create_command(CLI::App &app) {
  // SettingOptions holds a reference to args.options, so the two live in one heap object that does
  // not move. args is declared first and is therefore destroyed last.
  struct State {
    CreateArgs args;
    std::unique_ptr<SettingOptions> settings;
  };
  auto state = std::make_shared<State>();
  CLI::App *c =
      app.add_subcommand("create", "make an empty index for texts that the caller keeps");
  c->add_option("index", state->args.index, "index file to make")->required();
  state->settings = std::make_unique<SettingOptions>(c, state->args.options);
  // Called while buffer_kb still holds its initial 32, which becomes the default of the option.
  add_buffer_option(c, state->args.buffer_kb);
  c->add_flag("--force", state->args.force, "empty an existing index");
  return {c, [state] {
            // The character mode flags reach args.options only through apply, so it must run after
            // the parse and before run_create.
            state->settings->apply();
            return run_create(state->args);
          }};
}

Subcommand add_add_command(CLI::App &app) {
  auto args = std::make_shared<AddArgs>();
  CLI::App *a =
      app.add_subcommand("add", "append entries to an index; prints each new entry's number");
  a->add_option("index", args->index, "index file (made by create)")->required();
  // Not required, so that --stdin can be the only source of texts; with neither, nothing is added.
  a->add_option("text", args->texts, "texts to add, one entry each");
  a->add_flag("--stdin", args->from_stdin, "also add each line of standard input");
  add_sharing_options(a, args->handle);
  return {a, [args] { return run_add(*args); }};
}

Subcommand add_replace_command(CLI::App &app) {
  auto args = std::make_shared<ReplaceArgs>();
  CLI::App *r =
      app.add_subcommand("replace", "put a new text's signature in place of an entry's");
  r->add_option("index", args->index, "index file (made by create)")->required();
  r->add_option("entry", args->entry, "entry number")->required();
  r->add_option("text", args->text, "the entry's new text")->required();
  add_sharing_options(r, args->handle);
  return {r, [args] { return run_replace(*args); }};
}

Subcommand add_delete_command(CLI::App &app) {
  auto args = std::make_shared<DeleteArgs>();
  CLI::App *d = app.add_subcommand("delete", "mark entries deleted; they keep their numbers");
  d->add_option("index", args->index, "index file (made by create)")->required();
  // A vector, so one command can take several numbers and have them checked together.
  d->add_option("entry", args->entries, "entry numbers")->required();
  add_sharing_options(d, args->handle);
  return {d, [args] { return run_delete(*args); }};
}

}  // namespace sigindex::cli
