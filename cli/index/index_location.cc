/*
 * Works out which index, source map and source an argument means, and opens them as one set that
 * belongs together. locate_index only chooses paths; open_once then checks the map against the
 * index file, the header against the map and the source against the map, in that order, before it
 * opens an engine handle. File identities are compared before and after the steps that go by name,
 * so a file swapped in between is noticed. open_sourced_index repeats the whole attempt when a
 * build was replacing the pair meanwhile. The cache functions give a place for indexes that cannot
 * stand beside their source.
 */
#include "cli/index/index_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/failure.h"
#include "cli/index/index_file.h"
#include "cli/io/file_access.h"
#include "cli/source/dbase_file.h"
#include "cli/source/content_hash.h"
#include "cli/source/line_file.h"

namespace sigindex::cli {

// Symbolic links in the existing part of path are resolved, so different names for one file can
// lead to the same cached index. On an error the path comes back as given.
std::string absolute_path(const std::string &path) {
  std::error_code error;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  if (error) return path;
  return p.string();
}

std::string source_named_by(const SourceMap &map, const std::string &index_path) {
  if (path_exists(map.source_path)) return map.source_path;
  // For a map naming /a/names.txt and an index /b/names.txt.sigx, this tries /b/names.txt. When
  // that is missing too, the recorded path is returned, so that later failures name it.
  const auto beside = std::filesystem::path(index_path).parent_path() /
                      std::filesystem::path(map.source_path).filename();
  if (path_exists(beside.string())) return beside.string();
  return map.source_path;
}

std::string cache_folder() {
  const char *xdg = std::getenv("XDG_CACHE_HOME");
  // A relative or empty XDG_CACHE_HOME is passed over and HOME is tried, so the cache never
  // depends on the current folder.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/sigindex";
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/sigindex";
  return {};
}

std::string cached_index_path(const std::string &source) {
  const std::string folder = cache_folder();
  if (folder.empty()) return {};
  const std::string full = absolute_path(source);
  ContentHash hash;
  hash.update(full.data(), full.size());
  // Room for 16 hex digits and the closing zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.value()));
  // The cut keeps the whole name to at most 86 bytes (64, a dash, 16 digits and the 5 of the
  // suffix), however long the source's name is. Names that become equal by the cut still differ by
  // the hash.
  std::string name = std::filesystem::path(full).filename().string().substr(0, 64);
  return folder + "/" + name + "-" + hex + kIndexSuffix;
}

std::string default_index_path(const std::string &source, bool *writes_to_cache) {
  // Set before the first return, so the caller's flag is right on each path that does not choose
  // the cache.
  if (writes_to_cache != nullptr) *writes_to_cache = false;
  const std::string beside = source + kIndexSuffix;
  // An index already beside the source is chosen even when the folder cannot be written, so a
  // cached one does not take its place.
  if (path_exists(beside)) return beside;
  std::string folder = std::filesystem::path(absolute_path(source)).parent_path().string();
  if (folder.empty()) folder.push_back('/');
  if (::access(folder.c_str(), W_OK) == 0) return beside;
  const std::string cached = cached_index_path(source);
  if (cached.empty()) return beside;
  if (writes_to_cache != nullptr) *writes_to_cache = true;
  return cached;
}

void make_cache_folder() {
  const std::string folder = cache_folder();
  if (folder.empty()) fail("", "no cache folder: neither XDG_CACHE_HOME nor HOME is set");
  // Each missing folder on the way, made for this user alone.
  for (size_t slash = 1; slash != std::string::npos;) {
    // For /home/u/.cache/sigindex the parts are /home, /home/u, /home/u/.cache and, when no slash
    // is left, the whole path, because substr up to npos takes everything; npos then ends the
    // loop.
    slash = folder.find('/', slash + 1);
    const std::string part = folder.substr(0, slash);
    // EEXIST is the usual answer for the upper folders, and also covers another process making the
    // same folder at this moment.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      fail(part, std::string("cannot make the cache folder: ") + std::strerror(errno));
    }
  }
  struct stat st {};
  // mkdir gives EEXIST for a plain file as well, so the type is checked here; stat follows links,
  // so a link to a folder will do.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail(folder, "the cache folder is not a folder");
  }
}

// The first match wins: the option, an index beside arg, a cached index, then arg itself as the
// index. Nothing here fails when the chosen index is missing; open_once reports that.
IndexLocation locate_index(const std::string &arg, const std::string &index_option) {
  IndexLocation where;
  if (!index_option.empty()) {
    where.index_path = index_option;
    where.source_path = arg;
  } else if (path_exists(arg + kIndexSuffix)) {
    where.index_path = arg + kIndexSuffix;
    where.source_path = arg;
  } else if (const std::string cached = cached_index_path(arg);
             !cached.empty() && path_exists(cached)) {
    // A source whose folder could not be written: its index is in the cache.
    where.index_path = cached;
    where.source_path = arg;
  } else {
    where.index_path = arg;  // the index itself, with or without a source map
  }
  where.map_path = map_path_for(where.index_path);
  // The map is read only when the source is not known from arg, which is the case when arg was
  // taken as the index itself.
  if (where.source_path.empty() && path_exists(where.map_path)) {
    where.source_path = source_named_by(read_source_map(where.map_path), where.index_path);
  }
  return where;
}

std::unique_ptr<RecordReader> open_records(const std::string &source_path,
                                           const std::string &map_path, const SourceMap &map,
                                           bool grown_too) {
  const auto changed = [&] {
    fail(source_path, "the source changed since the index was built; run 'sigindex build " +
                          source_path + "' again");
  };
  if (map.format == SourceFormat::lines) {
    // The identity is taken from the mapping itself, so the bytes checked
    // are the bytes that the search will read.
    require_readable_file(source_path, "source");
    auto lines = std::make_unique<LineRecords>(source_path, map_path, map);
    // Growth is considered only when the caller asked for it; otherwise the identity must match
    // exactly.
    const bool grows = grown_too && lines->tolerate_growth(map.identity, map.content_hash);
    if (!grows && !(lines->identity() == map.identity)) changed();
    // While the map's identity is not settled, a matching identity is not enough, and the content
    // is compared with the stored hash as well.
    if (!map.identity_settled) lines->check_content_against(map.content_hash);
    return lines;
  }
  // The file the name gives before and after the dBase reader opens it.
  if (!(identify_source(source_path) == map.identity)) changed();
  auto dbase = std::make_unique<DbaseFile>(source_path);
  if (!(identify_source(source_path) == map.identity)) changed();
  // grown_too has no effect on a dBase source: its record count must be exactly the one in the
  // map.
  if (dbase->count() != map.record_count) {
    fail(source_path, "the source changed since the index was built; run 'sigindex build' again");
  }
  dbase->choose_fields(map.fields);
  if (!map.identity_settled) dbase->check_content_against(map.content_hash);
  return dbase;
}

namespace {

// How often, and how long apart, a pair that a build is replacing is read
// again: its index and map go in place microseconds apart.
constexpr int kPairAttempts = 10;
// Ten attempts have nine pauses between them, so a pair that stays mismatched is given up after
// about 180 ms plus the time of the attempts.
constexpr auto kPairPause = std::chrono::milliseconds(20);

// One attempt at the whole set. MapReplaced marks the mismatches that a fresh attempt may cure;
// other failures go straight to the user.
SourcedIndex open_once(const std::string &arg, const std::string &index_option,
                       const HandleOptions *handle, bool grown_too) {
  SourcedIndex out;
  out.where = locate_index(arg, index_option);
  const IndexLocation &w = out.where;
  if (!path_exists(w.index_path)) {
    if (!index_option.empty()) fail(w.index_path, "no such index file");
    // Without an index option, a path that does not exist here is arg itself, unless a file
    // vanished since locate_index looked, so a mistyped source is reported as such and not as one
    // that lacks an index.
    require_readable_file(arg, "source");
    fail(arg,
         "has no index (looked for " + w.index_path + "); run 'sigindex build " + arg + "' first");
  }
  if (index_option.empty() && w.index_path == arg && !path_exists(w.map_path)) {
    // arg is neither a built source nor an index with a map: most likely a
    // source that was never built.
    bool is_index = true;
    // Only whether the check passes matters; its own message is dropped for the advice to build,
    // which fits a source better.
    try {
      require_index_file(arg);
    } catch (const Failure &) {
      is_index = false;
    }
    if (!is_index) {
      fail(arg, "has no index (looked for " + arg + kIndexSuffix + "); run 'sigindex build " + arg +
                    "' first");
    }
  }
  if (!path_exists(w.map_path)) {
    // Checked first so that a file that is no index is reported as that, and not as an index
    // lacking its map.
    require_index_file(w.index_path);
    fail(w.index_path,
         "has no source map (" + w.map_path +
             "), so its records cannot be fetched; 'sigindex candidates' lists its candidates");
  }
  out.map = read_source_map(w.map_path);
  out.index_file = file_identity(w.index_path);
  // Two conditions: the map names the file identified above, and the path still leads to that same
  // file. Either can fail while a build has put only one of the pair in place.
  const auto require_named_index = [&] {
    if (!(out.map.index_file == out.index_file) ||
        !(file_identity(w.index_path) == out.index_file)) {
      throw MapReplaced(w.index_path, "the source map " + w.map_path +
                                          " belongs to another index; run 'sigindex build' again");
    }
  };
  require_named_index();
  const IndexFacts header = require_index_file(w.index_path);
  // Asked again because the header was read by name: only if the file is still the same does the
  // header belong to the index the map names.
  require_named_index();
  out.settings.size_code = fts_size_code_of(header.sig_size);
  out.settings.fold_case = header.fold_case != 0;
  out.settings.char_mode = header.char_mode == 1 ? 1 : 2;
  // A header of 100 entries with a map of 120 records fails, while 120 with 100 passes and the
  // last 20 are left alone. The cast cannot wrap, since require_index_file has refused negative
  // counts.
  if (static_cast<uint64_t>(header.entry_count) < out.map.record_count) {
    fail(w.index_path, "the index holds " + std::to_string(header.entry_count) +
                           " entries but its source map " + std::to_string(out.map.record_count) +
                           " records; run 'sigindex build' again");
  }
  out.records = open_records(w.source_path, w.map_path, out.map, grown_too);
  // Without handle settings, index stays null and the caller gets only the paths, map, settings
  // and records.
  if (handle != nullptr) {
    out.index = std::make_unique<EngineIndex>(EngineIndex::open(w.index_path, *handle, true));
    // The same file before and after the open: the handle is of that file.
    if (!(file_identity(w.index_path) == out.index_file)) {
      throw MapReplaced(w.index_path,
                        "the index was replaced while the search opened it; run the search again");
    }
  }
  return out;
}

}  // namespace

SourcedIndex open_sourced_index(const std::string &arg, const std::string &index_option,
                                const HandleOptions *handle, bool grown_too) {
  for (int attempt = 1;; ++attempt) {
    try {
      return open_once(arg, index_option, handle, grown_too);
    } catch (const MapReplaced &) {
      // The last attempt passes its own exception on, so the user sees which mismatch remained.
      if (attempt >= kPairAttempts) throw;
    }
    std::this_thread::sleep_for(kPairPause);
  }
}

}  // namespace sigindex::cli
