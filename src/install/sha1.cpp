// SHA-1 as FIPS 180-2 describes it: 64-byte blocks, an 80-word schedule,
// big-endian words, padding with 0x80, zeros and the bit length.
#include "install/sha1.h"

#include <string.h>

namespace {

uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The message schedule in a ring of 16 words: w[t] for t >= 16 is made from
// w[t-3], w[t-8], w[t-14] and w[t-16], which the ring still holds.
inline uint32_t schedule(uint32_t* w, int t) {
  if (t < 16) return w[t];
  uint32_t v = rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
  w[t & 15] = v;
  return v;
}

inline uint32_t choose(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }
inline uint32_t parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (b & d) | (c & d); }

// One round with the working variables renamed instead of shifted:
// e += rol(a, 5) + f(b, c, d) + k + w[t]; b = rol(b, 30).
#define SHA1_ROUND(f, k, a, b, c, d, e, t)                       \
  do {                                                           \
    e += rol(a, 5) + f(b, c, d) + (k) + schedule(w, t);          \
    b = rol(b, 30);                                              \
  } while (0)
// Twenty rounds, five at a time, so that the names come round again.
#define SHA1_ROUNDS(f, k, first)                                  \
  for (int t = (first); t < (first) + 20; t += 5) {               \
    SHA1_ROUND(f, k, a, b, c, d, e, t);                           \
    SHA1_ROUND(f, k, e, a, b, c, d, t + 1);                       \
    SHA1_ROUND(f, k, d, e, a, b, c, t + 2);                       \
    SHA1_ROUND(f, k, c, d, e, a, b, t + 3);                       \
    SHA1_ROUND(f, k, b, c, d, e, a, t + 4);                       \
  }

void compress(uint32_t chain[5], const unsigned char block[64]) {
  uint32_t w[16];
  for (int t = 0; t < 16; t++)
    w[t] = (uint32_t)block[4 * t] << 24 | (uint32_t)block[4 * t + 1] << 16 |
           (uint32_t)block[4 * t + 2] << 8 | block[4 * t + 3];
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
  SHA1_ROUNDS(choose, 0x5A827999u, 0)
  SHA1_ROUNDS(parity, 0x6ED9EBA1u, 20)
  SHA1_ROUNDS(majority, 0x8F1BBCDCu, 40)
  SHA1_ROUNDS(parity, 0xCA62C1D6u, 60)
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  chain[4] += e;
}

#undef SHA1_ROUNDS
#undef SHA1_ROUND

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
  const unsigned char* p = (const unsigned char*)data;
  unsigned used = (unsigned)(state->byte_count % 64);
  state->byte_count += length;
  if (used > 0) {
    unsigned take = 64 - used < length ? 64 - used : length;
    memcpy(state->block + used, p, take);
    p += take;
    length -= take;
    if (used + take < 64) return;
    compress(state->chain, state->block);
  }
  // Whole blocks straight from the caller's data.
  for (; length >= 64; p += 64, length -= 64) compress(state->chain, p);
  memcpy(state->block, p, length);
}

const unsigned char* sha1_final(Sha1State* state) {
  uint64_t bits = state->byte_count * 8;
  unsigned used = (unsigned)(state->byte_count % 64);
  state->block[used++] = 0x80;
  if (used > 56) {
    memset(state->block + used, 0, 64 - used);
    compress(state->chain, state->block);
    used = 0;
  }
  memset(state->block + used, 0, 56 - used);
  for (int i = 0; i < 8; i++) state->block[56 + i] = (unsigned char)(bits >> (56 - 8 * i));
  compress(state->chain, state->block);
  for (int i = 0; i < 5; i++) {
    state->block[4 * i] = (unsigned char)(state->chain[i] >> 24);
    state->block[4 * i + 1] = (unsigned char)(state->chain[i] >> 16);
    state->block[4 * i + 2] = (unsigned char)(state->chain[i] >> 8);
    state->block[4 * i + 3] = (unsigned char)state->chain[i];
  }
  return state->block;
}

unsigned char* sha1_hash(const void* data, unsigned length, unsigned char digest[SHA1_DIGEST_SIZE]) {
  Sha1State state;
  sha1_init(&state);
  sha1_update(&state, data, length);
  memcpy(digest, sha1_final(&state), SHA1_DIGEST_SIZE);
  return digest;
}
