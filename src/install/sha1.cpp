// SHA-1 as FIPS 180-2 describes it: 64-byte blocks, an 80-word schedule,
// big-endian words, padding with 0x80, zeros and the bit length.
#include "install/sha1.h"

#include <string.h>

namespace {

using block_hash::load_big_endian;

inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t choose(uint32_t b, uint32_t c, uint32_t d) { return ((c ^ d) & b) ^ d; }
inline uint32_t parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | ((b | c) & d); }

// The message schedule lives in sixteen locals, w0..w15, as a ring: word t
// for t >= 16 replaces word t - 16 and is made from the words t - 3, t - 8
// and t - 14, which the ring still holds. Every round below names its words
// outright, so the compiled rounds carry no index arithmetic.
#define SHA1_LOAD(i) (w##i = load_big_endian(block + 4 * i))
#define SHA1_NEXT(i, m3, m8, m14) (w##i = rol(w##m3 ^ w##m8 ^ w##m14 ^ w##i, 1))

// One round with the working variables renamed instead of shifted:
// e += rol(a, 5) + f(b, c, d) + k + word; b = rol(b, 30).
#define SHA1_ROUND(f, k, word, a, b, c, d, e) \
  do {                                        \
    e += rol(a, 5) + f(b, c, d) + (k) + word; \
    b = rol(b, 30);                           \
  } while (0)

// Rounds 0-15 take the block's words, the rest the schedule's.
#define R0(i, a, b, c, d, e) SHA1_ROUND(choose, 0x5A827999u, SHA1_LOAD(i), a, b, c, d, e)
#define R1(i, m3, m8, m14, a, b, c, d, e) \
  SHA1_ROUND(choose, 0x5A827999u, SHA1_NEXT(i, m3, m8, m14), a, b, c, d, e)
#define R2(i, m3, m8, m14, a, b, c, d, e) \
  SHA1_ROUND(parity, 0x6ED9EBA1u, SHA1_NEXT(i, m3, m8, m14), a, b, c, d, e)
#define R3(i, m3, m8, m14, a, b, c, d, e) \
  SHA1_ROUND(majority, 0x8F1BBCDCu, SHA1_NEXT(i, m3, m8, m14), a, b, c, d, e)
#define R4(i, m3, m8, m14, a, b, c, d, e) \
  SHA1_ROUND(parity, 0xCA62C1D6u, SHA1_NEXT(i, m3, m8, m14), a, b, c, d, e)

// Compresses `count` consecutive 64-byte blocks into the chain. The blocks
// may lie at any address.
void compress(uint32_t chain[5], const unsigned char* block, size_t count) {
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
  for (; count > 0; count--, block += 64) {
    uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    // Rounds 0-15.
    R0(0, a, b, c, d, e);
    R0(1, e, a, b, c, d);
    R0(2, d, e, a, b, c);
    R0(3, c, d, e, a, b);
    R0(4, b, c, d, e, a);
    R0(5, a, b, c, d, e);
    R0(6, e, a, b, c, d);
    R0(7, d, e, a, b, c);
    R0(8, c, d, e, a, b);
    R0(9, b, c, d, e, a);
    R0(10, a, b, c, d, e);
    R0(11, e, a, b, c, d);
    R0(12, d, e, a, b, c);
    R0(13, c, d, e, a, b);
    R0(14, b, c, d, e, a);
    R0(15, a, b, c, d, e);
    // Rounds 16-19, then 20-39.
    R1(0, 13, 8, 2, e, a, b, c, d);
    R1(1, 14, 9, 3, d, e, a, b, c);
    R1(2, 15, 10, 4, c, d, e, a, b);
    R1(3, 0, 11, 5, b, c, d, e, a);
    R2(4, 1, 12, 6, a, b, c, d, e);
    R2(5, 2, 13, 7, e, a, b, c, d);
    R2(6, 3, 14, 8, d, e, a, b, c);
    R2(7, 4, 15, 9, c, d, e, a, b);
    R2(8, 5, 0, 10, b, c, d, e, a);
    R2(9, 6, 1, 11, a, b, c, d, e);
    R2(10, 7, 2, 12, e, a, b, c, d);
    R2(11, 8, 3, 13, d, e, a, b, c);
    R2(12, 9, 4, 14, c, d, e, a, b);
    R2(13, 10, 5, 15, b, c, d, e, a);
    R2(14, 11, 6, 0, a, b, c, d, e);
    R2(15, 12, 7, 1, e, a, b, c, d);
    R2(0, 13, 8, 2, d, e, a, b, c);
    R2(1, 14, 9, 3, c, d, e, a, b);
    R2(2, 15, 10, 4, b, c, d, e, a);
    R2(3, 0, 11, 5, a, b, c, d, e);
    R2(4, 1, 12, 6, e, a, b, c, d);
    R2(5, 2, 13, 7, d, e, a, b, c);
    R2(6, 3, 14, 8, c, d, e, a, b);
    R2(7, 4, 15, 9, b, c, d, e, a);
    // Rounds 40-59.
    R3(8, 5, 0, 10, a, b, c, d, e);
    R3(9, 6, 1, 11, e, a, b, c, d);
    R3(10, 7, 2, 12, d, e, a, b, c);
    R3(11, 8, 3, 13, c, d, e, a, b);
    R3(12, 9, 4, 14, b, c, d, e, a);
    R3(13, 10, 5, 15, a, b, c, d, e);
    R3(14, 11, 6, 0, e, a, b, c, d);
    R3(15, 12, 7, 1, d, e, a, b, c);
    R3(0, 13, 8, 2, c, d, e, a, b);
    R3(1, 14, 9, 3, b, c, d, e, a);
    R3(2, 15, 10, 4, a, b, c, d, e);
    R3(3, 0, 11, 5, e, a, b, c, d);
    R3(4, 1, 12, 6, d, e, a, b, c);
    R3(5, 2, 13, 7, c, d, e, a, b);
    R3(6, 3, 14, 8, b, c, d, e, a);
    R3(7, 4, 15, 9, a, b, c, d, e);
    R3(8, 5, 0, 10, e, a, b, c, d);
    R3(9, 6, 1, 11, d, e, a, b, c);
    R3(10, 7, 2, 12, c, d, e, a, b);
    R3(11, 8, 3, 13, b, c, d, e, a);
    // Rounds 60-79.
    R4(12, 9, 4, 14, a, b, c, d, e);
    R4(13, 10, 5, 15, e, a, b, c, d);
    R4(14, 11, 6, 0, d, e, a, b, c);
    R4(15, 12, 7, 1, c, d, e, a, b);
    R4(0, 13, 8, 2, b, c, d, e, a);
    R4(1, 14, 9, 3, a, b, c, d, e);
    R4(2, 15, 10, 4, e, a, b, c, d);
    R4(3, 0, 11, 5, d, e, a, b, c);
    R4(4, 1, 12, 6, c, d, e, a, b);
    R4(5, 2, 13, 7, b, c, d, e, a);
    R4(6, 3, 14, 8, a, b, c, d, e);
    R4(7, 4, 15, 9, e, a, b, c, d);
    R4(8, 5, 0, 10, d, e, a, b, c);
    R4(9, 6, 1, 11, c, d, e, a, b);
    R4(10, 7, 2, 12, b, c, d, e, a);
    R4(11, 8, 3, 13, a, b, c, d, e);
    R4(12, 9, 4, 14, e, a, b, c, d);
    R4(13, 10, 5, 15, d, e, a, b, c);
    R4(14, 11, 6, 0, c, d, e, a, b);
    R4(15, 12, 7, 1, b, c, d, e, a);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  chain[0] = a;
  chain[1] = b;
  chain[2] = c;
  chain[3] = d;
  chain[4] = e;
}

#undef R0
#undef R1
#undef R2
#undef R3
#undef R4
#undef SHA1_ROUND
#undef SHA1_NEXT
#undef SHA1_LOAD

}  // namespace

void sha1_init(Sha1State* state) {
  state->byte_count = 0;
  state->chain[0] = 0x67452301;
  state->chain[1] = 0xEFCDAB89;
  state->chain[2] = 0x98BADCFE;
  state->chain[3] = 0x10325476;
  state->chain[4] = 0xC3D2E1F0;
}

void sha1_update(Sha1State* state, const void* data, unsigned length) {
  block_hash::update<compress>(state, data, length);
}

const unsigned char* sha1_final(Sha1State* state) {
  return block_hash::finish<compress>(state);
}

unsigned char* sha1_hash(const void* data, unsigned length, unsigned char digest[SHA1_DIGEST_SIZE]) {
  Sha1State state;
  sha1_init(&state);
  sha1_update(&state, data, length);
  memcpy(digest, sha1_final(&state), SHA1_DIGEST_SIZE);
  return digest;
}
