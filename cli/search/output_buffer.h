// Standard output of a command that prints many lines: bytes gathered in one
// large buffer and written with a system call per buffer full, not per line.
#ifndef SIGINDEX_CLI_SEARCH_OUTPUT_BUFFER_H_
#define SIGINDEX_CLI_SEARCH_OUTPUT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <memory>

namespace sigindex::cli {

class OutputBuffer {
 public:
  // Writes to standard output; whatever stdio holds for it is written first.
  OutputBuffer();
  // Writes what is still gathered, as a run that ends by a failure must show
  // the lines before it; a failed write is not reported then.
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer &) = delete;
  OutputBuffer &operator=(const OutputBuffer &) = delete;

  void append(std::string_view bytes) {
    if (bytes.size() > kCapacity - used_) return append_past_end(bytes);
    if (bytes.empty()) return;
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void append(char c) {
    if (used_ == kCapacity) flush();
    buffer_[used_++] = c;
  }
  // The decimal digits of value.
  void append_number(uint64_t value);

  // Writes everything gathered; fails with "standard output: write failed".
  void flush();

 private:
  // Bytes that do not fit any more: the buffer is written out first, and
  // bytes larger than the whole buffer go out at once.
  void append_past_end(std::string_view bytes);
  void write_out(const char *data, size_t length);

  // Large enough that a search's output takes few system calls, small enough
  // that a pipe's reader sees output before the run ends. Left uninitialised:
  // its pages are touched only as output fills them.
  static constexpr size_t kCapacity = 256 * 1024;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_OUTPUT_BUFFER_H_
