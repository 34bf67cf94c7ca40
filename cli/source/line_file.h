// Line files: one record per line, entry n is line n. A record's text is its
// line without the line feed and without a carriage return before it, up to
// the first NUL byte (the engine takes NUL-terminated text). A last line
// without a line feed is a record too; a file that ends with a line feed has
// no empty record after it.
#ifndef SIGINDEX_CLI_SOURCE_LINE_FILE_H_
#define SIGINDEX_CLI_SOURCE_LINE_FILE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io/batch_reads.h"
#include "cli/io/file_access.h"
#include "cli/io/mapped_file.h"
#include "cli/source/content_hash.h"
#include "cli/source/record_reader.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {

// The record text of a line's raw bytes (line feed included or not), as the
// part of raw that it is, and as a string of its own.
std::string_view line_text_view(std::string_view raw);
std::string line_text(std::string_view raw);

// Reads a line file sequentially from an offset, hashing every byte it reads,
// and hands out one line at a time.
class LineScanner {
 public:
  // Reads file (which must outlive the scanner); hash goes on from the hash
  // of the bytes before start. With an end, reads no byte at or past it, and
  // takes a last line without a line feed only while the file is no longer
  // than end: one that goes on past end was still being written (a file
  // appended to while it is read), and is left for a later reading.
  LineScanner(const InputFile &file, uint64_t start, const ContentHash &hash,
              uint64_t end = UINT64_MAX);

  // The next line's record text and start offset; false at the end.
  bool next(std::string &text, uint64_t &line_start);
  // The offset after the last line taken; every byte before it is hashed.
  uint64_t position() const { return position_; }
  uint64_t hash() const { return hash_state().value(); }
  // The hash of every byte before position(), to go on from.
  const ContentHash &hash_state() const;
  // Whether the last byte taken was a line feed (or nothing was taken).
  bool ended_with_newline() const { return ended_with_newline_; }

 private:
  bool fill();
  // Takes the bytes up to buffer_[end]: passed, and to be hashed.
  void take(size_t end);

  const InputFile &file_;
  // Of the bytes before buffer_[hashed_]; those taken after it are hashed
  // in one piece when the buffer moves on or the hash is asked for.
  mutable ContentHash hash_;
  mutable size_t hashed_ = 0;
  std::vector<char> buffer_;
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
  uint64_t position_;      // offset of buffer_[buffer_pos_]
  uint64_t buffer_start_;  // file offset of buffer_[0]
  uint64_t end_;
  bool ended_with_newline_ = true;
};

// Feeds the first length bytes of file to hash; fails when the file is
// shorter. last_byte receives the byte at length - 1 (-1 when length is 0).
void hash_file_prefix(const InputFile &file, uint64_t length, ContentHash &hash, int *last_byte);

// The records of a line file found by reading it through once, without a
// source map: what goes beside an index (its gram filter) is made from them
// while the index itself is built. The source is mapped for the run, and
// its lines are those a LineScanner finds in the bytes mapped; a fetch
// copies a line from the mapping (a source that changes meanwhile is seen
// by changed_since_opened, or by comparing line_starts and stamp with the
// index build's).
class ScannedLines final : public RecordReader {
 public:
  // Maps and scans the source at path; fails when it cannot be mapped.
  explicit ScannedLines(const std::string &path);
  // The start of every line, then the size of the source: record count + 1
  // values, as the index build records them.
  const std::vector<uint64_t> &line_starts() const { return scan_->starts; }
  // The source's stamp as it was mapped.
  const FileStamp &stamp() const { return scan_->source.stamp(); }
  uint64_t count() const override { return scan_->starts.size() - 1; }
  std::string text(uint64_t n) override { return std::string(text_view(n)); }
  std::string_view text_view(uint64_t n) override;
  bool deleted(uint64_t) override { return false; }
  std::vector<std::pair<std::string, std::string>> fields(uint64_t) override { return {}; }
  std::unique_ptr<RecordReader> reader_for_another_thread() const override {
    return std::unique_ptr<RecordReader>(new ScannedLines(scan_));
  }

 protected:
  bool stamp_changed() const override { return scan_->source.changed_since_mapped(); }
  std::optional<uint64_t> hash_of_content() const override;

 private:
  struct Scan {
    explicit Scan(const std::string &path);
    MappedFile source;
    std::vector<uint64_t> starts;
  };
  explicit ScannedLines(std::shared_ptr<const Scan> scan) : scan_(std::move(scan)) {}

  std::shared_ptr<const Scan> scan_;
  std::string line_;
};

// Records of a line file fetched through its source map's line table, with
// the source and the table mapped for the run. A record is copied from the
// mapping, or read from the source's descriptor when the records fetched
// around it lie far apart (see plan). Each fetch checks that the line still
// lies where the table says (the byte before it and its own last byte are
// line feeds), so an edited source is noticed.
class LineRecords final : public RecordReader {
 public:
  // Maps the source and the map's line table; fails when either cannot be
  // mapped, or the map file is no longer the map that map was read from.
  LineRecords(const std::string &source_path, const std::string &map_path, const SourceMap &map);
  // A reader of the same mappings with fetch state of its own, for another
  // thread: readers that share mappings may fetch at the same time.
  std::unique_ptr<LineRecords> another_reader() const;
  std::unique_ptr<RecordReader> reader_for_another_thread() const override {
    return another_reader();
  }
  // The identity of the source as it was mapped, to be checked against the
  // map's before any record is fetched.
  SourceIdentity identity() const;
  // Lets the source grow, before or after it was mapped, from the indexed
  // bytes (indexed.size of them, which must end with a line feed, else the
  // last indexed line would grow into another record): what is appended is
  // no record, and the source counts as changed when it is shorter than the
  // indexed bytes or, once its stamp is not the indexed one (it has grown, or
  // was written to in place), when they no longer hash to content_hash. True
  // when it is the indexed file, as long or longer then; false, taking
  // nothing, otherwise.
  bool tolerate_growth(const SourceIdentity &indexed, uint64_t content_hash);
  uint64_t count() const override { return count_; }
  std::string text(uint64_t n) override { return std::string(text_view(n)); }
  // Fetches as the last plan chose (copying, before any plan). Fails when
  // the line is not where the table says.
  std::string_view text_view(uint64_t n) override;
  bool deleted(uint64_t) override { return false; }
  std::vector<std::pair<std::string, std::string>> fields(uint64_t) override { return {}; }

  // Says that records entries[0] < ... < entries[count - 1] will be fetched
  // soon (best a batch before their plan): starts loading their offsets,
  // unless plan will read those one by one.
  void prepare(const int32_t *entries, size_t count) const;
  // Says that those records are fetched next, and chooses how. Where the
  // page cache holds the source in large runs of pages (a copy, a file
  // written in large writes), a fault maps a whole run, and every line is
  // copied from the mapping. Where it holds it in small pages (a file
  // written in small writes, or read back in small pieces), a fault maps
  // 16 pages: lines that lie more than kReadGap bytes apart on average are
  // read one by one (each page that the mapping would fault in would hold
  // little else that is fetched), and closer ones at once, in one read of
  // the bytes from the first to the last (at most kReadSpan; more are copied
  // from the mapping), and copied from there: a page read costs less than a
  // page mapped, faulted in and unmapped at exit there, by a third of the
  // search. The line table's offsets of entries more than kReadEntryGap
  // apart are read one by one in the same way, unless the table is held in
  // large runs. How each file is held is asked once per run, at the first
  // batch that would read it. Lines read one by one are read when planned,
  // the batch at once (BatchReads), and their fetches then only check them.
  void plan(const int32_t *entries, size_t count);
  // Starts loading the bytes of planned record n when they are to be copied
  // (best a few fetches before its own). Neither this nor plan fails or
  // checks; the fetches do.
  void prefetch(int32_t n) const;
  static constexpr uint64_t kReadGap = 8 * 1024;
  static constexpr uint64_t kReadEntryGap = 512;  // 4 KiB of line table
  static constexpr uint64_t kReadSpan = 1 << 20;

 protected:
  bool stamp_changed() const override;
  // The hash of every byte of the source (of the indexed bytes, where it may
  // grow), read through the mapping.
  std::optional<uint64_t> hash_of_content() const override;
  std::optional<uint64_t> content_to_check() const override;

 private:
  // The record text of line n [start, end) from got bytes at bytes, which
  // begin where the line's checks begin (the byte before it, or the line
  // itself for the first). Fails unless they hold a line there.
  std::string_view checked_text(uint64_t n, uint64_t start, uint64_t end, const char *bytes,
                                uint64_t got) const;

  struct Mappings {
    Mappings(const std::string &source_path, const std::string &map_path, const SourceMap &map);
    // Whether the page cache holds the source in large runs of pages, asked
    // once for all readers, at offset; and the same of the table, at line n.
    bool source_held_in_large_runs(uint64_t offset) const;
    bool table_held_in_large_runs(uint64_t n) const;
    MappedFile source;
    LineTable table;
    mutable std::once_flag learned;
    mutable bool source_in_large_runs = false;
    mutable std::once_flag table_learned;
    mutable bool table_in_large_runs = false;
    // Said once, at the first batch of lines read one by one: the source's
    // and the table's reads lie far apart.
    void expect_reads_far_apart() const;
    mutable std::once_flag far_apart_said;
  };
  explicit LineRecords(std::shared_ptr<const Mappings> mappings);

  std::shared_ptr<const Mappings> mappings_;
  const MappedFile &source_;
  const LineTable &table_;
  uint64_t count_;
  // Where tolerate_growth let the source grow: the bytes that were indexed,
  // and their content hash.
  std::optional<uint64_t> indexed_bytes_;
  uint64_t indexed_hash_ = 0;
  bool changed_before_mapped_ = false;  // its stamp was not the indexed one when mapped
  // As plan chose: read lines, and their offsets, rather than copy them.
  bool read_lines_ = false;
  bool read_offsets_ = false;
  // Or the planned lines' bytes, read at once: span_got_ bytes of the file
  // from span_from_ on (read_span_ then).
  bool read_span_ = false;
  uint64_t span_from_ = 0;
  uint64_t span_got_ = 0;
  std::vector<char> span_;
  std::string line_;  // the last record fetched; its capacity is kept

  // Lines far apart, read when planned: each planned line's bounds (known
  // once read) and where its bytes (from the line feed before it) lie in
  // batch_ (held once read). A line whose bounds or bytes could not be read,
  // or that the batch did not take, has its fetch read them again,
  // reporting what is wrong.
  struct HeldLine {
    int32_t entry;
    bool known;
    bool held;
    uint64_t start, end;
    size_t at, got;
  };
  // The bounds of the planned lines into held_: read at once (read_offsets_)
  // or from the mapped table; then the lines themselves, read at once.
  void read_planned_bounds(const int32_t *entries, size_t count);
  void read_planned_lines();
  std::vector<HeldLine> held_;
  size_t next_held_ = 0;
  std::vector<char> batch_;
  // What a batch's reads need, its capacity kept from batch to batch.
  std::vector<std::pair<uint64_t, uint64_t>> bounds_;
  std::vector<uint8_t> known_;
  std::vector<PieceRead> pieces_;
  std::vector<unsigned char> bounds_bytes_;
  std::unique_ptr<BatchReads> source_reads_;
  std::unique_ptr<BatchReads> table_reads_;
  // The most bytes one line, and one batch, is read in batch_.
  static constexpr uint64_t kMostHeldLine = 64 * 1024;
  static constexpr uint64_t kMostHeldBytes = 1 << 20;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_LINE_FILE_H_
