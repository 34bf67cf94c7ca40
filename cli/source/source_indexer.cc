#include "cli/source/source_indexer.h"

#include <strings.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/index/signature_form.h"
#include "cli/io/file_access.h"
#include "cli/io/progress.h"
#include "cli/source/line_file.h"

namespace sigindex::cli {
namespace {

[[noreturn]] void source_changed_while_read(const InputFile &source) {
  fail(source.path(),
       "the source changed while it was being indexed; run 'sigindex build' again");
}

// The dBase file that source is open on, opened by its name for the dBase
// reader; fails unless the name still names the file of the descriptor.
std::unique_ptr<DbaseFile> open_dbase(const InputFile &source, const SourceIdentity &read) {
  auto dbf = std::make_unique<DbaseFile>(source.path());
  if (!(stamp_of_path(source.path()).identity() == read.identity())) {
    source_changed_while_read(source);
  }
  return dbf;
}

void check_entry_number(const std::string &index_path, int32_t got, uint64_t expected) {
  if (got < 0 || static_cast<uint64_t>(got) != expected) {
    fail(index_path, "the engine numbered an entry " + std::to_string(got) + " where " +
                         std::to_string(expected) + " was expected");
  }
}

// Adds the lines of scanner to index, extending starts; returns the entries added.
// Each entry gets the signature of its record's signature form.
uint64_t add_lines(LineScanner &scanner, EngineIndex &index, bool fold_case,
                   std::vector<uint64_t> &starts, uint64_t first_entry, uint64_t source_size,
                   Progress &progress) {
  std::string text;
  std::string form;
  uint64_t start = 0;
  uint64_t entry = first_entry;
  while (scanner.next(text, start)) {
    if (entry > kMostEntries)
      fail(index.path(), "too many records for one index (at most " +
                             std::to_string(kMostEntries) + ")");
    starts.push_back(start);
    signature_form_into(text, fold_case, form);
    check_entry_number(index.path(), index.add(form.c_str()), entry);
    progress.update(entry, source_size > 0 ? static_cast<double>(scanner.position()) /
                                                 static_cast<double>(source_size)
                                           : 1);
    ++entry;
  }
  starts.push_back(scanner.position());
  return entry - first_entry;
}

// Adds records first..count (1-based) of a dBase file; returns the deleted ones.
uint64_t add_dbase_records(DbaseFile &dbf, EngineIndex &index, bool fold_case, uint64_t first,
                           Progress &progress) {
  std::vector<int32_t> deleted;
  const uint64_t count = dbf.count();
  std::string form;
  for (uint64_t n = first; n <= count; ++n) {
    signature_form_into(dbf.text(n), fold_case, form);
    check_entry_number(index.path(), index.add(form.c_str()), n);
    if (dbf.deleted(n)) deleted.push_back(static_cast<int32_t>(n));
    progress.update(n, static_cast<double>(n) / static_cast<double>(count));
  }
  // Deletions come after the adds, so the adds are written a block at a time.
  for (const int32_t n : deleted) index.remove(n);
  return deleted.size();
}

// The source must be the file it was when indexing began (its stamp taken
// from the descriptor again), and (line files) every byte of it must have
// been read.
void require_unchanged(const InputFile &source, const SourceIdentity &before,
                       uint64_t bytes_read) {
  if (!(source.stamp() == before) || bytes_read != before.size) source_changed_while_read(source);
}

// Opens the index that records are added to; and whether it folds case.
struct IndexOpener {
  std::function<EngineIndex()> open;
  bool fold_case = true;
};

// The lines after the ones out.map holds, added to the index that open gives;
// out.line_starts holds the starts of the lines before them, prefix the hash
// of the bytes before them. A line file that is appended to while it is read
// (a log being written) is indexed as it was when the reading began, as far
// as its last whole line then: the map names that many bytes, and the rest
// is indexed by a later build. Any other change fails.
void add_line_file(const InputFile &source, const SourceIdentity &before,
                   const ContentHash &prefix, const IndexOpener &open, Progress &progress,
                   IndexedSource &out) {
  EngineIndex index = open.open();
  LineScanner scanner(source, out.map.identity.size, prefix, before.size);
  out.added = add_lines(scanner, index, open.fold_case, out.line_starts, out.map.record_count + 1,
                        before.size, progress);
  index.close();
  const SourceIdentity now = source.stamp();
  const bool unchanged = now == before && scanner.position() == before.size;
  // Grown since: the same file (read through one descriptor), longer, and
  // what was read ends with a whole line. A change of the bytes read beside
  // the growth is found by the hash of the indexed bytes, which every later
  // search and build of a grown source checks.
  const bool grown = now.size > before.size && scanner.ended_with_newline();
  if (!unchanged && !grown) source_changed_while_read(source);
  out.map.record_count += out.added;
  out.map.content_hash = scanner.hash();
  out.map.ends_with_newline = scanner.ended_with_newline();
  out.map.identity = before;
  out.map.identity.size = scanner.position();
}

// The records after the ones out.map holds, of the fields it names (all when
// it names none), added to the index that open gives.
void add_dbase_file(const InputFile &source, const SourceIdentity &before,
                    const ContentHash &prefix, const IndexOpener &open, Progress &progress,
                    IndexedSource &out) {
  const std::unique_ptr<DbaseFile> dbf = open_dbase(source, before);
  dbf->choose_fields(out.map.fields);
  if (dbf->count() > kMostEntries) fail(source.path(), "too many records for one index");
  EngineIndex index = open.open();
  const uint64_t had = out.map.record_count;
  out.deleted = add_dbase_records(*dbf, index, open.fold_case, had + 1, progress);
  index.close();
  out.added = dbf->count() - had;
  out.map.record_count = dbf->count();
  out.map.fields = dbf->chosen_field_names();
  out.map.dbase_header_length = dbf->layout().header_length;
  out.map.dbase_record_length = dbf->layout().record_length;
  out.map.layout_hash = dbase_layout_hash(source, dbf->layout());
  ContentHash hash = prefix;
  hash_dbase_records(source, dbf->layout(), had, dbf->count(), hash);
  out.map.content_hash = hash.value();
  require_unchanged(source, before, before.size);
  out.map.identity = before;
}

// The one way records are added, for fresh builds and appends alike: the
// records of the source after those that so_far describes go into the index
// that open gives (created or opened only once the source is open), and the
// map comes out describing them all. line_starts: the line table that goes
// with so_far (empty for a fresh build); prefix: the hash of what so_far
// describes.
IndexedSource add_records(const InputFile &source, const SourceMap &so_far,
                          const ContentHash &prefix, std::vector<uint64_t> line_starts,
                          const IndexOpener &open, const std::string &label) {
  IndexedSource out;
  out.map = so_far;
  out.map.source_path = absolute_path(source.path());
  const SourceIdentity before = source.stamp();
  Progress progress(label);
  if (so_far.format == SourceFormat::lines) {
    // The old end of the file is where the first new line starts.
    if (!line_starts.empty()) line_starts.pop_back();
    out.line_starts = std::move(line_starts);
    add_line_file(source, before, prefix, open, progress, out);
  } else {
    add_dbase_file(source, before, prefix, open, progress, out);
  }
  return out;
}

}  // namespace

SourceFormat source_format_for(const std::string &path, const std::string &name) {
  if (name == "lines") return SourceFormat::lines;
  if (name == "dbf") return SourceFormat::dbase;
  return has_dbase_extension(path) ? SourceFormat::dbase : SourceFormat::lines;
}

uint64_t dbase_layout_hash(const InputFile &source, const DbaseLayout &layout) {
  std::vector<unsigned char> bytes(layout.header_length);
  if (bytes.size() < 32 || source.read_at(0, bytes.data(), bytes.size()) != bytes.size())
    fail(source.path(), "malformed dBase file: cut short");
  ContentHash hash;
  hash.update(&bytes[8], 4);                   // header and record length
  hash.update(&bytes[32], bytes.size() - 32);  // field descriptors
  return hash.value();
}

uint64_t dbase_record_count(const InputFile &source) {
  unsigned char count[4];
  if (source.read_at(4, count, sizeof count) != sizeof count)
    fail(source.path(), "malformed dBase file: cut short");
  return uint64_t{count[0]} | uint64_t{count[1]} << 8 | uint64_t{count[2]} << 16 |
         uint64_t{count[3]} << 24;
}

IndexedSource index_fresh(const InputFile &source, SourceFormat format,
                          const std::vector<std::string> &fields, const IndexOptions &options,
                          const std::string &index_path, const HandleOptions &handle) {
  SourceMap nothing_yet;
  nothing_yet.format = format;
  if (format == SourceFormat::dbase) nothing_yet.fields = fields;
  return add_records(
      source, nothing_yet, ContentHash(), {},
      {[&] { return EngineIndex::create(index_path, options, handle.buffer_kb); },
       options.fold_case},
      "indexing " + source.path());
}

std::string why_not_only_grown(const InputFile &source, const SourceMap &map, ContentHash &prefix) {
  const SourceIdentity now = source.stamp();
  if (map.format == SourceFormat::lines) {
    if (now.size < map.identity.size) return "the source is shorter than when it was indexed";
    int last_byte = -1;
    hash_file_prefix(source, map.identity.size, prefix, &last_byte);
    if (prefix.value() != map.content_hash) return "records of the source changed";
    if (now.size > map.identity.size && map.identity.size > 0 && last_byte != '\n') {
      return "the last line of the source grew";
    }
    return {};
  }
  const std::unique_ptr<DbaseFile> dbf = open_dbase(source, now);
  const DbaseLayout layout = dbf->layout();
  if (layout.header_length != map.dbase_header_length ||
      layout.record_length != map.dbase_record_length ||
      dbase_layout_hash(source, layout) != map.layout_hash) {
    return "the fields of the dBase file changed";
  }
  if (layout.record_count < map.record_count)
    return "the dBase file has fewer records than when it was indexed";
  hash_dbase_records(source, layout, 0, map.record_count, prefix);
  if (prefix.value() != map.content_hash) return "records of the dBase file changed";
  return {};
}

IndexedSource index_appended(const InputFile &source, const SourceMap &map,
                             const ContentHash &prefix,
                             const std::vector<uint64_t> &old_line_starts,
                             const std::string &index_path, const HandleOptions &handle) {
  return add_records(
      source, map, prefix, old_line_starts,
      {[&] { return EngineIndex::open(index_path, handle, false); },
       require_index_file(index_path).fold_case != 0},
      "appending to " + index_path);
}

}  // namespace sigindex::cli
