// Folding text to the form in which it is compared.
//
// Text is UTF-8. It is folded one user-perceived character (an extended
// grapheme cluster of UAX #29: a letter with its combining marks, a Hangul
// syllable's jamo, CR and LF each on their own) at a time. Normalisation and
// case folding never reach across a character's edge; where removing marks
// leaves two characters that compose (Hangul jamo that had a mark between
// them), the two become one character. So the folded text is exactly what
// normalising the whole text would give.
//
// A byte that starts no well-formed UTF-8 sequence is kept as it is, as a
// character of its own that matches only itself; it never spoils the
// characters around it. NUL is an ordinary character (U+0000) and is kept.
// ASCII folds by table (Case::folded lowers A-Z; nothing else changes), so a
// record of ASCII text never reaches the Unicode tables.
//
// Every function here is reentrant and may run on many threads at once.
#ifndef SIGINDEX_TEXT_FOLD_H_
#define SIGINDEX_TEXT_FOLD_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/options.h"

namespace sigindex::text {

// Returns the text in NFC, case-folded and accent-folded as options ask.
// Never fails: invalid bytes pass through. The result may be longer or
// shorter than the text ("ß" → "ss", "e" U+0301 → "é" or "e").
std::string fold(std::string_view utf8, Options options);
// The same into out (replacing what it held), whose capacity a caller that
// folds many texts keeps from one to the next.
void fold_into(std::string_view utf8, Options options, std::string& out);

// The most folded form (kMostFolded): the text whose signature the index
// stores, so that one index serves every strictness. Whenever a record
// matches a query at any strictness, signature_text(query) occurs in
// signature_text(record).
std::string signature_text(std::string_view utf8);

// A text's folded form with the way back to the original text's bytes.
// Matches are sought in folded(); a match counts only when it begins and ends
// at the edge of a folded character (is_character_edge), so that it covers
// whole characters of the original text.
class FoldedText {
 public:
  FoldedText(std::string_view original, Options options);

  const std::string& folded() const { return folded_; }

  // True when folded offset f (0 to folded().size()) lies between two folded
  // characters, not inside one ("ß" folds to "ss": offset 1 inside it is not
  // an edge).
  bool is_character_edge(size_t f) const;

  // The original byte offset where a match that starts at folded edge f
  // begins. Characters that fold to nothing just before f are left out.
  // REQUIRES: is_character_edge(f).
  size_t original_begin(size_t f) const;

  // The original byte offset where a match that ends at folded edge f ends.
  // Characters that fold to nothing just after f are left out.
  // REQUIRES: is_character_edge(f).
  size_t original_end(size_t f) const;

  // The folded offset of the first character that begins at original offset
  // o or after it (folded().size() when none does).
  size_t folded_at_or_after(size_t o) const;

 private:
  struct Edge {
    size_t folded;
    size_t original;
  };
  std::string folded_;
  // One edge at the start of each folded character and one at the end, in
  // order; empty when the mapping is the identity (ASCII text).
  std::vector<Edge> edges_;
};

}  // namespace sigindex::text

#endif  // SIGINDEX_TEXT_FOLD_H_
