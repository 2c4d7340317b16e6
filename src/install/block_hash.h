// What SHA-1 and SHA-256 share around their block functions: a state of a
// byte count, a chain of big-endian words and one partial 64-byte block; the
// buffering that hands the block function whole blocks, straight from the
// caller's data where it can; and the padding that ends a message (0x80,
// zeros, the length in bits as a big-endian 64-bit number) and writes the
// chain out as the digest.
//
// The steps are templates over the hash's own block function, expanded
// inline in that hash's file, so that each calls its block function
// directly, as code written for it alone would.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

template <unsigned CHAIN_WORDS>
struct BlockHashState {
  uint64_t byte_count;
  uint32_t chain[CHAIN_WORDS];
  unsigned char block[64];  // the partial block; the digest after finishing
};

namespace block_hash {

// Compresses `count` consecutive 64-byte blocks, at any address, into the
// chain.
typedef void (*BlockFunction)(uint32_t* chain, const unsigned char* blocks, size_t count);

// A big-endian word from any address: one load and, on little-endian
// machines, one byte reversal (REV on ARMv7).
inline uint32_t load_big_endian(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

template <BlockFunction compress, unsigned CHAIN_WORDS>
inline void update(BlockHashState<CHAIN_WORDS>* state, const void* data, unsigned length) {
  const unsigned char* p = (const unsigned char*)data;
  unsigned used = (unsigned)(state->byte_count % 64);
  state->byte_count += length;
  if (used > 0) {
    unsigned take = 64 - used < length ? 64 - used : length;
    memcpy(state->block + used, p, take);
    p += take;
    length -= take;
    if (used + take < 64) return;
    compress(state->chain, state->block, 1);
  }
  // Whole blocks straight from the caller's data.
  unsigned whole = length / 64;
  compress(state->chain, p, whole);
  p += 64 * whole;
  length -= 64 * whole;
  memcpy(state->block, p, length);
}

// Returns the digest, the chain's words big-endian, in state->block.
template <BlockFunction compress, unsigned CHAIN_WORDS>
inline const unsigned char* finish(BlockHashState<CHAIN_WORDS>* state) {
  uint64_t bits = state->byte_count * 8;
  unsigned used = (unsigned)(state->byte_count % 64);
  state->block[used++] = 0x80;
  if (used > 56) {
    memset(state->block + used, 0, 64 - used);
    compress(state->chain, state->block, 1);
    used = 0;
  }
  memset(state->block + used, 0, 56 - used);
  for (int i = 0; i < 8; i++) state->block[56 + i] = (unsigned char)(bits >> (56 - 8 * i));
  compress(state->chain, state->block, 1);
  for (unsigned i = 0; i < CHAIN_WORDS; i++) {
    state->block[4 * i] = (unsigned char)(state->chain[i] >> 24);
    state->block[4 * i + 1] = (unsigned char)(state->chain[i] >> 16);
    state->block[4 * i + 2] = (unsigned char)(state->chain[i] >> 8);
    state->block[4 * i + 3] = (unsigned char)state->chain[i];
  }
  return state->block;
}

}  // namespace block_hash
