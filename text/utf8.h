// Reading UTF-8 a code point at a time, where any byte may be invalid.
//
// The decoder accepts exactly the well-formed sequences (no overlong forms, no
// surrogates, nothing above U+10FFFF). A byte that starts no well-formed
// sequence is an invalid byte on its own: the caller steps over that one byte
// and tries again at the next, so every byte string splits in one way into
// code points and single invalid bytes. All functions are reentrant.
#ifndef SIGINDEX_TEXT_UTF8_H_
#define SIGINDEX_TEXT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sigindex::text {

// Returns the length (1 to 4) of the well-formed sequence that starts at
// text[pos] and stores its code point in *code_point; returns 0, leaving
// *code_point unchanged, when text[pos] is an invalid byte. REQUIRES: pos <
// text.size().
int decode_at(std::string_view text, size_t pos, int32_t* code_point);

// Returns the length of the well-formed sequence that ends just before
// text[pos] and stores its code point, or 0 when the byte before pos is an
// invalid byte or pos is 0. The sequence found is the one a forward scan from
// the start would decode. REQUIRES: pos <= text.size().
int decode_before(std::string_view text, size_t pos, int32_t* code_point);

// True when pos falls strictly inside a well-formed sequence (after its
// first byte). REQUIRES: pos <= text.size().
bool is_inside_code_point(std::string_view text, size_t pos);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

}  // namespace sigindex::text

#endif  // SIGINDEX_TEXT_UTF8_H_
