// RSA signature check for 2048-bit keys with exponent 3 and the PKCS #1
// v1.5 encoding of a SHA-1 digest, by Montgomery multiplication only: no
// division, no big-number library, no heap.
#pragma once

#include <stdint.h>

enum { RSA_WORDS = 64, RSA_BYTES = 256 };

// The key file stores exactly these 130 words, in this order.
struct VerifierKey {
  uint32_t word_count;  // 64
  uint32_t n0_inverse;  // -1 / modulus[0] mod 2^32
  uint32_t modulus[RSA_WORDS];    // least significant word first
  uint32_t r_squared[RSA_WORDS];  // 2^4096 mod modulus
};

// c = (c + a * b + d * n) / 2^32, with d chosen so that the low word vanishes.
void montgomery_step(const VerifierKey* key, uint32_t* c, uint32_t a, const uint32_t* b);
// c = a * b / 2^2048 mod n (possibly plus n).
void montgomery_product(const VerifierKey* key, uint32_t* c, const uint32_t* a, const uint32_t* b);
// bytes (256, big-endian) = bytes^3 mod n, in place.
void cube_mod_modulus(const VerifierKey* key, unsigned char* bytes);

bool rsa_verify(const VerifierKey* key, const unsigned char* signature, int length,
                const unsigned char digest[20]);
