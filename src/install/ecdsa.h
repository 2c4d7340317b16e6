// ECDSA on P-256 over a SHA-256 digest: the signature in DER, the public key
// an uncompressed point. The curve arithmetic is mbed TLS's; the DER is read
// here, strictly, so that every flaw has its own reason.
#pragma once

#include <stddef.h>

#include "install/rsa.h"
#include "install/signature_check.h"

// Whether `point` (0x04, X, Y: EC_P256_POINT_BYTES) is a point of P-256.
bool ec_p256_point_valid(const unsigned char* point);

// The two numbers of a DER ECDSA-Sig-Value, SEQUENCE { INTEGER r, INTEGER s },
// as big-endian bytes inside the signature (no sign byte).
struct EcdsaSignature {
  const unsigned char* r;
  size_t r_length;
  const unsigned char* s;
  size_t s_length;
};
// Reads exactly `length` bytes as one DER ECDSA signature: minimal lengths,
// positive minimal integers of at most 32 bytes, nothing before or after.
// false with the reason in `why`.
bool ecdsa_parse_der(const unsigned char* der, size_t length, EcdsaSignature* out, SignatureReason* why);

// Checks the DER signature `der` of `length` bytes over `digest` (32 bytes)
// with the point of `key` (a KEY_EC_P256_SHA256 key).
SignatureCheck ecdsa_p256_verify(const VerifierKey* key, const unsigned char* der, size_t length,
                                 const unsigned char* digest, SignatureReason* why);
