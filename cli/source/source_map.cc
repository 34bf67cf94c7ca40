#include "cli/source/source_map.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "cli/failure.h"
#include "engine/byte_order.h"

namespace sigindex::cli {
namespace {

// "sigxmap3": the index's signatures are of the records' Unicode signature
// forms (cli/index/signature_form.h). The older maps ("sigxmap1", and
// "sigxmap2", whose index took the signatures of the records' bytes) differ
// only in the last byte.
constexpr char kMagic[8] = {'s', 'i', 'g', 'x', 'm', 'a', 'p', '3'};
constexpr size_t kMagicStemBytes = 7;
bool is_older_magic(const unsigned char *head) {
  return std::memcmp(head, kMagic, kMagicStemBytes) == 0 && (head[7] == '1' || head[7] == '2');
}
constexpr size_t kFixedBytes = 120;

// Where the fixed part keeps the identities (see the layout).
constexpr size_t kSourceIdentityAt = 24;
constexpr size_t kIndexIdentityAt = 104;

void put_identity(unsigned char *p, const SourceIdentity &id) {
  put_le64(p, id.device);
  put_le64(p + 8, id.inode);
  put_le64(p + 16, id.size);
  put_le64(p + 24, static_cast<uint64_t>(id.mtime_ns));
  put_le64(p + 32, static_cast<uint64_t>(id.ctime_ns));
}

SourceIdentity get_identity(const unsigned char *p) {
  SourceIdentity id;
  id.device = get_le64(p);
  id.inode = get_le64(p + 8);
  id.size = get_le64(p + 16);
  id.mtime_ns = static_cast<int64_t>(get_le64(p + 24));
  id.ctime_ns = static_cast<int64_t>(get_le64(p + 32));
  return id;
}
constexpr uint32_t kFlagEndsWithNewline = 1;
constexpr uint32_t kFlagIdentityUnsettled = 2;

std::string join_fields(const std::vector<std::string> &fields) {
  std::string out;
  for (const auto &f : fields) {
    if (!out.empty()) out += ',';
    out += f;
  }
  return out;
}

std::vector<std::string> split_fields(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Whether length bytes at offset lie inside a file of size bytes. Compared
// by subtraction, so that no offset or length, however large, wraps.
bool fits_in(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Whether a line table of record_count + 1 offsets, 8 bytes each, fills a
// map of size bytes exactly from table_offset on, and starts at or after
// first_free (where what precedes it ends).
bool line_table_fits(uint64_t size, uint64_t first_free, uint64_t table_offset,
                     uint64_t record_count) {
  if (table_offset < first_free || table_offset > size) return false;
  const uint64_t bytes = size - table_offset;
  return bytes % 8 == 0 && bytes / 8 >= 1 && bytes / 8 - 1 == record_count;
}

// Whether a map file of size bytes whose first bytes (its fixed part at
// least) are head is the map that map was read from: the same record count,
// source and index identity and line table.
bool is_that_map(const unsigned char *head, uint64_t size, const SourceMap &map) {
  return size >= kFixedBytes &&
         (map.format != SourceFormat::lines ||
          line_table_fits(size, kFixedBytes, map.table_offset, map.record_count)) &&
         get_le64(head + 16) == map.record_count &&
         get_identity(head + kSourceIdentityAt) == map.identity &&
         get_le64(head + 96) == map.table_offset &&
         get_le64(head + kIndexIdentityAt) == map.index_file.device &&
         get_le64(head + kIndexIdentityAt + 8) == map.index_file.inode;
}

[[noreturn]] void damaged(const std::string &path, const std::string &why) {
  fail(path, "damaged source map: " + why);
}

}  // namespace

SourceIdentity identify_source(const std::string &path) {
  require_readable_file(path, "source");
  return stamp_of_path(path);
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool settled_before(const SourceIdentity &id, int64_t read_from_ns) {
  return std::max(id.mtime_ns, id.ctime_ns) <= read_from_ns - kSettleNs;
}

std::string map_path_for(const std::string &index_path) { return index_path + ".map"; }

std::unique_ptr<ReplacementFile> write_source_map(const std::string &path, const SourceMap &map,
                                                  const std::vector<uint64_t> &line_starts,
                                                  const std::string &folder) {
  const std::string fields = join_fields(map.fields);
  std::vector<unsigned char> head(kFixedBytes, 0);
  std::memcpy(head.data(), kMagic, sizeof kMagic);
  put_le32(&head[8], static_cast<uint32_t>(map.format));
  put_le32(&head[12], (map.ends_with_newline ? kFlagEndsWithNewline : 0) |
                          (map.identity_settled ? 0 : kFlagIdentityUnsettled));
  put_le64(&head[16], map.record_count);
  put_identity(&head[kSourceIdentityAt], map.identity);
  put_le64(&head[64], map.content_hash);
  put_le64(&head[72], map.layout_hash);
  put_le32(&head[80], map.dbase_header_length);
  put_le32(&head[84], map.dbase_record_length);
  put_le32(&head[88], static_cast<uint32_t>(map.source_path.size()));
  put_le32(&head[92], static_cast<uint32_t>(fields.size()));
  put_le64(&head[kIndexIdentityAt], map.index_file.device);
  put_le64(&head[kIndexIdentityAt + 8], map.index_file.inode);
  head.insert(head.end(), map.source_path.begin(), map.source_path.end());
  head.insert(head.end(), fields.begin(), fields.end());
  uint64_t table_offset = 0;
  if (map.format == SourceFormat::lines) {
    while (head.size() % 8 != 0) head.push_back(0);
    table_offset = head.size();
  }
  put_le64(&head[96], table_offset);

  // A search maps the line table and reads it at random, so the file is
  // written in large writes, each kLargeWrite bytes from the last (the head
  // goes with the table's first offsets).
  auto file = std::make_unique<ReplacementFile>(path, folder);
  ReplacementFile &out = *file;
  std::vector<unsigned char> chunk = std::move(head);
  chunk.reserve(kLargeWrite);
  if (map.format == SourceFormat::lines) {
    for (const uint64_t start : line_starts) {
      unsigned char b[8];
      put_le64(b, start);
      chunk.insert(chunk.end(), b, b + 8);
      if (chunk.size() >= kLargeWrite) {
        out.write(chunk.data(), chunk.size());
        chunk.clear();
      }
    }
  }
  out.write(chunk.data(), chunk.size());
  out.finish();
  return file;
}

SourceMap read_source_map(const std::string &path) {
  require_readable_file(path, "source map");
  InputFile file(path);
  // The size of the file that was opened: a build may have put another map
  // in place since the name was looked at.
  const uint64_t size = file.size();
  unsigned char head[kFixedBytes];
  const size_t got = file.read_at(0, head, sizeof head);
  if (got >= sizeof kMagic && is_older_magic(head)) {
    fail(path, "a source map of an older format; run 'sigindex build' again");
  }
  if (got != sizeof head || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    fail(path, "not a source map of sigindex");
  }
  SourceMap map;
  const uint32_t format = get_le32(&head[8]);
  if (format != 1 && format != 2)
    fail(path, "source map names an unknown source format " + std::to_string(format));
  map.format = static_cast<SourceFormat>(format);
  const uint32_t flags = get_le32(&head[12]);
  map.ends_with_newline = (flags & kFlagEndsWithNewline) != 0;
  map.identity_settled = (flags & kFlagIdentityUnsettled) == 0;
  map.record_count = get_le64(&head[16]);
  map.identity = get_identity(&head[kSourceIdentityAt]);
  map.content_hash = get_le64(&head[64]);
  map.layout_hash = get_le64(&head[72]);
  map.dbase_header_length = get_le32(&head[80]);
  map.dbase_record_length = get_le32(&head[84]);
  const uint32_t path_length = get_le32(&head[88]);
  const uint32_t fields_length = get_le32(&head[92]);
  map.table_offset = get_le64(&head[96]);
  map.index_file.device = get_le64(&head[kIndexIdentityAt]);
  map.index_file.inode = get_le64(&head[kIndexIdentityAt + 8]);
  // Each length in 64 bits (two 32-bit lengths can sum past 2^32).
  const uint64_t names_length = uint64_t{path_length} + fields_length;
  if (!fits_in(size, kFixedBytes, names_length))
    damaged(path, "it ends inside the source name");
  const uint64_t names_end = kFixedBytes + names_length;
  if (map.format == SourceFormat::lines &&
      !line_table_fits(size, names_end, map.table_offset, map.record_count)) {
    damaged(path, "its line table does not fit the file");
  }
  std::string names(static_cast<size_t>(names_length), '\0');
  if (file.read_at(kFixedBytes, names.data(), names.size()) != names.size())
    damaged(path, "it ends inside the source name");
  map.source_path = names.substr(0, path_length);
  map.fields = split_fields(names.substr(path_length));
  return map;
}

std::vector<uint64_t> read_line_table(const std::string &path, const SourceMap &map) {
  InputFile file(path);
  // The file that path names now must be the map that map was read from.
  unsigned char head[kFixedBytes];
  if (file.read_at(0, head, sizeof head) != sizeof head ||
      !is_that_map(head, file.size(), map)) {
    throw MapReplaced(path, "the source map changed while it was read; run the build again");
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(8 * (map.record_count + 1)));
  if (file.read_at(map.table_offset, bytes.data(), bytes.size()) != bytes.size()) {
    fail(path, "damaged source map: its line table is cut short");
  }
  std::vector<uint64_t> starts(static_cast<size_t>(map.record_count + 1));
  for (size_t i = 0; i < starts.size(); ++i) starts[i] = get_le64(&bytes[8 * i]);
  return starts;
}

LineTable::LineTable(const std::string &path, const SourceMap &map)
    : file_(path, "the source map was cut short while it was read; run the search again"),
      record_count_(map.record_count) {
  // A build may have put a new map in place since map was read: the mapped
  // file must be that same map, or its offsets would belong to another source.
  if (!is_that_map(file_.data(), file_.size(), map)) {
    throw MapReplaced(path, "the source map changed while it was read; run the search again");
  }
  table_ = file_.data() + map.table_offset;
}

std::pair<uint64_t, uint64_t> LineTable::read_bounds(uint64_t n) const {
  if (n < 1 || n > record_count_) not_in_table(n);
  unsigned char b[16];
  const auto at = static_cast<uint64_t>(table_ - file_.data()) + 8 * (n - 1);
  if (file_.read_at(at, b, sizeof b) != sizeof b) {
    fail(file_.path(), "damaged source map: its line table is cut short");
  }
  return {offset_at(b), offset_at(b + 8)};
}

void LineTable::read_bounds_of(const int32_t *ns, size_t k, BatchReads &reads,
                               std::vector<PieceRead> &pieces, std::vector<unsigned char> &bytes,
                               std::pair<uint64_t, uint64_t> *bounds, uint8_t *known) const {
  if (bytes.size() < 16 * k) bytes.resize(16 * k);
  pieces.assign(k, PieceRead{});
  const auto table_at = static_cast<uint64_t>(table_ - file_.data());
  for (size_t i = 0; i < k; ++i) {
    // A line outside the table is an empty piece, which reads nothing.
    if (ns[i] < 1 || static_cast<uint64_t>(ns[i]) > record_count_) continue;
    pieces[i].offset = table_at + 8 * (static_cast<uint64_t>(ns[i]) - 1);
    pieces[i].into = reinterpret_cast<char *>(bytes.data() + 16 * i);
    pieces[i].length = 16;
  }
  reads.read(pieces);
  for (size_t i = 0; i < k; ++i) {
    known[i] = pieces[i].error == 0 && pieces[i].got == 16 ? 1 : 0;
    const unsigned char *b = bytes.data() + 16 * i;
    if (known[i]) bounds[i] = {offset_at(b), offset_at(b + 8)};
  }
}

void LineTable::not_in_table(uint64_t n) const {
  fail(file_.path(), "line " + std::to_string(n) + " is not in the source map");
}

}  // namespace sigindex::cli
