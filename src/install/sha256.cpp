// SHA-256 as FIPS 180-4 describes it: 64-byte blocks, a 64-word schedule,
// big-endian words, padding with 0x80, zeros and the bit length. The rounds
// are written out sixteen at a time so that the working variables are
// renamed instead of moved.
#include "install/sha256.h"

#include <string.h>

namespace {

using block_hash::load_big_endian;

inline uint32_t ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline uint32_t choose(uint32_t e, uint32_t f, uint32_t g) { return ((f ^ g) & e) ^ g; }
// The sums of three rotations, nested so that on ARM each rotation rides on
// an EOR or on the ADD that uses the sum as its shifted operand: two EORs
// instead of a rotation and two EORs.
inline uint32_t big_sigma0(uint32_t a) { return ror(a ^ ror(a ^ ror(a, 9), 11), 2); }
inline uint32_t big_sigma1(uint32_t e) { return ror(e ^ ror(e ^ ror(e, 14), 5), 6); }
inline uint32_t small_sigma0(uint32_t x) { return ror(x ^ ror(x, 11), 7) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return ror(x ^ ror(x, 2), 17) ^ (x >> 10); }

const uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// h += S1(e) + Ch(e, f, g) + k + word; d += h; h += S0(a) + Maj(a, b, c):
// the next round names the variables one place further round. Maj(a, b, c)
// is ((a ^ b) & (b ^ c)) ^ b, and this round's b ^ c is the last round's
// a ^ b: `ab` keeps it for the next round, `bc` brings it from the last.
#define SHA256_ROUND(word, a, b, c, d, e, f, g, h, k, ab, bc) \
  do {                                                       \
    h += big_sigma1(e) + choose(e, f, g) + (k) + (word);     \
    d += h;                                                  \
    ab = a ^ b;                                              \
    h += big_sigma0(a) + ((ab & bc) ^ b);                    \
  } while (0)

// The schedule is a ring of sixteen words: word t, for t >= 16, replaces
// word t - 16 and is made from the words t - 2, t - 7 and t - 15.
#define SHA256_LOAD(i) (w[i] = load_big_endian(block + 4 * (i)))
#define SHA256_NEXT(i) (w[i] += small_sigma1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + small_sigma0(w[((i) + 1) & 15]))

// Sixteen rounds with the words that WORD(i) gives and the constants k[0..15].
#define SHA256_SIXTEEN_ROUNDS(WORD, k)                                    \
  do {                                                                    \
    SHA256_ROUND(WORD(0), a, b, c, d, e, f, g, h, k[0], x, y);            \
    SHA256_ROUND(WORD(1), h, a, b, c, d, e, f, g, k[1], y, x);            \
    SHA256_ROUND(WORD(2), g, h, a, b, c, d, e, f, k[2], x, y);            \
    SHA256_ROUND(WORD(3), f, g, h, a, b, c, d, e, k[3], y, x);            \
    SHA256_ROUND(WORD(4), e, f, g, h, a, b, c, d, k[4], x, y);            \
    SHA256_ROUND(WORD(5), d, e, f, g, h, a, b, c, k[5], y, x);            \
    SHA256_ROUND(WORD(6), c, d, e, f, g, h, a, b, k[6], x, y);            \
    SHA256_ROUND(WORD(7), b, c, d, e, f, g, h, a, k[7], y, x);            \
    SHA256_ROUND(WORD(8), a, b, c, d, e, f, g, h, k[8], x, y);            \
    SHA256_ROUND(WORD(9), h, a, b, c, d, e, f, g, k[9], y, x);            \
    SHA256_ROUND(WORD(10), g, h, a, b, c, d, e, f, k[10], x, y);          \
    SHA256_ROUND(WORD(11), f, g, h, a, b, c, d, e, k[11], y, x);          \
    SHA256_ROUND(WORD(12), e, f, g, h, a, b, c, d, k[12], x, y);          \
    SHA256_ROUND(WORD(13), d, e, f, g, h, a, b, c, k[13], y, x);          \
    SHA256_ROUND(WORD(14), c, d, e, f, g, h, a, b, k[14], x, y);          \
    SHA256_ROUND(WORD(15), b, c, d, e, f, g, h, a, k[15], y, x);          \
  } while (0)

// Compresses `count` consecutive 64-byte blocks, at any address, into the
// chain. Rounds 16-63 are one loop over sixteen written-out rounds: the
// whole function is under 4 KB, and aligned to a page it lies in one page
// (a small, hot piece of the instruction cache; under qemu, whose jumps
// between pages go through a lookup, it also runs faster than straight
// code of all 64 rounds).
__attribute__((aligned(4096))) void compress(uint32_t chain[8], const unsigned char* block, size_t count) {
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
  uint32_t e = chain[4], f = chain[5], g = chain[6], h = chain[7];
  for (; count > 0; count--, block += 64) {
    uint32_t w[16];
    uint32_t x, y = b ^ c;  // a ^ b of one round, b ^ c of the next
    // The constants are read through a pointer the compiler cannot see
    // through, one load per round, rather than built of two halves each.
    const uint32_t* k = ROUND_CONSTANTS;
    __asm__("" : "+r"(k));
    SHA256_SIXTEEN_ROUNDS(SHA256_LOAD, k);
    for (int i = 0; i < 3; i++) {
      k += 16;
      SHA256_SIXTEEN_ROUNDS(SHA256_NEXT, k);
    }
    a += chain[0];
    b += chain[1];
    c += chain[2];
    d += chain[3];
    e += chain[4];
    f += chain[5];
    g += chain[6];
    h += chain[7];
    chain[0] = a;
    chain[1] = b;
    chain[2] = c;
    chain[3] = d;
    chain[4] = e;
    chain[5] = f;
    chain[6] = g;
    chain[7] = h;
  }
}

#undef SHA256_SIXTEEN_ROUNDS
#undef SHA256_NEXT
#undef SHA256_LOAD
#undef SHA256_ROUND

}  // namespace

void sha256_init(Sha256State* state) {
  static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  state->byte_count = 0;
  memcpy(state->chain, initial, sizeof(initial));
}

void sha256_update(Sha256State* state, const void* data, unsigned length) {
  block_hash::update<compress>(state, data, length);
}

const unsigned char* sha256_final(Sha256State* state) {
  return block_hash::finish<compress>(state);
}

unsigned char* sha256_hash(const void* data, unsigned length, unsigned char digest[SHA256_DIGEST_SIZE]) {
  Sha256State state;
  sha256_init(&state);
  sha256_update(&state, data, length);
  memcpy(digest, sha256_final(&state), SHA256_DIGEST_SIZE);
  return digest;
}
