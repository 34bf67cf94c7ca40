// Bytes shown as hexadecimal pairs, for the messages of failed text tests.
#ifndef SIGINDEX_TESTS_TEXT_HEX_BYTES_H_
#define SIGINDEX_TESTS_TEXT_HEX_BYTES_H_

#include <string>
#include <string_view>

namespace sigindex::text {

inline std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

}  // namespace sigindex::text

#endif  // SIGINDEX_TESTS_TEXT_HEX_BYTES_H_
