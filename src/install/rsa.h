// RSA signature check for 2048-bit keys with exponent 3 and the PKCS #1
// v1.5 encoding of a SHA-1 digest, by Montgomery multiplication only: no
// division, no big-number library, no heap.
#pragma once

#include <stdint.h>

enum { RSA_WORDS = 64, RSA_BYTES = 256 };

// What a key is and so how it verifies: the key file's old entries are
// KEY_RSA_SHA1 keys, its marked entries the others.
enum KeyKind : uint32_t {
  KEY_RSA_SHA1 = 0,        // RSA-2048, e = 3, PKCS #1 v1.5 over SHA-1 (the old form)
  KEY_RSA_SHA256 = 1,      // RSA-2048/3072/4096, e = 3 or 65537, PKCS #1 v1.5 over SHA-256
  KEY_EC_P256_SHA256 = 2,  // ECDSA on P-256 over SHA-256, DER signature
};
enum { KEY_MAX_BYTES = 512, EC_P256_POINT_BYTES = 65 };

// An old-form key is exactly the first 130 words, which its entry in the
// key file stores in this order; a key of another kind has word_count 0
// there and its public numbers after them.
struct VerifierKey {
  uint32_t word_count;  // 64
  uint32_t n0_inverse;  // -1 / modulus[0] mod 2^32
  uint32_t modulus[RSA_WORDS];    // least significant word first
  uint32_t r_squared[RSA_WORDS];  // 2^4096 mod modulus
  KeyKind kind;
  uint32_t bits;      // KEY_RSA_SHA256: the modulus's size; KEY_EC_P256_SHA256: 256
  uint32_t exponent;  // KEY_RSA_SHA256: 3 or 65537
  // KEY_RSA_SHA256: the modulus, bits / 8 bytes, most significant first;
  // KEY_EC_P256_SHA256: the point, 0x04 then X and Y, 32 bytes each.
  unsigned char public_key[KEY_MAX_BYTES];
};

// c = (c + a * b + d * n) / 2^32, with d chosen so that the low word vanishes.
void montgomery_step(const VerifierKey* key, uint32_t* c, uint32_t a, const uint32_t* b);
// c = a * b / 2^2048 mod n (possibly plus n).
void montgomery_product(const VerifierKey* key, uint32_t* c, const uint32_t* a, const uint32_t* b);
// bytes (256, big-endian) = bytes^3 mod n, in place.
void cube_mod_modulus(const VerifierKey* key, unsigned char* bytes);

bool rsa_verify(const VerifierKey* key, const unsigned char* signature, int length,
                const unsigned char digest[20]);
