// Incremental SHA-1 (FIPS 180-2) over a fixed state record.
#pragma once

#include "install/block_hash.h"

enum { SHA1_DIGEST_SIZE = 20 };

typedef BlockHashState<5> Sha1State;

void sha1_init(Sha1State* state);
void sha1_update(Sha1State* state, const void* data, unsigned length);
// Returns the digest, which lives in state->block until the state is reused.
const unsigned char* sha1_final(Sha1State* state);
unsigned char* sha1_hash(const void* data, unsigned length, unsigned char digest[SHA1_DIGEST_SIZE]);
