// SHA-1 as FIPS 180-2 describes it: 64-byte blocks, an 80-word schedule,
// big-endian words, padding with 0x80, zeros and the bit length.
#include "install/sha1.h"

#include <string.h>

namespace {

uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void compress(uint32_t chain[5], const unsigned char block[64]) {
  uint32_t w[80];
  for (int t = 0; t < 16; t++)
    w[t] = (uint32_t)block[4 * t] << 24 | (uint32_t)block[4 * t + 1] << 16 |
           (uint32_t)block[4 * t + 2] << 8 | block[4 * t + 3];
  for (int t = 16; t < 80; t++) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
  for (int t = 0; t < 80; t++) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = rol(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = temp;
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  chain[4] += e;
}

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
