// Reads a fuzz input from the front: bytes, little-endian integers, and
// strings, each giving zeros (or empty) once the input is used up.
#ifndef SIGINDEX_FUZZ_SUPPORT_FUZZ_INPUT_H_
#define SIGINDEX_FUZZ_SUPPORT_FUZZ_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace sigindex::fuzzing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }
  const uint8_t *rest() const { return data_ + at_; }

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  uint64_t u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }
  double real() {
    const uint64_t bits = u64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // A string of up to max bytes, its length taken from the input first.
  std::string text(size_t max) {
    // The length byte is read first: the order in which a call's arguments are
    // evaluated is not fixed, and left() must count the bytes after it.
    const size_t wanted = byte() % (max + 1);
    const size_t n = std::min<size_t>(wanted, left());
    std::string s(reinterpret_cast<const char *>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // Every byte up to (not including) the next zero byte, or to the end.
  std::string until_zero() {
    std::string s;
    while (at_ < size_ && data_[at_] != 0) s += static_cast<char>(data_[at_++]);
    if (at_ < size_) ++at_;
    return s;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace sigindex::fuzzing

#endif  // SIGINDEX_FUZZ_SUPPORT_FUZZ_INPUT_H_
