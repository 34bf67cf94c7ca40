#include "engine/signature.h"

#include <atomic>
#include <cstring>

#include "engine/char_key.h"
#include "engine/pair_table.h"

namespace sigindex {
namespace {

inline bool is_upper(uint32_t c) { return c >= 0x41 && c <= 0x5A; }

// A signature bit as its position: byte position / 8, the bit's place in the
// byte counted from the lowest. The deleted mark is position 7, which no
// pair sets: it stands for "no bit".
constexpr uint32_t kNoBit = 7;

// The rule of engine/signature.h for the pair of keys prev, cur: the one
// place it is written. The letter table applies to 32-byte signatures only.
inline uint32_t pair_position(uint32_t prev, uint32_t cur, uint32_t sig_size, bool pair_table) {
  if (prev == kBlank || cur == kBlank) return kNoBit;
  if (pair_table && sig_size == 32 && is_upper(prev) && is_upper(cur)) {
    return pair_bit_table[prev - 0x41][cur - 0x41];
  }
  uint32_t m = (78 * cur + prev) % (8 * sig_size - 1);
  if (m == 0) m = 1;
  return (m & ~7u) | (7 - (m & 7));  // hash bit m: mask 0x80 >> (m % 8)
}

// Pair by pair, for texts too short to pay for a table and for the sizes
// without one (a header from elsewhere: a power of two up to 1024 bytes).
// out must be clear on entry.
void hash_pairs_direct(const uint8_t *text, size_t length, const uint8_t *keys, uint32_t sig_size,
                       bool pair_table, uint8_t *out) {
  uint32_t prev = keys[text[0]];
  for (size_t i = 1; i < length; ++i) {
    const uint32_t cur = keys[text[i]];
    const uint32_t p = pair_position(prev, cur, sig_size, pair_table);
    out[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
    prev = cur;
  }
  out[kNoBit >> 3] &= static_cast<uint8_t>(~(1u << (kNoBit & 7)));
}

// The sizes that create writes take a table of the bit every pair of keys
// sets, built once per setting: one lookup per pair, no branch. A bit is kept
// as its position in the signature, byte * 8 + the bit's place in the byte
// counted from the lowest; a pair that sets no bit takes kNoBit, cleared once
// at the end. In 7-bit text every key lies below 0x80, so the table
// needs 128 x 128 entries; in 8-bit text 256 x 256.
template <uint32_t kSize, bool kPairTable, bool kSevenBit>
struct PairBits {
  static constexpr uint32_t kKeys = kSevenBit ? 128 : 256;
  static constexpr uint32_t kShift = kSevenBit ? 7 : 8;
  uint16_t bit[kKeys * kKeys];

  PairBits() {
    for (uint32_t prev = 0; prev < kKeys; ++prev) {
      for (uint32_t cur = 0; cur < kKeys; ++cur) {
        bit[prev << kShift | cur] =
            static_cast<uint16_t>(pair_position(prev, cur, kSize, kPairTable));
      }
    }
  }

  static const PairBits &get() {
    static const PairBits table;  // built on first use
    return table;
  }

  // Whether a text of length bytes takes the table. Building it costs about
  // as much as hashing 64 KiB pair by pair, so until that much has been
  // hashed under this setting (a process that only sets a query or two)
  // texts are hashed pair by pair; after that the table is built and used.
  static bool worth_it(size_t length) {
    static std::atomic<uint64_t> hashed{0};
    if (hashed.load(std::memory_order_relaxed) >= kBuildAfterBytes) return true;
    return hashed.fetch_add(length, std::memory_order_relaxed) + length >= kBuildAfterBytes;
  }
  static constexpr uint64_t kBuildAfterBytes = 64 * 1024;
};

template <uint32_t kSize, bool kPairTable, bool kFold, bool kSevenBit>
void hash_by_table(const uint8_t *text, size_t length, uint8_t *out) {
  // Folding is in the keys; the table depends only on the size, the letter
  // pairs and the character mode.
  using Table = PairBits<kSize, kPairTable, kSevenBit>;
  const uint8_t *keys = fts_key_table(kFold ? 1 : 0, kSevenBit ? 1 : 2);
  if (!Table::worth_it(length)) {
    // out is cleared by the caller.
    hash_pairs_direct(text, length, keys, kSize, kPairTable, out);
    return;
  }
  const uint16_t *bits = Table::get().bit;
  // The signature is gathered in 64-bit words (position p is bit p % 64 of
  // word p / 64) and written out byte by byte.
  uint64_t words[kSize / 8] = {};
  uint32_t prev = keys[text[0]];
  for (size_t i = 1; i < length; ++i) {
    const uint32_t cur = keys[text[i]];
    const uint32_t p = bits[prev << Table::kShift | cur];
    words[p >> 6] |= uint64_t{1} << (p & 63);
    prev = cur;
  }
  words[0] &= ~(uint64_t{1} << kNoBit);
  for (uint32_t b = 0; b < kSize; ++b) {
    out[b] = static_cast<uint8_t>(words[b >> 3] >> (8 * (b & 7)));
  }
}

template <uint32_t kSize, bool kPairTable>
void hash_by_table_for(const ControlBlock &cb, const uint8_t *text, size_t length, uint8_t *out) {
  const bool fold = cb.fold_case != 0;
  const bool seven_bit = cb.char_mode == 1;
  if (fold) {
    if (seven_bit) {
      hash_by_table<kSize, kPairTable, true, true>(text, length, out);
    } else {
      hash_by_table<kSize, kPairTable, true, false>(text, length, out);
    }
  } else if (seven_bit) {
    hash_by_table<kSize, kPairTable, false, true>(text, length, out);
  } else {
    hash_by_table<kSize, kPairTable, false, false>(text, length, out);
  }
}

}  // namespace

void fts_make_signature_n(const uint8_t *text, size_t length, const ControlBlock &cb,
                          uint8_t *out) {
  const auto size = static_cast<uint16_t>(cb.sig_size);
  std::memset(out, 0, size);
  if (length < 2) return;
  const bool table = cb.use_pair_table && size == 32;
  switch (size) {
    case 16:
      hash_by_table_for<16, false>(cb, text, length, out);
      break;
    case 32:
      if (table) {
        hash_by_table_for<32, true>(cb, text, length, out);
      } else {
        hash_by_table_for<32, false>(cb, text, length, out);
      }
      break;
    case 64:
      hash_by_table_for<64, false>(cb, text, length, out);
      break;
    default:
      hash_pairs_direct(text, length, fts_key_table(cb.fold_case, cb.char_mode), size, false, out);
      break;
  }
}

void fts_make_signature(const char *text, const ControlBlock &cb, uint8_t *out) {
  fts_make_signature_n(reinterpret_cast<const uint8_t *>(text), std::strlen(text), cb, out);
}

}  // namespace sigindex
