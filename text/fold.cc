#include "text/fold.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <utf8proc.h>

#include "text/utf8.h"

namespace sigindex::text {
namespace {

utf8proc_option_t utf8proc_flags(Options options) {
  int flags = UTF8PROC_COMPOSE;
  if (options.letter_case == Case::folded) flags |= UTF8PROC_CASEFOLD;
  if (options.accents == Accents::folded) flags |= UTF8PROC_COMPAT | UTF8PROC_STRIPMARK;
  return static_cast<utf8proc_option_t>(flags);
}

char fold_ascii(char c, Options options) {
  if (options.letter_case == Case::folded && c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return c;
}

void append_folded_ascii(std::string_view ascii, Options options, std::string& out) {
  if (options.letter_case == Case::exact) {
    out.append(ascii);
    return;
  }
  // In place, a plain loop over the bytes that the compiler turns into
  // vector steps: A-Z take 32 more, every other byte stays.
  const size_t at = out.size();
  out.resize(at + ascii.size());
  char* to = out.data() + at;
  const char* from = ascii.data();
  for (size_t i = 0; i < ascii.size(); ++i) {
    const auto c = static_cast<unsigned char>(from[i]);
    to[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

// Folds one character of well-formed UTF-8 (one or more code points) onto out.
void append_folded_character(std::string_view character, utf8proc_option_t flags,
                             std::string& out) {
  // Most characters decompose into a few code points; a long run of marks
  // takes the heap. utf8proc_reencode writes UTF-8 over the code points it
  // reads plus a NUL, so the buffer holds one code point more than the count.
  constexpr utf8proc_ssize_t kStackSize = 32;
  utf8proc_int32_t stack[kStackSize];
  std::vector<utf8proc_int32_t> heap;
  utf8proc_int32_t* buffer = stack;
  utf8proc_ssize_t capacity = kStackSize;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(character.data());
  const auto length = static_cast<utf8proc_ssize_t>(character.size());
  for (;;) {
    utf8proc_ssize_t count =
        utf8proc_decompose_custom(bytes, length, buffer, capacity, flags, nullptr, nullptr);
    if (count < 0) break;  // Not expected of well-formed input; keep the bytes.
    if (count + 1 > capacity) {
      heap.resize(static_cast<size_t>(count) + 1);
      buffer = heap.data();
      capacity = count + 1;
      continue;
    }
    utf8proc_ssize_t encoded = utf8proc_reencode(buffer, count, flags);
    if (encoded < 0) break;
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(encoded));
    return;
  }
  out.append(character);
}

// Calls on_character(begin, end, well_formed) for each character of text in
// order: an extended grapheme cluster of well-formed code points, or a single
// invalid byte (well_formed false).
template <typename OnCharacter>
void for_each_character(std::string_view text, OnCharacter on_character) {
  size_t pos = 0;
  const size_t size = text.size();
  while (pos < size) {
    const size_t begin = pos;
    int32_t previous = 0;
    int length = decode_at(text, pos, &previous);
    if (length == 0) {
      on_character(begin, begin + 1, false);
      ++pos;
      continue;
    }
    pos += static_cast<size_t>(length);
    utf8proc_int32_t state = 0;
    while (pos < size) {
      // Two ASCII code points always have a break between them, but for CR
      // LF, which is kept as two characters so that ASCII text maps byte for
      // byte.
      if (previous < 0x80 && static_cast<unsigned char>(text[pos]) < 0x80) break;
      int32_t next = 0;
      length = decode_at(text, pos, &next);
      if (length == 0) break;
      if (utf8proc_grapheme_break_stateful(previous, next, &state)) break;
      previous = next;
      pos += static_cast<size_t>(length);
    }
    on_character(begin, pos, true);
  }
}

// True when the last code point of left and the first of right compose.
// Memos of the two calls into utf8proc that the fold makes for every
// character that is no ASCII: the fold of a character of one code point
// (under each set of options) and whether two code points compose. Both are
// pure functions of their keys; a slot holds the last key that fell on it.
// One per thread, made at its first such character.
class FoldMemo {
 public:
  static FoldMemo& of_this_thread() {
    thread_local std::unique_ptr<FoldMemo> memo;
    if (!memo) memo = std::make_unique<FoldMemo>();
    return *memo;
  }
  // The fold of code point c under the options with index o, appended to
  // out: true when the memo held it.
  bool append_fold(unsigned o, int32_t c, std::string& out) const {
    const Folded& slot = folded_[o][slot_of(static_cast<uint32_t>(c))];
    if (slot.key != static_cast<uint32_t>(c) + 1) return false;
    out.append(slot.bytes, slot.length);
    return true;
  }
  void keep_fold(unsigned o, int32_t c, std::string_view bytes) {
    if (bytes.size() > sizeof(Folded::bytes)) return;
    Folded& slot = folded_[o][slot_of(static_cast<uint32_t>(c))];
    slot.key = static_cast<uint32_t>(c) + 1;
    slot.length = static_cast<uint8_t>(bytes.size());
    std::memcpy(slot.bytes, bytes.data(), bytes.size());
  }
  bool compose(int32_t first, int32_t second) {
    const auto a = static_cast<uint32_t>(first);
    const auto b = static_cast<uint32_t>(second);
    Composes& slot = composes_[slot_of(a * 31 + b)];
    if (slot.first != a + 1 || slot.second != b) {
      utf8proc_int32_t pair[2] = {first, second};
      slot.composes = utf8proc_normalize_utf32(pair, 2, UTF8PROC_COMPOSE) == 1;
      slot.first = a + 1;
      slot.second = b;
    }
    return slot.composes;
  }

 private:
  static constexpr uint32_t kSlotBits = 10;
  static uint32_t slot_of(uint32_t key) { return (key * 2654435761u) >> (32 - kSlotBits); }
  struct Folded {
    uint32_t key = 0;  // the code point + 1; 0 for none
    uint8_t length = 0;
    char bytes[11] = {};
  };
  struct Composes {
    uint32_t first = 0;  // the first code point + 1; 0 for none
    uint32_t second = 0;
    bool composes = false;
  };
  Folded folded_[4][1u << kSlotBits];
  Composes composes_[1u << kSlotBits];
};

unsigned options_index(Options options) {
  return (options.letter_case == Case::folded ? 1u : 0u) |
         (options.accents == Accents::folded ? 2u : 0u);
}

// Folds one character of well-formed UTF-8 onto out, through the memo when
// it is a single code point.
void append_folded_character(std::string_view character, Options options,
                             utf8proc_option_t flags, std::string& out) {
  int32_t code_point = 0;
  if (decode_at(character, 0, &code_point) != static_cast<int>(character.size())) {
    append_folded_character(character, flags, out);
    return;
  }
  FoldMemo& memo = FoldMemo::of_this_thread();
  const unsigned o = options_index(options);
  if (memo.append_fold(o, code_point, out)) return;
  const size_t begin = out.size();
  append_folded_character(character, flags, out);
  memo.keep_fold(o, code_point, std::string_view(out).substr(begin));
}

bool compose_across(std::string_view left, std::string_view right) {
  if (left.empty() || right.empty() || static_cast<unsigned char>(right[0]) < 0x80) {
    return false;  // No ASCII character composes with what precedes it.
  }
  utf8proc_int32_t pair[2];
  if (decode_before(left, left.size(), &pair[0]) == 0 || decode_at(right, 0, &pair[1]) == 0) {
    return false;
  }
  return FoldMemo::of_this_thread().compose(pair[0], pair[1]);
}

void append_folded(std::string_view text, Options options, std::string& out,
                   std::vector<std::pair<size_t, size_t>>* edges) {
  const utf8proc_option_t flags = utf8proc_flags(options);
  // The last well-formed character: where it begins in text and in out.
  size_t last_begin = 0;
  size_t last_out = 0;
  bool has_last = false;
  // The characters of text [from, to), which begins and ends at a character
  // edge.
  const auto fold_characters = [&](size_t from, size_t to) {
    for_each_character(text.substr(from, to - from), [&](size_t b, size_t e, bool well_formed) {
      const size_t begin = from + b;
      const size_t end = from + e;
      std::string_view character = text.substr(begin, end - begin);
      const size_t out_begin = out.size();
      if (!well_formed) {
        if (edges != nullptr) edges->emplace_back(out_begin, begin);
        out.append(character);
        has_last = false;
        return;
      }
      if (end - begin == 1 && static_cast<unsigned char>(text[begin]) < 0x80) {
        out.push_back(fold_ascii(text[begin], options));
      } else {
        append_folded_character(character, options, flags, out);
      }
      // Removing marks can leave two characters side by side that compose
      // (Hangul jamo that had a mark between them): they become one.
      if (has_last &&
          compose_across(std::string_view(out).substr(last_out, out_begin - last_out),
                         std::string_view(out).substr(out_begin))) {
        out.resize(last_out);
        append_folded_character(text.substr(last_begin, end - last_begin), flags, out);
        return;
      }
      if (edges != nullptr) edges->emplace_back(out_begin, begin);
      last_begin = begin;
      last_out = out_begin;
      has_last = true;
    });
  };
  const auto ascii = [&](size_t at) { return static_cast<unsigned char>(text[at]) < 0x80; };
  // Runs of ASCII bytes fold byte for byte, as the characters they are: no
  // character spans two ASCII code points, and none composes with what
  // precedes it. The last byte of a run that more text follows goes with
  // that text, which may extend its character (a letter and its marks). The
  // rest, from there to where two ASCII bytes meet again, goes character by
  // character.
  const size_t size = text.size();
  size_t pos = 0;
  while (pos < size) {
    size_t other = pos;  // the first byte from pos on that is no ASCII
    while (other < size && ascii(other)) ++other;
    const size_t run_end = other == size ? size : (other > pos ? other - 1 : pos);
    if (run_end > pos) {
      if (edges != nullptr) {
        for (size_t i = pos; i < run_end; ++i) edges->emplace_back(out.size() + (i - pos), i);
      }
      append_folded_ascii(text.substr(pos, run_end - pos), options, out);
      last_begin = run_end - 1;
      last_out = out.size() - 1;
      has_last = true;
      pos = run_end;
    }
    if (pos == size) break;
    size_t cut = other;  // up to the first two ASCII bytes side by side after it
    for (;;) {
      while (cut < size && !ascii(cut)) ++cut;
      if (cut + 1 >= size) {
        cut = size;
        break;
      }
      if (ascii(cut + 1)) {
        ++cut;
        break;
      }
      ++cut;
    }
    fold_characters(pos, cut);
    pos = cut;
  }
  if (edges != nullptr) edges->emplace_back(out.size(), text.size());
}

}  // namespace

std::string fold(std::string_view utf8, Options options) {
  std::string out;
  fold_into(utf8, options, out);
  return out;
}

void fold_into(std::string_view utf8, Options options, std::string& out) {
  out.clear();
  out.reserve(utf8.size());
  if (is_ascii(utf8)) {
    append_folded_ascii(utf8, options, out);
  } else {
    append_folded(utf8, options, out, nullptr);
  }
}

std::string signature_text(std::string_view utf8) { return fold(utf8, kMostFolded); }

FoldedText::FoldedText(std::string_view original, Options options) {
  folded_.reserve(original.size());
  if (is_ascii(original)) {
    append_folded_ascii(original, options, folded_);
    return;
  }
  std::vector<std::pair<size_t, size_t>> edges;
  append_folded(original, options, folded_, &edges);
  edges_.reserve(edges.size());
  for (const auto& [f, o] : edges) edges_.push_back(Edge{f, o});
}

bool FoldedText::is_character_edge(size_t f) const {
  if (edges_.empty()) return f <= folded_.size();
  auto it = std::lower_bound(edges_.begin(), edges_.end(), f,
                             [](const Edge& e, size_t value) { return e.folded < value; });
  return it != edges_.end() && it->folded == f;
}

size_t FoldedText::original_begin(size_t f) const {
  if (edges_.empty()) return f;
  auto it = std::upper_bound(edges_.begin(), edges_.end(), f,
                             [](size_t value, const Edge& e) { return value < e.folded; });
  return std::prev(it)->original;
}

size_t FoldedText::original_end(size_t f) const {
  if (edges_.empty()) return f;
  auto it = std::lower_bound(edges_.begin(), edges_.end(), f,
                             [](const Edge& e, size_t value) { return e.folded < value; });
  return it->original;
}

size_t FoldedText::folded_at_or_after(size_t o) const {
  if (edges_.empty()) return std::min(o, folded_.size());
  auto it = std::lower_bound(edges_.begin(), edges_.end(), o,
                             [](const Edge& e, size_t value) { return e.original < value; });
  return it == edges_.end() ? folded_.size() : it->folded;
}

}  // namespace sigindex::text
