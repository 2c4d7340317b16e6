#include "install/rsa_sha256.h"

#include <mbedtls/bignum.h>
#include <string.h>

namespace {

// The DER prefix of a SHA-256 DigestInfo, and of a SHA-1 one (to name a
// signature made for the old form).
const unsigned char SHA256_DIGEST_INFO[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char SHA1_DIGEST_INFO[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// 0x00 0x01, 0xFF up to the 0x00 before the DigestInfo, the DigestInfo, and
// `digest_size` bytes of digest, in `length` bytes.
void encode(unsigned char* out, size_t length, const unsigned char* info, size_t info_size,
            const unsigned char* digest, size_t digest_size) {
  size_t tail = info_size + digest_size;
  out[0] = 0x00;
  out[1] = 0x01;
  memset(out + 2, 0xff, length - tail - 3);
  out[length - tail - 1] = 0x00;
  memcpy(out + length - tail, info, info_size);
  memcpy(out + length - digest_size, digest, digest_size);
}

}  // namespace

SignatureCheck rsa_sha256_verify(const VerifierKey* key, const unsigned char* signature, size_t length,
                                 const unsigned char* digest, SignatureReason* why) {
  if (key->kind != KEY_RSA_SHA256) return SIGNATURE_MISMATCH;
  size_t bytes = key->bits / 8;
  if (length != bytes) {
    set_reason(why, "the signature has %zu bytes, not the %zu of an RSA-%u signature", length, bytes,
               unsigned(key->bits));
    return SIGNATURE_MALFORMED;
  }
  mbedtls_mpi n, e, s, m;
  mbedtls_mpi_init(&n);
  mbedtls_mpi_init(&e);
  mbedtls_mpi_init(&s);
  mbedtls_mpi_init(&m);
  unsigned char block[KEY_MAX_BYTES];
  SignatureCheck result = SIGNATURE_MISMATCH;
  if (mbedtls_mpi_read_binary(&n, key->public_key, bytes) != 0 || mbedtls_mpi_lset(&e, key->exponent) != 0 ||
      mbedtls_mpi_read_binary(&s, signature, bytes) != 0) {
    set_reason(why, "out of memory for the RSA check");
    result = SIGNATURE_MALFORMED;
  } else if (mbedtls_mpi_cmp_mpi(&s, &n) >= 0) {
    set_reason(why, "the signature is not below the modulus");
    result = SIGNATURE_MALFORMED;
  } else if (mbedtls_mpi_exp_mod(&m, &s, &e, &n, nullptr) != 0 || mbedtls_mpi_write_binary(&m, block, bytes) != 0) {
    set_reason(why, "out of memory for the RSA check");
    result = SIGNATURE_MALFORMED;
  } else {
    unsigned char expected[KEY_MAX_BYTES];
    encode(expected, bytes, SHA256_DIGEST_INFO, sizeof(SHA256_DIGEST_INFO), digest, 32);
    // Every byte is compared; the result does not depend on where a mismatch is.
    unsigned char diff = 0;
    for (size_t i = 0; i < bytes; i++) diff |= block[i] ^ expected[i];
    if (diff == 0) {
      result = SIGNATURE_VALID;
    } else {
      // The old form's encoding, of whatever digest: a SHA-1 signature made
      // with this key, which it never accepts.
      size_t head = bytes - 20;
      encode(expected, bytes, SHA1_DIGEST_INFO, sizeof(SHA1_DIGEST_INFO), block + head, 20);
      if (memcmp(block, expected, bytes) == 0) {
        set_reason(why, "the signature is over SHA-1; this key accepts SHA-256 only");
        result = SIGNATURE_MALFORMED;
      }
    }
  }
  mbedtls_mpi_free(&m);
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&e);
  mbedtls_mpi_free(&n);
  return result;
}
