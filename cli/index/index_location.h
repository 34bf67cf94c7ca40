// Where an index lives and which source it stands for.
//
// An index built from SOURCE is "SOURCE.sigx" unless --index names another
// file, and its source map is "<index>.map". A command that takes an index
// accepts either the source's name (when "<name>.sigx" exists) or the index
// file's own name; the source map then names the source.
#ifndef SIGINDEX_CLI_INDEX_INDEX_LOCATION_H_
#define SIGINDEX_CLI_INDEX_INDEX_LOCATION_H_

#include <memory>
#include <string>

#include "cli/index/engine_index.h"
#include "cli/io/file_access.h"
#include "cli/source/record_reader.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {

inline constexpr const char *kIndexSuffix = ".sigx";

struct IndexLocation {
  std::string index_path;
  std::string map_path;
  std::string source_path;  // empty when the index has no source map
};

// The folder of indexes whose source's folder cannot be written:
// $XDG_CACHE_HOME/sigindex when XDG_CACHE_HOME is an absolute path, else
// $HOME/.cache/sigindex; empty when neither variable gives one.
std::string cache_folder();

// Where the cache folder keeps the index of source: "NAME-HHHHHHHHHHHHHHHH.sigx",
// NAME the source's file name (its first 64 bytes) and H the XXH3 hash of its
// absolute path, so that sources of one name in different folders get
// indexes of their own. Empty when there is no cache folder.
std::string cached_index_path(const std::string &source);

// Where an index of source goes when --index names none: SOURCE.sigx when it
// exists or the source's folder can be written (access(2): a read-only
// folder or file system), else the cached index path (SOURCE.sigx when there
// is no cache folder). writes_to_cache tells which.
std::string default_index_path(const std::string &source, bool *writes_to_cache = nullptr);

// Makes the cache folder, and the folders above it that are missing, with
// mode 0700; fails naming it with the system's reason.
void make_cache_folder();

// The index and source that arg (and an --index option, empty when not
// given) mean. The source comes from arg when arg is the source, else from
// the source map; it is empty for an index without a map.
IndexLocation locate_index(const std::string &arg, const std::string &index_option);

// The source named in a map: its absolute path, or, when that file is gone, a
// file of the same name beside the index (both moved together).
std::string source_named_by(const SourceMap &map, const std::string &index_path);

// The absolute, normalised form of path (the file need not exist).
std::string absolute_path(const std::string &path);

// The records of a source through its map, after checking that the source is
// the one the map describes (its identity: device, inode, size, modification
// and change times), taken from the descriptor the records are read through
// (a line file) or around the opening (a dBase file). With grown_too, a line
// file that has only grown since (the same file, longer, the indexed part
// ending with a line feed), or grows while it is read, is taken too: its
// indexed lines are the records, and the reader checks, when asked whether
// the source changed, that the indexed bytes are still the bytes indexed
// (LineRecords::tolerate_growth).
std::unique_ptr<RecordReader> open_records(const std::string &source_path,
                                           const std::string &map_path, const SourceMap &map,
                                           bool grown_too = false);

// An index built from a source, ready to be searched: where it is, its map,
// the index file the map names, the source's records (checked against the
// map), and, when asked for, an engine handle of that index file. Entries 1
// to map.record_count stand for records; entries after them belong to an
// append whose map is not in place yet and are not searched.
struct SourcedIndex {
  IndexLocation where;
  SourceMap map;
  FileIdentity index_file;
  std::unique_ptr<RecordReader> records;
  std::unique_ptr<EngineIndex> index;
  IndexOptions settings;  // the index's signature size, case folding and character mode
};

// Finds and checks the index that arg and an --index option mean, and with
// handle opens it read only. A map that does not name the index at its path
// (a build is putting a new pair in place), or a pair replaced while it was
// opened, is read again a few times, briefly. Fails when there is no index,
// no source map, the index holds fewer entries than the map counts, the map
// still names another index, or the source changed since the build (but for
// a line file that has only grown, with grown_too: see open_records).
SourcedIndex open_sourced_index(const std::string &arg, const std::string &index_option,
                                const HandleOptions *handle = nullptr, bool grown_too = false);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_INDEX_LOCATION_H_
