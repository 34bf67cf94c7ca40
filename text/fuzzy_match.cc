#include "text/fuzzy_match.h"

#include <algorithm>
#include <stdexcept>

#include "text/fold.h"
#include "text/utf8.h"
#include "text/word.h"

namespace sigindex::text {
namespace {

// An invalid byte b stands for the code point-like value kInvalidBase + b,
// beyond every code point, so that it equals only itself.
constexpr int32_t kInvalidBase = 0x110000;

// Larger than any distance the dynamic program can reach.
constexpr int kFar = 1 << 28;

constexpr size_t kMyersWidth = 64;

}  // namespace

void fuzzy_code_points(std::string_view folded, std::vector<int32_t> &code_points,
                       std::vector<size_t> &offsets) {
  code_points.clear();
  offsets.clear();
  code_points.reserve(folded.size());
  offsets.reserve(folded.size() + 1);
  size_t pos = 0;
  while (pos < folded.size()) {
    offsets.push_back(pos);
    const auto byte = static_cast<unsigned char>(folded[pos]);
    if (byte < 0x80) {
      code_points.push_back(byte);
      ++pos;
      continue;
    }
    int32_t code_point = 0;
    const int length = decode_at(folded, pos, &code_point);
    if (length == 0) {
      code_points.push_back(kInvalidBase + byte);
      ++pos;
    } else {
      code_points.push_back(code_point);
      pos += static_cast<size_t>(length);
    }
  }
  offsets.push_back(folded.size());
}

// A record folded and cut into code points, with where a match may begin
// (start_ok) and end (end_ok): at character edges, and in word mode only
// where no word character adjoins the match in the record as stored.
struct FuzzyPattern::Record {
  Record(std::string_view original, Options options, bool words) : text(original, options) {
    fuzzy_code_points(text.folded(), code_points, offsets);
    const size_t n = code_points.size();
    start_ok.assign(n + 1, 1);
    end_ok.assign(n + 1, 1);
    plain = !words;
    for (size_t j = 0; j <= n; ++j) {
      const size_t f = offsets[j];
      if (!text.is_character_edge(f)) {
        start_ok[j] = 0;
        end_ok[j] = 0;
        plain = false;
        continue;
      }
      if (words) {
        start_ok[j] = word_character_before(original, text.original_begin(f)) ? 0 : 1;
        end_ok[j] = word_character_at(original, text.original_end(f)) ? 0 : 1;
      }
    }
  }

  FoldedText text;
  std::vector<int32_t> code_points;
  std::vector<size_t> offsets;
  std::vector<uint8_t> start_ok;
  std::vector<uint8_t> end_ok;
  bool plain = true;  // every position may begin and end a match
};

FuzzyPattern::FuzzyPattern(std::string_view query, int max_edits, Options options, bool words)
    : max_edits_(max_edits), options_(options), words_(words), folded_(fold(query, options)) {
  if (max_edits < 0 || max_edits > kMostFuzzyEdits) {
    throw std::out_of_range("the number of edits must be 0 to " +
                            std::to_string(kMostFuzzyEdits));
  }
  std::vector<size_t> offsets;
  fuzzy_code_points(folded_, query_, offsets);
  if (query_.size() <= kMyersWidth) {
    for (size_t i = 0; i < query_.size(); ++i) {
      const int32_t c = query_[i];
      const uint64_t bit = uint64_t{1} << i;
      if (c < 128) {
        ascii_peq_[c] |= bit;
        continue;
      }
      auto it = std::lower_bound(other_peq_.begin(), other_peq_.end(), c,
                                 [](const auto &e, int32_t v) { return e.first < v; });
      if (it != other_peq_.end() && it->first == c) {
        it->second |= bit;
      } else {
        other_peq_.insert(it, {c, bit});
      }
    }
  }
}

std::vector<std::string_view> FuzzyPattern::folded_code_points() const {
  std::vector<int32_t> code_points;
  std::vector<size_t> offsets;
  fuzzy_code_points(folded_, code_points, offsets);
  std::vector<std::string_view> out;
  for (size_t i = 0; i < code_points.size(); ++i) {
    out.push_back(std::string_view(folded_).substr(offsets[i], offsets[i + 1] - offsets[i]));
  }
  return out;
}

uint64_t FuzzyPattern::peq(int32_t code_point) const {
  if (code_point < 128) return ascii_peq_[code_point];
  auto it = std::lower_bound(other_peq_.begin(), other_peq_.end(), code_point,
                             [](const auto &e, int32_t v) { return e.first < v; });
  return it != other_peq_.end() && it->first == code_point ? it->second : 0;
}

// Myers' search for a record whose every position may begin and end a
// match: the column of vertical differences (pv +1, mv -1) of the distance
// table, the top row all zeros (a match may begin anywhere).
int FuzzyPattern::myers(const Record &record, bool stop_within) const {
  const size_t m = query_.size();
  const uint64_t last = uint64_t{1} << (m - 1);
  uint64_t pv = ~uint64_t{0};
  uint64_t mv = 0;
  auto score = static_cast<int>(m);
  int best = score;
  for (const int32_t c : record.code_points) {
    if (best == 0 || (stop_within && best <= max_edits_)) break;
    const uint64_t eq = peq(c);
    const uint64_t xv = eq | mv;
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    if (ph & last) {
      ++score;
    } else if (mh & last) {
      --score;
    }
    ph <<= 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    best = std::min(best, score);
  }
  return best;
}

// The dynamic program, one column per record position: row 0 is 0 where a
// match may begin and one more than the cell before elsewhere (the text
// between is inserted: the same as beginning at the last place allowed),
// and only rows m at positions where a match may end count.
int FuzzyPattern::dynamic(const Record &record, bool stop_within) const {
  const size_t m = query_.size();
  const size_t n = record.code_points.size();
  std::vector<int> column(m + 1);
  column[0] = record.start_ok[0] ? 0 : kFar;
  for (size_t i = 1; i <= m; ++i) column[i] = std::min(column[i - 1] + 1, kFar);
  int best = record.end_ok[0] ? column[m] : kFar;
  for (size_t j = 1; j <= n; ++j) {
    if (best == 0 || (stop_within && best <= max_edits_)) break;
    const int32_t c = record.code_points[j - 1];
    int diagonal = column[0];
    column[0] = record.start_ok[j] ? 0 : std::min(column[0] + 1, kFar);
    for (size_t i = 1; i <= m; ++i) {
      const int above = column[i];
      int v = diagonal + (query_[i - 1] == c ? 0 : 1);
      v = std::min(v, above + 1);          // the record's code point inserted
      v = std::min(v, column[i - 1] + 1);  // the query's code point deleted
      column[i] = std::min(v, kFar);
      diagonal = above;
    }
    if (record.end_ok[j]) best = std::min(best, column[m]);
  }
  return best;
}

int FuzzyPattern::search(const Record &record, bool stop_within) const {
  if (query_.empty() && !words_) return 0;
  if (!query_.empty() && record.plain && query_.size() <= kMyersWidth) return myers(record, stop_within);
  return dynamic(record, stop_within);
}

bool FuzzyPattern::matches(std::string_view record) const {
  if (query_.size() <= static_cast<size_t>(max_edits_) && !words_) return true;
  const Record r(record, options_, words_);
  return search(r, true) <= max_edits_;
}

std::optional<int> FuzzyPattern::distance(std::string_view record) const {
  const Record r(record, options_, words_);
  const int d = search(r, false);
  if (d > max_edits_) return std::nullopt;
  return d;
}

std::optional<FuzzySpan> FuzzyPattern::find(std::string_view record, size_t from) const {
  if (from > record.size()) return std::nullopt;
  const Record r(record, options_, words_);
  const size_t m = query_.size();
  const size_t n = r.code_points.size();
  const size_t first_folded = r.text.folded_at_or_after(from);
  // A substring within k edits is at most m + k code points long.
  const size_t longest = m + static_cast<size_t>(max_edits_);
  std::vector<int> column(m + 1);
  for (size_t s = 0; s <= n; ++s) {
    if (r.offsets[s] < first_folded || !r.start_ok[s]) continue;
    const size_t begin = r.text.original_begin(r.offsets[s]);
    if (begin < from) continue;
    // The distance table of matches that begin at s exactly.
    for (size_t i = 0; i <= m; ++i) column[i] = static_cast<int>(i);
    int best = kFar;
    size_t best_end = s;
    if (r.end_ok[s]) best = column[m];
    for (size_t j = s + 1; j <= n && j - s <= longest && best > 0; ++j) {
      const int32_t c = r.code_points[j - 1];
      int diagonal = column[0];
      column[0] = static_cast<int>(j - s);
      int lowest = column[0];
      for (size_t i = 1; i <= m; ++i) {
        const int above = column[i];
        int v = diagonal + (query_[i - 1] == c ? 0 : 1);
        v = std::min(v, above + 1);
        v = std::min(v, column[i - 1] + 1);
        column[i] = v;
        diagonal = above;
        lowest = std::min(lowest, v);
      }
      if (r.end_ok[j] && column[m] < best) {
        best = column[m];
        best_end = j;
      }
      // Costs never fall from one column to the next below its least cell.
      if (lowest >= best || lowest > max_edits_) break;
    }
    if (best > max_edits_) continue;
    const size_t end = best_end == s ? begin : r.text.original_end(r.offsets[best_end]);
    return FuzzySpan{begin, end, best};
  }
  return std::nullopt;
}

}  // namespace sigindex::text
