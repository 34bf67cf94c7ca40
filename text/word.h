// Words, for matching whole words only.
//
// A word character is a letter, a mark, a number or connector punctuation
// (Unicode general categories L*, M*, N* and Pc, from utf8proc), so "Müller",
// "Ὀδυσσεύς", "e" U+0301 and "snake_case" are each one word. Everything else
// separates words: spaces, hyphens, apostrophes, invalid bytes, NUL.
//
// Offsets are byte offsets in the text as it is stored (not folded). Every
// function is reentrant.
#ifndef SIGINDEX_TEXT_WORD_H_
#define SIGINDEX_TEXT_WORD_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sigindex::text {

// True when the code point is a word character.
bool is_word_code_point(int32_t code_point);

// True when a word character ends just before byte offset pos; false at 0
// and after an invalid byte. REQUIRES: pos <= text.size().
bool word_character_before(std::string_view text, size_t pos);

// True when a word character starts at byte offset pos; false at the end,
// at an invalid byte and inside a code point. REQUIRES: pos <= text.size().
bool word_character_at(std::string_view text, size_t pos);

// True when byte offset pos lies between a word character and a character
// that is not one; the start and the end of the text count as non-word
// characters. False inside a code point and beyond the end.
bool is_word_boundary(std::string_view text, size_t pos);

}  // namespace sigindex::text

#endif  // SIGINDEX_TEXT_WORD_H_
