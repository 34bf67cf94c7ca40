/*
 * Gathers bytes for standard output and passes them to write() when the buffer is full, on flush()
 * or at destruction, in the order they were appended.
 */
#include "cli/search/output_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "cli/failure.h"

namespace sigindex::cli {
OutputBuffer::OutputBuffer() : buffer_(new char[kCapacity]) {
  if (std::fflush(stdout) != 0) fail("standard output", "write failed");
}

OutputBuffer::~OutputBuffer() {
  const size_t used = used_;
  used_ = 0;
  try {
    write_out(buffer_.get(), used);
  } catch (const Failure &) {
    // Reported by flush() on the way that does not end in a failure.
  }
}

void OutputBuffer::append_number(uint64_t value) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so the conversion cannot run out of
  // room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void OutputBuffer::flush() {
  const size_t used = used_;
  // Reset before the write: if that throws, the destructor finds nothing left and does not send
  // the same bytes again.
  used_ = 0;
  write_out(buffer_.get(), used);
}

void OutputBuffer::append_past_end(std::string_view bytes) {
  flush();
  if (bytes.size() >= kCapacity) {
    write_out(bytes.data(), bytes.size());
    return;
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
}

void OutputBuffer::write_out(const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("standard output", "write failed");
    // A write may be partial: with 60 of 100 bytes taken, the loop goes on with the last 40.
    data += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace sigindex::cli
