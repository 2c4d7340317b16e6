// Incremental SHA-256 (FIPS 180-4) over a fixed state record, shaped like
// the SHA-1 next to it.
#pragma once

#include "install/block_hash.h"

enum { SHA256_DIGEST_SIZE = 32 };

typedef BlockHashState<8> Sha256State;

void sha256_init(Sha256State* state);
void sha256_update(Sha256State* state, const void* data, unsigned length);
// Returns the digest, which lives in state->block until the state is reused.
const unsigned char* sha256_final(Sha256State* state);
unsigned char* sha256_hash(const void* data, unsigned length, unsigned char digest[SHA256_DIGEST_SIZE]);
