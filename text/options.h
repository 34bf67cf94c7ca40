// How strictly text is compared: letter case and accents, each kept or folded.
//
//   Case::exact      letters compare as written ("Müller" is not "MÜLLER").
//   Case::folded     Unicode's full case folding: "MÜLLER" = "müller",
//                    "STRASSE" = "straße" (ß folds to "ss"), "ΟΔΥΣΣΕΥΣ" =
//                    "οδυσσευς" (both sigmas fold to σ), "İ" folds to "i̇".
//   Accents::kept    text compares in canonical composition (NFC) only, so an
//                    accent typed as a combining mark ("e" U+0301) equals the
//                    precomposed letter ("é"), but "é" is not "e".
//   Accents::folded  compatibility decomposition, then every mark is removed
//                    (Unicode categories Mn, Mc, Me), then NFC:
//                    "Müller" → "Muller", "Ä" → "A", "é" → "e",
//                    Greek tonos and dialytika go ("Άθήνα" → "Αθηνα"),
//                    Cyrillic "ё" → "е" and "й" → "и" (Unicode decomposes
//                    both; keep accents to tell them apart), and compatibility
//                    characters become their plain letters: the ligatures
//                    "ﬁ" → "fi" and "Ĳ" → "IJ", long s "ſ" → "s", superscript
//                    "²" → "2", full-width "Ａ" → "A".
//                    Letters that Unicode does not decompose stay as they are:
//                    "Ł", "Ø", "Đ", "Æ", "Þ" do not become "L", "O", "D",
//                    "AE", "TH". Marks that are vowels in other scripts
//                    (Devanagari, Arabic harakat) are removed too.
//
// The rules all come from the Unicode data in utf8proc; none are written here.
#ifndef SIGINDEX_TEXT_OPTIONS_H_
#define SIGINDEX_TEXT_OPTIONS_H_

#include <cstdint>

namespace sigindex::text {

enum class Case : uint8_t { exact, folded };
enum class Accents : uint8_t { kept, folded };

struct Options {
  Case letter_case = Case::folded;
  Accents accents = Accents::kept;

  friend bool operator==(const Options&, const Options&) = default;
};

// The four strictnesses, strictest first.
inline constexpr Options kExact{Case::exact, Accents::kept};
inline constexpr Options kCaseFolded{Case::folded, Accents::kept};
inline constexpr Options kAccentsFolded{Case::exact, Accents::folded};
inline constexpr Options kMostFolded{Case::folded, Accents::folded};

}  // namespace sigindex::text

#endif  // SIGINDEX_TEXT_OPTIONS_H_
