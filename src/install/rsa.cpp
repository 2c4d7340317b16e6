// The signature check: s^3 mod n with three Montgomery products, then a
// byte-for-byte comparison with the expected PKCS #1 v1.5 block.
#include "install/rsa.h"

#include <string.h>

namespace {

// Subtracts the modulus from c (64 words, with borrow).
void subtract_modulus(const VerifierKey* key, uint32_t* c) {
  // The running value is signed, so the shift leaves 0 or -1 to carry on: 0 - 1 stores 0xFFFFFFFF
  // and carries -1. The borrow left after the top word is dropped; in montgomery_step it cancels
  // the carry out of 2^2048.
  int64_t borrow = 0;
  for (int i = 0; i < RSA_WORDS; i++) {
    borrow += (int64_t)c[i] - key->modulus[i];
    c[i] = (uint32_t)borrow;
    borrow >>= 32;
  }
}

// Words are stored least significant first, so the scan starts at the top and the first difference
// decides.
bool at_least_modulus(const VerifierKey* key, const uint32_t* a) {
  for (int i = RSA_WORDS - 1; i >= 0; i--) {
    if (a[i] < key->modulus[i]) return false;
    if (a[i] > key->modulus[i]) return true;
  }
  return true;  // equal
}

// 0x00 0x01, 218 bytes 0xFF, 0x00, then the DER prefix of a SHA-1 DigestInfo.
const unsigned char DIGEST_INFO[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const int PADDING_LENGTH = RSA_BYTES - 20 - (int)sizeof(DIGEST_INFO);  // 221: 00 01 FF.. 00

}  // namespace

// A carries the sum with a * b, B the sum with d * n. Neither can overflow: (2^32 - 1)^2 + 2 *
// (2^32 - 1) is exactly 2^64 - 1.
void montgomery_step(const VerifierKey* key, uint32_t* c, uint32_t a, const uint32_t* b) {
  uint64_t A = (uint64_t)a * b[0] + c[0];
  uint32_t d = (uint32_t)A * key->n0_inverse;
  uint64_t B = (uint64_t)d * key->modulus[0] + (uint32_t)A;
  for (int i = 1; i < RSA_WORDS; i++) {
    A = (A >> 32) + (uint64_t)a * b[i] + c[i];
    B = (B >> 32) + (uint64_t)d * key->modulus[i] + (uint32_t)A;
    // Storing one place down is the division by 2^32; the word dropped from the first B is zero by
    // the choice of d.
    c[i - 1] = (uint32_t)B;
  }
  A = (A >> 32) + (B >> 32);
  c[RSA_WORDS - 1] = (uint32_t)A;
  if ((A >> 32) != 0) subtract_modulus(key, c);
}

// c is cleared and rewritten while a and b are still being read, so it must not overlap either.
void montgomery_product(const VerifierKey* key, uint32_t* c, const uint32_t* a, const uint32_t* b) {
  memset(c, 0, RSA_WORDS * sizeof(uint32_t));
  for (int i = 0; i < RSA_WORDS; i++) montgomery_step(key, c, a[i], b);
}

void cube_mod_modulus(const VerifierKey* key, unsigned char* bytes) {
  uint32_t a[RSA_WORDS], aR[RSA_WORDS], aaR[RSA_WORDS], aaa[RSA_WORDS];
  for (int i = 0; i < RSA_WORDS; i++) {
    // Word 0 comes from the last four bytes, offset 252, and word 63 from offset 0.
    const unsigned char* p = bytes + RSA_BYTES - 4 - 4 * i;
    a[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  }
  // With R = 2^2048, the products give a * R, then a^2 * R, then a^3: multiplying by the plain a
  // takes out the last R.
  montgomery_product(key, aR, a, key->r_squared);
  montgomery_product(key, aaR, aR, aR);
  montgomery_product(key, aaa, aaR, a);
  if (at_least_modulus(key, aaa)) subtract_modulus(key, aaa);
  for (int i = 0; i < RSA_WORDS; i++) {
    unsigned char* p = bytes + RSA_BYTES - 4 - 4 * i;
    p[0] = (unsigned char)(aaa[i] >> 24);
    p[1] = (unsigned char)(aaa[i] >> 16);
    p[2] = (unsigned char)(aaa[i] >> 8);
    p[3] = (unsigned char)aaa[i];
  }
}

bool rsa_verify(const VerifierKey* key, const unsigned char* signature, int length,
                const unsigned char digest[20]) {
  // The length must be settled before the copy below, which takes 256 bytes regardless.
  if (key->kind != KEY_RSA_SHA1 || key->word_count != RSA_WORDS || length != RSA_BYTES) return false;
  unsigned char buf[RSA_BYTES];
  memcpy(buf, signature, RSA_BYTES);
  cube_mod_modulus(key, buf);

  unsigned char expected[RSA_BYTES];
  expected[0] = 0x00;
  expected[1] = 0x01;
  memset(expected + 2, 0xFF, PADDING_LENGTH - 3);
  expected[PADDING_LENGTH - 1] = 0x00;
  memcpy(expected + PADDING_LENGTH, DIGEST_INFO, sizeof(DIGEST_INFO));
  // The digest starts at 236, which is 221 + 15, right behind the prefix.
  memcpy(expected + RSA_BYTES - 20, digest, 20);
  // Every byte is compared; the result does not depend on where a mismatch is.
  unsigned char diff = 0;
  for (int i = 0; i < RSA_BYTES; i++) diff |= buf[i] ^ expected[i];
  return diff == 0;
}
