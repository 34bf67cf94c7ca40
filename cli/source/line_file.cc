#include "cli/source/line_file.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "cli/failure.h"

namespace sigindex::cli {
namespace {

constexpr size_t kScanBufferBytes = 1 << 20;

[[noreturn]] void source_changed(const std::string &path, uint64_t n) {
  fail(path, "the source changed since the index was built (line " + std::to_string(n) +
                 " is not where the source map says); run 'sigindex build' again");
}

// The content hash of the first bytes of a mapped source (every byte by
// default), read in place.
uint64_t hash_of_mapped(const MappedFile &source, uint64_t bytes = UINT64_MAX) {
  ContentHash hash;
  hash.update(source.data(), static_cast<size_t>(std::min(bytes, source.size())));
  return hash.value();
}

}  // namespace

std::string_view line_text_view(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return raw;
  const void *nul = std::memchr(raw.data(), '\0', raw.size());
  if (nul != nullptr)
    raw = raw.substr(0, static_cast<size_t>(static_cast<const char *>(nul) - raw.data()));
  return raw;
}

std::string line_text(std::string_view raw) { return std::string(line_text_view(raw)); }

LineScanner::LineScanner(const InputFile &file, uint64_t start, const ContentHash &hash,
                         uint64_t end)
    : file_(file),
      hash_(hash),
      buffer_(kScanBufferBytes),
      position_(start),
      buffer_start_(start),
      end_(end) {}

bool LineScanner::fill() {
  // Keeps the unfinished line at the front of the buffer, growing it for lines
  // longer than the buffer.
  const size_t keep = buffer_len_ - buffer_pos_;
  if (buffer_pos_ > 0) {
    hash_state();
    hashed_ = 0;
    std::memmove(buffer_.data(), buffer_.data() + buffer_pos_, keep);
    buffer_start_ += buffer_pos_;
    buffer_pos_ = 0;
    buffer_len_ = keep;
  }
  if (buffer_len_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  const uint64_t at = buffer_start_ + buffer_len_;
  if (at >= end_) return false;
  const size_t got = file_.read_at(
      at, buffer_.data() + buffer_len_,
      static_cast<size_t>(std::min<uint64_t>(buffer_.size() - buffer_len_, end_ - at)));
  buffer_len_ += got;
  return got > 0;
}

void LineScanner::take(size_t end) {
  ended_with_newline_ = buffer_[end - 1] == '\n';
  buffer_pos_ = end;
  position_ = buffer_start_ + buffer_pos_;
}

const ContentHash &LineScanner::hash_state() const {
  hash_.update(buffer_.data() + hashed_, buffer_pos_ - hashed_);
  hashed_ = buffer_pos_;
  return hash_;
}

bool LineScanner::next(std::string &text, uint64_t &line_start) {
  size_t searched = buffer_pos_;
  for (;;) {
    const char *begin = buffer_.data() + buffer_pos_;
    const void *nl = std::memchr(buffer_.data() + searched, '\n', buffer_len_ - searched);
    if (nl != nullptr) {
      const size_t end = static_cast<size_t>(static_cast<const char *>(nl) - buffer_.data()) + 1;
      line_start = buffer_start_ + buffer_pos_;
      text = line_text(std::string_view(begin, end - buffer_pos_));
      take(end);
      return true;
    }
    const size_t pending = buffer_len_ - buffer_pos_;
    if (!fill()) {
      if (buffer_len_ == buffer_pos_) return false;
      // The last line has no line feed: it is the file's last line only if
      // the file ends here.
      if (end_ != UINT64_MAX && file_.size() > end_) return false;
      line_start = buffer_start_ + buffer_pos_;
      text = line_text(std::string_view(buffer_.data() + buffer_pos_, buffer_len_ - buffer_pos_));
      take(buffer_len_);
      return true;
    }
    searched = buffer_pos_ + pending;
  }
}

void hash_file_prefix(const InputFile &file, uint64_t length, ContentHash &hash, int *last_byte) {
  std::vector<unsigned char> buffer(kScanBufferBytes);
  uint64_t done = 0;
  *last_byte = -1;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const size_t got = file.read_at(done, buffer.data(), want);
    if (got != want) fail(file.path(), "the file is shorter than expected");
    hash.update(buffer.data(), got);
    *last_byte = buffer[got - 1];
    done += got;
  }
}

ScannedLines::Scan::Scan(const std::string &path)
    : source(path, "the source was cut short while it was being indexed; run 'sigindex build' "
                   "again") {
  const char *bytes = reinterpret_cast<const char *>(source.data());
  const uint64_t size = source.size();
  if (size > 0) starts.push_back(0);
  for (uint64_t at = 0; at < size;) {
    const void *nl = std::memchr(bytes + at, '\n', static_cast<size_t>(size - at));
    if (nl == nullptr) break;
    at = static_cast<uint64_t>(static_cast<const char *>(nl) - bytes) + 1;
    if (at < size) starts.push_back(at);
  }
  starts.push_back(size);
}

ScannedLines::ScannedLines(const std::string &path) : scan_(std::make_shared<const Scan>(path)) {}

std::string_view ScannedLines::text_view(uint64_t n) {
  const std::vector<uint64_t> &starts = scan_->starts;
  if (n < 1 || n >= starts.size()) fail(scan_->source.path(), "no line " + std::to_string(n));
  const char *bytes = reinterpret_cast<const char *>(scan_->source.data());
  const std::string_view text = line_text_view(
      std::string_view(bytes + starts[n - 1], static_cast<size_t>(starts[n] - starts[n - 1])));
  line_.assign(text.data(), text.size());
  return line_;
}

std::optional<uint64_t> ScannedLines::hash_of_content() const {
  return hash_of_mapped(scan_->source);
}

LineRecords::Mappings::Mappings(const std::string &source_path, const std::string &map_path,
                                const SourceMap &map)
    : source(source_path,
             "the source was cut short while it was searched; run 'sigindex build' again"),
      table(map_path, map) {}

bool LineRecords::Mappings::source_held_in_large_runs(uint64_t offset) const {
  std::call_once(learned,
                 [this, offset] { source_in_large_runs = source.held_in_large_runs(offset); });
  return source_in_large_runs;
}

bool LineRecords::Mappings::table_held_in_large_runs(uint64_t n) const {
  std::call_once(table_learned, [this, n] { table_in_large_runs = table.held_in_large_runs(n); });
  return table_in_large_runs;
}

void LineRecords::Mappings::expect_reads_far_apart() const {
  std::call_once(far_apart_said, [this] {
    source.expect_reads_far_apart();
    table.expect_reads_far_apart();
  });
}

LineRecords::LineRecords(const std::string &source_path, const std::string &map_path,
                         const SourceMap &map)
    : LineRecords(std::make_shared<const Mappings>(source_path, map_path, map)) {}

LineRecords::LineRecords(std::shared_ptr<const Mappings> mappings)
    : mappings_(std::move(mappings)),
      source_(mappings_->source),
      table_(mappings_->table),
      count_(mappings_->table.record_count()) {}

std::unique_ptr<LineRecords> LineRecords::another_reader() const {
  return std::unique_ptr<LineRecords>(new LineRecords(mappings_));
}

SourceIdentity LineRecords::identity() const { return source_.stamp(); }

std::optional<uint64_t> LineRecords::hash_of_content() const {
  return hash_of_mapped(source_, indexed_bytes_.value_or(UINT64_MAX));
}

bool LineRecords::tolerate_growth(const SourceIdentity &indexed, uint64_t content_hash) {
  const SourceIdentity mapped = source_.stamp();
  if (mapped.device != indexed.device || mapped.inode != indexed.inode ||
      source_.size() < indexed.size)
    return false;
  // A last indexed line without its line feed would grow into another record.
  if (indexed.size > 0 && source_.data()[indexed.size - 1] != '\n') return false;
  indexed_bytes_ = indexed.size;
  indexed_hash_ = content_hash;
  changed_before_mapped_ = !(mapped == indexed);
  return true;
}

bool LineRecords::stamp_changed() const {
  if (!indexed_bytes_) return source_.changed_since_mapped();
  // Only the indexed bytes count; once the source has grown, their hash
  // is checked as well (content_to_check).
  return stamp_of_descriptor(source_.descriptor(), source_.path()).size < *indexed_bytes_;
}

std::optional<uint64_t> LineRecords::content_to_check() const {
  if (!indexed_bytes_) return std::nullopt;
  // Once its stamp is not the indexed one, only the hash vouches for the
  // indexed bytes (a write in place may leave the size as it was).
  if (changed_before_mapped_ || source_.changed_since_mapped()) return indexed_hash_;
  return std::nullopt;
}

namespace {

// Entries that far apart each fault in a page of the table of their own, and
// their lines lie apart as well: both are read one by one. The difference
// is taken in 64 bits, where no two 32-bit entry numbers overflow it.
bool entries_far_apart(const int32_t *entries, size_t count) {
  const int64_t span = int64_t{entries[count - 1]} - entries[0];
  return static_cast<uint64_t>(span) > LineRecords::kReadEntryGap * count;
}

}  // namespace

void LineRecords::prepare(const int32_t *entries, size_t count) const {
  if (count == 0) return;
  if (entries_far_apart(entries, count) &&
      !mappings_->table_held_in_large_runs(static_cast<uint64_t>(entries[0])))
    return;
  // prefetch ignores numbers outside the table.
  for (size_t i = 0; i < count; ++i) table_.prefetch(static_cast<uint64_t>(entries[i]));
}

void LineRecords::plan(const int32_t *entries, size_t count) {
  if (count == 0) return;
  const auto in_table = [this](int32_t n) { return n >= 1 && static_cast<uint64_t>(n) <= count_; };
  read_offsets_ = false;
  read_lines_ = false;
  read_span_ = false;
  held_.clear();
  next_held_ = 0;
  if (!in_table(entries[0]) || !in_table(entries[count - 1])) return;
  read_offsets_ = entries_far_apart(entries, count) &&
                  !mappings_->table_held_in_large_runs(static_cast<uint64_t>(entries[0]));
  if (read_offsets_) {
    read_planned_bounds(entries, count);
  } else {
    // Every planned line's offsets loaded at once, their cache misses in
    // parallel, rather than one after another as each fetch needs them.
    uint64_t touched = 0;
    for (size_t i = 0; i < count; ++i) {
      if (in_table(entries[i])) touched += table_.bounds(static_cast<uint64_t>(entries[i])).second;
    }
    asm volatile("" : : "r"(touched));
  }
  const auto bounds_of = [&](size_t i) -> std::optional<std::pair<uint64_t, uint64_t>> {
    if (!read_offsets_) return table_.bounds(static_cast<uint64_t>(entries[i]));
    if (!held_[i].known) return std::nullopt;
    return std::pair{held_[i].start, held_[i].end};
  };
  const auto first_line = bounds_of(0);
  const auto last_line = bounds_of(count - 1);
  const uint64_t first = first_line ? first_line->first : 0;
  const uint64_t last = last_line ? last_line->second : 0;
  if (!first_line || !last_line || last <= first || last > source_.size()) {
    // Offsets no source holds: each fetch reports what is wrong.
    if (read_offsets_) {
      read_lines_ = true;
      read_planned_lines();
    }
    return;
  }
  // Where a fault maps a whole run of pages, the mapping costs less.
  if (mappings_->source_held_in_large_runs(first)) return;
  read_lines_ = read_offsets_ || last - first > kReadGap * count;
  if (read_lines_) {
    if (!read_offsets_) read_planned_bounds(entries, count);
    read_planned_lines();
    return;
  }
  // From the line feed before the first line to the end of the last.
  const uint64_t from = first > 0 ? first - 1 : 0;
  if (last - from > kReadSpan) return;
  span_.resize(static_cast<size_t>(last - from));
  try {
    span_got_ = source_.read_at(from, span_.data(), span_.size());
  } catch (const Failure &) {
    return;  // copied from the mapping, whose fetches report what is wrong
  }
  span_from_ = from;
  read_span_ = true;
}

void LineRecords::read_planned_bounds(const int32_t *entries, size_t count) {
  held_.resize(count);
  bounds_.resize(count);
  known_.resize(count);
  if (read_offsets_) {
    mappings_->expect_reads_far_apart();
    if (!table_reads_) table_reads_ = std::make_unique<BatchReads>(table_.descriptor());
    table_.read_bounds_of(entries, count, *table_reads_, pieces_, bounds_bytes_, bounds_.data(),
                          known_.data());
  } else {
    for (size_t i = 0; i < count; ++i) {
      known_[i] = entries[i] >= 1 && static_cast<uint64_t>(entries[i]) <= count_ ? 1 : 0;
      if (known_[i]) bounds_[i] = table_.bounds(static_cast<uint64_t>(entries[i]));
    }
  }
  for (size_t i = 0; i < count; ++i) {
    held_[i] = HeldLine{entries[i], known_[i] != 0, false, bounds_[i].first, bounds_[i].second,
                        0, 0};
  }
}

void LineRecords::read_planned_lines() {
  mappings_->expect_reads_far_apart();
  // Each line from the line feed before it, as its fetch checks it; a line
  // the batch does not hold is an empty piece, which reads nothing.
  const size_t count = held_.size();
  size_t bytes = 0;
  for (HeldLine &line : held_) {
    if (!line.known || line.end < line.start || line.end > source_.size()) continue;
    const uint64_t from = line.start > 0 ? line.start - 1 : 0;
    if (line.end - from > kMostHeldLine || bytes + (line.end - from) > kMostHeldBytes) continue;
    line.held = true;
    line.at = bytes;
    bytes += static_cast<size_t>(line.end - from);
  }
  if (batch_.size() < bytes) batch_.resize(bytes);
  pieces_.assign(count, PieceRead{});
  for (size_t i = 0; i < count; ++i) {
    const HeldLine &line = held_[i];
    if (!line.held) continue;
    const uint64_t from = line.start > 0 ? line.start - 1 : 0;
    pieces_[i].offset = from;
    pieces_[i].into = batch_.data() + line.at;
    pieces_[i].length = static_cast<size_t>(line.end - from);
  }
  if (!source_reads_) source_reads_ = std::make_unique<BatchReads>(source_.descriptor());
  source_reads_->read(pieces_);
  for (size_t i = 0; i < count; ++i) {
    HeldLine &line = held_[i];
    line.held = line.held && pieces_[i].error == 0;
    line.got = pieces_[i].got;
  }
}

void LineRecords::prefetch(int32_t n) const {
  if (read_lines_ || read_span_ || n < 1 || static_cast<uint64_t>(n) > count_) return;
  const unsigned char *bytes = source_.data();
  uint64_t start = 0;
  uint64_t end = 0;
  if (read_offsets_) {
    // The table is not touched: the plan read these offsets.
    const auto at = std::lower_bound(held_.begin(), held_.end(), n,
                                     [](const HeldLine &line, int32_t e) { return line.entry < e; });
    if (at == held_.end() || at->entry != n || !at->known) return;
    start = at->start;
    end = at->end;
  } else {
    std::tie(start, end) = table_.bounds(static_cast<uint64_t>(n));
  }
  if (end < start || end > source_.size()) return;
  // From the line feed before the line on, a few cache lines, and the
  // line's last byte.
  const uint64_t from = start > 0 ? start - 1 : 0;
  for (uint64_t at = from; at < end && at < from + 256; at += 64) __builtin_prefetch(bytes + at);
  if (end > start) __builtin_prefetch(bytes + end - 1);
}

std::string_view LineRecords::checked_text(uint64_t n, uint64_t start, uint64_t end,
                                           const char *bytes, uint64_t got) const {
  const uint64_t from = start > 0 ? start - 1 : 0;
  if (got < end - from) source_changed(source_.path(), n);
  // The byte before the line, when there is one, must be a line feed, and so
  // must the line's last byte unless the line ends the file.
  const char *line = bytes + (start - from);
  const auto length = static_cast<size_t>(end - start);
  if (start > 0 && bytes[0] != '\n') source_changed(source_.path(), n);
  if (end < source_.size() && (length == 0 || line[length - 1] != '\n'))
    source_changed(source_.path(), n);
  return line_text_view(std::string_view(line, length));
}

std::string_view LineRecords::text_view(uint64_t n) {
  // A planned line's offsets, when the plan read them.
  const HeldLine *planned = nullptr;
  if (!held_.empty()) {
    // The planned lines are fetched in their order.
    while (next_held_ < held_.size() && static_cast<uint64_t>(held_[next_held_].entry) < n)
      ++next_held_;
    if (next_held_ < held_.size() && static_cast<uint64_t>(held_[next_held_].entry) == n)
      planned = &held_[next_held_];
  }
  if (planned != nullptr && planned->held)
    return checked_text(n, planned->start, planned->end, batch_.data() + planned->at,
                        planned->got);
  const auto [start, end] = planned != nullptr && planned->known
                                ? std::pair{planned->start, planned->end}
                            : read_offsets_ ? table_.read_bounds(n)
                                            : table_.bounds(n);
  if (end < start || end > source_.size()) source_changed(source_.path(), n);
  const uint64_t from = start > 0 ? start - 1 : 0;
  if (read_span_ && from >= span_from_ && end <= span_from_ + span_.size()) {
    const auto at = static_cast<size_t>(from - span_from_);
    const uint64_t got = span_got_ > at ? span_got_ - at : 0;
    // The read ended before the line: the file is shorter than it was.
    if (got < end - from) {
      fail(source_.path(), "the source was cut short while it was searched; run 'sigindex build' "
                           "again");
    }
    const std::string_view text = checked_text(n, start, end, span_.data() + at, got);
    line_.assign(text.data(), text.size());
    return line_;
  }
  if (!read_lines_) {
    const char *bytes = reinterpret_cast<const char *>(source_.data()) + from;
    const std::string_view text = checked_text(n, start, end, bytes, source_.size() - from);
    line_.assign(text.data(), text.size());
    return line_;
  }
  line_.resize(static_cast<size_t>(end - from));
  const size_t got = source_.read_at(from, line_.data(), line_.size());
  const std::string_view text = checked_text(n, start, end, line_.data(), got);
  // The text lies in line_ already: cut line_ back to end where it ends
  // (std::string keeps a NUL there), and drop what precedes it.
  const auto offset = static_cast<size_t>(text.data() - line_.data());
  line_.resize(offset + text.size());
  return std::string_view(line_).substr(offset);
}

}  // namespace sigindex::cli
