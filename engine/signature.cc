#include "engine/signature.h"

#include <cstring>

#include "engine/char_key.h"
#include "engine/pair_table.h"

namespace sigindex {
namespace {

// The general formula, with the modulus a template constant so that the
// division becomes a multiplication for the sizes create writes.
template <uint32_t kModulus>
inline void set_hash_bit(uint8_t *out, uint32_t prev, uint32_t cur) {
  uint32_t m = (78 * cur + prev) % kModulus;
  if (m == 0) m = 1;
  out[m >> 3] |= static_cast<uint8_t>(0x80u >> (m & 7));
}

inline void set_hash_bit_any(uint8_t *out, uint32_t modulus, uint32_t prev, uint32_t cur) {
  uint32_t m = (78 * cur + prev) % modulus;
  if (m == 0) m = 1;
  out[m >> 3] |= static_cast<uint8_t>(0x80u >> (m & 7));
}

inline bool is_upper(uint8_t c) { return c >= 0x41 && c <= 0x5A; }

template <uint32_t kModulus, bool kPairTable>
void hash_pairs(const uint8_t *text, size_t length, const uint8_t *keys, uint32_t modulus,
                uint8_t *out) {
  uint8_t prev = keys[text[0]];
  for (size_t i = 1; i < length; ++i) {
    const uint8_t cur = keys[text[i]];
    if (prev != kBlank && cur != kBlank) {
      if (kPairTable && is_upper(prev) && is_upper(cur)) {
        const uint8_t v = pair_bit_table[prev - 0x41][cur - 0x41];
        out[v >> 3] |= static_cast<uint8_t>(1u << (v & 7));
      } else if constexpr (kModulus != 0) {
        set_hash_bit<kModulus>(out, prev, cur);
      } else {
        set_hash_bit_any(out, modulus, prev, cur);
      }
    }
    prev = cur;
  }
}

}  // namespace

void fts_make_signature_n(const uint8_t *text, size_t length, const ControlBlock &cb,
                          uint8_t *out) {
  const auto size = static_cast<uint16_t>(cb.sig_size);
  std::memset(out, 0, size);
  if (length < 2) return;
  const uint8_t *keys = fts_key_table(cb.fold_case, cb.char_mode);
  const uint32_t modulus = 8u * size - 1u;
  // The table addresses 256 bits: it serves 32-byte signatures only.
  const bool table = cb.use_pair_table && size == 32;
  switch (size) {
    case 16: hash_pairs<127, false>(text, length, keys, modulus, out); break;
    case 32:
      if (table) {
        hash_pairs<255, true>(text, length, keys, modulus, out);
      } else {
        hash_pairs<255, false>(text, length, keys, modulus, out);
      }
      break;
    case 64: hash_pairs<511, false>(text, length, keys, modulus, out); break;
    default: hash_pairs<0, false>(text, length, keys, modulus, out); break;
  }
}

void fts_make_signature(const char *text, const ControlBlock &cb, uint8_t *out) {
  fts_make_signature_n(reinterpret_cast<const uint8_t *>(text), std::strlen(text), cb, out);
}

}  // namespace sigindex
