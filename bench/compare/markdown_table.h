// Markdown tables and the number formats of the benchmark report.
#ifndef SIGINDEX_BENCH_COMPARE_MARKDOWN_TABLE_H_
#define SIGINDEX_BENCH_COMPARE_MARKDOWN_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sigindex::bench {

class MarkdownTable {
 public:
  explicit MarkdownTable(std::vector<std::string> header) : header_(std::move(header)) {}
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string str() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string milliseconds(double seconds);  // "12.3 ms", with sensible precision
std::string ratio(double value);           // "0.42"
std::string megabytes(int64_t bytes);      // "31.9 MB" (10^6 bytes)
std::string with_commas(int64_t value);    // "1,000,000"
// A query as a table cell: in backticks, with | escaped.
std::string code_cell(const std::string &text);

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_MARKDOWN_TABLE_H_
