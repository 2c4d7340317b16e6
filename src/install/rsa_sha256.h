// RSA signature check for the KEY_RSA_SHA256 keys: 2048, 3072 or 4096 bits,
// exponent 3 or 65537, the PKCS #1 v1.5 encoding of a SHA-256 digest. The
// modular exponentiation is mbed TLS's; the encoded block is compared whole
// with the one expected, byte for byte, as the SHA-1 check does.
#pragma once

#include <stddef.h>

#include "install/rsa.h"
#include "install/signature_check.h"

// `signature` must be exactly key->bits / 8 bytes, most significant first.
SignatureCheck rsa_sha256_verify(const VerifierKey* key, const unsigned char* signature, size_t length,
                                 const unsigned char* digest, SignatureReason* why);
