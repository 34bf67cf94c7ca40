// The decoding of UTF-8 that every fold, match and word test rests on.
#include "text/utf8.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace sigindex::text {
namespace {

// decode_at against utf8proc's own decoder on every sequence of up to three
// bytes (each followed by a byte that continues nothing, and cut short at
// every length), and on four-byte sequences of every lead byte: the same
// length, and the same code point where there is one.
TEST(Utf8, DecodeAtAgreesWithUtf8procOnEverySequenceOfUpToThreeBytes) {
  const auto check = [](const std::string &bytes) {
    int32_t ours = -1;
    const int length = decode_at(bytes, 0, &ours);
    utf8proc_int32_t theirs = -1;
    const utf8proc_ssize_t expected = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t *>(bytes.data()),
        static_cast<utf8proc_ssize_t>(std::min<size_t>(bytes.size(), 4)), &theirs);
    ASSERT_EQ(length, expected > 0 ? expected : 0) << "bytes of " << bytes.size();
    if (expected > 0) {
      ASSERT_EQ(ours, theirs);
    }
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      check(two);
      check(two + 'x');
      if (a < 0xE0 || a > 0xF4) continue;  // the leads of longer sequences
      for (int c = 0; c < 256; ++c) {
        const std::string three = two + static_cast<char>(c);
        check(three);
        check(three + '\xff');
        if (a >= 0xF0 && (c & 0xC0) == 0x80) check(three + '\x80');
      }
    }
  }
  check(std::string());
}

}  // namespace
}  // namespace sigindex::text
