// Fuzz target: verification of a random text against a random query, under
// every setting, and the promise that links it to the scan.
//
// Input: byte 0 = the settings (bits 0-1 signature size, bit 2 case folding,
// bits 3-4 character mode 1, 2, 0 or 5), byte 1 = the match type (-1 to 5,
// its value mod 7) and the edits of the approximate checks (-1 to 9, its
// value / 7 mod 11); then the text, a zero byte, and the query.
//
// Checks: sigindex_verify agrees with a plain reference of the four rules; it
// changes neither string; sigindex_verify_bytes answers as it does, and
// sigindex_verify_many over every prefix of the text as verify_bytes of
// each; the Horspool and the plain search agree; and a
// text that matches (prefix, suffix, substring, or all words without a tab
// in 8-bit mode) holds every signature bit of the query, so an index holding
// the text gives it as the query's candidate, and gives it exactly when
// those bits are held.
//
// Approximate verification: sigindex_verify_fuzzy gives one more than the
// least edit distance of the query to a substring of the text (a table of
// distances computes it) when that is at most k, else 0, and -16 for a k out
// of range; its two searches agree where both serve; and a text it matches
// holds at least max(0, B - 2k) of the query's B bits, so it is the
// approximate query's candidate, exactly when it holds them.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/fuzzy_verify.h"
#include "engine/handle_table.h"
#include "engine/signature.h"
#include "engine/verify.h"
#include "fuzz/support/engine_checks.h"
#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/memory_files.h"
#include "sigindex/sigindex.h"

namespace sigindex::fuzzing {

namespace {

uint8_t key(uint8_t x, uint16_t fold, uint16_t mode) {
  if (fold && x >= 0x61 && x <= 0x7A) x = static_cast<uint8_t>(x - 0x20);
  if (mode == 1) {
    x &= 0x7F;
    if (x < 0x20 || x == 0x7F) x = 0x20;
  }
  return x;
}

bool same_at(const std::string &text, size_t at, const std::string &pattern, uint16_t fold,
             uint16_t mode) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (key(static_cast<uint8_t>(text[at + i]), fold, mode) !=
        key(static_cast<uint8_t>(pattern[i]), fold, mode)) {
      return false;
    }
  }
  return true;
}

bool occurs(const std::string &text, const std::string &pattern, uint16_t fold, uint16_t mode) {
  if (pattern.empty() || text.size() < pattern.size()) return false;
  for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    if (same_at(text, at, pattern, fold, mode)) return true;
  }
  return false;
}

// The four rules, as plainly as they can be written.
int reference(const std::string &text, const std::string &query, int16_t type, uint16_t fold,
              uint16_t mode) {
  switch (type) {
    case 1:
      return !query.empty() && text.size() >= query.size() && same_at(text, 0, query, fold, mode);
    case 2:
      return !query.empty() && text.size() >= query.size() &&
             same_at(text, text.size() - query.size(), query, fold, mode);
    case 3: {
      bool any = false;
      size_t i = 0;
      while (i < query.size()) {
        if (query[i] == ' ' || query[i] == '\t') {
          ++i;
          continue;
        }
        size_t end = i;
        while (end < query.size() && query[end] != ' ' && query[end] != '\t') ++end;
        if (!occurs(text, query.substr(i, end - i), fold, mode)) return 0;
        any = true;
        i = end;
      }
      return any;
    }
    case 4:
      return occurs(text, query, fold, mode);
    default:
      return 0;
  }
}

// The least edit distance of the query to a substring of the text, by key.
int fuzzy_distance(const std::string &text, const std::string &query, uint16_t fold,
                   uint16_t mode) {
  const size_t m = query.size();
  std::vector<int> col(m + 1), next(m + 1);
  for (size_t i = 0; i <= m; ++i) col[i] = static_cast<int>(i);
  int best = col[m];
  for (char tc : text) {
    next[0] = 0;
    for (size_t i = 1; i <= m; ++i) {
      const int cost = key(static_cast<uint8_t>(tc), fold, mode) ==
                               key(static_cast<uint8_t>(query[i - 1]), fold, mode)
                           ? 0
                           : 1;
      next[i] = std::min(std::min(col[i - 1] + cost, col[i] + 1), next[i - 1] + 1);
    }
    col.swap(next);
    best = std::min(best, col[m]);
  }
  return best;
}

int bits_held(const std::vector<uint8_t> &text_sig, const std::vector<uint8_t> &query_sig) {
  int n = 0;
  for (size_t i = 0; i < text_sig.size(); ++i) n += std::popcount(static_cast<uint8_t>(text_sig[i] & query_sig[i]));
  return n;
}

bool holds_bits(const std::vector<uint8_t> &text_sig, const std::vector<uint8_t> &query_sig) {
  for (size_t i = 0; i < text_sig.size(); ++i) {
    if ((text_sig[i] & query_sig[i]) != query_sig[i]) return false;
  }
  return true;
}

}  // namespace

int fuzz_one_input(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    use_counting_memory();
    return true;
  }();
  (void)ready;
  use_memory_files();
  FuzzInput in(data, size);
  const uint8_t settings = in.byte();
  const uint8_t type_byte = in.byte();
  const int16_t type = static_cast<int16_t>(type_byte % 7) - 1;
  const int16_t k = static_cast<int16_t>((type_byte / 7) % 11) - 1;
  const std::string text = in.until_zero();
  const std::string query = in.until_zero();
  const int16_t size_code = static_cast<int16_t>(1 + (settings & 3) % 3);
  const int8_t fold_arg = (settings & 4) ? 1 : 0;
  const int16_t modes[] = {1, 2, 0, 5};
  const int16_t mode_arg = modes[(settings >> 3) & 3];

  const int16_t h = sigindex_create("/fuzz/verify.idx", 1, size_code, fold_arg, mode_arg);
  FUZZ_CHECK(h >= 0, "create gave %d", h);
  const ControlBlock cb = *fts_check_handle(h);

  // Verification against the reference, strings untouched.
  std::string t = text, q = query;
  const int16_t v = sigindex_verify(h, t.c_str(), q.c_str(), type);
  FUZZ_CHECK(t == text && q == query, "verify changed a string");
  const int expected = reference(text, query, type, cb.fold_case, cb.char_mode);
  FUZZ_CHECK(
      v == expected,
      "type %d: verify gave %d, the rules give %d (fold %u, mode %u, text %zu bytes, query %zu)",
      type, v, expected, cb.fold_case, cb.char_mode, text.size(), query.size());
  // By length, and in a batch of the text at every cut (every length
  // from 0), answering as one text at a time does.
  FUZZ_CHECK(sigindex_verify_bytes(h, text.data(), text.size(), q.c_str(), type) == v,
             "verify_bytes disagrees with verify");
  {
    std::vector<const char *> texts(text.size() + 1, text.data());
    std::vector<size_t> lengths(text.size() + 1);
    std::vector<uint8_t> matched(text.size() + 1, 9);
    int32_t expected_many = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      lengths[i] = i;
      const int16_t one = sigindex_verify_bytes(h, text.data(), i, q.c_str(), type);
      FUZZ_CHECK(one == 0 || one == 1, "verify_bytes gave %d", one);
      expected_many += one;
    }
    const int32_t many = sigindex_verify_many(h, static_cast<int32_t>(texts.size()), texts.data(),
                                              lengths.data(), q.c_str(), type, matched.data());
    FUZZ_CHECK(many == expected_many, "verify_many gave %d, one at a time %d", many,
               expected_many);
    for (size_t i = 0; i <= text.size(); ++i) {
      FUZZ_CHECK(matched[i] == sigindex_verify_bytes(h, text.data(), i, q.c_str(), type),
                 "verify_many's answer for %zu bytes", i);
    }
  }
  const auto *tp = reinterpret_cast<const uint8_t *>(text.data());
  const auto *qp = reinterpret_cast<const uint8_t *>(query.data());
  if (!query.empty() && query.size() <= 255 && text.size() >= query.size()) {
    const int fast =
        fts_find_horspool(tp, text.size(), qp, query.size(), cb.fold_case, cb.char_mode);
    const int plain = fts_find_plain(tp, text.size(), qp, query.size(), cb.fold_case, cb.char_mode);
    FUZZ_CHECK(fast == plain, "Horspool %d, plain %d", fast, plain);
  }

  // The scan: the text is a candidate of the query exactly when it holds the
  // query's bits, and it holds them whenever it matches.
  std::vector<uint8_t> text_sig(static_cast<size_t>(cb.sig_size)), query_sig(text_sig.size());
  fts_make_signature(text.c_str(), cb, text_sig.data());
  fts_make_signature(query.c_str(), cb, query_sig.data());
  FUZZ_CHECK((text_sig[0] & 0x80) == 0 && (query_sig[0] & 0x80) == 0,
             "a signature sets the deleted mark");
  const bool holds = holds_bits(text_sig, query_sig);
  const bool tab_exception =
      type == 3 && cb.char_mode != 1 && query.find('\t') != std::string::npos;
  if (v == 1 && !tab_exception)
    FUZZ_CHECK(holds, "type %d matches but the text lacks query bits", type);
  FUZZ_CHECK(sigindex_add(h, text.c_str()) == 1, "add");
  const int16_t set = sigindex_set_query(h, query.c_str());
  FUZZ_CHECK(set == SIGINDEX_OK, "set_query gave %d", set);
  const int32_t first = sigindex_next_candidate(h);
  FUZZ_CHECK(first == (holds ? 1 : 0), "candidate %d where the bits say %d", first, holds ? 1 : 0);
  FUZZ_CHECK(sigindex_next_candidate(h) == 0, "a second candidate from one entry");

  // Approximate verification and its promise to the threshold scan.
  const int16_t fv = sigindex_verify_fuzzy(h, t.c_str(), q.c_str(), k);
  FUZZ_CHECK(t == text && q == query, "fuzzy verify changed a string");
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) {
    FUZZ_CHECK(fv == SIGINDEX_ERR_PARAMS, "k %d gave %d", k, fv);
  } else {
    // The table costs text x query steps: big inputs check the searches
    // against each other only.
    if (text.size() * query.size() <= (size_t{1} << 20)) {
      const int d = fuzzy_distance(text, query, cb.fold_case, cb.char_mode);
      const int want = d <= k ? d + 1 : 0;
      FUZZ_CHECK(fv == want, "fuzzy verify k %d gave %d, the table %d (text %zu, query %zu)", k,
                 fv, want, text.size(), query.size());
    }
    const int16_t fv0 = fv > 0 ? static_cast<int16_t>(fv - 1) : static_cast<int16_t>(-1);
    if (query.size() <= kMyersLimit) {
      FUZZ_CHECK(fts_fuzzy_distance_myers(tp, text.size(), qp, query.size(), k, cb.fold_case,
                                          cb.char_mode) == fv0,
                 "the bit-parallel search disagrees");
    }
    if (query.size() > static_cast<size_t>(k)) {
      FUZZ_CHECK(fts_fuzzy_distance_anchored(tp, text.size(), qp, query.size(), k, cb.fold_case,
                                             cb.char_mode) == fv0,
                 "the banded search disagrees");
    }
    int bits = 0;
    for (uint8_t b : query_sig) bits += std::popcount(b);
    const bool enough = bits_held(text_sig, query_sig) >= std::max(0, bits - 2 * k);
    if (fv > 0) FUZZ_CHECK(enough, "within %d edits but only %d of %d bits held", k,
                           bits_held(text_sig, query_sig), bits);
    FUZZ_CHECK(sigindex_set_query_fuzzy(h, query.c_str(), k) == SIGINDEX_OK, "set_query_fuzzy");
    const int32_t c = sigindex_next_candidate(h);
    FUZZ_CHECK(c == (enough ? 1 : 0), "fuzzy candidate %d where the bits say %d", c,
               enough ? 1 : 0);
    FUZZ_CHECK(!holds || c == 1, "a containment candidate is no fuzzy one");
  }
  FUZZ_CHECK(sigindex_close(h) == SIGINDEX_OK, "close");
  check_nothing_left();
  return 0;
}

}  // namespace sigindex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return sigindex::fuzzing::fuzz_one_input(data, size);
}
