/*
 * Reads line files in sequence and by line number. LineScanner walks forward through a growing
 * buffer and hashes the bytes as they arrive, while LineRecords maps the source and looks a line
 * up through a table of its bounds. Both pass the raw line through line_text_view, so they derive
 * the same text from the same bytes. hash_file_prefix hashes the first part of a file without
 * splitting it into lines.
 */
#include "cli/line_file.h"

#include <algorithm>
#include <cstring>

#include "cli/failure.h"

namespace sigindex::cli {
namespace {

constexpr size_t kScanBufferBytes = 1 << 20;

[[noreturn]] void source_changed(const std::string &path, uint64_t n) {
  fail(path, "the source changed since the index was built (line " + std::to_string(n) +
                 " is not where the source map says); run 'sigindex build' again");
}

}  // namespace

std::string_view line_text_view(std::string_view raw) {
  // One line feed goes first, then one carriage return: "ab\r\n" gives "ab", but "ab\r\r\n" keeps
  // "ab\r".
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // An empty view may hold a null pointer, which memchr must not be given even with length 0.
  if (raw.empty()) return raw;
  // The text stops at the first NUL, so "ab\0cd" gives "ab".
  const void *nul = std::memchr(raw.data(), '\0', raw.size());
  if (nul != nullptr)
    raw = raw.substr(0, static_cast<size_t>(static_cast<const char *>(nul) - raw.data()));
  return raw;
}

std::string line_text(std::string_view raw) { return std::string(line_text_view(raw)); }

LineScanner::LineScanner(const std::string &path, uint64_t start, ContentHash hash)
    : file_(path), hash_(hash), buffer_(kScanBufferBytes), position_(start), buffer_start_(start) {}

// Returns false when the read adds no bytes, which next() takes as the end of the file. The call
// may move or reallocate the buffer, so next() has to work out its pointers and indexes again
// afterwards.
bool LineScanner::fill() {
  // Keeps the unfinished line at the front of the buffer, growing it for lines
  // longer than the buffer.
  const size_t keep = buffer_len_ - buffer_pos_;
  if (buffer_pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + buffer_pos_, keep);
    // Keeps the rule that buffer_start_ plus an index into the buffer is that byte's offset in the
    // file.
    buffer_start_ += buffer_pos_;
    buffer_pos_ = 0;
    buffer_len_ = keep;
  }
  // The buffer can be full here only when one unfinished line takes up all of it. Without the
  // growth the read below would ask for 0 bytes and look like the end of the file.
  if (buffer_len_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  const size_t got = file_.read_at(buffer_start_ + buffer_len_, buffer_.data() + buffer_len_,
                                   buffer_.size() - buffer_len_);
  // Only the newly read bytes are hashed, so bytes moved to the front are not counted twice. Line
  // endings that line_text strips are part of the hash.
  hash_.update(buffer_.data() + buffer_len_, got);
  // An empty read leaves the flag alone, so it still describes the last byte that was read.
  if (got > 0) ended_with_newline_ = buffer_[buffer_len_ + got - 1] == '\n';
  buffer_len_ += got;
  return got > 0;
}

bool LineScanner::next(std::string &text, uint64_t &line_start) {
  size_t searched = buffer_pos_;
  for (;;) {
    const char *begin = buffer_.data() + buffer_pos_;
    const void *nl = std::memchr(buffer_.data() + searched, '\n', buffer_len_ - searched);
    if (nl != nullptr) {
      // One past the line feed, so the raw line includes it and the next line starts at end.
      const size_t end = static_cast<size_t>(static_cast<const char *>(nl) - buffer_.data()) + 1;
      line_start = buffer_start_ + buffer_pos_;
      text = line_text(std::string_view(begin, end - buffer_pos_));
      buffer_pos_ = end;
      position_ = buffer_start_ + buffer_pos_;
      return true;
    }
    // Taken before fill() because that moves the unfinished line. Those bytes hold no line feed,
    // so the next search starts after them instead of going over a long line again.
    const size_t pending = buffer_len_ - buffer_pos_;
    if (!fill()) {
      // Bytes left without a line feed form a last line: "a\nb" gives "a", then "b", then false.
      if (buffer_len_ == buffer_pos_) return false;
      line_start = buffer_start_ + buffer_pos_;
      text = line_text(std::string_view(buffer_.data() + buffer_pos_, buffer_len_ - buffer_pos_));
      buffer_pos_ = buffer_len_;
      position_ = buffer_start_ + buffer_pos_;
      return true;
    }
    searched = buffer_pos_ + pending;
  }
}

// Hashes exactly length bytes and fails if the file has fewer. last_byte receives the last of them
// as 0 to 255, or -1 when length is 0.
uint64_t hash_file_prefix(const std::string &path, uint64_t length, int *last_byte) {
  InputFile file(path);
  std::vector<unsigned char> buffer(kScanBufferBytes);
  ContentHash hash;
  uint64_t done = 0;
  *last_byte = -1;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const size_t got = file.read_at(done, buffer.data(), want);
    if (got != want) fail(path, "the file is shorter than expected");
    hash.update(buffer.data(), got);
    *last_byte = buffer[got - 1];
    done += got;
  }
  return hash.value();
}

LineRecords::LineRecords(const std::string &source_path, const std::string &map_path,
                         const SourceMap &map)
    : source_(source_path,
              "the source was cut short while it was searched; run 'sigindex build' again",
              MappedFile::Access::normal),
      table_(map_path, map),
      count_(map.record_count) {}

SourceIdentity LineRecords::identity() const {
  return identity_of(source_.size(), source_.mtime_ns(), source_.data());
}

// The returned view points into line_, which the next call overwrites, so a caller must copy text
// it wants to keep.
std::string_view LineRecords::text_view(uint64_t n) {
  const auto [start, end] = table_.bounds(n);
  const uint64_t size = source_.size();
  // This has to come first: the checks below index the mapping with start and end, and end - start
  // would wrap if end were smaller.
  if (end < start || end > size) source_changed(source_.path(), n);
  const char *bytes = reinterpret_cast<const char *>(source_.data());
  // The byte before the line, when there is one, must be a line feed, and so
  // must the line's last byte unless the line ends the file.
  if (start > 0 && bytes[start - 1] != '\n') source_changed(source_.path(), n);
  // Before the end of the file a line holds at least its line feed, so an empty range there is
  // refused too.
  if (end < size && (end == start || bytes[end - 1] != '\n')) source_changed(source_.path(), n);
  const std::string_view line =
      line_text_view(std::string_view(bytes + start, static_cast<size_t>(end - start)));
  line_.assign(line.data(), line.size());
  return line_;
}

}  // namespace sigindex::cli
