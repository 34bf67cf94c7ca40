/*
 * Turns benchmark results into report text: rows of cells joined into a Markdown table, and
 * numbers made into short strings. Cells are written as given, so one holding a | has to go
 * through code_cell first or it would split into two columns.
 */
#include "bench/compare/markdown_table.h"

#include <cstdarg>
#include <cstdio>

namespace sigindex::bench {

std::string MarkdownTable::str() const {
  auto line = [](const std::vector<std::string> &cells) {
    std::string s = "|";
    for (const std::string &c : cells) s += " " + c + " |";
    return s + "\n";
  };
  std::string out = line(header_);
  out += "|";
  for (size_t i = 0; i < header_.size(); ++i) out += " --- |";
  out += "\n";
  for (const auto &r : rows_) out += line(r);
  return out;
}

std::string format(const char *fmt, ...) {
  // Measured first, so that a long paragraph is never cut.
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte is the terminator, which lands on the string's own closing null.
  if (length > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

std::string milliseconds(double seconds) {
  const double ms = seconds * 1e3;
  if (ms >= 100) return format("%.0f ms", ms);
  if (ms >= 10) return format("%.1f ms", ms);
  if (ms >= 1) return format("%.2f ms", ms);
  return format("%.3f ms", ms);
}

std::string ratio(double value) {
  if (value >= 10) return format("%.1f", value);
  return format("%.2f", value);
}

std::string megabytes(int64_t bytes) { return format("%.1f MB", static_cast<double>(bytes) / 1e6); }

std::string with_commas(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one at i = 1
    // and i = 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::string code_cell(const std::string &text) {
  std::string out = "`";
  for (char ch : text) {
    if (ch == '|') out += '\\';
    out += ch;
  }
  return out + "`";
}

}  // namespace sigindex::bench
