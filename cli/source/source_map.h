// The source map: a file beside an index built from a source ("<index>.map")
// that says which source the entries stand for and how to fetch entry n's
// text without reading the whole source.
//
// The map names the index it belongs to (device and inode) and the entries
// of it that stand for records (the record count): a build puts a new index
// and a new map in place one after the other, and a search that finds a map
// naming another index reads both again. An append writes its entries into
// the index in place before the new map goes in: a search scans only the
// entries the map counts.
//
// Layout (integers little-endian):
//   0   8  magic "sigxmap3": the index holds the signatures of the records'
//          Unicode signature forms (cli/index/signature_form.h). A map of an
//          older format ("sigxmap1", or "sigxmap2", whose index took the
//          signatures of the records' bytes) is refused by a search, and the
//          next build simply builds the index again.
//   8   4  source format: 1 line file, 2 dBase file
//  12   4  flags: bit 0, the line file ended with a line feed; bit 1, the
//          identity was taken while the source may still have been written
//          to (see identity_settled)
//  16   8  record count (entries 1 to it of the index stand for records)
//  24   8  source device                   (24 to 63: the source's identity,
//  32   8  source inode                     checked before every use)
//  40   8  source size in bytes
//  48   8  source modification time, ns
//  56   8  source change time, ns
//  64   8  content hash (XXH3): the whole line file, or the dBase record area
//  72   8  layout hash: the dBase field descriptors (0 for a line file)
//  80   4  dBase header length   84  4  dBase record length
//  88   4  length P of the source path     92  4  length F of the field list
//  96   8  offset T of the line table (0 for a dBase file)
// 104   8  index device   112  8  index inode: the index this map belongs to
// 120   P  the source path, absolute; then F bytes: fields, comma-separated
//   T      line file: record count + 1 offsets of 8 bytes: the start of each
//          line, then the file size, so line n is bytes [T[n-1], T[n]).
#ifndef SIGINDEX_CLI_SOURCE_SOURCE_MAP_H_
#define SIGINDEX_CLI_SOURCE_SOURCE_MAP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/failure.h"
#include "cli/io/batch_reads.h"
#include "cli/io/file_access.h"
#include "cli/io/mapped_file.h"
#include "engine/byte_order.h"

namespace sigindex::cli {

enum class SourceFormat : uint32_t { lines = 1, dbase = 2 };

// What identifies a source file's content cheaply (see FileStamp): when any
// part differs from the map's, the content is checked by its full hash (a
// build), or not used at all (a search).
using SourceIdentity = FileStamp;

// The identity of the source file that path names now; fails naming path
// when it is not a readable file.
SourceIdentity identify_source(const std::string &path);

// A write sets a file's modification and change times when it begins, and
// one long write (a whole file rewritten in place) goes on changing the
// bytes after that; two writes within one tick of the file system's clock
// leave the times as the first set them. So an identity is trusted to stand
// for the content read under it only when its times lie kSettleNs or more
// before the reading began (FAT keeps times to 2 s): an identity taken
// sooner is "unsettled", and whoever relies on it hashes the content again.
inline constexpr int64_t kSettleNs = 3'000'000'000;
// The wall clock now, in ns since the epoch (the clock of files' times).
int64_t wall_clock_ns();
// Whether id's modification and change times both lie kSettleNs or more
// before read_from_ns, when the reading that id stands for began.
bool settled_before(const SourceIdentity &id, int64_t read_from_ns);

// The map read was replaced by a build while it was read: read both again.
class MapReplaced : public Failure {
 public:
  using Failure::Failure;
};

struct SourceMap {
  SourceFormat format = SourceFormat::lines;
  std::string source_path;
  SourceIdentity identity;
  uint64_t record_count = 0;
  uint64_t content_hash = 0;
  uint64_t layout_hash = 0;
  uint32_t dbase_header_length = 0;
  uint32_t dbase_record_length = 0;
  std::vector<std::string> fields;
  bool ends_with_newline = false;
  // The identity was settled when the records were read (settled_before).
  // When not, a search builds first (the build hashes the content again, and
  // settles the identity once it can) and hashes it again when done.
  bool identity_settled = true;
  FileIdentity index_file;    // the index the map belongs to
  uint64_t table_offset = 0;  // set by read_source_map
};

// "<index>.map".
std::string map_path_for(const std::string &index_path);

// Writes the map (and, for a line file, line_starts: record count + 1 values)
// under an unpredictable temporary name (in folder when given, else beside
// path) and commits it to disk; the caller puts it in place with commit().
std::unique_ptr<ReplacementFile> write_source_map(const std::string &path, const SourceMap &map,
                                                  const std::vector<uint64_t> &line_starts,
                                                  const std::string &folder = "");

// Reads a map's fixed part; fails when path is not a source map.
SourceMap read_source_map(const std::string &path);

// All record count + 1 line starts of a line file's map.
std::vector<uint64_t> read_line_table(const std::string &path, const SourceMap &map);

// The line table of a line file's map, mapped once for the run; a lookup
// reads two offsets in place and the table is never read whole.
class LineTable {
 public:
  // Maps the map file at path, which must still be the map that
  // read_source_map gave (same record count, source and index identity and
  // table); fails with MapReplaced otherwise.
  LineTable(const std::string &path, const SourceMap &map);
  // [start, end) of line n, 1 <= n <= record count; fails for another n.
  std::pair<uint64_t, uint64_t> bounds(uint64_t n) const {
    if (n < 1 || n > record_count_) not_in_table(n);
    const unsigned char *p = table_ + 8 * (n - 1);
    return {offset_at(p), offset_at(p + 8)};
  }
  // The same read from the map file's descriptor: for a lookup far from
  // the others, which would fault in a page of the table for two offsets.
  std::pair<uint64_t, uint64_t> read_bounds(uint64_t n) const;
  // The bounds of lines ns[0..k) read at once through reads, which reads the
  // map file's descriptor(), into the caller's pieces and bytes (kept from
  // call to call): known[i] says whether bounds[i] was read. A line outside
  // the table or whose offsets could not be read is left unknown, for
  // read_bounds to report.
  void read_bounds_of(const int32_t *ns, size_t k, BatchReads &reads,
                      std::vector<PieceRead> &pieces, std::vector<unsigned char> &bytes,
                      std::pair<uint64_t, uint64_t> *bounds, uint8_t *known) const;
  // Whether the page cache holds the table around line n in large runs of
  // pages, which a fault maps whole (MappedFile::held_in_large_runs); false
  // for an n outside the table.
  bool held_in_large_runs(uint64_t n) const {
    if (n < 1 || n > record_count_) return false;
    return file_.held_in_large_runs(static_cast<uint64_t>(table_ - file_.data()) + 8 * (n - 1));
  }
  // The map file's descriptor, and the hint that its reads lie far apart.
  int descriptor() const { return file_.descriptor(); }
  void expect_reads_far_apart() const { file_.expect_reads_far_apart(); }
  uint64_t record_count() const { return record_count_; }
  // Hints that bounds(n) will be asked for soon.
  void prefetch(uint64_t n) const {
    if (n < 1 || n > record_count_) return;
    __builtin_prefetch(table_ + 8 * (n - 1));
    __builtin_prefetch(table_ + 8 * n + 7);
  }

 private:
  [[noreturn]] void not_in_table(uint64_t n) const;
  // get_le64 in two halves, which the compiler reads as whole words.
  static uint64_t offset_at(const unsigned char *p) {
    return uint64_t{get_le32(p)} | uint64_t{get_le32(p + 4)} << 32;
  }

  MappedFile file_;
  const unsigned char *table_ = nullptr;
  uint64_t record_count_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_SOURCE_MAP_H_
