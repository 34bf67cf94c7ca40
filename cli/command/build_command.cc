// sigindex build: indexes a source, or brings its index up to date. When the
// source has only grown since the last build, the new records are appended;
// when anything else changed (records, fields, settings), the index is built
// again in a temporary folder and put in place. It says which it did.
//
// A build is one transaction against every other build and search of the
// index. It holds the build lock (BuildLock) from before it looks at the
// index until its map is in place, so a second build waits for it or gives
// up having changed nothing. A search sees the old index and map or the new
// ones: a new index goes in place before its map, and the old map names the
// old index (a search reads both again); an append writes into the index in
// place, and the old map counts only the old entries, which are all a search
// scans, until the new map goes in. Whatever a failed build did is taken
// back; what a killed one left (entries beyond the map's count, a temporary
// folder) is taken back by the next build, under the lock.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/command/build_command.h"
#include "cli/command/command_options.h"
#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/gram_filter.h"
#include "cli/index/derived_files.h"
#include "cli/index/gram_filter_writer.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/index/sliced_copy.h"
#include "cli/io/file_access.h"
#include "cli/source/dbase_file.h"
#include "cli/source/line_file.h"
#include "cli/source/source_indexer.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {
namespace {

// What is there already: an index with a usable header and its map.
struct Existing {
  std::optional<IndexFacts> header;
  std::optional<SourceMap> map;
  std::string unusable;  // why the existing index cannot be appended to
};

Existing look_at_existing(const std::string &index_path, const std::string &map_path,
                          bool force) {
  Existing e;
  if (!path_exists(index_path)) return e;
  const bool has_map = path_exists(map_path);
  try {
    e.header = require_index_file(index_path);
  } catch (const Failure &) {
    // A file of that name that no build of ours made is not overwritten.
    if (!has_map)
      fail(index_path, "exists and is not an index; remove it or name another file with --index");
    e.unusable = "the old index is damaged";
    return e;
  }
  if (!has_map) {
    // Its entries stand for texts that its caller keeps, as create says.
    if (!force) {
      fail(index_path,
           "is an index without a source map (made by 'sigindex create'), whose entries its "
           "caller keeps; --force replaces it");
    }
    e.unusable = "the old index has no source map beside it";
    return e;
  }
  try {
    e.map = read_source_map(map_path);
  } catch (const Failure &f) {
    e.unusable = std::string(f.what()).find("older format") != std::string::npos
                     ? "the old source map is of an older format"
                     : "the old source map is damaged";
    return e;
  }
  if (!(e.map->index_file == file_identity(index_path))) {
    e.unusable = "the source map belongs to another index";
  }
  return e;
}

// Whether the index file holds anything beyond count entries: a count in
// the header above it (a shared append), or signatures, whole or torn, past
// it under a header that still says count (an append that wrote batches
// behind and was killed before its close rewrote the header).
bool holds_more_than(const IndexFacts &h, uint64_t count) {
  const auto whole = static_cast<uint64_t>(h.whole_entries);
  return static_cast<uint64_t>(h.entry_count) > count || whole > count ||
         (whole == count && h.tail_bytes > 0);
}

bool same_fields(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (strcasecmp(a[i].c_str(), b[i].c_str()) != 0) return false;
  }
  return true;
}

// The fields a build asks for, as the dBase file spells them.
std::vector<std::string> wanted_fields(const BuildArgs &args) {
  DbaseFile dbf(args.source);
  dbf.choose_fields(args.fields);
  return dbf.chosen_field_names();
}

// Why the index must be built afresh; empty when the new records can be
// appended (or nothing changed).
std::string why_rebuild(const BuildArgs &args, const InputFile &source, SourceFormat format,
                        const IndexOptions &options, const Existing &e, ContentHash &prefix) {
  if (args.rebuild) return "asked for with --rebuild";
  if (!e.unusable.empty()) return e.unusable;
  const SourceMap &map = *e.map;
  if (options_of(*e.header) != options) return "the index settings changed";
  if (map.format != format) return "the source format changed";
  if (map.source_path != absolute_path(args.source))
    return "the index was built from another source";
  if (format == SourceFormat::dbase) {
    // Without --fields a dBase build keeps the fields of the last build.
    if (!args.fields.empty() && !same_fields(wanted_fields(args), map.fields))
      return "other fields were chosen";
  }
  if (static_cast<uint64_t>(e.header->entry_count) != map.record_count) {
    return "the index and its source map disagree";
  }
  return why_not_only_grown(source, map, prefix);
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return text;
}

std::string entries_text(uint64_t count, uint64_t deleted) {
  std::string s = std::to_string(count) + (count == 1 ? " entry" : " entries");
  if (deleted > 0) s += " (" + std::to_string(deleted) + " deleted)";
  return s;
}

// The settings of the build: those given on the command line, the others the
// old index's (when create makes its signature size).
IndexOptions settings_for(const BuildArgs &args, const Existing &existing) {
  IndexOptions options = args.options;
  const std::optional<IndexOptions> old =
      existing.header ? options_of(*existing.header) : std::nullopt;
  if (old) {
    if (!args.size_given) options.size_code = old->size_code;
    if (!args.fold_given) options.fold_case = old->fold_case;
    if (!args.chars_given) options.char_mode = old->char_mode;
  }
  return options;
}

// Says on standard error that a file the build keeps beside the index
// (its sliced copy, its gram filter) was not written, for the reason given;
// nothing when there is none. That fails nothing: searches go without it.
void say_not_written(const std::string &path, const std::string &reason) {
  if (reason.empty()) return;
  std::fprintf(stderr, "sigindex: warning: %s was not written: %s; searches go without it\n",
               path.c_str(), reason.c_str());
}

// The gram filter of the records that the map at map_at (a map of the
// source named source_path, read again from there) names, for the index file at index_at (its
// final content, under whatever name it has now), written in folder (empty:
// beside the filter's place); null when it could not be made, which fails
// nothing: a search then goes without it. Why in *reason, unless the source
// no longer is what the map names (written to meanwhile): the search that
// meets it says so, and builds again.
std::unique_ptr<ReplacementFile> write_grams(const std::string &source_path,
                                             const std::string &map_at,
                                             const IndexOptions &options,
                                             const std::string &index_at,
                                             const std::string &grams_path,
                                             std::string *reason,
                                             const std::string &folder = "") noexcept {
  try {
    // Of the indexed lines, also where the source has grown since.
    const std::unique_ptr<RecordReader> records =
        open_records(source_path, map_at, read_source_map(map_at), true);
    const GramKeys keys{options.fold_case, static_cast<uint16_t>(options.char_mode)};
    auto grams = write_gram_filter(*records, keys, slices_identity(stamp_of_path(index_at)),
                                   grams_path, folder);
    // A source written to after the map was checked: both readings of the
    // writer may have met the new records, which the index does not hold.
    if (records->changed_since_opened()) return nullptr;
    return grams;
  } catch (const Failure &f) {
    const auto source_changed = [&] {
      try {
        return !(identify_source(source_path) == read_source_map(map_at).identity);
      } catch (const Failure &) {
        return true;
      }
    };
    if (!source_changed()) *reason = f.what();
  } catch (const std::bad_alloc &) {
    *reason = "out of memory";
  }
  return nullptr;
}

// Runs the makers of the sliced copy and of the gram filter, which fail
// nothing, at the same time: the first on a thread of its own (made after
// the second when no thread can be started).
template <class Slices, class Grams>
void made_side_by_side(Slices &&slices, Grams &&grams) {
  const auto guarded = [&] {
    try {
      slices();
    } catch (const std::exception &) {
      // No copy: a search reads the index.
    }
  };
  std::thread other;
  try {
    other = std::thread(guarded);
  } catch (const std::system_error &) {
  }
  grams();
  if (other.joinable()) {
    other.join();
  } else {
    guarded();
  }
}

// The source only grew, or did not change: the new records are appended, or
// the map gets the source's new identity. The append writes into the index
// in place; a search scans only the entries the old map counts until the new
// map is in place, and a failure cuts the index back to them.
void bring_up_to_date(const BuildArgs &args, const InputFile &source, SourceFormat format,
                      const IndexOptions &options,
                      const std::string &index_path, const std::string &map_path,
                      const SourceMap &map, const ContentHash &prefix, int64_t read_from,
                      std::chrono::steady_clock::time_point start, BuildReport &report) {
  const SourceIdentity now = source.stamp();
  const bool lines = format == SourceFormat::lines;
  const bool nothing_new =
      lines ? now.size == map.identity.size : dbase_record_count(source) == map.record_count;
  if (nothing_new) {
    // The content hashed as before: only the identity changed, or it has
    // settled since.
    const bool settled = settled_before(now, read_from);
    if (!(now == map.identity) || settled != map.identity_settled) {
      SourceMap refreshed = map;
      refreshed.identity = now;
      refreshed.identity_settled = settled;
      write_source_map(map_path, refreshed,
                       lines ? read_line_table(map_path, map) : std::vector<uint64_t>{})
          ->commit();
    }
    // An index built before sliced copies were made, or whose copy was
    // removed or cannot be attached (cut short, damaged in its header or
    // directory, of a version this build does not read), gets one. Damage
    // further in is found by the search that reads it.
    // Where that cannot be found out (the index cannot be opened), a file
    // that is there is left alone: nothing is written again on a guess.
    const DerivedFiles derived = derived_files(
        index_path, GramKeys{options.fold_case, static_cast<uint16_t>(options.char_mode)});
    const auto wanted = [&](const DerivedFile &f) {
      return !f.present || (derived.checked && !f.usable);
    };
    const std::string slices_path = slices_path_for(index_path);
    if (wanted(derived.slices)) {
      std::string reason;
      const std::string slices = write_sliced_copy(index_path, slices_path, "", &reason);
      if (!slices.empty()) put_sliced_copy_in_place(slices, slices_path, &reason);
      say_not_written(slices_path, reason);
    }
    // And its gram filter, from the records the map in place names.
    const std::string grams_path = grams_path_for(index_path);
    if (wanted(derived.grams)) {
      std::string reason;
      auto grams = write_grams(source.path(), map_path, options, index_path, grams_path, &reason);
      if (grams) put_gram_filter_in_place(std::move(grams), grams_path, &reason);
      say_not_written(grams_path, reason);
    }
    report.outcome = BuildReport::Outcome::up_to_date;
    report.entries = map.record_count;
    if (!args.quiet) {
      std::printf("%s is up to date: %s\n", index_path.c_str(),
                  entries_text(map.record_count, 0).c_str());
    }
    return;
  }
  const std::vector<uint64_t> old_starts =
      lines ? read_line_table(map_path, map) : std::vector<uint64_t>{};
  std::unique_ptr<ReplacementFile> new_map;
  IndexedSource result;
  try {
    result = index_appended(source, map, prefix, old_starts, index_path, args.handle);
    result.map.index_file = map.index_file;
    result.map.identity_settled = settled_before(result.map.identity, read_from);
    new_map = write_source_map(map_path, result.map, result.line_starts);
    // The old sliced copy names the index before the append; a new one
    // goes in place before the map (a failure to write it fails nothing).
    const std::string slices_path = slices_path_for(index_path);
    const std::string grams_path = grams_path_for(index_path);
    std::string slices;
    std::unique_ptr<ReplacementFile> grams;
    std::string slices_reason;
    std::string grams_reason;
    made_side_by_side(
        [&] { slices = write_sliced_copy(index_path, slices_path, "", &slices_reason); },
        [&] {
          grams = write_grams(source.path(), new_map->temporary_path(), options, index_path,
                              grams_path, &grams_reason);
        });
    put_sliced_copy_in_place(slices, slices_path, &slices_reason);
    put_gram_filter_in_place(std::move(grams), grams_path, &grams_reason);
    new_map->commit();
    say_not_written(slices_path, slices_reason);
    say_not_written(grams_path, grams_reason);
  } catch (const Failure &) {
    // The index's handle is closed by now, and no other build can have
    // touched it: cutting it back to the old map's count leaves it as it
    // was. Should that fail too, the next build cuts it back.
    if (!new_map || !new_map->in_place()) {
      try {
        roll_back_append(index_path, static_cast<int32_t>(map.record_count));
      } catch (const Failure &) {
      }
    }
    throw;
  }
  report.outcome = BuildReport::Outcome::appended;
  report.entries = result.map.record_count;
  report.added = result.added;
  if (!args.quiet) {
    std::printf("appended %s to %s (the source only grew): %s in %s\n",
                entries_text(result.added, result.deleted).c_str(), index_path.c_str(),
                entries_text(result.map.record_count, 0).c_str(), seconds_since(start).c_str());
  }
}

// The gram filter's lists of a line file, made from a reading of its own on
// other threads while the index is built (the index build reads on one), and
// the reading they were made from.
struct EarlyGrams {
  std::unique_ptr<ScannedLines> lines;
  std::optional<GramLists> lists;
};

// Makes the lists of early (nothing when they cannot be made: the filter is
// then made after the index, or not at all).
void make_early_grams(const std::string &source_path, const IndexOptions &options,
                      const std::string &grams_path, EarlyGrams &early) noexcept {
  try {
    early.lines = std::make_unique<ScannedLines>(source_path);
    const unsigned processors = std::max(2u, std::thread::hardware_concurrency());
    early.lists = make_gram_lists(
        *early.lines, GramKeys{options.fold_case, static_cast<uint16_t>(options.char_mode)},
        grams_path, processors - 1);
  } catch (const std::exception &) {
    early.lists.reset();
  }
}

// The filter of lists made early, for the index file at index_at, written
// in folder; null when it could not be written (why in *reason), which
// fails nothing.
std::unique_ptr<ReplacementFile> write_early_grams(const GramLists &lists,
                                                   const std::string &index_at,
                                                   const std::string &grams_path,
                                                   const std::string &folder,
                                                   std::string *reason) noexcept {
  try {
    return write_gram_lists(lists, slices_identity(stamp_of_path(index_at)), grams_path, folder);
  } catch (const Failure &f) {
    *reason = f.what();
  } catch (const std::bad_alloc &) {
    *reason = "out of memory";
  }
  return nullptr;
}

// Whether early's lists are of the records that result indexed: the same
// lines in a source of the same stamp, unchanged (nor, when its identity is
// unsettled, of other content) since.
bool early_grams_fit(EarlyGrams &early, const IndexedSource &result) noexcept {
  try {
    if (!early.lists || early.lines->line_starts() != result.line_starts ||
        !(early.lines->stamp() == result.map.identity)) {
      return false;
    }
    if (!result.map.identity_settled) early.lines->check_content_against(result.map.content_hash);
    return !early.lines->changed_since_opened();
  } catch (const std::exception &) {
    return false;
  }
}

// Builds the index afresh in a temporary folder of its own and puts it and
// its map in place, in that order: until the new map is in place, the old map
// names the old index, which a search has open or finds replaced (and then
// reads both again). The entries it holds.
IndexedSource build_afresh(const BuildArgs &args, const InputFile &source, SourceFormat format,
                           const IndexOptions &options, const std::vector<std::string> &fields,
                           const std::string &index_path, const std::string &map_path,
                           int64_t read_from) {
  const TemporaryFolder folder(index_path);
  const std::string slices_path = slices_path_for(index_path);
  const std::string grams_path = grams_path_for(index_path);
  // A line file's gram filter is made while the index is built.
  EarlyGrams early;
  std::jthread early_maker;
  if (format == SourceFormat::lines) {
    try {
      early_maker =
          std::jthread([&] { make_early_grams(source.path(), options, grams_path, early); });
    } catch (const std::system_error &) {
    }
  }
  // The engine writes the index a block (at most 63 KB) at a time, and the
  // page cache would keep it in pieces that small: every block read of every
  // later search would pay for several. The finished index is copied once in
  // large writes and committed to disk (a million entries: some 50 ms), which
  // halves what its block reads cost while it stays cached.
  const std::string blocks = folder.file("blocks");
  IndexedSource result = index_fresh(source, format, fields, options, blocks, args.handle);
  if (early_maker.joinable()) early_maker.join();
  result.map.identity_settled = settled_before(result.map.identity, read_from);
  if (!early_grams_fit(early, result)) early.lists.reset();
  early.lines.reset();
  ReplacementFile index_file(index_path, folder.path());
  copy_in_large_writes(blocks, index_file);
  remove_file(blocks);
  index_file.finish();
  result.map.index_file = index_file.identity();
  const std::unique_ptr<ReplacementFile> map_file =
      write_source_map(map_path, result.map, result.line_starts, folder.path());
  // The sliced copy of the finished index, which a rename into place leaves
  // as it is. Not writing it fails nothing: a search then reads the index.
  // It and the gram filter are made at the same time: one reads the index,
  // the other the records (or writes the lists made already).
  std::string slices;
  std::unique_ptr<ReplacementFile> grams;
  std::string slices_reason;
  std::string grams_reason;
  made_side_by_side(
      [&] {
        slices = write_sliced_copy(index_file.temporary_path(), slices_path, folder.path(),
                                   &slices_reason);
      },
      [&] {
        grams = early.lists ? write_early_grams(*early.lists, index_file.temporary_path(),
                                                grams_path, folder.path(), &grams_reason)
                            : write_grams(source.path(), map_file->temporary_path(), options,
                                          index_file.temporary_path(), grams_path,
                                          &grams_reason, folder.path());
      });
  index_file.commit();
  put_sliced_copy_in_place(slices, slices_path, &slices_reason);
  put_gram_filter_in_place(std::move(grams), grams_path, &grams_reason);
  map_file->commit();
  say_not_written(slices_path, slices_reason);
  say_not_written(grams_path, grams_reason);
  return result;
}

// What killed builds left beside the index: a temporary folder is removed,
// unless it holds the map of the index now in place (killed between putting
// the index and its map in place), which then goes in place first; and a map
// that an append or an identity refresh was writing beside the map
// ("INDEX.map.tmp-..."), which never went in place, is removed.
void finish_or_remove_leftovers(const std::string &index_path, const std::string &map_path) {
  const std::string map_prefix =
      temporary_prefix_for(std::filesystem::path(map_path).filename().string());
  const auto names_the_index = [&](const std::string &path) {
    try {
      return path_exists(path) && read_source_map(path).index_file == file_identity(index_path);
    } catch (const Failure &) {
      return false;
    }
  };
  remove_leftovers_of(index_path, [&](const std::string &folder) {
    for (const auto &name : names_in_folder(folder)) {
      if (name.compare(0, map_prefix.size(), map_prefix) != 0) continue;
      const std::string pending = folder + "/" + name;
      if (names_the_index(pending) && !names_the_index(map_path)) put_in_place(pending, map_path);
    }
  });
  remove_leftovers_of(map_path, nullptr);
  remove_leftovers_of(slices_path_for(index_path), nullptr);
  remove_leftovers_of(grams_path_for(index_path), nullptr);
}

}  // namespace

int run_build(const BuildArgs &args, BuildReport *report_to) {
  BuildReport ignored;
  BuildReport &report = report_to != nullptr ? *report_to : ignored;
  const auto start = std::chrono::steady_clock::now();
  // Before anything of the source is read: its identity is settled when its
  // times lie well before this.
  const int64_t read_from = wall_clock_ns();
  require_readable_file(args.source, "source");
  // The one descriptor through which the source is read, hashed and indexed.
  const InputFile source(args.source);
  const SourceFormat format = source_format_for(args.source, args.format);
  bool in_cache = false;
  const std::string index_path =
      args.index.empty() ? default_index_path(args.source, &in_cache) : args.index;
  if (in_cache) make_cache_folder();
  report.index_path = index_path;
  const std::string map_path = map_path_for(index_path);
  if (absolute_path(index_path) == absolute_path(args.source)) {
    fail(index_path, "the index would overwrite its own source");
  }
  const BuildLock lock(index_path, args.handle.lock_wait_seconds);
  finish_or_remove_leftovers(index_path, map_path);
  Existing existing = look_at_existing(index_path, map_path, args.force);
  if (existing.header && existing.map && existing.unusable.empty() &&
      holds_more_than(*existing.header, existing.map->record_count)) {
    // An append killed before its map went in: its entries go.
    require_writable_file(index_path, "index");
    roll_back_append(index_path, static_cast<int32_t>(existing.map->record_count));
    existing.header = require_index_file(index_path);
  }
  const IndexOptions options = settings_for(args, existing);
  std::vector<std::string> fields = args.fields;
  if (fields.empty() && existing.map && existing.map->format == SourceFormat::dbase)
    fields = existing.map->fields;

  ContentHash prefix;
  const std::string reason =
      existing.header ? why_rebuild(args, source, format, options, existing, prefix)
                      : std::string();
  if (path_exists(index_path)) require_writable_file(index_path, "index");
  if (existing.header && reason.empty()) {
    bring_up_to_date(args, source, format, options, index_path, map_path, *existing.map, prefix,
                     read_from, start, report);
    return kExitFound;
  }
  const IndexedSource result =
      build_afresh(args, source, format, options, fields, index_path, map_path, read_from);
  report.outcome = existing.header ? BuildReport::Outcome::rebuilt : BuildReport::Outcome::built;
  report.reason = reason;
  report.entries = result.map.record_count;
  report.added = result.added;
  if (!args.quiet) {
    const std::string entries = entries_text(result.added, result.deleted);
    if (existing.header) {
      std::printf("rebuilt %s (%s): %s in %s\n", index_path.c_str(), reason.c_str(),
                  entries.c_str(), seconds_since(start).c_str());
    } else {
      std::printf("built %s: %s in %s\n", index_path.c_str(), entries.c_str(),
                  seconds_since(start).c_str());
    }
  }
  return kExitFound;
}

Subcommand add_build_command(CLI::App &app) {
  struct State {
    BuildArgs args;
    std::unique_ptr<SettingOptions> settings;
  };
  auto state = std::make_shared<State>();
  BuildArgs &build = state->args;
  CLI::App *b = app.add_subcommand(
      "build", "index a line file or a dBase file, or bring its index up to date");
  b->add_option("source", build.source, "line file (one record per line) or dBase file (.dbf)")
      ->required();
  b->add_option("--index", build.index, "index file (default SOURCE.sigx)");
  b->add_option("--format", build.format,
                "source format: auto (by extension), lines or dbf (default auto)")
      ->check(CLI::IsMember({"auto", "lines", "dbf"}));
  b->add_option("--fields", build.fields,
                "dBase fields that make an entry's text, NAME,NAME (default all)")
      ->delimiter(',');
  state->settings = std::make_unique<SettingOptions>(b, build.options);
  add_buffer_option(b, build.handle.buffer_kb);
  add_sharing_options(b, build.handle);
  b->add_flag("--rebuild", build.rebuild, "build afresh even when the source only grew");
  b->add_flag("--force", build.force,
              "replace an index without a source map (one that create made)");
  b->add_flag("-q,--quiet", build.quiet, "print nothing on success");
  return {b, [state] {
            const SettingOptions &settings = *state->settings;
            settings.apply();
            state->args.size_given = settings.size_given();
            state->args.fold_given = settings.fold_given();
            state->args.chars_given = settings.chars_given();
            return run_build(state->args);
          }};
}

}  // namespace sigindex::cli
